// A thin, copyable handle over a connected socket: whole-buffer writes, raw
// reads, line reads and a readiness wait. It owns nothing and buffers
// nothing, so copies over one socket see one byte sequence.
#pragma once

#include <cstdint>
#include <string>

#include "misc/Socket/src/Socket.h"

class CTCPStream {
public:
    explicit CTCPStream(CTCPSocket* socket);
    CTCPStream(const CTCPStream& other);
    CTCPStream& operator=(const CTCPStream& other) = default;
    virtual ~CTCPStream();

    // Blocks until every byte is written; the count, or -1 when the peer left.
    int32_t write(const void* data, int32_t length);
    int32_t write(const std::string& text);
    // Count read; -1 at end of stream; 0 when nothing was read.
    int32_t read(CTCPSocket::WaitTypes wait, void* buffer, int32_t length);
    // Appends one line (without LF and a CR before it); at end of stream the
    // unfinished last line, possibly nothing.
    void readLine(std::string& text);
    // Readable (or TLS data already decrypted) within timeoutMs; 0 polls,
    // negative waits without end.
    bool dataAvailable(int64_t timeoutMs);

    CTCPSocket* getSocket() const { return socket_; }

private:
    CTCPSocket* socket_;
};
