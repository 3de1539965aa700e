// The hook through which configuration stores keep protected values. The
// stores sit below the secure buffers, so the security layer installs the
// codec at process set-up; until then every protected read and write fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace config {

// Bytes of a secret in ordinary memory, zeroed when released.
class SecretBytes {
public:
    SecretBytes() = default;
    SecretBytes(const void* data, size_t size);
    explicit SecretBytes(std::string_view text) : SecretBytes(text.data(), text.size()) {}
    SecretBytes(const SecretBytes& other) : SecretBytes(other.data(), other.size()) {}
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(const SecretBytes& other);
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    ~SecretBytes();

    const char* data() const { return bytes_.data(); }
    size_t size() const { return bytes_.size(); }
    bool empty() const { return bytes_.empty(); }
    std::string_view view() const { return std::string_view(bytes_.data(), bytes_.size()); }
    void wipe();

private:
    std::vector<char> bytes_;
};

class ISecureValueCodec {
public:
    virtual ~ISecureValueCodec() = default;
    // The stored text of a secret (what follows the "~!sv1~" prefix), protected
    // with the given protection mode. Throws when it cannot protect the value.
    virtual std::string encode(std::string_view plain, char mode) const = 0;
    // The secret behind a stored text (without the prefix); `mode` is the
    // protection the caller asks for. Throws on a text it cannot read or that
    // does not carry the protection asked for.
    virtual SecretBytes decode(std::string_view stored, char mode) const = 0;
};

// Process-wide codec; null uninstalls it. Safe from any thread.
void setSecureValueCodec(std::shared_ptr<const ISecureValueCodec> codec);
std::shared_ptr<const ISecureValueCodec> secureValueCodec();

} // namespace config
