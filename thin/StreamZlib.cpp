#include "thin/StreamZlib.h"

#include "logging/blog.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <new>

namespace nstv {

namespace {
constexpr size_t kStepCap = 2147483647u;
}

bool StreamCodec::compress(Input input, std::vector<uint8_t>& out)
{
    return process(true, 0, input, out);
}

bool StreamCodec::decompress(Input input, size_t expectedSize, std::vector<uint8_t>& out, size_t limit)
{
    return process(false, expectedSize, input, out, limit);
}

bool StreamCodec::process(bool compressing, size_t expectedSize, Input input, std::vector<uint8_t>& out,
                          size_t limit)
{
    if (input.size == 0)
        return false;
    std::vector<uint8_t> work;
    try {
        size_t initial = compressing ? maxCompressedSize(input.size) : expectedSize;
        work.resize(std::min(initial, limit));
        size_t produced = 0;
        size_t consumedTotal = 0;
        // A step that fills the whole output may leave output inside the
        // library although all input is consumed: one more round drains it.
        bool full = false;
        while (consumedTotal < input.size || full) {
            size_t left = input.size - consumedTotal;
            uint8_t probe = 0;
            bool atLimit = false;
            if (produced == work.size()) {
                if (work.size() >= limit) {
                    atLimit = true; // only input that yields nothing more may follow
                } else {
                    size_t grown = work.size() + std::max<size_t>(left, 256);
                    work.resize(std::min(grown, limit));
                }
            }
            uint32_t inCount = static_cast<uint32_t>(std::min(left, kStepCap));
            uint8_t* outAt = atLimit ? &probe : work.data() + produced;
            uint32_t outCount = atLimit ? 1u : static_cast<uint32_t>(std::min(work.size() - produced, kStepCap));
            uint32_t consumed = 0;
            uint32_t made = 0;
            bool ok = compressing ? compressStep(input.data + consumedTotal, inCount, outAt, outCount, consumed, made)
                                  : decompressStep(input.data + consumedTotal, inCount, outAt, outCount, consumed,
                                                   made);
            if (ok && atLimit && made != 0) {
                // More than the stated size: refused.
                if (blogEnabled(BC_NSTV, BL_DBG1))
                    blogPrintf(BC_NSTV, BL_DBG1, "zlib error: %d\n", Z_BUF_ERROR);
                return false;
            }
            if (!ok)
                return false;
            if (left == 0 && made == 0)
                break; // drained
            if (consumed == 0 && made == 0 && outCount != 0)
                return false;
            produced += made;
            consumedTotal += consumed;
            full = made == outCount && outCount != 0;
        }
        work.resize(produced);
    } catch (const std::bad_alloc&) {
        return false;
    } catch (const std::length_error&) {
        return false;
    }
    out.swap(work);
    return true;
}

StreamZlib::StreamZlib()
    : inflate_(new z_stream())
    , deflate_(new z_stream())
{
    // The library's defaults: 15-bit window, and level 6 for compression.
    (void)inflateInit(inflate_);
    (void)deflateInit(deflate_, Z_DEFAULT_COMPRESSION);
}

StreamZlib::~StreamZlib()
{
    deflateEnd(deflate_);
    inflateEnd(inflate_);
    delete deflate_;
    delete inflate_;
}

static bool zlibStep(z_stream* s, bool compressing, const uint8_t* in, uint32_t inCount, uint8_t* out,
                     uint32_t outCount, uint32_t& consumed, uint32_t& produced)
{
    consumed = 0;
    produced = 0;
    if (outCount == 0)
        return true;
    s->next_in = const_cast<Bytef*>(in);
    s->avail_in = inCount;
    s->next_out = out;
    s->avail_out = outCount;
    int rc = compressing ? deflate(s, Z_SYNC_FLUSH) : inflate(s, Z_SYNC_FLUSH);
    consumed = inCount - s->avail_in;
    produced = outCount - s->avail_out;
    s->next_in = nullptr;
    s->next_out = nullptr;
    // Asked to drain with nothing left inside: not an error.
    if (rc == Z_BUF_ERROR && inCount == 0 && produced == 0)
        return true;
    if (rc != Z_OK && rc != Z_STREAM_END) {
        if (blogEnabled(BC_NSTV, BL_DBG1))
            blogPrintf(BC_NSTV, BL_DBG1, "zlib error: %d\n", rc);
        return false;
    }
    return true;
}

bool StreamZlib::decompressStep(const uint8_t* in, uint32_t inCount, uint8_t* out, uint32_t outCount,
                                uint32_t& consumed, uint32_t& produced)
{
    return zlibStep(inflate_, false, in, inCount, out, outCount, consumed, produced);
}

bool StreamZlib::compressStep(const uint8_t* in, uint32_t inCount, uint8_t* out, uint32_t outCount,
                              uint32_t& consumed, uint32_t& produced)
{
    return zlibStep(deflate_, true, in, inCount, out, outCount, consumed, produced);
}

size_t StreamZlib::maxCompressedSize(size_t n) const
{
    return compressBound(static_cast<uLong>(n));
}

} // namespace nstv
