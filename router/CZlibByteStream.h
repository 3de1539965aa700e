// A byte stream that sends raw deflate and reads raw inflate, switching its
// deflate level between 6 and 0 by a running trial of which is faster.
#pragma once

#include <cstdint>
#include <memory>

#include <zlib.h>

#include "router/CByteStream.h"

namespace mrs {

// Alternates a baseline of about 1 MiB of output with the current setting
// and a trial of 50 KiB with the other; keeps the trial setting only when it
// beats the baseline by more than 10 %. Each trial lost in a row doubles the
// next baseline, up to 32 times its length: a trial of level 6 on incompressible data
// costs more than the rest of its megabyte, and data seldom changes its
// nature within a file.
struct CompressionTrial {
    static constexpr unsigned kMaxBackOff = 5;

    explicit CompressionTrial(uint64_t warmUpBytes = 65536) : warmUpWindow(warmUpBytes) {}

    // The level to switch to (6 or 0), or -1 for no change.
    int update(uint64_t bytes, uint64_t micros);

    uint64_t warmUpWindow;
    uint64_t baselineWindow = 1048576;
    uint64_t trialWindow = 51200;
    unsigned lostTrials = 0;  // in a row, up to kMaxBackOff
    bool compressionOn = true;
    int phase = 0;
    uint64_t bytes = 0;
    uint64_t micros = 0;
    float baselineRate = 0;
    float trialRate = 0;
};

class CZlibByteStream : public CByteStream {
public:
    CZlibByteStream(std::shared_ptr<CStream> stream, bool readable, bool writable);
    ~CZlibByteStream() override;

    bool write(const void* data, size_t size, const bool* cancel = nullptr) override;
    bool flush(const bool* cancel = nullptr) override;
    int read(void* buffer, size_t n, const bool* cancel = nullptr, bool fill = false) override;

    bool prv_write(const void* data, size_t size, bool syncFlush, const bool* cancel, uint64_t& outputCount);
    bool prv_write_adaptzlib(const void* data, size_t size, bool syncFlush, const bool* cancel);
    void finishedWriting();
    int level() const { return mLevel; }
    CompressionTrial& trial() { return mTrial; }

    // Inflate may produce at most this many bytes per compressed input byte
    // (plus a window's worth); the default is above what deflate can reach
    // (1032:1), so only a stream that is no deflate output trips it.
    uint64_t maxInflateRatio = 1100;

    const bool* mCancelFlag = nullptr;

private:
    bool flushCounted(const bool* cancel, uint64_t& outputCount);
    bool flushUncounted(const bool* cancel);
    int trialUpdate(uint64_t outputCount, int64_t startUs);
    void switchLevel(int next);

    z_stream deflater{};
    z_stream inflater{};
    CompressionTrial mTrial;
    int mLevel = 6;
    TAutoBuffer<char> input;
    bool readable;
    bool writable;
    bool inputPending = false;
    uint64_t refillBytes = 0;       // compressed bytes of the last refill
    uint64_t producedSinceRefill = 0;
};

}  // namespace mrs
