// Secrets held for some time: clear, scrambled or encrypted with a key in the
// kernel key ring. Clear text leaves a buffer only as a copy in locked memory.
#pragma once

#include "security/LinuxCrypto.h"
#include "security/secure_memory.h"

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace security {

// Receives a clear-text copy: the content and one zero element.
template <typename T>
using SecureTemp = std::vector<T, SecureZeroAllocator<T>>;

template <typename T>
class SecureBufferImpl {
public:
    virtual ~SecureBufferImpl() = default;
    virtual std::unique_ptr<SecureBufferImpl> clone() const = 0;
    virtual void data(SecureTemp<T>& out) const = 0;
    virtual uint64_t size() const = 0;
    virtual bool empty() const { return size() == 0; }
    virtual void append(const T* p, size_t n) = 0;
    virtual void append(const T* p, size_t n, bool wipeSource);
    virtual void assign(const T* p, size_t n) = 0;
    virtual void assign(const T* p, size_t n, bool wipeSource);
    virtual void clear() = 0;
    virtual unsigned char mode() const = 0;
    virtual std::string serialize() const = 0;
};

template <typename T>
class NoOpSecureBuffer : public SecureBufferImpl<T> {
public:
    NoOpSecureBuffer() = default;
    NoOpSecureBuffer(const T* p, size_t n);
    std::unique_ptr<SecureBufferImpl<T>> clone() const override;
    void data(SecureTemp<T>& out) const override;
    uint64_t size() const override { return bytes_.size(); }
    using SecureBufferImpl<T>::append;
    using SecureBufferImpl<T>::assign;
    void append(const T* p, size_t n) override;
    void assign(const T* p, size_t n) override;
    void clear() override { bytes_.clear(); }
    unsigned char mode() const override { return NoOp; }
    std::string serialize() const override;

private:
    ZeroedVector<T> bytes_;
};

template <typename T>
class ObfuscateSecureBuffer : public SecureBufferImpl<T> {
public:
    ObfuscateSecureBuffer() = default;
    ObfuscateSecureBuffer(const T* p, size_t n);
    // Adopts bytes that are already scrambled (the text reader).
    static std::unique_ptr<ObfuscateSecureBuffer> fromScrambled(const char* p, size_t n);
    std::unique_ptr<SecureBufferImpl<T>> clone() const override;
    void data(SecureTemp<T>& out) const override;
    uint64_t size() const override { return bytes_.size(); }
    using SecureBufferImpl<T>::append;
    using SecureBufferImpl<T>::assign;
    void append(const T* p, size_t n) override;
    void assign(const T* p, size_t n) override;
    void clear() override { bytes_.clear(); }
    unsigned char mode() const override { return Obfuscate; }
    std::string serialize() const override;

    static void scramble(T* p, size_t n);
    static void unscramble(T* p, size_t n);

private:
    ZeroedVector<T> bytes_;
};

template <typename T>
class LinuxSecureBuffer : public SecureBufferImpl<T> {
public:
    LinuxSecureBuffer(std::shared_ptr<LinuxCrypto> crypto, const T* p, size_t n);
    // A buffer over cipher bytes read from a text; both arrays are set to the
    // padded length of size.
    LinuxSecureBuffer(std::shared_ptr<LinuxCrypto> crypto, uint64_t size, const char* cipher, size_t cipherLength);
    LinuxSecureBuffer(const LinuxSecureBuffer& other);
    ~LinuxSecureBuffer() override;
    std::unique_ptr<SecureBufferImpl<T>> clone() const override;
    void data(SecureTemp<T>& out) const override;
    uint64_t size() const override { return size_; }
    using SecureBufferImpl<T>::append;
    using SecureBufferImpl<T>::assign;
    void append(const T* p, size_t n) override;
    void assign(const T* p, size_t n) override;
    void clear() override;
    unsigned char mode() const override { return crypto_->level(); }
    std::string serialize() const override;

    const std::shared_ptr<LinuxCrypto>& crypto() const { return crypto_; }
    const std::vector<T>& cipher() const { return cipher_; }
    size_t arrayLength() const { return cipher_.size(); }

private:
    void encrypt();
    void resizeArrays(size_t n);

    std::shared_ptr<LinuxCrypto> crypto_;
    uint64_t size_ = 0;
    mutable SecureZeroVector<T> clear_;
    std::vector<T> cipher_;
};

template <typename T>
class SecureBuffer {
public:
    SecureBuffer(const T* p, size_t n, unsigned char mode, bool wipeSource);
    SecureBuffer(const T* p, size_t n, unsigned char mode) : SecureBuffer(p, n, mode, false) {}
    explicit SecureBuffer(unsigned char mode) : SecureBuffer(nullptr, 0, mode, false) {}
    explicit SecureBuffer(std::unique_ptr<SecureBufferImpl<T>> impl) : impl_(std::move(impl)) {}
    SecureBuffer(const SecureBuffer& other) : impl_(other.impl_->clone()) {}
    SecureBuffer(SecureBuffer&& other) noexcept : impl_(std::move(other.impl_)) {}
    SecureBuffer& operator=(SecureBuffer&& other) noexcept;
    SecureBuffer& operator=(const SecureBuffer& other);
    ~SecureBuffer() = default;

    bool empty() const { return impl_->empty(); }
    uint64_t size() const { return impl_->size(); }
    unsigned char mode() const { return impl_->mode(); }

    void data(SecureTemp<T>& out) const;
    void append(const T* p, size_t n, bool wipeSource = false);
    void assign(const T* p, size_t n, bool wipeSource = false);
    void clear();

    // The text form: the mode byte followed by the kind's body.
    std::string serialize() const;
    // Rebuilds a buffer from its text form; an empty text gives an empty
    // buffer of defaultMode.
    static SecureBuffer deserialize(const std::string& text, unsigned char defaultMode);

    const SecureBufferImpl<T>* impl() const { return impl_.get(); }

private:
    mutable std::mutex mutex_;
    std::unique_ptr<SecureBufferImpl<T>> impl_;
};

extern template class SecureBufferImpl<char>;
extern template class SecureBufferImpl<unsigned char>;
extern template class NoOpSecureBuffer<char>;
extern template class NoOpSecureBuffer<unsigned char>;
extern template class ObfuscateSecureBuffer<char>;
extern template class ObfuscateSecureBuffer<unsigned char>;
extern template class LinuxSecureBuffer<char>;
extern template class LinuxSecureBuffer<unsigned char>;
extern template class SecureBuffer<char>;
extern template class SecureBuffer<unsigned char>;

// Level-text registry: the process set-up registers the master-key file path
// under 'u' before any SameUser buffer is written or read.
bool registerLevelText(unsigned char level, const std::string& text);
std::string levelText(unsigned char level);

// Makes sure a loadable master-key file exists at the level text of 'u'. It is
// created only when the file does not exist; any other failure to load it is
// an error, so stored secrets are never orphaned by a passing fault.
void check_create_master();

} // namespace security
