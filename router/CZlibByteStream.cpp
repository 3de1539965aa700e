#include "router/CZlibByteStream.h"

#include <algorithm>
#include <string>

#include "logging/blog.h"
#include "misc/util/CRWMutex.h"
#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace mrs {

namespace {

constexpr size_t kBlock = 8192;

bool flagSet(const bool* flag) { return flag != nullptr && __atomic_load_n(flag, __ATOMIC_RELAXED); }

uint64_t warmUpFor(const std::shared_ptr<CStream>& stream)
{
    const auto box = stream->getMailbox();
    if (!box)
        return 65536;
    CRWMutexLocker hold;
    if (!box->lockRouter("CZlibByteStream", hold, false) || box->getRouter() == nullptr)
        return 65536;
    return static_cast<uint64_t>(std::max(1, box->getRouter()->getSendWindowSize()));
}

// Whole bytes per microsecond would make every rate below 1 MB/s zero and
// every trial on a slow link fail; a rate keeps its fraction.
float rateOf(uint64_t bytes, uint64_t micros)
{
    return static_cast<float>(static_cast<double>(bytes) / static_cast<double>(std::max<uint64_t>(micros, 1)));
}

}  // namespace

int CompressionTrial::update(uint64_t b, uint64_t t)
{
    bytes += b;
    micros += t;
    if (phase == 0) {
        if (bytes >= warmUpWindow) {
            phase = 1;
            bytes = micros = 0;
        }
        return -1;
    }
    if (phase == 1) {
        if (bytes < baselineWindow << lostTrials)
            return -1;
        baselineRate = rateOf(bytes, micros);
        compressionOn = !compressionOn;
        phase = 2;
        bytes = micros = 0;
        return compressionOn ? 6 : 0;
    }
    if (bytes < trialWindow)
        return -1;
    trialRate = rateOf(bytes, micros);
    const float ratio = trialRate / baselineRate;
    phase = 1;
    bytes = micros = 0;
    if (ratio > 1.1f) {
        lostTrials = 0;
        if (blogEnabled(BC_MRS_STREAM, BL_DBG2))
            blogpp_ostream(BC_MRS_STREAM, BL_DBG2)
                << (compressionOn ? "Trial improved! Leaving compression ON!  TrialRate: "
                                  : "Trial improved! Leaving compression OFF!  TrialRate: ")
                << static_cast<double>(trialRate) << ", BaselineRate: " << static_cast<double>(baselineRate)
                << ", Increase: " << static_cast<double>(ratio);
        return -1;
    }
    compressionOn = !compressionOn;
    lostTrials = std::min(lostTrials + 1, kMaxBackOff);
    if (blogEnabled(BC_MRS_STREAM, BL_DBG2))
        blogpp_ostream(BC_MRS_STREAM, BL_DBG2)
            << (compressionOn ? "Trial failed! Turning compression ON!  TrialRate: "
                              : "Trial failed! Turning compression OFF!  TrialRate: ")
            << static_cast<double>(trialRate) << ", BaselineRate: " << static_cast<double>(baselineRate)
            << ", Decrease: " << static_cast<double>(ratio);
    return compressionOn ? 6 : 0;
}

