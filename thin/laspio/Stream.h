// The buffered, non-blocking byte stream of a loop connection: a fixed 16 KiB
// read buffer that the loop fills and the handlers drain, a queue of shared
// strings that the loop writes out, and the per-second byte allowance.
// Streams never block and never throw: failures become the read-closed or
// write-failed mark, which the loop acts on. Loop thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <string>

class ASocket;
class CTCPSocket;

namespace laspio {

class Stream;

using SharedString = std::shared_ptr<const std::string>;

// The one line feed every stream appends after a queued line.
const SharedString& sharedLineFeed();

class ReadBuffer {
public:
    static constexpr size_t kSize = 16384;

    bool isEmpty() const { return start_ == end_; }
    size_t available() const { return static_cast<size_t>(end_ - start_); }
    // The first unread byte, or null when there is none.
    const uint8_t* data() const { return isEmpty() ? nullptr : data_ + start_; }
    // More than is unread consumes everything.
    void consume(size_t n);
    void resetIfDrained();
    // Reads into the free space (compacting first when under 15 % is free
    // and some bytes were consumed); the stream's read result.
    int fill(Stream& stream);

    uint64_t start() const { return start_; }
    uint64_t end() const { return end_; }

private:
    uint8_t data_[kSize];
    uint64_t end_ = 0;
    uint64_t start_ = 0;
};

struct WriteBuffer {
    // Writes queued bytes, at most limit; the bytes written, or -1 when the
    // first write of this call failed.
    int flush(Stream& stream, uint64_t limit);

    uint64_t total = 0;
    uint32_t frontOffset = 0;
    std::deque<SharedString> strings;
};

class BandwidthTracker {
public:
    virtual ~BandwidthTracker() = default;
    bool isLimited() const { return quota_ != 0; }
    uint64_t remaining() const { return remaining_; }
    void consume(uint64_t n) { remaining_ = n > remaining_ ? 0 : remaining_ - n; }
    uint64_t refill()
    {
        remaining_ = quota_;
        return quota_;
    }
    // Bytes per second; 0 is unlimited. The allowance starts full.
    void setQuota(uint64_t bytesPerSecond)
    {
        quota_ = bytesPerSecond;
        remaining_ = bytesPerSecond;
    }
    uint64_t quota() const { return quota_; }

private:
    uint64_t quota_ = 0;
    uint64_t remaining_ = 0;
};

// Kept for handlers that read delimited records; nothing reads through it yet.
class DelimitedReader {
public:
    explicit DelimitedReader(ReadBuffer& buffer)
        : buffer_(buffer)
    {
    }
    virtual ~DelimitedReader() = default;
    const std::string& accumulated() const { return accumulator_; }
    ReadBuffer& buffer() const { return buffer_; }

private:
    ReadBuffer& buffer_;
    std::string accumulator_;
};

class Stream {
public:
    enum Flags : uint32_t { ReadClosed = 1, WriteFailed = 2 };

    // Takes ownership of the socket (null is allowed: the loop refuses it).
    explicit Stream(ASocket* socket);
    Stream(const Stream&) = delete;
    Stream& operator=(const Stream&) = delete;
    virtual ~Stream();

    virtual bool readBufferEmpty() const { return readBuffer_->isEmpty(); }
    // Bytes read; 0 when nothing is available; -1 on failure or end of stream.
    virtual int read(void* buffer, int length) = 0;
    // Bytes written; 0 when the socket takes nothing now; -1 on failure.
    virtual int write(const void* buffer, int length) = 0;
    virtual int fillReadBuffer();
    virtual int flushWriteBuffer(uint64_t limit);

    int64_t getLastReadTime() const { return lastReadMs_; }
    const uint8_t* readData() const { return readBuffer_->data(); }
    size_t readAvailable() const { return readBuffer_->available(); }
    void consume(size_t n) { readBuffer_->consume(n); }
    ReadBuffer& readBuffer() { return *readBuffer_; }
    const WriteBuffer& writeBuffer() const { return *writeBuffer_; }

    bool writeBufferEmpty() const { return writeBuffer_->total == 0; }
    uint64_t writeBufferSize() const { return writeBuffer_->total; }
    bool writeFailed() const { return (flags_ & WriteFailed) != 0; }
    bool readClosed() const { return (flags_ & ReadClosed) != 0; }
    uint32_t flags() const { return flags_; }

    void close();
    void queueShared(const SharedString& text);
    void queueString(const std::string& text);
    void queueLine(const SharedString& text);
    void queueLengthPrefixed(const SharedString& text);

    ASocket* getSocket() const { return socket_.get(); }

protected:
    uint32_t flags_ = 0;
    int64_t lastReadMs_;
    std::unique_ptr<ReadBuffer> readBuffer_;
    std::unique_ptr<DelimitedReader> reader_;
    std::unique_ptr<WriteBuffer> writeBuffer_;
    std::unique_ptr<ASocket> socket_;
};

// Reads and writes through the socket's own non-blocking operations, so a
// plain TCP socket and a TLS socket serve alike.
class TCPStream : public Stream {
public:
    explicit TCPStream(CTCPSocket* socket);
    ~TCPStream() override;

    int read(void* buffer, int length) override;
    int write(const void* buffer, int length) override;

    CTCPSocket* getTCPSocket() const { return tcp_; }

private:
    CTCPSocket* tcp_;
};

} // namespace laspio
