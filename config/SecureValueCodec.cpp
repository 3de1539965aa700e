/*
 * Provides a byte buffer that overwrites its content before letting go of it, and one process-wide
 * slot for the codec of protected values. The assignments and the destructor go through wipe, and
 * the slot is reached under a single mutex.
 */
#include "config/SecureValueCodec.h"

#include <cstring>
#include <mutex>

namespace config {

namespace {
void zeroBytes(char* p, size_t n)
{
    // A volatile walk the compiler cannot drop as a dead store.
    volatile char* v = p;
    for (size_t i = 0; i < n; ++i)
        v[i] = 0;
}

std::mutex& codecMutex()
{
    // Created on first use, so it is ready even for calls made during static initialisation.
    static std::mutex m;
    return m;
}

std::shared_ptr<const ISecureValueCodec>& codecSlot()
{
    static std::shared_ptr<const ISecureValueCodec> slot;
    return slot;
}
} // namespace

SecretBytes::SecretBytes(const void* data, size_t size)
{
    // memcpy must not get a null pointer, even for zero bytes.
    if (size) {
        bytes_.resize(size);
        std::memcpy(bytes_.data(), data, size);
    }
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_))
{
    other.bytes_.clear();
}

SecretBytes& SecretBytes::operator=(const SecretBytes& other)
{
    // Wiping first would destroy the source of a self-assignment.
    if (this != &other) {
        // The assignment may free the old buffer, so it is zeroed beforehand.
        wipe();
        bytes_.assign(other.bytes_.begin(), other.bytes_.end());
    }
    return *this;
}

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept
{
    if (this != &other) {
        wipe();
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes()
{
    wipe();
}

void SecretBytes::wipe()
{
    // Must precede clear, which sets the size to zero.
    zeroBytes(bytes_.data(), bytes_.size());
    bytes_.clear();
}

void setSecureValueCodec(std::shared_ptr<const ISecureValueCodec> codec)
{
    std::lock_guard<std::mutex> lock(codecMutex());
    codecSlot() = std::move(codec);
}

std::shared_ptr<const ISecureValueCodec> secureValueCodec()
{
    std::lock_guard<std::mutex> lock(codecMutex());
    // Returns a copy of the pointer, so a codec in use survives its replacement.
    return codecSlot();
}

} // namespace config
