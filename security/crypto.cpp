/*
 * Computes digests, HMACs and random bytes and hands results back in a byte buffer that wipes
 * itself. A caller takes an engine from getEngine(), then either drives a stream with update() and
 * finish() or calls digest() or compute() on data it holds whole. Whole-message SHA digests on the
 * engine defined here skip the stream and reuse one context per thread where they can, while MD5
 * runs through separate code. HMAC is assembled from two hash streams. Algorithm ids run from 1 to
 * 6 and, less one, index the tables. Unknown ids and failed set-ups end in std::runtime_error.
 */
#include "security/crypto.h"

#include "logging/blog.h"
#include "misc/util/md5.h"
#include "security/base64.h"

#include <cstdlib>
#include <cstring>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <typeinfo>

namespace crypto {
namespace util {

Buffer::Buffer(size_t n)
{
    resize(n);
}

Buffer::Buffer(const void* p, size_t n)
{
    assign(p, n);
}

Buffer::Buffer(const Buffer& other)
{
    assign(other.data_, other.size_);
}

// Heap storage changes owner, but in-place bytes must be copied, since data_ may not point into
// another object; the source's copy is then wiped. In that branch data_ keeps its default, this
// buffer's own inPlace_.
Buffer::Buffer(Buffer&& other) noexcept : size_(other.size_), capacity_(other.capacity_)
{
    if (other.inPlace()) {
        std::memcpy(inPlace_, other.inPlace_, other.size_);
        security::secure_zero(other.inPlace_, other.size_);
    } else {
        data_ = other.data_;
    }
    // Leaves the source empty and in place, so its destructor does not free the storage that now
    // belongs to this buffer.
    other.data_ = other.inPlace_;
    other.size_ = 0;
    other.capacity_ = kInPlace;
}

Buffer& Buffer::operator=(const Buffer& other)
{
    if (this != &other)
        assign(other.data_, other.size_);
    return *this;
}

Buffer& Buffer::operator=(Buffer&& other) noexcept
{
    if (this != &other) {
        // Wipes and frees the old contents and puts this buffer back in place. The in-place branch
        // below relies on that, as it sets neither data_ nor capacity_.
        release();
        size_ = other.size_;
        if (other.inPlace()) {
            std::memcpy(inPlace_, other.inPlace_, other.size_);
            security::secure_zero(other.inPlace_, other.size_);
        } else {
            data_ = other.data_;
            capacity_ = other.capacity_;
        }
        other.data_ = other.inPlace_;
        other.size_ = 0;
        other.capacity_ = kInPlace;
    }
    return *this;
}

// Bytes between the size and the capacity are always zero (or, in place,
// never written), so in place only the size needs wiping.
void Buffer::release()
{
    if (inPlace()) {
        security::secure_zero(inPlace_, size_);
    } else {
        security::secure_zero(data_, capacity_);
        std::free(data_);
        data_ = inPlace_;
        capacity_ = kInPlace;
    }
    size_ = 0;
}

// Handles growth past the capacity and shrinking. New storage is exactly n bytes: going from 64 to
// 65 allocates 65, and going on to 66 allocates again. A failed malloc throws before anything has
// changed, so the old contents survive.
void Buffer::resizeStorage(size_t n)
{
    if (n > capacity_) {
        auto* p = static_cast<unsigned char*>(std::malloc(n));
        if (!p)
            throw std::bad_alloc();
        if (size_)
            std::memcpy(p, data_, size_);
        std::memset(p + size_, 0, n - size_);
        // Must come after the copy and before the new values are set: it wipes the old bytes and
        // also resets data_, size_ and capacity_.
        release();
        data_ = p;
        capacity_ = n;
    } else if (n > size_) {
        std::memset(data_ + size_, 0, n - size_);
    } else {
        // Wipes the cut-off tail. release() clears just size_ bytes of in-place storage, so bytes
        // left beyond the new size would be missed there.
        security::secure_zero(data_ + n, size_ - n);
    }
    size_ = n;
}

// The source must not lie inside this buffer, because resize(0) wipes the old contents before the
// copy. Emptying first also means that a reallocation has no old bytes to carry over. With n of 0,
// p is not read.
void Buffer::assign(const void* p, size_t n)
{
    resize(0);
    resize(n);
    if (n)
        std::memcpy(data_, p, n);
}

bool Buffer::operator==(const Buffer& other) const
{
    return size_ == other.size_ && (size_ == 0 || std::memcmp(data_, other.data_, size_) == 0);
}

// Writes two lower-case digits per byte, high half first, so 0x3F becomes "3f". Input above
// 0xA00000 bytes (10 MiB) is refused before the output string is allocated.
std::string toHex(const void* p, size_t n)
{
    if (n > 0xA00000)
        throw std::runtime_error("binLen too long [" + std::to_string(n) + "]");
    static const char digits[] = "0123456789abcdef";
    std::string out(2 * n, '\0');
    auto* b = static_cast<const unsigned char*>(p);
    for (size_t i = 0; i < n; ++i) {
        out[2 * i] = digits[b[i] >> 4];
        out[2 * i + 1] = digits[b[i] & 15];
    }
    return out;
}

std::string toHex(const Buffer& b)
{
    return toHex(b.data(), b.size());
}

std::string toBase64(const Buffer& b)
{
    return base64Encode(b.data(), b.size(), 0, true);
}

// Uses the other alphabet and no padding, unlike toBase64: a single byte gives two characters here
// and four there.
std::string toBase64Url(const Buffer& b)
{
    return base64Encode(b.data(), b.size(), 1, false);
}

Buffer bytesFromRange(const void* p, size_t n)
{
    return Buffer(p, n);
}

void throwOpenSSLError(const std::string& message)
{
    bool log = blogEnabled(BC_CRYPTO, BL_ERROR);
    if (log)
        blogPrintf(BC_CRYPTO, BL_ERROR, "OpenSSL errors: \n");
    unsigned long last = 0;
    const char* file = nullptr;
    const char* data = nullptr;
    int line = 0;
    int flags = 0;
    // Each call removes the oldest entry, so the loop ends with the newest code in last. It runs
    // even when logging is off, which keeps old entries out of later reports. An empty queue
    // leaves last at 0 and the message goes out alone.
    while (unsigned long code = ERR_get_error_all(&file, &line, nullptr, &data, &flags)) {
        last = code;
        if (log) {
            char text[256];
            ERR_error_string_n(code, text, sizeof text);
            blogPrintf(BC_CRYPTO, BL_ERROR, "  Error: %s:%s:%d:%s\n", text, file ? file : "", line,
                       (data && (flags & ERR_TXT_STRING)) ? data : "");
        }
    }
    std::string text = message;
    if (last) {
        char err[256];
        ERR_error_string_n(last, err, sizeof err);
        text += " : (" + std::to_string(last) + ") " + err;
    }
    throw std::runtime_error(text);
}

} // namespace util

namespace hash {
namespace {

struct AlgorithmInfo {
    uint64_t hashSize;
    uint64_t blockSize;
    const char* name;
};

// Gives null for ids outside 1 to 6, so callers with an unchecked id must test the result. SHA256
// is 4 and reads table[3]: a 32-byte digest over 64-byte blocks. The rows must keep the order of
// the Algorithm enum.
const AlgorithmInfo* infoFor(uint32_t algorithm)
{
    static const AlgorithmInfo table[6] = {
        {16, 64, "MD5"}, {20, 64, "SHA1"}, {28, 64, "SHA224"}, {32, 64, "SHA256"}, {48, 128, "SHA384"}, {64, 128, "SHA512"},
    };
    if (algorithm < 1 || algorithm > 6)
        return nullptr;
    return &table[algorithm - 1];
}

// Fetched once: the implicit fetch of EVP_sha256() and friends on every
// init costs more than hashing a short message.
const EVP_MD* fetched(uint32_t algorithm)
{
    // Indexed like infoFor's table but without a range check: callers must pass 1 to 6. A fetch
    // that fails leaves a null entry for the rest of the process, which callers test for.
    static const EVP_MD* const mds[6] = {
        EVP_MD_fetch(nullptr, "MD5", nullptr),    EVP_MD_fetch(nullptr, "SHA1", nullptr),
        EVP_MD_fetch(nullptr, "SHA2-224", nullptr), EVP_MD_fetch(nullptr, "SHA2-256", nullptr),
        EVP_MD_fetch(nullptr, "SHA2-384", nullptr), EVP_MD_fetch(nullptr, "SHA2-512", nullptr),
    };
    return mds[algorithm - 1];
}

// Digests data in pieces through a context of its own. A non-empty result_ marks the stream as
// finished: finish() runs the final step once and returns copies after that, and update() then
// ignores its data.
class DigestStream : public Stream {
public:
    explicit DigestStream(uint32_t algorithm) : algorithm_(algorithm), ctx_(EVP_MD_CTX_new())
    {
        const EVP_MD* md = fetched(algorithm);
        if (!ctx_ || !md || EVP_DigestInit_ex(ctx_, md, nullptr) != 1) {
            // A constructor that throws gets no destructor call, so the context is freed here;
            // EVP_MD_CTX_free accepts null. Clearing the queue keeps these errors out of a later
            // throwOpenSSLError.
            EVP_MD_CTX_free(ctx_);
            ERR_clear_error();
            throw std::runtime_error(std::string("failed to initialize ") + infoFor(algorithm)->name +
                                     " digest algorithm");
        }
    }
    ~DigestStream() override { EVP_MD_CTX_free(ctx_); }
    Stream& update(const void* p, uint64_t n) override
    {
        if (result_.empty())
            EVP_DigestUpdate(ctx_, p, n);
        return *this;
    }
    util::Buffer finish() override
    {
        if (result_.empty()) {
            result_.resize(hashSize());
            unsigned int len = 0;
            EVP_DigestFinal_ex(ctx_, result_.data(), &len);
        }
        return result_;
    }
    uint32_t algorithm() const override { return algorithm_; }

private:
    uint32_t algorithm_;
    EVP_MD_CTX* ctx_;
    util::Buffer result_;
};

// One context per thread for the one-shot digests, so a digest of a short
// message costs one initialisation and no context of its own. After each
// digest the context is initialised again for the same algorithm: that
// wipes the state it held (a key digested for an HMAC leaves nothing
// behind) and is the initialisation the next digest of that kind uses.
struct OneShotState {
    EVP_MD_CTX* ctx;
    const EVP_MD* readyMd;   // ctx is freshly initialised for it, or null
    uint32_t readyAlgorithm; // its id, or 0
    bool gone;               // the thread's objects are being destroyed
};
// Has no destructor of its own, so it can still be read while the thread's other objects are being
// destroyed. OneShotReleaser frees the context.
thread_local OneShotState tOneShot{nullptr, nullptr, 0, false};

// Sets gone as it frees the context, so a digest asked for by a later thread-exit destructor does
// not create a new one that nobody would free.
struct OneShotReleaser {
    ~OneShotReleaser()
    {
        EVP_MD_CTX_free(tOneShot.ctx);
        tOneShot = OneShotState{nullptr, nullptr, 0, true};
    }
};

// Readies the thread's context for the algorithm; false when the thread
// has none (any more).
bool readyOneShot(OneShotState& t, uint32_t algorithm)
{
    if (!t.ctx) {
        if (t.gone)
            return false;
        // Constructed when a thread first gets here, so its destructor runs at thread exit just
        // for threads that asked for a context.
        thread_local OneShotReleaser releaser;
        t.ctx = EVP_MD_CTX_new();
        if (!t.ctx)
            return false;
    }
    const EVP_MD* md = fetched(algorithm);
    // Cleared before the initialisation, so a failure cannot leave the context marked ready for
    // the algorithm it served before.
    t.readyMd = nullptr;
    t.readyAlgorithm = 0;
    if (!md || EVP_DigestInit_ex(t.ctx, md, nullptr) != 1) {
        EVP_MD_CTX_reset(t.ctx);
        ERR_clear_error();
        throw std::runtime_error(std::string("failed to initialize ") + infoFor(algorithm)->name +
                                 " digest algorithm");
    }
    t.readyMd = md;
    t.readyAlgorithm = algorithm;
    return true;
}

// Returns false with out untouched when the thread has no context, and digest() then falls back to
// a stream. After one SHA256, a second finds readyAlgorithm at 4 and goes straight to the update,
// while SHA512 (6) makes readyOneShot initialise again.
bool oneShotDigest(uint32_t algorithm, const void* p, uint64_t n, util::Buffer& out)
{
    OneShotState& t = tOneShot;
    if (t.readyAlgorithm != algorithm && !readyOneShot(t, algorithm))
        return false;
    const EVP_MD* md = t.readyMd;
    t.readyMd = nullptr; // holds data until the final step
    t.readyAlgorithm = 0;
    out.resize(static_cast<size_t>(infoFor(algorithm)->hashSize));
    EVP_DigestUpdate(t.ctx, p, n);
    unsigned int len = 0;
    EVP_DigestFinal_ex(t.ctx, out.data(), &len);
    // The digest is already in out, so a failure here is not reported to the caller. The ready
    // fields stay cleared and the next call initialises again.
    if (EVP_DigestInit_ex(t.ctx, md, nullptr) == 1) {
        t.readyMd = md;
        t.readyAlgorithm = algorithm;
    } else {
        EVP_MD_CTX_reset(t.ctx);
        ERR_clear_error();
    }
    return true;
}

// Holds its hash state inside the object instead of in an OpenSSL context, so the destructor has
// to wipe it. As in DigestStream, a non-empty result_ means finished.
class StreamMD5 : public Stream {
public:
    StreamMD5() { MD5Init(&ctx_); }
    ~StreamMD5() override { security::secure_zero(&ctx_, sizeof ctx_); }
    Stream& update(const void* p, uint64_t n) override
    {
        if (result_.empty())
            MD5Update(&ctx_, p, n);
        return *this;
    }
    util::Buffer finish() override
    {
        if (result_.empty()) {
            MD5Final(&ctx_);
            result_.assign(ctx_.digest, 16);
        }
        return result_;
    }
    uint32_t algorithm() const override { return MD5; }

private:
    MD5Context ctx_;
    util::Buffer result_;
};

class EngineOpenSSL : public Engine {
public:
    std::unique_ptr<Stream> createMD5() const override { return std::make_unique<StreamMD5>(); }
    std::unique_ptr<Stream> createSHA1() const override { return std::make_unique<DigestStream>(SHA1); }
    std::unique_ptr<Stream> createSHA224() const override { return std::make_unique<DigestStream>(SHA224); }
    std::unique_ptr<Stream> createSHA256() const override { return std::make_unique<DigestStream>(SHA256); }
    std::unique_ptr<Stream> createSHA384() const override { return std::make_unique<DigestStream>(SHA384); }
    std::unique_ptr<Stream> createSHA512() const override { return std::make_unique<DigestStream>(SHA512); }
};

} // namespace

uint64_t Stream::hashSize() const
{
    return Engine::hashSize(algorithm());
}

uint64_t Stream::blockSize() const
{
    return Engine::blockSize(algorithm());
}

// Throws for an unknown id where infoFor returns null. Stream::hashSize() comes here with the
// stream's own id.
uint64_t Engine::hashSize(uint32_t algorithm)
{
    const AlgorithmInfo* info = infoFor(algorithm);
    if (!info)
        throw std::runtime_error("Engine::hashSize -- unimplemented hash algorithm -- " + std::to_string(algorithm));
    return info->hashSize;
}

uint64_t Engine::blockSize(uint32_t algorithm)
{
    const AlgorithmInfo* info = infoFor(algorithm);
    if (!info)
        throw std::runtime_error("Engine::blockSize -- unimplemented hash algorithm -- " + std::to_string(algorithm));
    return info->blockSize;
}

const Engine& getEngine()
{
    static const EngineOpenSSL engine;
    return engine;
}

std::unique_ptr<Stream> createStream(const Engine& engine, uint32_t algorithm)
{
    switch (algorithm) {
    case MD5: return engine.createMD5();
    case SHA1: return engine.createSHA1();
    case SHA224: return engine.createSHA224();
    case SHA256: return engine.createSHA256();
    case SHA384: return engine.createSHA384();
    case SHA512: return engine.createSHA512();
    default: throw std::runtime_error("unimplemented hash algorithm -- " + std::to_string(algorithm));
    }
}

util::Buffer digest(const Engine& engine, uint32_t algorithm, const void* p, uint64_t n)
{
    // The library's digests of our own engine, without a stream: the same
    // bytes as createStream, update and finish give.
    util::Buffer out;
    // The exact type is compared, so a different engine, even one derived from ours, still has its
    // own streams used. The range starts at SHA1 because MD5 has its own implementation behind
    // createMD5.
    if (algorithm >= SHA1 && algorithm <= SHA512 && typeid(engine) == typeid(EngineOpenSSL)
        && oneShotDigest(algorithm, p, n, out))
        return out;
    auto s = createStream(engine, algorithm);
    s->update(p, n);
    out = s->finish();
    return out;
}

util::Buffer md5(const Engine& e, const void* p, uint64_t n) { return digest(e, MD5, p, n); }
util::Buffer sha1(const Engine& e, const void* p, uint64_t n) { return digest(e, SHA1, p, n); }
util::Buffer sha224(const Engine& e, const void* p, uint64_t n) { return digest(e, SHA224, p, n); }
util::Buffer sha256(const Engine& e, const void* p, uint64_t n) { return digest(e, SHA256, p, n); }
util::Buffer sha384(const Engine& e, const void* p, uint64_t n) { return digest(e, SHA384, p, n); }
util::Buffer sha512(const Engine& e, const void* p, uint64_t n) { return digest(e, SHA512, p, n); }

// Supplies the digest method for the RSA streams. An unknown id goes to throwOpenSSLError, which
// does not return, so nothing needs to follow the switch.
const EVP_MD* impl::evpDigestFor(uint32_t algorithm)
{
    switch (algorithm) {
    case MD5: return EVP_md5();
    case SHA1: return EVP_sha1();
    case SHA224: return EVP_sha224();
    case SHA256: return EVP_sha256();
    case SHA384: return EVP_sha384();
    case SHA512: return EVP_sha512();
    default: util::throwOpenSSLError("unimplemented digest algorithm (" + std::to_string(algorithm) + ")");
    }
}

} // namespace hash

namespace mac {
namespace impl {

using security::SecureBuffer;
using security::SecureTemp;

// Computes H((K ^ 0x5c..) + H((K ^ 0x36..) + message)), where + joins bytes and K is the key
// fitted to one block. The constructor feeds the inner key block, update() passes message data to
// the inner stream, and finish() wraps the inner digest in the outer hash. The key itself is not
// kept, just the outer key block.
class StreamHMAC : public hash::Stream {
public:
    StreamHMAC(uint32_t hashAlgorithm, const SecureBuffer<unsigned char>& key)
        : inner_(hash::createStream(hash::getEngine(), hashAlgorithm)), outerKey_(security::NoOp)
    {
        size_t block = static_cast<size_t>(inner_->blockSize());
        SecureTemp<unsigned char> k;
        key.data(k);
        k.pop_back();  // the trailing zero
        // A key longer than the block is replaced by its digest, then zero-filled. With SHA256 a
        // 100-byte key becomes 32 digest bytes and 32 zeros, while a key of exactly 64 bytes is
        // used as it is.
        if (k.size() > block) {
            util::Buffer d = hash::digest(hash::getEngine(), hashAlgorithm, k.data(), k.size());
            k.assign(d.data(), d.data() + d.size());
        }
        k.resize(block, 0);
        for (auto& b : k)
            b ^= 0x36;
        inner_->update(k.data(), block);
        // k already carries 0x36, so XOR with both constants at once cancels it and leaves the key
        // XOR 0x5c, with no second copy of the key needed.
        for (auto& b : k)
            b ^= 0x36 ^ 0x5c;
        // Waits here until finish() under the same protection mode as the caller's key.
        outerKey_ = SecureBuffer<unsigned char>(k.data(), block, key.mode());
    }
    Stream& update(const void* p, uint64_t n) override
    {
        if (result_.empty())
            inner_->update(p, n);
        return *this;
    }
    util::Buffer finish() override
    {
        if (result_.empty()) {
            auto outer = hash::createStream(hash::getEngine(), inner_->algorithm());
            SecureTemp<unsigned char> k;
            outerKey_.data(k);
            // data() adds a trailing zero that is not part of the key block; hashing it would
            // change the result.
            outer->update(k.data(), k.size() - 1);
            util::Buffer innerDigest = inner_->finish();
            outer->update(innerDigest.data(), innerDigest.size());
            result_ = outer->finish();
        }
        return result_;
    }
    uint32_t algorithm() const override { return inner_->algorithm(); }

private:
    std::unique_ptr<hash::Stream> inner_;
    SecureBuffer<unsigned char> outerKey_;
    util::Buffer result_;
};

class EngineNative : public Engine {
public:
    std::unique_ptr<hash::Stream> create(uint32_t hashAlgorithm, const SecureBuffer<unsigned char>& key) const override
    {
        return std::make_unique<StreamHMAC>(hashAlgorithm, key);
    }
};

} // namespace impl

const Engine& getEngine()
{
    static const impl::EngineNative engine;
    return engine;
}

// HMAC is the one MAC id accepted. An unknown hash id is caught later, by createStream when the
// native engine builds its stream.
util::Buffer compute(const Engine& engine, uint32_t macAlgorithm, uint32_t hashAlgorithm,
                     const security::SecureBuffer<unsigned char>& key, const void* p, uint64_t n)
{
    if (macAlgorithm != HMAC)
        throw std::runtime_error("unimplemented MAC algorithm -- " + std::to_string(macAlgorithm));
    auto s = engine.create(hashAlgorithm, key);
    s->update(p, n);
    return s->finish();
}

} // namespace mac

namespace rand {
namespace {

class EngineOpenSSL : public Engine {
public:
    // Returns p once the whole range is filled; n of 0 returns without asking the generator. A
    // request of 2.5 GiB takes three slices: 1 GiB, 1 GiB and 0.5 GiB. If a slice fails, the
    // exception leaves earlier slices already written.
    void* fill(void* p, uint64_t n) const override
    {
        auto* b = static_cast<unsigned char*>(p);
        // RAND_bytes takes an int count: large requests go in slices.
        while (n) {
            int chunk = n > (1u << 30) ? (1 << 30) : static_cast<int>(n);
            // Drops older entries, so the error thrown below describes this call.
            ERR_clear_error();
            if (RAND_bytes(b, chunk) != 1)
                util::throwOpenSSLError("random generator failed");
            b += chunk;
            n -= static_cast<uint64_t>(chunk);
        }
        return p;
    }
};

} // namespace

const Engine& getEngine()
{
    static const EngineOpenSSL engine;
    return engine;
}

} // namespace rand
} // namespace crypto
