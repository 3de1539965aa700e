// A router stream as a plain byte stream: reads take as many bytes as asked
// whatever the peer's message cuts, writes go out in the largest payloads,
// lines read up to a newline.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>

#include "router/CStream.h"
#include "router/TAutoBuffer.h"

namespace mrs {

class CByteStream {
public:
    CByteStream(std::shared_ptr<CStream> stream, bool loggable);
    virtual ~CByteStream();
    CByteStream(const CByteStream&) = delete;
    CByteStream& operator=(const CByteStream&) = delete;

    // True when every byte was written or buffered.
    virtual bool write(const void* data, size_t size, const bool* cancel = nullptr);
    // False when the stream is closed (pending bytes stay) or a write failed.
    virtual bool flush(const bool* cancel = nullptr);
    // Bytes placed in buffer (0..n); with readFully it waits for all n.
    virtual int read(void* buffer, size_t n, const bool* cancel = nullptr, bool readFully = false);
    virtual uint64_t getPayloadSize() const { return payloadSize; }

    bool readLine(std::string& text, size_t maximum, const bool* cancel = nullptr);
    void setBufferSize(size_t size);
    // A write that makes no progress for this long fails (0: no bound).
    void setWriteBoundMs(int64_t ms) { writeBoundMs = ms; }
    // Whether the last failed write failed for the bound.
    bool writeBoundExpired() const { return boundExpired; }
    bool isOpen() const;
    void close();
    const std::shared_ptr<CStream>& getStream() const { return stream; }

protected:
    bool prv_write(const void* data, size_t size, const bool* cancel);

    std::shared_ptr<CStream> stream;
    uint64_t payloadSize;
    TAutoBuffer<char> receiveBuffer;
    uint64_t received = 0;
    uint64_t readPosition = 0;
    TAutoBuffer<char> writeBuffer;
    uint64_t pending = 0;
    int64_t writeBoundMs = 0;
    bool boundExpired = false;
};

}  // namespace mrs
