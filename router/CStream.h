// Ordered streams between two mailboxes: every payload travels as one
// mailbox message headed by a four-digit hexadecimal sequence number and a
// frame type ("I" data, "O" control: "PING", "EOF"). The listener side of
// the stream handshake lives here too.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "misc/util/CMutex.h"
#include "router/RAddress.h"

namespace mrs {

class CMailbox;
struct RMailboxMessage;
class CMessageRouter;

constexpr size_t kStreamHeaderSize = 5;
constexpr int kStreamMaxPayload = 16379;  // the mailbox maximum less the header
constexpr int64_t kStreamPingIntervalMs = 5000;

// The n-th field (from 1) of text split at separator; the last field runs to
// the end; empty when there are fewer fields.
std::string getDelimitedField(std::string_view text, char separator, int n);

// One stream frame's header and body as read off a mailbox payload.
struct StreamFrame {
    bool valid = false;  // five header bytes, the first four hexadecimal digits
    uint16_t sequence = 0;
    char type = 0;
    std::string_view body;
};
StreamFrame decodeStreamFrame(std::string_view payload);
// Writes header and body to out (room for kStreamHeaderSize + length); returns the frame length.
size_t encodeStreamFrame(char* out, uint16_t sequence, char type, const void* body, size_t length);

class CStream {
public:
    // The closed form: every operation fails at once.
    CStream();
    // ownsMailbox: the mailbox was made for this stream alone; closing the
    // stream then frees its addresses, so a peer waiting to write to it
    // learns at once that the stream has ended.
    CStream(std::shared_ptr<CMailbox> mailbox, const RAddress& peer, bool ownsMailbox = false);
    virtual ~CStream();
    CStream(const CStream&) = delete;
    CStream& operator=(const CStream&) = delete;

    // Bytes written, 0 when not sent in time, -1 when closed or the send failed.
    int write(const void* data, size_t length, int timeoutMs);
    int send(const std::shared_ptr<CMailbox>& mailbox, const void* body, size_t length, char type, int timeoutMs);
    // Length of the next data payload; 0 after the time-out; -1 at the end or on error.
    int read(std::string& out, int timeoutMs);
    int readBlocking(std::string& out, int timeoutMs);
    // length: capacity in, payload length out; the buffer must be larger than the payload.
    int read(void* buffer, int& length, int timeoutMs);
    void close();
    void setStreamFlag(bool loggable);
    CMessageRouter* getRouter();
    static constexpr int maxPayloadSize() { return kStreamMaxPayload; }

    bool readClosed() const { return readEOF.load(); }
    // Whether the peer's end of the stream is queued behind nothing but
    // probes. Nothing is read: a waiter can ask without taking data that a
    // later read() must see.
    bool endQueued();
    bool writeClosed() const { return writeEOF.load(); }
    RAddress getPeerAddress() const { return peer; }
    std::shared_ptr<CMailbox> getMailbox();

private:
    // The next data frame into message (its body after the header): the
    // body's length, 0 after the time-out, -1 at the end or on error; out,
    // when given, is cleared where the stream ends.
    int readFrame(RMailboxMessage& message, int timeoutMs, std::string* out);
    std::shared_ptr<CMailbox> mailboxCopy();
    // Whether the peer's mailbox can still be reached: its router has a
    // route, or on this router the mailbox still exists.
    bool peerReachable(const std::shared_ptr<CMailbox>& mailbox);

    std::mutex mailboxRefMutex;
    std::shared_ptr<CMailbox> mailbox;
    RAddress peer;
    bool ownsMailbox = false;
    std::atomic<int64_t> nextPingTime;
    std::atomic<bool> readEOF{false};
    std::atomic<bool> writeEOF{false};
    uint16_t receiveSequence = 0;  // under readMutex
    uint16_t sendSequence = 0;     // under writeMutex
    CMutex writeMutex{true};
    CMutex readMutex{true};
    CMutex closeMutex{true};
};

class CStreamListener {
public:
    CStreamListener(CMessageRouter* router, uint32_t handlerID);
    virtual ~CStreamListener();
    CStreamListener(const CStreamListener&) = delete;
    CStreamListener& operator=(const CStreamListener&) = delete;

    // The stream of the first completed handshake, or a closed stream.
    std::shared_ptr<CStream> accept(int timeoutMs);
    RAddress getAddress() const { return address; }

    // Bounds of the two tables: a flood of requests evicts the entries
    // closest to expiry instead of growing without limit.
    static constexpr size_t kMaxBacklog = 128;
    static constexpr size_t kMaxSeenRequests = 1024;
    static constexpr int64_t kEntryLifetimeSec = 120;

    size_t backlogSize();
    size_t seenRequestsSize();

private:
    struct Pending {
        int64_t expiry = 0;
        std::shared_ptr<CMailbox> mailbox;
    };
    std::shared_ptr<CStream> handle(const std::string& payload, const RAddress& origin);
    void expire(int64_t now);

    CMessageRouter* router;
    std::shared_ptr<CMailbox> mailbox;
    RAddress address;
    std::map<RAddress, Pending> backlog;
    std::map<std::string, int64_t> seenRequests;
    CMutex acceptMutex{true};
};

}  // namespace mrs
