/*
 * Keeps secret elements in one of three kinds of storage: plain, scrambled by position, or
 * encrypted through a LinuxCrypto key. SecureBuffer picks the kind from the mode byte and forwards
 * data, append, assign, clear and serialize to it under a mutex. Clear text is read through data,
 * which fills an empty vector of the caller with the content and one zero element. The encrypted
 * kind keeps cipher_ between calls and uses clear_ as scratch space that is zeroed before a call
 * returns, so the mutex protects that space during const reads too.
 */
#include "security/SecureBuffer.h"

#include <cstring>
#include <stdexcept>

namespace security {
namespace {

constexpr unsigned char kScrambleK1 = 0x5a;
constexpr unsigned char kScrambleK2 = 0xa7;

// Casts const away and overwrites the caller's own elements, so a source passed with wipeSource
// must be writable memory; a string literal must not be.
template <typename T>
void wipe(const T* p, size_t n)
{
    if (p && n)
        secure_zero(const_cast<T*>(p), n * sizeof(T));
}

template <typename T>
void requireEmpty(const SecureTemp<T>& out)
{
    if (!out.empty())
        throw std::logic_error("already contains clear text");
}

} // namespace

// Runs the kind's two-argument append first and wipes afterwards, since the copy still needs the
// source. When that append throws, the source keeps its content.
template <typename T>
void SecureBufferImpl<T>::append(const T* p, size_t n, bool wipeSource)
{
    append(p, n);
    if (wipeSource)
        wipe(p, n);
}

template <typename T>
void SecureBufferImpl<T>::assign(const T* p, size_t n, bool wipeSource)
{
    assign(p, n);
    if (wipeSource)
        wipe(p, n);
}

// ---- clear kind ----

template <typename T>
NoOpSecureBuffer<T>::NoOpSecureBuffer(const T* p, size_t n)
{
    if (p && n)
        bytes_.assign(p, p + n);
}

template <typename T>
std::unique_ptr<SecureBufferImpl<T>> NoOpSecureBuffer<T>::clone() const
{
    auto c = std::make_unique<NoOpSecureBuffer<T>>();
    c->bytes_ = bytes_;
    return c;
}

template <typename T>
void NoOpSecureBuffer<T>::data(SecureTemp<T>& out) const
{
    requireEmpty(out);
    out.reserve(bytes_.size() + 1);
    out.assign(bytes_.begin(), bytes_.end());
    out.push_back(T(0));
}

template <typename T>
void NoOpSecureBuffer<T>::append(const T* p, size_t n)
{
    size_t old = bytes_.size();
    bytes_.resize(old + n);
    if (p && n)
        std::memcpy(bytes_.data() + old, p, n * sizeof(T));
}

template <typename T>
void NoOpSecureBuffer<T>::assign(const T* p, size_t n)
{
    bytes_.resize(n);
    if (p && n)
        std::memcpy(bytes_.data(), p, n * sizeof(T));
}

template <typename T>
std::string NoOpSecureBuffer<T>::serialize() const
{
    return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size() * sizeof(T));
}

// ---- scrambled kind ----

template <typename T>
void ObfuscateSecureBuffer<T>::scramble(T* p, size_t n)
{
    // The index is cut to one byte, so the pattern repeats after 256 elements, and the sum wraps
    // modulo 256. For 0x41 at index 0, 0x41 ^ 0x00 ^ 0x5a is 0x1b, and adding 0xa7 gives 0xc2; the
    // same byte at index 1 gives 0xc1.
    for (size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(p[i]);
        p[i] = static_cast<T>(static_cast<unsigned char>((b ^ static_cast<unsigned char>(i) ^ kScrambleK1) + kScrambleK2));
    }
}

template <typename T>
void ObfuscateSecureBuffer<T>::unscramble(T* p, size_t n)
{
    // Undoes scramble in reverse order, subtraction before the XORs: 0xc2 at index 0 gives 0x1b,
    // then 0x41. The index must be the one used for scrambling, so p has to be element 0 of the
    // content.
    for (size_t i = 0; i < n; ++i) {
        auto b = static_cast<unsigned char>(p[i]);
        p[i] = static_cast<T>(static_cast<unsigned char>(static_cast<unsigned char>(b - kScrambleK2) ^
                                                         static_cast<unsigned char>(i) ^ kScrambleK1));
    }
}

template <typename T>
ObfuscateSecureBuffer<T>::ObfuscateSecureBuffer(const T* p, size_t n)
{
    if (p && n) {
        bytes_.assign(p, p + n);
        scramble(bytes_.data(), bytes_.size());
    }
}

// p must point past the mode byte of the text, because the transform counts positions from the
// first content element.
template <typename T>
std::unique_ptr<ObfuscateSecureBuffer<T>> ObfuscateSecureBuffer<T>::fromScrambled(const char* p, size_t n)
{
    auto b = std::make_unique<ObfuscateSecureBuffer<T>>();
    if (n)
        b->bytes_.assign(reinterpret_cast<const T*>(p), reinterpret_cast<const T*>(p) + n);
    return b;
}

