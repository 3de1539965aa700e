// SHA-1 of FIPS 180-4, computed here rather than by the cryptographic library.
#include "security/crypto.h"

#include <cstring>

namespace crypto::hash::impl {
namespace {

// n must lie in 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value. transform passes 1, 5 and 30.
inline uint32_t rol(uint32_t v, int n)
{
    return (v << n) | (v >> (32 - n));
}

// Keeps less than a whole block in block_ between calls and hashes full blocks straight from the
// caller's memory. A filled result_ marks the stream as finished: update then does nothing and
// finish hands out the same digest again.
class StreamSHA1 : public Stream {
public:
    StreamSHA1() { reset(); }
    ~StreamSHA1() override
    {
        security::secure_zero(state_, sizeof state_);
        security::secure_zero(block_, sizeof block_);
    }
    Stream& update(const void* p, uint64_t n) override
    {
        if (!result_.empty())
            return *this;
        auto* in = static_cast<const unsigned char*>(p);
        if (pending_) {
            // Takes what block_ still lacks, or the whole input if that is less. With 60 bytes
            // pending and 10 new ones, 4 complete the block and the other 6 end up at the start of
            // block_.
            size_t take = 64 - pending_ < n ? 64 - pending_ : static_cast<size_t>(n);
            std::memcpy(block_ + pending_, in, take);
            pending_ += take;
            in += take;
            n -= take;
            if (pending_ < 64)
                return *this;
            transform(block_);
            ++blocks_;
            pending_ = 0;
        }
        while (n >= 64) {
            transform(in);
            ++blocks_;
            in += 64;
            n -= 64;
        }
        if (n) {
            std::memcpy(block_, in, static_cast<size_t>(n));
            pending_ = static_cast<size_t>(n);
        }
        return *this;
    }
    util::Buffer finish() override
    {
        if (result_.empty()) {
            // The length has to be computed before the padding moves pending_. For "abc" it is (0
            // * 64 + 3) * 8 = 24 bits.
            uint64_t bits = (blocks_ * 64 + pending_) * 8;
            block_[pending_++] = 0x80;
            std::memset(block_ + pending_, 0, 64 - pending_);
            // The last 8 bytes of a block belong to the length. With 56 bytes pending the 0x80
            // makes 57, so this block is hashed without a length and a further one, zero up to
            // byte 56, carries it; with 55 pending the length still fits.
            if (pending_ > 56) {
                transform(block_);
                std::memset(block_, 0, 56);
            }
            for (int i = 0; i < 8; ++i)
                block_[56 + i] = static_cast<unsigned char>(bits >> (56 - 8 * i));
            transform(block_);
            unsigned char out[20];
            for (int i = 0; i < 5; ++i)
                for (int j = 0; j < 4; ++j)
                    out[4 * i + j] = static_cast<unsigned char>(state_[i] >> (24 - 8 * j));
            result_.assign(out, sizeof out);
            security::secure_zero(out, sizeof out);
            reset();
        }
        return result_;
    }
    uint32_t algorithm() const override { return SHA1; }

private:
    void reset()
    {
        state_[0] = 0x67452301;
        state_[1] = 0xEFCDAB89;
        state_[2] = 0x98BADCFE;
        state_[3] = 0x10325476;
        state_[4] = 0xC3D2E1F0;
        pending_ = 0;
        blocks_ = 0;
    }

    void transform(const unsigned char* p)
    {
        uint32_t w[16];
        for (int i = 0; i < 16; ++i)
            w[i] = uint32_t(p[4 * i]) << 24 | uint32_t(p[4 * i + 1]) << 16 | uint32_t(p[4 * i + 2]) << 8 | p[4 * i + 3];
        uint32_t a = state_[0], b = state_[1], c = state_[2], d = state_[3], e = state_[4];
        for (int t = 0; t < 80; ++t) {
            if (t >= 16) {
                // Sixteen words used as a ring replace the 80-word schedule: modulo 16, t + 13, t
                // + 8 and t + 2 are t - 3, t - 8 and t - 14, and slot t & 15 still holds word t -
                // 16.
                uint32_t x = w[(t + 13) & 15] ^ w[(t + 8) & 15] ^ w[(t + 2) & 15] ^ w[t & 15];
                w[t & 15] = rol(x, 1);
            }
            uint32_t f, k;
            if (t < 20) {
                f = (b & c) | (~b & d);
                k = 0x5A827999;
            } else if (t < 40) {
                f = b ^ c ^ d;
                k = 0x6ED9EBA1;
            } else if (t < 60) {
                f = (b & c) | (b & d) | (c & d);
                k = 0x8F1BBCDC;
            } else {
                f = b ^ c ^ d;
                k = 0xCA62C1D6;
            }
            uint32_t temp = rol(a, 5) + f + e + k + w[t & 15];
            e = d;
            d = c;
            c = rol(b, 30);
            b = a;
            a = temp;
        }
        state_[0] += a;
        state_[1] += b;
        state_[2] += c;
        state_[3] += d;
        state_[4] += e;
    }

    uint32_t state_[5];
    unsigned char block_[64];
    size_t pending_ = 0;
    uint64_t blocks_ = 0;
    util::Buffer result_;
};

} // namespace

std::unique_ptr<Stream> newSHA1Stream()
{
    return std::make_unique<StreamSHA1>();
}

} // namespace crypto::hash::impl
