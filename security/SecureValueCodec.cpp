#include "security/SecureValueCodec.h"

#include "config/SecureValueCodec.h"
#include "security/SecureBuffer.h"
#include "security/base64.h"

#include <stdexcept>

namespace security {
namespace {

bool keyRingMode(char mode)
{
    return mode == static_cast<char>(SameProcess) || mode == static_cast<char>(SameUser);
}

class BufferCodec : public config::ISecureValueCodec {
public:
    std::string encode(std::string_view plain, char mode) const override
    {
        if (!keyRingMode(mode))
            throw std::invalid_argument("protected values are stored with mode 'p' or 'u' only");
        SecureBuffer<char> buffer(plain.data(), plain.size(), static_cast<unsigned char>(mode));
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