template <typename T>
std::unique_ptr<SecureBufferImpl<T>> ObfuscateSecureBuffer<T>::clone() const
{
    auto c = std::make_unique<ObfuscateSecureBuffer<T>>();
    c->bytes_ = bytes_;
    return c;
}

template <typename T>
void ObfuscateSecureBuffer<T>::data(SecureTemp<T>& out) const
{
    requireEmpty(out);
    out.reserve(bytes_.size() + 1);
    out.assign(bytes_.begin(), bytes_.end());
    unscramble(out.data(), bytes_.size());
    out.push_back(T(0));
}

template <typename T>
void ObfuscateSecureBuffer<T>::append(const T* p, size_t n)
{
    size_t old = bytes_.size();
    // Works on a copy and swaps at the end, so a failed allocation leaves the stored bytes
    // scrambled and unchanged.
    ZeroedVector<T> work(bytes_);
    unscramble(work.data(), old);
    work.resize(old + n);
    if (p && n)
        std::memcpy(work.data() + old, p, n * sizeof(T));
    scramble(work.data(), work.size());
    bytes_.swap(work);
}

template <typename T>
void ObfuscateSecureBuffer<T>::assign(const T* p, size_t n)
{
    bytes_.resize(n);
    if (p && n)
        std::memcpy(bytes_.data(), p, n * sizeof(T));
    else
        std::memset(bytes_.data(), 0, n * sizeof(T));
    scramble(bytes_.data(), bytes_.size());
}

template <typename T>
std::string ObfuscateSecureBuffer<T>::serialize() const
{
    return std::string(reinterpret_cast<const char*>(bytes_.data()), bytes_.size() * sizeof(T));
}

// ---- encrypted kind ----

template <typename T>
LinuxSecureBuffer<T>::LinuxSecureBuffer(std::shared_ptr<LinuxCrypto> crypto, const T* p, size_t n)
    : crypto_(std::move(crypto)), size_(n)
{
    resizeArrays(LinuxCrypto::paddedSize(n));
    if (p && n)
        std::memcpy(clear_.data(), p, n * sizeof(T));
    encrypt();
}

template <typename T>
LinuxSecureBuffer<T>::LinuxSecureBuffer(std::shared_ptr<LinuxCrypto> crypto, uint64_t size, const char* cipher,
                                        size_t cipherLength)
    : crypto_(std::move(crypto)), size_(size)
{
    size_t padded = LinuxCrypto::paddedSize(size);
    // The cipher bytes are taken as given and then cut or zero-filled to the padded length, 32 for
    // a size of 20. Nothing is decrypted until data or append is called.
    cipher_.assign(reinterpret_cast<const T*>(cipher), reinterpret_cast<const T*>(cipher) + cipherLength);
    resizeArrays(padded);
}

template <typename T>
LinuxSecureBuffer<T>::LinuxSecureBuffer(const LinuxSecureBuffer& other)
    : SecureBufferImpl<T>(), crypto_(other.crypto_), size_(other.size_), clear_(other.clear_), cipher_(other.cipher_)
{
}

template <typename T>
LinuxSecureBuffer<T>::~LinuxSecureBuffer() = default;

template <typename T>
void LinuxSecureBuffer<T>::resizeArrays(size_t n)
{
    // Growing a locked vector moves it to a new locked block; the old one is
    // wiped by the allocator.
    clear_.resize(n, T(0));
    cipher_.resize(n, T(0));
}

template <typename T>
void LinuxSecureBuffer<T>::encrypt()
{
    // clear_ is zeroed on both paths, so plain text does not stay behind when the key operation
    // fails.
    try {
        crypto_->encrypt(clear_.data(), clear_.size() * sizeof(T), cipher_.data());
    } catch (...) {
        secure_zero(clear_.data(), clear_.size() * sizeof(T));
        throw;
    }
    secure_zero(clear_.data(), clear_.size() * sizeof(T));
}

template <typename T>
std::unique_ptr<SecureBufferImpl<T>> LinuxSecureBuffer<T>::clone() const
{
    return std::make_unique<LinuxSecureBuffer<T>>(*this);
}

template <typename T>
void LinuxSecureBuffer<T>::data(SecureTemp<T>& out) const
{
    requireEmpty(out);
    // The guard zeroes clear_ on leaving, also when decrypt, reserve or assign throws.
    struct ZeroClear {
        SecureZeroVector<T>& v;
        ~ZeroClear() { secure_zero(v.data(), v.size() * sizeof(T)); }
    } guard{clear_};
    crypto_->decrypt(cipher_.data(), cipher_.size() * sizeof(T), clear_.data());
    out.reserve(size_ + 1);
    out.assign(clear_.begin(), clear_.begin() + static_cast<std::ptrdiff_t>(size_));
    out.push_back(T(0));
}

