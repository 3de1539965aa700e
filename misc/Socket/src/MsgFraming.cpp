#include "misc/Socket/src/MsgFraming.h"

#include <cstring>

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"

namespace msgframe {

void buildPrefix(int32_t size, char prefix[kPrefixSize])
{
    std::memcpy(prefix, kTag, 4);
    std::memcpy(prefix + 4, &size, 4);
}

void Decoder::reset()
{
    prefixHave_ = 0;
    size_ = -1;
    payload_.clear();
    status_ = NeedMore;
}

Decoder::Status Decoder::feed(const char* data, size_t length, size_t& used)
{
    used = 0;
    if (status_ == BadTag || status_ == TooLarge)
        return status_;
    if (status_ == Frame) {
        prefixHave_ = 0;
        size_ = -1;
        payload_.clear();
        status_ = NeedMore;
    }
    while (prefixHave_ < kPrefixSize && used < length)
        prefix_[prefixHave_++] = data[used++];
    if (prefixHave_ < kPrefixSize)
        return status_ = NeedMore;
    if (size_ < 0) {
        if (std::memcmp(prefix_, kTag, 4) != 0)
            return status_ = BadTag;
        int32_t size;
        std::memcpy(&size, prefix_ + 4, 4);
        if (size < 0 || size >= maxMsgSize_)
            return status_ = TooLarge;
        size_ = size;
        payload_.reserve(static_cast<size_t>(size));
    }
    const size_t missing = static_cast<size_t>(size_) - payload_.size();
    const size_t take = std::min(missing, length - used);
    payload_.append(data + used, take);
    used += take;
    return status_ = payload_.size() == static_cast<size_t>(size_) ? Frame : NeedMore;
}

}  // namespace msgframe

// ---- CTCPSocket framing ------------------------------------------------------------

namespace {

void logError(const std::string& label, const std::string& text)
{
    if (blogEnabled(BC_SOCK, BL_ERROR))
        blogpp_ostream(BC_SOCK, BL_ERROR) << label << text;
}

}  // namespace

bool CTCPSocket::writeMsg(const void* data, int size, int& error)
{
    if (size < 0) {
        logError(label, "writeMsg failed -- negative msgSize: " + std::to_string(size));
        return false;
    }
    if (size > 0 && data == nullptr) {
        logError(label, "writeMsg failed to write message (errno: " + std::to_string(error) + ")");
        return false;
    }
    // Small frames go out in one write: half the system calls, and the
    // receiver sees the same byte stream.
    constexpr int kCoalesceLimit = 16 * 1024;
    if (size <= kCoalesceLimit) {
        char frame[msgframe::kPrefixSize + kCoalesceLimit];
        msgframe::buildPrefix(size, frame);
        if (size > 0)
            std::memcpy(frame + msgframe::kPrefixSize, data, static_cast<size_t>(size));
        const int total = static_cast<int>(msgframe::kPrefixSize) + size;
        const int n = write(WaitAll, frame, total, error);
        if (n == total) {
            error = 0;
            return true;
        }
        logError(label, std::string(n < static_cast<int>(msgframe::kPrefixSize) ? "writeMsg failed to write prefix"
                                                                                 : "writeMsg failed to write message")
                            + " (errno: " + std::to_string(error) + ")");
        return false;
    }
    char prefix[msgframe::kPrefixSize];
    msgframe::buildPrefix(size, prefix);
    if (write(WaitAll, prefix, static_cast<int>(sizeof prefix), error) != static_cast<int>(sizeof prefix)) {
        logError(label, "writeMsg failed to write prefix (errno: " + std::to_string(error) + ")");
        return false;
    }
    if (write(WaitAll, data, size, error) != size) {
        logError(label, "writeMsg failed to write message (errno: " + std::to_string(error) + ")");
        return false;
    }
    error = 0;
    return true;
}

bool CTCPSocket::writeMsg(const std::string& message, int& error)
{
    return writeMsg(message.data(), static_cast<int>(message.size()), error);
}

namespace {

// Reads exactly length bytes through the virtual read; a read may come back
// short (a signal, a TLS record boundary), so keep asking.
int readFully(CTCPSocket& socket, char* buffer, int length, int& error)
{
    int have = 0;
    while (have < length) {
        const int n = socket.read(CTCPSocket::WaitAll, buffer + have, length - have, error);
        if (n <= 0)
            return have > 0 ? have : n;
        have += n;
    }
    return have;
}

// Reads and checks the prefix; the size on success, or -1 with error set.
int readPrefix(CTCPSocket& socket, const std::string& label, int& error, int limit, bool textForm)
{
    char prefix[msgframe::kPrefixSize];
    if (readFully(socket, prefix, static_cast<int>(sizeof prefix), error) != static_cast<int>(sizeof prefix)) {
        logError(label, "readMsg failed to read the prefix (errno: " + std::to_string(error) + ")");
        return -1;
    }
    if (std::memcmp(prefix, msgframe::kTag, 4) != 0) {
        logError(label, "readMsg failed to read the expected tag value");
        error = -2;
        return -1;
    }
    int32_t size;
    std::memcpy(&size, prefix + 4, 4);
    if (size < 0 || size >= limit) {
        if (textForm)
            logError(label, "readMsg failed -- size too big (msgSize: " + std::to_string(size)
                                + ", maxMsgSize: " + std::to_string(limit) + ")");
        else
            logError(label, "readMsg failed -- insufficient msgBufferSize: (msgSize: " + std::to_string(size)
                                + ", msgBufferSize: " + std::to_string(limit) + ")");
        error = -1;
        return -1;
    }
    return size;
}

}  // namespace

int CTCPSocket::readMsg(char* buffer, int bufferSize, int& error)
{
    const int size = readPrefix(*this, label, error, bufferSize, false);
    if (size < 0)
        return -1;
    if (size > 0 && readFully(*this, buffer, size, error) != size) {
        logError(label, "readMsg failed to read the payload (errno: " + std::to_string(error) + ")");
        return -1;
    }
    buffer[size] = '\0';
    error = 0;
    return size;
}

bool CTCPSocket::readMsg(std::string& message, int maxMsgSize, int& error)
{
    const int size = readPrefix(*this, label, error, maxMsgSize, true);
    if (size < 0)
        return false;
    message.resize(static_cast<size_t>(size));
    if (size > 0 && readFully(*this, message.data(), size, error) != size) {
        logError(label, "readMsg failed to read the payload (errno: " + std::to_string(error) + ")");
        return false;
    }
    error = 0;
    return true;
}
