/*
 * Sends bytes to a socket without waiting and keeps whatever it does not take, in order. Pending
 * bytes are buffer_[start_, end_): appending moves end_, draining moves start_, and both return to
 * 0 once everything is out. While anything is pending, new data goes behind it and not to the
 * socket, so later bytes cannot overtake earlier ones.
 */
#include "router/CSocketWriteQueue.h"

#include <cstring>
#include <string>

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/clocks.h"

namespace mrs {

CSocketWriteQueue::CSocketWriteQueue(CTCPSocket* socket, bool trackWriteTime)
    : socket_(socket), trackWriteTime_(trackWriteTime), lastWriteTime_(clocks::monotonicSec().value())
{
    buffer_.setSize(32768);
}

void CSocketWriteQueue::append(const uint8_t* data, int n)
{
    // The limit counts end_, so bytes already sent but still lying at the front of the buffer use
    // it up too.
    const size_t needed = static_cast<size_t>(end_) + static_cast<size_t>(n);
    if (needed > static_cast<size_t>(INT32_MAX / 2))
        throw std::length_error("CSocketWriteQueue::append -- the queue would pass 1 GiB");
    if (needed > buffer_.size())
        buffer_.setSize(needed + 4096);
    std::memcpy(buffer_.data() + end_, data, static_cast<size_t>(n));
    end_ = static_cast<int>(needed);
}

bool CSocketWriteQueue::write(const void* data, int length, bool& eof)
{
    eof = false;
    const auto* bytes = static_cast<const uint8_t*>(data);
    if (start_ == end_) {
        if (length <= 0)
            return false;
        int error = 0;
        int n = 0;
        try {
            ++socketWrites_;
            n = socket_->write(CTCPSocket::WaitNone, bytes, length, error);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "ignoring exception -- %s\n", e.what());
            n = -1;
        }
        if (n < 0) {
            BLOG_PRINTF(BC_MRS_RC, BL_INFO, "EOF while writing to socket (%d)\n", error);
            eof = true;
            return false;
        }
        if (n > 0 && trackWriteTime_)
            lastWriteTime_ = clocks::monotonicSec().value();
        if (n >= length)
            return false;
        append(bytes + n, length - n);
        return true;
    }
    // Something is already waiting, so the answer is false: the caller was told to watch for
    // writability when the queue turned non-empty.
    if (length <= 0)
        return false;
    append(bytes, length);
    return false;
}

int CSocketWriteQueue::dumpDataToSocket()
{
    if (start_ == end_)
        return 0;
    try {
        int error = 0;
        ++socketWrites_;
        const int n = socket_->write(CTCPSocket::WaitNone, buffer_.data() + start_, end_ - start_, error);
        if (n < 0)
            throw std::runtime_error("connection closed");
        if (n >= 1) {
            if (trackWriteTime_)
                lastWriteTime_ = clocks::monotonicSec().value();
            start_ += n;
        }
        if (start_ == end_) {
            start_ = end_ = 0;
        } else if (start_ > 65536 && 4 * (end_ - start_) < start_) {
            // Shifting waits until the sent part is large beside the rest: with start_ 80000 and
            // end_ 90000, 4 * 10000 < 80000 and 10000 bytes move down; with end_ 110000 nothing
            // moves.
            BLOG_PRINTF(BC_MRS_RC, BL_DBG1, "re-using wasted space (%d) by shifting down data in qBuffer\n", start_);
            std::memmove(buffer_.data(), buffer_.data() + start_, static_cast<size_t>(end_ - start_));
            end_ -= start_;
            start_ = 0;
        }
        // Zero bytes without an error is an ordinary result and returns 0.
        if (n < 1 && error != 0)
            throw std::runtime_error("errno from write was: " + std::to_string(error));
        return n;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "%s -- returning -1 because %s", "dumpDataToSocket", e.what());
        return -1;
    }
}

}  // namespace mrs
