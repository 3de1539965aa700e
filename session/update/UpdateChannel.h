// The line and byte stream the update exchange runs on: the handshake
// socket in the gateway session, a descriptor or a memory text in tests.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace update {

class UpdateChannel {
public:
    virtual ~UpdateChannel() = default;
    // Writes the whole text (lines carry their own "\n"); throws
    // std::runtime_error when it cannot.
    virtual void write(std::string_view text) = 0;
    // Reads one line into buffer: the text up to the line feed (dropped, as
    // is a carriage return before it), at most size - 1 characters, always
    // terminated. Its length; 0 or less when no line was read (empty line,
    // end of stream, error).
    virtual int readLine(char* buffer, int size) = 0;
    // Raw bytes, blocking; 0 or less at the end of the stream or on error.
    virtual ssize_t read(char* buffer, size_t size) = 0;
    // The host the channel is connected to, as the socket names it.
    virtual std::string remoteHost() const = 0;
    // The descriptor a watchdog may guard, -1 when there is none.
    virtual int handle() const { return -1; }
};

// Bounds the whole request and download (the gateway's socket watchdog).
class UpdateWatchdog {
public:
    virtual ~UpdateWatchdog() = default;
    virtual void arm(int handle, int seconds) = 0;
};

// Over a connected stream descriptor it does not own. Reads are buffered;
// bytes after a line stay for the next read.
class FdUpdateChannel : public UpdateChannel {
public:
    explicit FdUpdateChannel(int fd, std::string host = "localhost");
    void write(std::string_view text) override;
    int readLine(char* buffer, int size) override;
    ssize_t read(char* buffer, size_t size) override;
    std::string remoteHost() const override { return host_; }
    int handle() const override { return fd_; }

private:
    bool fill();

    int fd_;
    std::string host_;
    char buf_[4096];
    size_t pos_ = 0;
    size_t end_ = 0;
};

// Over a fixed input text; what is written is collected.
class MemoryUpdateChannel : public UpdateChannel {
public:
    explicit MemoryUpdateChannel(std::string input, std::string host = "localhost");
    void write(std::string_view text) override { written_.append(text); }
    int readLine(char* buffer, int size) override;
    ssize_t read(char* buffer, size_t size) override;
    std::string remoteHost() const override { return host_; }
    const std::string& written() const { return written_; }

private:
    std::string input_;
    size_t pos_ = 0;
    std::string host_;
    std::string written_;
};

} // namespace update
