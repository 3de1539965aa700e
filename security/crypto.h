// Hash, HMAC and random engines and the byte-buffer helpers around them.
#pragma once

#include "security/SecureBuffer.h"
#include "security/secure_memory.h"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

typedef struct evp_md_st EVP_MD;

namespace crypto {
namespace util {

// A growable byte array whose storage is zeroed over its whole capacity
// before it is released. Up to 64 bytes (any digest or HMAC) are held in
// place, without an allocation.
class Buffer {
public:
    Buffer() = default;
    explicit Buffer(size_t n);
    Buffer(const void* p, size_t n);
    Buffer(const Buffer& other);
    Buffer(Buffer&& other) noexcept;
    Buffer& operator=(const Buffer& other);
    Buffer& operator=(Buffer&& other) noexcept;
    ~Buffer()
    {
        if (inPlace())
            security::secure_zero(inPlace_, size_);
        else
            release();
    }

    unsigned char* data() { return data_; }
    const unsigned char* data() const { return data_; }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    void resize(size_t n)
    {
        if (n > size_ && n <= capacity_) { // growing within the storage: the common case
            std::memset(data_ + size_, 0, n - size_);
            size_ = n;
            return;
        }
        resizeStorage(n);
    }
    void clear() { resize(0); }
    void assign(const void* p, size_t n);
    std::string str() const { return std::string(reinterpret_cast<const char*>(data_), size_); }
    bool operator==(const Buffer& other) const;
    bool operator!=(const Buffer& other) const { return !(*this == other); }

private:
    static constexpr size_t kInPlace = 64;
    bool inPlace() const { return data_ == inPlace_; }
    // Wipes and frees what the buffer holds; it is then empty and in place.
    void release();
    void resizeStorage(size_t n);

    unsigned char* data_ = inPlace_;
    size_t size_ = 0;
    size_t capacity_ = kInPlace;
    unsigned char inPlace_[kInPlace];
};

std::string toHex(const void* p, size_t n);
std::string toHex(const Buffer& b);
std::string toBase64(const Buffer& b);
std::string toBase64Url(const Buffer& b);
Buffer bytesFromRange(const void* p, size_t n);
// Logs and empties the thread's OpenSSL error queue and throws
// std::runtime_error with the message and the last error appended.
[[noreturn]] void throwOpenSSLError(const std::string& message);

} // namespace util

namespace hash {

enum Algorithm : uint32_t { MD5 = 1, SHA1 = 2, SHA224 = 3, SHA256 = 4, SHA384 = 5, SHA512 = 6 };

class Stream {
public:
    virtual ~Stream() = default;
    virtual Stream& update(const void* p, uint64_t n) = 0;
    // The digest; later calls return the same bytes.
    virtual util::Buffer finish() = 0;
    virtual uint32_t algorithm() const = 0;
    uint64_t hashSize() const;
    uint64_t blockSize() const;
};

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::unique_ptr<Stream> createMD5() const = 0;
    virtual std::unique_ptr<Stream> createSHA1() const = 0;
    virtual std::unique_ptr<Stream> createSHA224() const = 0;
    virtual std::unique_ptr<Stream> createSHA256() const = 0;
    virtual std::unique_ptr<Stream> createSHA384() const = 0;
    virtual std::unique_ptr<Stream> createSHA512() const = 0;
    static uint64_t hashSize(uint32_t algorithm);
    static uint64_t blockSize(uint32_t algorithm);
};

const Engine& getEngine();
std::unique_ptr<Stream> createStream(const Engine& engine, uint32_t algorithm);
util::Buffer digest(const Engine& engine, uint32_t algorithm, const void* p, uint64_t n);
util::Buffer md5(const Engine& engine, const void* p, uint64_t n);
util::Buffer sha1(const Engine& engine, const void* p, uint64_t n);
util::Buffer sha224(const Engine& engine, const void* p, uint64_t n);
util::Buffer sha256(const Engine& engine, const void* p, uint64_t n);
util::Buffer sha384(const Engine& engine, const void* p, uint64_t n);
util::Buffer sha512(const Engine& engine, const void* p, uint64_t n);

namespace impl {
const EVP_MD* evpDigestFor(uint32_t algorithm);
} // namespace impl

} // namespace hash

namespace mac {

enum Algorithm : uint32_t { HMAC = 1 };

class Engine {
public:
    virtual ~Engine() = default;
    virtual std::unique_ptr<hash::Stream> create(uint32_t hashAlgorithm,
                                                 const security::SecureBuffer<unsigned char>& key) const = 0;
};

const Engine& getEngine();
util::Buffer compute(const Engine& engine, uint32_t macAlgorithm, uint32_t hashAlgorithm,
                     const security::SecureBuffer<unsigned char>& key, const void* p, uint64_t n);

} // namespace mac

namespace rand {

class Engine {
public:
    virtual ~Engine() = default;
    // Fills the buffer from the system's generator; a failing generator is an
    // error (std::runtime_error), never a weaker fall-back.
    virtual void* fill(void* p, uint64_t n) const = 0;
};

const Engine& getEngine();

} // namespace rand
} // namespace crypto