CZlibByteStream::CZlibByteStream(std::shared_ptr<CStream> s, bool canRead, bool canWrite)
    : CByteStream(std::move(s), true), mTrial(warmUpFor(stream)), readable(canRead), writable(canWrite)
{
    // Compressed payloads mean nothing in a log line.
    if (stream->getMailbox())
        stream->setStreamFlag(false);
    if (readable) {
        input.setSize(kBlock);
        const int rc = inflateInit2(&inflater, -15);
        if (rc != Z_OK)
            throw std::runtime_error("CZlibByteStream -- error initializing zlib for inflate: " + std::to_string(rc));
    }
    if (writable) {
        const int rc = deflateInit2(&deflater, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
        if (rc != Z_OK) {
            if (readable)
                inflateEnd(&inflater);
            throw std::runtime_error("CZlibByteStream -- error initializing zlib for deflate: " + std::to_string(rc));
        }
    }
}

CZlibByteStream::~CZlibByteStream()
{
    try {
        if (readable)
            inflateEnd(&inflater);
        if (writable) {
            finishedWriting();
            deflateEnd(&deflater);
        }
    } catch (const std::exception& e) {
        if (writable)
            deflateEnd(&deflater);
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s -- exception -- %s\n", "~CZlibByteStream", e.what());
    }
}

bool CZlibByteStream::prv_write(const void* data, size_t size, bool syncFlush, const bool* cancel,
                                uint64_t& outputCount)
{
    if (!writable)
        throw std::runtime_error("prv_write -- not initialized for writing");
    deflater.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    deflater.avail_in = static_cast<uInt>(size);
    char out[kBlock];
    for (;;) {
        deflater.next_out = reinterpret_cast<Bytef*>(out);
        deflater.avail_out = kBlock;
        if (deflate(&deflater, syncFlush ? Z_SYNC_FLUSH : Z_NO_FLUSH) == Z_STREAM_ERROR)
            throw std::runtime_error("prv_write -- internal error while deflating with zlib");
        const size_t have = kBlock - deflater.avail_out;
        if (have != 0) {
            if (!CByteStream::write(out, have, cancel))
                return false;
            outputCount += have;
        }
        if (deflater.avail_out != 0)
            break;
    }
    if (deflater.avail_in != 0)
        throw std::runtime_error("prv_write -- internal error while deflating with zlib -- input buffer was not empty");
    return true;
}

bool CZlibByteStream::prv_write_adaptzlib(const void* data, size_t size, bool syncFlush, const bool* cancel)
{
    const int64_t start = clocks::monotonicUs();
    uint64_t outputCount = 0;
    bool result = false;
    int next = -1;
    try {
        result = prv_write(data, size, syncFlush, cancel, outputCount);
    } catch (...) {
        trialUpdate(0, start);
        throw;
    }
    next = trialUpdate(result ? outputCount : 0, start);
    if (next >= 0) {
        flushUncounted(cancel);
        switchLevel(next);
    }
    return result;
}

int CZlibByteStream::trialUpdate(uint64_t outputCount, int64_t startUs)
{
    return mTrial.update(outputCount, static_cast<uint64_t>(std::max<int64_t>(0, clocks::monotonicUs() - startUs)));
}

void CZlibByteStream::switchLevel(int next)
{
    const int rc = deflateParams(&deflater, next, Z_DEFAULT_STRATEGY);
    if (rc != Z_OK)
        throw std::runtime_error("operator() -- error adjusting zlib for deflate: " + std::to_string(rc));
    mLevel = next;
}

bool CZlibByteStream::write(const void* data, size_t size, const bool* cancel)
{
    return prv_write_adaptzlib(data, size, false, cancel);
}

// A writer that flushes after every small piece (each file of a tree) gets
// nearly all of its output from the flush, since deflate holds a piece's
// symbols until then: the trial counts the flush too, or it would never see
// enough bytes to compare the levels and level 6 would stay for good.
bool CZlibByteStream::flush(const bool* cancel)
{
    const int64_t start = clocks::monotonicUs();
    uint64_t outputCount = 0;
    bool result = false;
    try {
        result = flushCounted(cancel, outputCount);
    } catch (...) {
        trialUpdate(0, start);
        throw;
    }
    const int next = trialUpdate(result ? outputCount : 0, start);
    // A sync flush that went out leaves nothing pending, so the level can
    // change at once; after a failed one the stream is done with anyway.
    if (next >= 0 && result)
        switchLevel(next);
    return result;
}

bool CZlibByteStream::flushCounted(const bool* cancel, uint64_t& outputCount)
{
    if (!prv_write(nullptr, 0, true, cancel, outputCount))
        return false;
    return CByteStream::flush(cancel);
}

bool CZlibByteStream::flushUncounted(const bool* cancel)
{
    uint64_t ignored = 0;
    return flushCounted(cancel, ignored);
}

int CZlibByteStream::read(void* buffer, size_t length, const bool* cancel, bool fill)
{
    if (!readable)
        throw std::runtime_error("read -- not initialized for reading");
    if (length == 0)
        return 0;
    const size_t n = std::min<size_t>(length, 2147483647);
    size_t left = n;
    char* out = static_cast<char*>(buffer);
    for (;;) {
        if (fill ? left == 0 : left < n)
            break;
        if (!inputPending) {
            const int got = CByteStream::read(input.data(), kBlock, cancel, false);
            if (got <= 0)
                break;
            inflater.next_in = reinterpret_cast<Bytef*>(input.data());
            inflater.avail_in = static_cast<uInt>(got);
            inputPending = true;
            refillBytes = static_cast<uint64_t>(got);
            producedSinceRefill = 0;
        }
        inflater.next_out = reinterpret_cast<Bytef*>(out);
        inflater.avail_out = static_cast<uInt>(left);
        const int rc = inflate(&inflater, Z_NO_FLUSH);
        if (rc != Z_OK && rc != Z_STREAM_END && rc != Z_BUF_ERROR)
            throw std::runtime_error("read -- internal error while inflating with zlib: " + std::to_string(rc));
        if (inflater.avail_out > left)
            throw std::runtime_error("read -- internal error -- decompressor underflowed: " + std::to_string(left) +
                                     " - " + std::to_string(inflater.avail_out));
        const size_t produced = left - inflater.avail_out;
        producedSinceRefill += produced;
        if (producedSinceRefill > maxInflateRatio * refillBytes + 32768)
            throw std::runtime_error("read -- compressed input inflates beyond " + std::to_string(maxInflateRatio) +
                                     " bytes per byte");
        out += produced;
        left = inflater.avail_out;
        if (produced == 0)
            inputPending = false;
        if (rc == Z_STREAM_END && inflater.avail_in == 0)
            inputPending = false;
    }
    return static_cast<int>(n - left);
}

void CZlibByteStream::finishedWriting()
{
    if (flagSet(mCancelFlag))
        return;
    char out[kBlock];
    deflater.next_in = nullptr;
    deflater.avail_in = 0;
    for (;;) {
        deflater.next_out = reinterpret_cast<Bytef*>(out);
        deflater.avail_out = kBlock;
        const int rc = deflate(&deflater, Z_FINISH);
        if (rc == Z_STREAM_ERROR)
            throw std::runtime_error("finishedWriting -- internal error while deflating with zlib");
        const size_t have = kBlock - deflater.avail_out;
        bool ok = true;
        if (have != 0)
            ok = CByteStream::write(out, have, mCancelFlag);
        if (have == 0 || !ok || rc != Z_OK)
            break;
    }
}

}  // namespace mrs
