#include "misc/Socket/src/tls/CTCPStream.h"

#include <stdexcept>

#include "logging/blog.h"
#include "misc/Socket/src/MassSocketWaiter.h"
#include "misc/util/clocks.h"

#define STRM_TRACE(name, level)        \
    static int strmTraceCounter_ = 0;  \
    BlogTrace strmTrace_(&strmTraceCounter_, name, BC_SOCK_STRM, level)

CTCPStream::CTCPStream(CTCPSocket* socket) : socket_(socket)
{
    STRM_TRACE("CTCPStream", BL_DBG2);
    if (socket_ == nullptr || !socket_->isConnected())
        throw std::runtime_error("CTCPStream -- socket is not connected");
}

CTCPStream::CTCPStream(const CTCPStream& other) : socket_(other.socket_) {}

CTCPStream::~CTCPStream()
{
    STRM_TRACE("~CTCPStream", BL_DBG2);
}

int32_t CTCPStream::write(const void* data, int32_t length)
{
    STRM_TRACE("write", BL_DBG3);
    BLOG_PRINTF(BC_SOCK_STRM, BL_DBG3, "writing up to %d bytes\n", length);
    int err = 0;
    const int32_t n = socket_->write(CTCPSocket::WaitAll, data, length, err);
    BLOG_PRINTF(BC_SOCK_STRM, BL_DBG3, "%d bytes written\n", n);
    return n;
}

int32_t CTCPStream::write(const std::string& text)
{
    return write(text.data(), static_cast<int32_t>(text.size()));
}

int32_t CTCPStream::read(CTCPSocket::WaitTypes wait, void* buffer, int32_t length)
{
    STRM_TRACE("read", BL_DBG3);
    BLOG_PRINTF(BC_SOCK_STRM, BL_DBG3, "reading up to %d bytes\n", length);
    int err = 0;
    const int32_t n = socket_->read(wait, buffer, length, err);
    BLOG_PRINTF(BC_SOCK_STRM, BL_DBG3, "read %d bytes\n", n);
    return n;
}

void CTCPStream::readLine(std::string& text)
{
    STRM_TRACE("readLine", BL_DBG2);
    char buffer[4096];
    for (;;) {
        buffer[0] = '\0';
        int err = 0;
        const int n = socket_->readLine(buffer, sizeof buffer, err);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            BLOG_PRINTF(BC_SOCK_STRM, BL_DBG3, "read %d bytes\n", n);
            if (err == -1)
                continue;  // the buffer filled before the line ended
            return;
        }
        if (n < 0)
            text.append(buffer);
        return;
    }
}

bool CTCPStream::dataAvailable(int64_t timeoutMs)
{
    STRM_TRACE("dataAvailable", BL_DBG2);
    CMassSocketWaiter waiter;
    waiter.waitForRead(socket_);
    auto waitOnce = [&](int64_t ms) {
        CMassSocketWaiter::ReadySockets ready;
        if (!waiter.wait(ready, static_cast<int>(ms)))
            return false;
        while (ready.next())
            if (ready.socket() == socket_)
                return true;
        return false;
    };
    if (timeoutMs <= 0)
        return waitOnce(timeoutMs < 0 ? -1 : 0);
    const int64_t start = clocks::monotonicMs();
    int64_t left = timeoutMs;
    for (;;) {
        if (waitOnce(left))
            return true;
        left = timeoutMs - (clocks::monotonicMs() - start);
        if (left <= 0)
            return false;
    }
}
