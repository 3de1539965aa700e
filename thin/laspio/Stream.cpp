/*
 * Buffers both directions of a socket: input lands in a fixed array read through a moving window,
 * output is a queue of shared strings sent as far as the socket and the quota allow. The buffers
 * call back into the stream's read and write, where a negative result means failure and 0 means
 * nothing moved. The stream turns a failure into a flag and a shutdown of that direction, and
 * returns 0 to its caller, who must therefore check readClosed or writeFailed. An exception from
 * the TCP socket closes both directions.
 */
#include "thin/laspio/Stream.h"

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/clocks.h"

#include <algorithm>
#include <cstring>
#include <exception>

namespace laspio {

namespace {

// Compaction starts when less than 15 % of the buffer is free at its end.
constexpr double kCompactBelow = ReadBuffer::kSize * 0.15;

// how is 0 for the read side, 1 for the write side and 2 for both. Failures are swallowed because
// the callers are already closing or handling an error.
void shutdownQuietly(ASocket* socket, int how)
{
    try {
        socket->shutdown(how);
    } catch (const std::exception&) {
    }
}

} // namespace

const SharedString& sharedLineFeed()
{
    // Built once on first use and then shared, so ending a line allocates no new string.
    static const SharedString lineFeed = std::make_shared<const std::string>("\n");
    return lineFeed;
}

// ---- ReadBuffer ----

void ReadBuffer::consume(size_t n)
{
    // Clamped to the unread bytes: consume(50) with 10 unread takes 10, and the window then
    // returns to the start.
    start_ += std::min<uint64_t>(n, end_ - start_);
    resetIfDrained();
}

void ReadBuffer::resetIfDrained()
{
    // Going back to 0 when empty regains the whole buffer without moving a byte.
    if (start_ == end_ && start_ != 0) {
        start_ = 0;
        end_ = 0;
    }
}

int ReadBuffer::fill(Stream& stream)
{
    uint64_t space = kSize - end_;
    // With start_ at 0 there is nothing to gain by shifting. If kSize were 1000, start_ 400 and
    // end_ 900, the 100 free bytes would be below 150, so the 500 unread move to the front and
    // leave 500 free.
    if (static_cast<double>(space) < kCompactBelow && start_ > 0) {
        const uint64_t unread = end_ - start_;
        if (blogEnabled(BC_LASPIO, BL_DBG1))
            blogPrintf(BC_LASPIO, BL_DBG1,
                       "Shifting data in read buffer to make space [dataStart=%d, dataSize=%d, available=%d]\n",
                       static_cast<int>(start_), static_cast<int>(unread), static_cast<int>(space));
        // memmove because the two ranges may overlap. Pointers into the buffer taken before a fill
        // are no longer valid after it.
        std::memmove(data_, data_ + start_, unread);
        end_ = unread;
        start_ = 0;
        space = kSize - end_;
    }
    const int n = stream.read(data_ + end_, static_cast<int>(space));
    if (n > 0) {
        end_ += static_cast<uint64_t>(n);
        resetIfDrained();
    }
    return n;
}

// ---- WriteBuffer ----

int WriteBuffer::flush(Stream& stream, uint64_t limit)
{
    if (blogEnabled(BC_LASPIO, BL_DBG3))
        blogPrintf(BC_LASPIO, BL_DBG3, "There are %lu strings to write from the buffer.\n",
                   static_cast<unsigned long>(strings.size()));
    if (strings.empty())
        return 0;
    if (limit == 0) {
        if (blogEnabled(BC_LASPIO, BL_DBG3))
            blogPrintf(BC_LASPIO, BL_DBG3, "Exceeded quota, so breaking out.\n");
        return 0;
    }
    uint64_t written = 0;
    unsigned completed = 0;
    while (!strings.empty()) {
        const std::string& front = *strings.front();
        // Writing an empty string would return 0, which below means that the socket takes no more,
        // and the queue would stall on it.
        if (front.empty()) {
            if (blogEnabled(BC_LASPIO, BL_DBG3))
                blogPrintf(BC_LASPIO, BL_DBG3, "Skipping writing empty string\n");
            strings.pop_front();
            frontOffset = 0;
            continue;
        }
        // Bounded by the rest of the string, the remaining quota and what an int can hold. With a
        // front of 5000 bytes, offset 2000 and limit 2500, it asks for 2500; if all are taken the
        // offset becomes 4500 and the flush ends.
        const uint64_t want = std::min<uint64_t>({front.size() - frontOffset, limit - written, 0x7fffffffu});
        const int n = stream.write(front.data() + frontOffset, static_cast<int>(want));
        // A failure after some bytes went out is not reported yet, so that those bytes are still
        // counted; if the error persists, the next flush meets it with nothing written and returns
        // -1.
        if (n < 0) {
            if (written == 0) {
                if (blogEnabled(BC_LASPIO, BL_WARNING))
                    blogPrintf(BC_LASPIO, BL_WARNING,
                               "failed to write to socket from buffer, returning %d to close socket\n", n);
                return -1;
            }
            if (blogEnabled(BC_LASPIO, BL_WARNING))
                blogPrintf(BC_LASPIO, BL_WARNING, "failed to write to socket from buffer, returning %d for now\n",
                           static_cast<int>(written));
            break;
        }
        if (n == 0)
            break;
        written += static_cast<uint64_t>(n);
        // A partial write means that the socket or the quota is exhausted, so the offset is kept
        // for the next flush.
        if (frontOffset + static_cast<uint64_t>(n) < front.size()) {
            frontOffset += static_cast<uint32_t>(n);
            break;
        }
        // The pop ends the life of the front reference, and the offset must be reset with it, or
        // the next string would lose its beginning.
        strings.pop_front();
        frontOffset = 0;
        ++completed;
        if (strings.empty())
            break;
        if (written == limit) {
            if (blogEnabled(BC_LASPIO, BL_DBG3))
                blogPrintf(BC_LASPIO, BL_DBG3, "Exceeded quota, so breaking out.\n");
            break;
        }
    }
    if (written > 0) {
        total = written > total ? 0 : total - written;
        if (blogEnabled(BC_LASPIO, BL_DBG3))
            blogPrintf(BC_LASPIO, BL_DBG3, "successfully wrote %d bytes in %u strings, %u strings remaining\n",
                       static_cast<int>(written), completed, static_cast<unsigned>(strings.size()));
    }
    return static_cast<int>(written);
}

// ---- Stream ----

Stream::Stream(ASocket* socket)
    : lastReadMs_(clocks::monotonicMs())
    , readBuffer_(std::make_unique<ReadBuffer>())
    , reader_(std::make_unique<DelimitedReader>(*readBuffer_))
    , writeBuffer_(std::make_unique<WriteBuffer>())
    , socket_(socket)
{
}

Stream::~Stream()
{
    if (socket_) {
        // No exception may leave a destructor, so shutdown and close are each shielded, and a
        // failed shutdown does not prevent the close.
        shutdownQuietly(socket_.get(), 2);
        try {
            socket_->close();
        } catch (const std::exception&) {
        }
        socket_.reset();
    }
}

int Stream::fillReadBuffer()
{
    if (!socket_ || readClosed())
        return 0;
    const int n = readBuffer_->fill(*this);
    // Only received bytes renew the time; an empty read does not count as activity.
    if (n > 0)
        lastReadMs_ = clocks::monotonicMs();
    if (n >= 0)
        return n;
    flags_ |= ReadClosed;
    if (socket_)
        shutdownQuietly(socket_.get(), 0);
    return 0;
}

int Stream::flushWriteBuffer(uint64_t limit)
{
    if (!socket_)
        return 0;
    const int n = writeBuffer_->flush(*this, limit);
    if (n >= 0)
        return n;
    // The unsent strings stay queued, so an emptiness test alone would not show that writing is
    // over.
    flags_ |= WriteFailed;
    if (socket_)
        shutdownQuietly(socket_.get(), 1);
    return 0;
}

void Stream::close()
{
    // The socket object is kept until the destructor, since the loop still needs it to take the
    // connection out of the waiter.
    if (socket_)
        shutdownQuietly(socket_.get(), 2);
    flags_ |= ReadClosed | WriteFailed;
}

void Stream::queueShared(const SharedString& text)
{
    if (!text || text->empty())
        return;
    // Only the pointer is queued, so one text can wait in many streams without being copied.
    writeBuffer_->strings.push_back(text);
    writeBuffer_->total += text->size();
}

void Stream::queueString(const std::string& text)
{
    if (!text.empty())
        queueShared(std::make_shared<const std::string>(text));
}

void Stream::queueLine(const SharedString& text)
{
    // A null or empty text adds nothing, which leaves a bare line feed.
    queueShared(text);
    queueShared(sharedLineFeed());
}

void Stream::queueLengthPrefixed(const SharedString& text)
{
    char prefix[24];
    // The size goes out in hexadecimal: 26 bytes give "1a:", a null text gives "0:". A 64-bit size
    // needs at most 16 digits, so 24 bytes hold it with the colon and the terminator.
    const int n = std::snprintf(prefix, sizeof prefix, "%zx:", text ? text->size() : size_t(0));
    queueShared(std::make_shared<const std::string>(prefix, static_cast<size_t>(n)));
    queueShared(text);
}

// ---- TCPStream ----

TCPStream::TCPStream(CTCPSocket* socket)
    : Stream(socket)
    , tcp_(socket)
{
}

TCPStream::~TCPStream() = default;

int TCPStream::read(void* buffer, int length)
{
    if (!tcp_)
        return -1;
    int error = 0;
    try {
        const int n = tcp_->read(CTCPSocket::WaitNone, buffer, length, error);
        if (n < 0 || error != 0) {
            if (blogEnabled(BC_LASPIO, BL_INFO))
                blogPrintf(BC_LASPIO, BL_INFO,
                           "Stream [%p] read failed when [%d] bytes requested.  Read = [%d], Error = [%d]\n",
                           static_cast<void*>(this), length, n, error);
            return -1;
        }
        return n;
    } catch (const std::exception& e) {
        if (blogEnabled(BC_LASPIO, BL_INFO))
            blogPrintf(BC_LASPIO, BL_INFO, "Stream [%p] read failed with exception -- %s\n", static_cast<void*>(this),
                       e.what());
    }
    // Reached only after an exception; an ordinary error returned above and leaves the write side
    // open.
    close();
    return -1;
}

int TCPStream::write(const void* buffer, int length)
{
    if (!tcp_)
        return -1;
    int error = 0;
    try {
        const int n = tcp_->write(CTCPSocket::WaitNone, buffer, length, error);
        if (n < 0 || error != 0) {
            if (blogEnabled(BC_LASPIO, BL_INFO))
                blogPrintf(BC_LASPIO, BL_INFO,
                           "Stream [%p] write failed when [%d] bytes requested.  Write = [%d], Error = [%d]\n",
                           static_cast<void*>(this), length, n, error);
            return -1;
        }
        return n;
    } catch (const std::exception& e) {
        if (blogEnabled(BC_LASPIO, BL_INFO))
            blogPrintf(BC_LASPIO, BL_INFO, "Stream [%p] write failed with exception -- %s\n",
                       static_cast<void*>(this), e.what());
    }
    // As in read, only an exception gets here, and it ends both directions.
    close();
    return -1;
}

} // namespace laspio
