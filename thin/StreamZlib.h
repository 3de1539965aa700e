// Stream codecs of the thin protocol: one persistent compression stream and
// one persistent decompression stream per connection, every call ended by a
// sync flush so that each message can be decoded as soon as it arrives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

struct z_stream_s;

namespace nstv {

class StreamCodec {
public:
    struct Input {
        const uint8_t* data = nullptr;
        size_t size = 0;
    };

    StreamCodec() = default;
    StreamCodec(const StreamCodec&) = delete;
    StreamCodec& operator=(const StreamCodec&) = delete;
    virtual ~StreamCodec() = default;

    // One library call each over 32-bit counts.
    virtual bool decompressStep(const uint8_t* in, uint32_t inCount, uint8_t* out, uint32_t outCount,
                                uint32_t& consumed, uint32_t& produced) = 0;
    virtual bool compressStep(const uint8_t* in, uint32_t inCount, uint8_t* out, uint32_t outCount,
                              uint32_t& consumed, uint32_t& produced) = 0;
    virtual size_t maxCompressedSize(size_t n) const { return n; }

    bool compress(Input input, std::vector<uint8_t>& out);
    // `limit` caps the output: more is a failure, so a small
    // segment cannot expand without bound.
    bool decompress(Input input, size_t expectedSize, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);

    bool process(bool compressing, size_t expectedSize, Input input, std::vector<uint8_t>& out, size_t limit = SIZE_MAX);
};

class StreamZlib : public StreamCodec {
public:
    StreamZlib();
    ~StreamZlib() override;

    bool decompressStep(const uint8_t* in, uint32_t inCount, uint8_t* out, uint32_t outCount, uint32_t& consumed,
                        uint32_t& produced) override;
    bool compressStep(const uint8_t* in, uint32_t inCount, uint8_t* out, uint32_t outCount, uint32_t& consumed,
                      uint32_t& produced) override;
    size_t maxCompressedSize(size_t n) const override;

private:
    z_stream_s* inflate_;
    z_stream_s* deflate_;
};

} // namespace nstv
