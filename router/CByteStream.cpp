#include "router/CByteStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>

#include "logging/blog.h"

namespace mrs {

namespace {

// The flag is set by another thread: read it atomically.
bool cancelled(const bool* cancel) { return cancel != nullptr && __atomic_load_n(cancel, __ATOMIC_RELAXED); }

}  // namespace

CByteStream::CByteStream(std::shared_ptr<CStream> s, bool loggable)
    : stream(std::move(s)),
      payloadSize(stream->readClosed() && stream->writeClosed() ? 1 : static_cast<uint64_t>(CStream::maxPayloadSize()))
{
    receiveBuffer.setSize(payloadSize + 1);
    if (!(stream->readClosed() && stream->writeClosed()))
        stream->setStreamFlag(loggable);
}

CByteStream::~CByteStream()
{
    try {
        flush(nullptr);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s -- exception -- %s\n", "~CByteStream", e.what());
    }
}

bool CByteStream::isOpen() const { return !(stream->readClosed() && stream->writeClosed()); }

void CByteStream::close() { stream->close(); }

int CByteStream::read(void* buffer, size_t n, const bool* cancel, bool readFully)
{
    char* out = static_cast<char*>(buffer);
    size_t got = 0;
    while (((readFully && got < n) || (!readFully && got == 0)) && !cancelled(cancel)) {
        if (received > readPosition) {
            const size_t have = static_cast<size_t>(received - readPosition);
            if (have >= n - got) {
                std::memcpy(out + got, receiveBuffer.data() + readPosition, n - got);
                readPosition += n - got;
                if (readPosition == received)
                    readPosition = received = 0;
                return static_cast<int>(n);
            }
            std::memcpy(out + got, receiveBuffer.data() + readPosition, have);
            readPosition = received = 0;
            got += have;
        }
        if (!readFully && got > 0)
            return static_cast<int>(got);
        int length = static_cast<int>(payloadSize + 1);
        const int result = stream->read(receiveBuffer.data(), length, cancel != nullptr ? 1000 : -1);
        if (result < 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "%s: ret<0 (%d)\n", "read", result);
            return static_cast<int>(got);
        }
        received = static_cast<uint64_t>(result);
        readPosition = 0;
    }
    return static_cast<int>(got);
}

bool CByteStream::write(const void* data, size_t size, const bool* cancel)
{
    if (pending + size < writeBuffer.size()) {
        std::memcpy(writeBuffer.data() + pending, data, size);
        pending += size;
        return true;
    }
    // The own flush: a subclass's flush may write through this very call.
    if (!CByteStream::flush(cancel))
        return false;
    return prv_write(data, size, cancel);
}

bool CByteStream::flush(const bool* cancel)
{
    // Nothing can reach the peer of a closed stream: saying so keeps a
    // writer from taking its data for delivered.
    if (!isOpen())
        return false;
    if (pending == 0)
        return true;
    const bool ok = prv_write(writeBuffer.data(), static_cast<size_t>(pending), cancel);
    pending = 0;
    return ok;
}

bool CByteStream::prv_write(const void* data, size_t size, const bool* cancel)
{
    if (size == 0)
        return true;
    const int limit = cancel != nullptr ? 1000 : 1000000;
    const char* p = static_cast<const char*>(data);
    size_t written = 0;
    boundExpired = false;
    auto lastProgress = std::chrono::steady_clock::now();
    while (true) {
        const size_t piece = std::min<size_t>(size - written, static_cast<size_t>(payloadSize));
        int wait = limit;
        if (writeBoundMs > 0) {
            const auto idle = std::chrono::duration_cast<std::chrono::milliseconds>(
                std::chrono::steady_clock::now() - lastProgress).count();
            if (idle >= writeBoundMs) {
                boundExpired = true;
                return false;
            }
            wait = static_cast<int>(std::min<int64_t>(wait, writeBoundMs - idle));
        }
        const int result = stream->write(p + written, piece, wait);
        if (result < 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "%s: ret<0 (%d)\n", "prv_write", result);
            return false;
        }
        if (cancelled(cancel))
            return false;
        if (result > 0)
            lastProgress = std::chrono::steady_clock::now();
        written += static_cast<size_t>(result);
        if (written >= size)
            return true;
    }
}

bool CByteStream::readLine(std::string& text, size_t maximum, const bool* cancel)
{
    text.clear();
    if (maximum == 0)
        return false;
    while (!cancelled(cancel)) {
        char c = 0;
        if (read(&c, 1, cancel, true) != 1)
            return false;
        if (c == '\n')
            return true;
        text.push_back(c);
        if (text.size() >= maximum)
            return false;
    }
    return false;
}

void CByteStream::setBufferSize(size_t size)
{
    CByteStream::flush(nullptr);
    writeBuffer.setSize(size);
    pending = std::min<uint64_t>(pending, size);
}

}  // namespace mrs