template <typename T>
void LinuxSecureBuffer<T>::append(const T* p, size_t n)
{
    if (!p || !n)
        return;
    size_t old = size_;
    // Both arrays grow before decryption. CBC decrypts a block from itself and the block before
    // it, so the added zero blocks do not disturb the old content. With 10 elements stored and 10
    // added, the length goes from 16 to 32, the first 10 come back and the new ones land at 10 to
    // 19.
    resizeArrays(LinuxCrypto::paddedSize(old + n));
    try {
        crypto_->decrypt(cipher_.data(), cipher_.size() * sizeof(T), clear_.data());
    } catch (...) {
        secure_zero(clear_.data(), clear_.size() * sizeof(T));
        throw;
    }
    std::memcpy(clear_.data() + old, p, n * sizeof(T));
    size_ = old + n;
    encrypt();
}

template <typename T>
void LinuxSecureBuffer<T>::assign(const T* p, size_t n)
{
    clear();
    if (!p || !n)
        return;
    size_ = n;
    resizeArrays(LinuxCrypto::paddedSize(n));
    std::memcpy(clear_.data(), p, n * sizeof(T));
    encrypt();
}

template <typename T>
void LinuxSecureBuffer<T>::clear()
{
    secure_zero(clear_.data(), clear_.size() * sizeof(T));
    std::fill(cipher_.begin(), cipher_.end(), T(0));
    size_ = 0;
}

// ---- the buffer ----

template <typename T>
SecureBuffer<T>::SecureBuffer(const T* p, size_t n, unsigned char mode, bool wipeSource)
{
    if (mode == NoOp) {
        impl_ = std::make_unique<NoOpSecureBuffer<T>>(p, n);
    } else if (mode == Obfuscate) {
        impl_ = std::make_unique<ObfuscateSecureBuffer<T>>(p, n);
    } else {
        auto crypto = std::make_shared<LinuxCrypto>(mode, false);
        impl_ = std::make_unique<LinuxSecureBuffer<T>>(std::move(crypto), p, n);
    }
    if (wipeSource)
        wipe(p, n);
}

template <typename T>
SecureBuffer<T>& SecureBuffer<T>::operator=(SecureBuffer&& other) noexcept
{
    if (this != &other) {
        // Declared before the guard and so destroyed after it: the old content, and perhaps its
        // kernel key, is released with the mutex already unlocked. The source is left without an
        // impl_ and may then only be assigned to or destroyed.
        std::unique_ptr<SecureBufferImpl<T>> old;
        std::lock_guard<std::mutex> guard(mutex_);
        old = std::move(impl_);
        impl_ = std::move(other.impl_);
    }
    return *this;
}

template <typename T>
SecureBuffer<T>& SecureBuffer<T>::operator=(const SecureBuffer& other)
{
    if (this != &other) {
        // Cloned before the lock is taken, so a throwing clone leaves this buffer as it was. After
        // the swap, copy holds the old content and outlives the guard.
        auto copy = other.impl_->clone();
        std::lock_guard<std::mutex> guard(mutex_);
        impl_.swap(copy);
    }
    return *this;
}

template <typename T>
void SecureBuffer<T>::data(SecureTemp<T>& out) const
{
    std::lock_guard<std::mutex> guard(mutex_);
    impl_->data(out);
}

template <typename T>
void SecureBuffer<T>::append(const T* p, size_t n, bool wipeSource)
{
    std::lock_guard<std::mutex> guard(mutex_);
    impl_->append(p, n, wipeSource);
}

template <typename T>
void SecureBuffer<T>::assign(const T* p, size_t n, bool wipeSource)
{
    std::lock_guard<std::mutex> guard(mutex_);
    impl_->assign(p, n, wipeSource);
}

template <typename T>
void SecureBuffer<T>::clear()
{
    std::lock_guard<std::mutex> guard(mutex_);
    impl_->clear();
}

template <typename T>
std::string SecureBuffer<T>::serialize() const
{
    std::lock_guard<std::mutex> guard(mutex_);
    std::string out(1, static_cast<char>(impl_->mode()));
    out += impl_->serialize();
    return out;
}

// A class instantiation covers the members defined up to here; LinuxSecureBuffer::serialize and
// SecureBuffer::deserialize have their bodies and instantiations in SecureBufferText.cpp.
template class SecureBufferImpl<char>;
template class SecureBufferImpl<unsigned char>;
template class NoOpSecureBuffer<char>;
template class NoOpSecureBuffer<unsigned char>;
template class ObfuscateSecureBuffer<char>;
template class ObfuscateSecureBuffer<unsigned char>;
template class LinuxSecureBuffer<char>;
template class LinuxSecureBuffer<unsigned char>;
template class SecureBuffer<char>;
template class SecureBuffer<unsigned char>;

} // namespace security
