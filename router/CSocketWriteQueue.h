// The write queue of one link socket: writes what the socket takes at once
// and keeps the rest for the routing thread, which drains it when the socket
// becomes writable. No lock of its own: the link's mutex guards every call.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "router/TAutoBuffer.h"

class CTCPSocket;

namespace mrs {

class CSocketWriteQueue {
public:
    CSocketWriteQueue(CTCPSocket* socket, bool trackWriteTime);

    // True when the queue has just turned non-empty (the caller asks the
    // routing thread to watch for writability); eof when the socket failed.
    bool write(const void* data, int length, bool& eof);
    // Bytes written, or -1 when the socket failed.
    int dumpDataToSocket();
    int getAmountQueued() const { return end_ - start_; }
    int64_t getLastWriteTime() const { return lastWriteTime_; }
    // Writes handed to the socket so far (each is one send).
    uint64_t socketWrites() const { return socketWrites_; }
    size_t bufferSize() const { return buffer_.size(); }
    int start() const { return start_; }
    int end() const { return end_; }

private:
    void append(const uint8_t* data, int n);

    CTCPSocket* socket_;
    int start_ = 0;
    int end_ = 0;
    TAutoBuffer<unsigned char> buffer_;
    bool trackWriteTime_;
    int64_t lastWriteTime_;
    uint64_t socketWrites_ = 0;
};

using qBuffer = CSocketWriteQueue;

}  // namespace mrs
