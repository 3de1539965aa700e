#include "security/SecureValueCodec.h"

#include "config/SecureValueCodec.h"
#include "security/SecureBuffer.h"
#include "security/base64.h"

#include <mutex>
#include <stdexcept>

namespace security {
namespace {

bool keyRingMode(char mode)
{
    return mode == static_cast<char>(SameProcess) || mode == static_cast<char>(SameUser);
}

// SameProcess values are readable only while their key lives: every value
// this codec writes with 'p' shares one process key that lives as long as
// the process, so the key ring holds one key however many values are written.
std::shared_ptr<LinuxCrypto> processKey()
{
    static std::mutex m;
    static std::shared_ptr<LinuxCrypto>* key = nullptr;
    std::lock_guard<std::mutex> guard(m);
    if (!key)
        key = new std::shared_ptr<LinuxCrypto>(std::make_shared<LinuxCrypto>(SameProcess, false));
    return *key;
}

class BufferCodec : public config::ISecureValueCodec {
public:
    std::string encode(std::string_view plain, char mode) const override
    {
        if (!keyRingMode(mode))
            throw std::invalid_argument("protected values are stored with mode 'p' or 'u' only");
        SecureBuffer<char> buffer = mode == static_cast<char>(SameProcess)
                                        ? SecureBuffer<char>(std::make_unique<LinuxSecureBuffer<char>>(
                                              processKey(), plain.data(), plain.size()))
                                        : SecureBuffer<char>(plain.data(), plain.size(), SameUser);
        std::string text = buffer.serialize();
        return base64Encode(text, 0, true);
    }

    config::SecretBytes decode(std::string_view stored, char mode) const override
    {
        if (!keyRingMode(mode))
            throw std::invalid_argument("protected values are read with mode 'p' or 'u' only");
        std::string text = base64Decode(std::string(stored));
        if (text.empty())
            return config::SecretBytes();
        if (!keyRingMode(text[0]))
            throw std::invalid_argument("stored value is not protected");
        SecureBuffer<char> buffer = SecureBuffer<char>::deserialize(text, static_cast<unsigned char>(mode));
        if (buffer.mode() != static_cast<unsigned char>(mode))
            throw std::invalid_argument("stored value does not carry the protection asked for");
        SecureTemp<char> clear;
        buffer.data(clear);
        return config::SecretBytes(clear.data(), clear.size() - 1);
    }
};

} // namespace

std::shared_ptr<const config::ISecureValueCodec> makeSecureValueCodec()
{
    return std::make_shared<BufferCodec>();
}

void installSecureValueCodec()
{
    config::setSecureValueCodec(makeSecureValueCodec());
}

} // namespace security
