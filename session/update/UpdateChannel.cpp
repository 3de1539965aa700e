/*
 * Implements the line and byte stream over a descriptor and over a text in memory. Both readLine
 * methods hand a byte source to readLineWith, so they follow the same line rules. Within each
 * class readLine and read advance the same pos_, so raw data that follows a line is not lost when
 * the caller switches between them.
 */
#include "session/update/UpdateChannel.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <sys/socket.h>
#include <unistd.h>

namespace update {

namespace {

// The shared line rule over any byte source: next() gives a byte or -1.
template <class Next>
int readLineWith(char* buffer, int size, Next next)
{
    if (buffer == nullptr || size < 1)
        return 0;
    // One place is kept for the terminator: with size 5, a longer line gives 4 characters and the
    // next call goes on from the fifth.
    const int max = size - 1;
    int count = 0;
    bool gotAny = false;
    while (count < max) {
        const int c = next();
        if (c < 0)
            break;
        gotAny = true;
        if (c == '\n')
            break;
        buffer[count++] = static_cast<char>(c);
    }
    if (count > 0 && buffer[count - 1] == '\r')
        --count;
    buffer[count] = '\0';
    // An empty line gives 0 and an ended stream -1; text cut off by the end of the stream still
    // counts as a line.
    return gotAny ? count : -1;
}

} // namespace

FdUpdateChannel::FdUpdateChannel(int fd, std::string host) : fd_(fd), host_(std::move(host)) {}

void FdUpdateChannel::write(std::string_view text)
{
    size_t done = 0;
    while (done < text.size()) {
        // MSG_NOSIGNAL turns a closed peer into an EPIPE error instead of a SIGPIPE, which by
        // default ends the process.
        const ssize_t n = ::send(fd_, text.data() + done, text.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        // send works on sockets only, so a pipe or file descriptor falls back to write.
        if (n < 0 && errno == ENOTSOCK) {
            const ssize_t w = ::write(fd_, text.data() + done, text.size() - done);
            if (w > 0) {
                done += static_cast<size_t>(w);
                continue;
            }
        }
        if (n <= 0)
            throw std::runtime_error(std::string("FdUpdateChannel::write -- ") + std::strerror(errno));
        done += static_cast<size_t>(n);
    }
}

bool FdUpdateChannel::fill()
{
    if (pos_ < end_)
        return true;
    for (;;) {
        const ssize_t n = ::read(fd_, buf_, sizeof buf_);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        pos_ = 0;
        end_ = static_cast<size_t>(n);
        return true;
    }
}

int FdUpdateChannel::readLine(char* buffer, int size)
{
    return readLineWith(buffer, size, [this]() -> int {
        if (!fill())
            return -1;
        // Through unsigned char a byte 0xFF becomes 255 and not -1, which would end the line.
        return static_cast<unsigned char>(buf_[pos_++]);
    });
}

ssize_t FdUpdateChannel::read(char* buffer, size_t size)
{
    // Bytes left over from readLine go out first, possibly fewer than size, without waiting for
    // more.
    if (pos_ < end_) {
        const size_t n = std::min(size, end_ - pos_);
        std::memcpy(buffer, buf_ + pos_, n);
        pos_ += n;
        return static_cast<ssize_t>(n);
    }
    for (;;) {
        const ssize_t n = ::read(fd_, buffer, size);
        if (n < 0 && errno == EINTR)
            continue;
        return n;
    }
}

MemoryUpdateChannel::MemoryUpdateChannel(std::string input, std::string host)
    : input_(std::move(input)), host_(std::move(host))
{
}

int MemoryUpdateChannel::readLine(char* buffer, int size)
{
    return readLineWith(buffer, size, [this]() -> int {
        if (pos_ >= input_.size())
            return -1;
        return static_cast<unsigned char>(input_[pos_++]);
    });
}

ssize_t MemoryUpdateChannel::read(char* buffer, size_t size)
{
    const size_t n = std::min(size, input_.size() - pos_);
    std::memcpy(buffer, input_.data() + pos_, n);
    pos_ += n;
    return static_cast<ssize_t>(n);
}

} // namespace update
