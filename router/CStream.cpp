/*
 * Carries ordered payloads between two mailboxes and sets such streams up with a three-message
 * handshake. createStream sends "connect" to a listener, whose accept answers "accepted" with the
 * address of a fresh mailbox; the "accepted acknowledged" that follows turns the waiting backlog
 * entry into a stream. Both ends then number their frames from 0, and a reader closes the stream
 * on a gap. Reading also does the upkeep, since the PINGs go out from there. close() sends EOF and
 * lets go of the mailbox, while readEOF and writeEOF tell other threads that the stream is over.
 */
#include "router/CStream.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <stdexcept>

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace mrs {

namespace {

// Stands in for "no limit" when a time-out is negative. It is about 24.8 days, so code that must
// really wait forever has to loop.
constexpr int kNoLimitMs = 2147483647;

int64_t nowMs() { return clocks::monotonicMs(); }

int hexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// With 500 ms allowed and 120 gone this gives 380; with 700 gone it gives 0. It is never negative,
// because reads take a negative time-out as unlimited.
int remainingAfter(int timeoutMs, int64_t startMs)
{
    const int64_t left = static_cast<int64_t>(timeoutMs) - (nowMs() - startMs);
    return left > 0 ? static_cast<int>(left) : 0;
}

// handlerID is left out, so a match tells which router an address belongs to, not which mailbox.
bool sameRouter(const RAddress& a, const RAddress& b) { return a.nodeID == b.nodeID && a.routerID == b.routerID; }

}  // namespace

// For "accepted|X" and n = 2, the loop finds the separator at 8 and sets start to 9; no further
// separator follows, so the rest, "X", is the field.
std::string getDelimitedField(std::string_view text, char separator, int n)
{
    if (n < 1)
        return std::string();
    size_t start = 0;
    for (int i = 1; i < n; ++i) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos)
            return std::string();
        start = at + 1;
    }
    const size_t end = text.find(separator, start);
    return std::string(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
}

// "001fI" plus a body decodes to sequence 31 and type 'I'. The body is a view into payload, so it
// must not be used after the payload changes or is gone. The type is not checked here; readFrame
// and endQueued judge it.
StreamFrame decodeStreamFrame(std::string_view payload)
{
    StreamFrame f;
    if (payload.size() < kStreamHeaderSize)
        return f;
    unsigned value = 0;
    for (size_t i = 0; i < 4; ++i) {
        const int d = hexDigit(payload[i]);
        if (d < 0)
            return f;
        value = value * 16 + static_cast<unsigned>(d);
    }
    f.valid = true;
    f.sequence = static_cast<uint16_t>(value);
    f.type = payload[4];
    f.body = payload.substr(kStreamHeaderSize);
    return f;
}

size_t encodeStreamFrame(char* out, uint16_t sequence, char type, const void* body, size_t length)
{
    char digits[8];
    // A 16-bit number needs at most four hex digits, so the width is fixed; the terminating zero
    // lands in digits and is not copied to the frame.
    std::snprintf(digits, sizeof digits, "%.04x", static_cast<unsigned>(sequence));
    std::memcpy(out, digits, 4);
    out[4] = type;
    // Skipping the copy lets send() pass a null body when it wants the header alone.
    if (length != 0)
        std::memcpy(out + kStreamHeaderSize, body, length);
    return kStreamHeaderSize + length;
}

// ---- CStream -------------------------------------------------------------------

CStream::CStream() : nextPingTime(nowMs() + kStreamPingIntervalMs)
{
    readEOF = true;
    writeEOF = true;
}

CStream::CStream(std::shared_ptr<CMailbox> box, const RAddress& peerAddress, bool owns)
    : mailbox(std::move(box)), peer(peerAddress), ownsMailbox(owns), nextPingTime(nowMs() + kStreamPingIntervalMs)
{
    if (!mailbox) {
        readEOF = true;
        writeEOF = true;
    }
}

CStream::~CStream()
{
    close();
}

// close() swaps the member out while other threads may be reading or writing. Each operation
// therefore works on its own shared_ptr, taken under the lock, which keeps the mailbox alive until
// that operation ends.
std::shared_ptr<CMailbox> CStream::mailboxCopy()
{
    std::lock_guard<std::mutex> g(mailboxRefMutex);
    return mailbox;
}

std::shared_ptr<CMailbox> CStream::getMailbox() { return mailboxCopy(); }

CMessageRouter* CStream::getRouter()
{
    const auto box = mailboxCopy();
    return box ? box->getRouter() : nullptr;
}

void CStream::setStreamFlag(bool loggable)
{
    if (const auto box = mailboxCopy())
        box->payloadLoggable = loggable;
}

// Builds and writes one frame while holding writeMutex, so that numbers are given out in the same
// order as the frames enter the mailbox. Data, PING and EOF all pass through here and share one
// sequence.
int CStream::send(const std::shared_ptr<CMailbox>& box, const void* body, size_t length, char type, int timeoutMs)
{
    if (length > static_cast<size_t>(kStreamMaxPayload))
        throw std::runtime_error("send -- the given payload is bigger than " + std::to_string(kStreamMaxPayload));
    const int64_t start = nowMs();
    CMutexLocker hold;
    if (!hold.lock(writeMutex, timeoutMs))
        return 0;
    // Time spent waiting for writeMutex comes off the time-out for the mailbox; zero and negative
    // values are passed on unchanged.
    int timeout = timeoutMs;
    if (timeout > 0)
        timeout = remainingAfter(timeout, start);
    // Header and body go to the mailbox as two pieces, each copied once
    // into the frame: the same payload as the joined frame.
    char header[kStreamHeaderSize];
    encodeStreamFrame(header, sendSequence, type, nullptr, 0);
    const int result = box->write(peer, header, sizeof header, body, length, timeout);
    // The number is used up only when the frame was accepted. Advancing it after a time-out would
    // leave a gap, and the peer closes the stream on a gap. The mailbox counts the header too: a
    // result of 105 is reported as 100.
    if (result > 0) {
        ++sendSequence;
        return result - static_cast<int>(kStreamHeaderSize);
    }
    if (result == 0)
        return 0;
    BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "write: mailbox returned %d\n", result);
    return result;
}

int CStream::write(const void* data, size_t length, int timeoutMs)
{
    if (writeEOF) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "write: writeEOF is true -- returning -1\n");
        return -1;
    }
    const auto box = mailboxCopy();
    if (!box) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "write: mailbox is null -- returning -1\n");
        return -1;
    }
    // An oversized payload throws out of send() before anything is written and leaves the stream
    // open; only a negative result marks it closed.
    const int result = send(box, data, length, 'I', timeoutMs);
    if (result < 0) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "write: send returned -1 -- marking closed\n");
        readEOF = true;
        writeEOF = true;
    }
    return result;
}

// The router lock is held in hold until the return, so the lookups run under it. For a peer on
// another router only the route is checked, so a mailbox freed over there still counts as
// reachable.
bool CStream::peerReachable(const std::shared_ptr<CMailbox>& box)
{
    CRWMutexLocker hold;
    if (!box->lockRouter("read", hold, false))
        return false;
    CMessageRouter* r = box->getRouter();
    if (r == nullptr)
        return false;
    if (r->isLocalAddress(peer))
        return r->findMailbox(peer.handlerID) != nullptr;
    CMutexLocker linkLock;
    return r->findRouteToRouter(peer.routerID, linkLock) != nullptr;
}

// Each pass waits for one message, handles it, then sends a PING if one is due. Data frames end
// the loop; PINGs and messages from other routers do not.
int CStream::readFrame(RMailboxMessage& message, int timeoutMs, std::string* out)
{
    const int timeout = timeoutMs < 0 ? kNoLimitMs : timeoutMs;
    const int64_t start = nowMs();
    const auto box = mailboxCopy();
    if (!box) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "read: mailbox is null -- returning -1\n");
        return -1;
    }
    for (;;) {
        if (readEOF) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "read: readEOF is true -- returning -1\n");
            return -1;
        }
        const int64_t passStart = nowMs();
        const int64_t left = static_cast<int64_t>(timeout) - (passStart - start);
        const int64_t untilPing = std::max<int64_t>(0, nextPingTime.load() - passStart);
        // The wait ends at the time-out or the next PING, whichever is sooner. With 10000 ms
        // allowed and a PING due in 3000, the waits are 3000, 5000 and 2000. Negative values are
        // raised to 0, so an overdue PING still gets one look at the queue.
        const int wait = static_cast<int>(std::max<int64_t>(0, std::min(left, untilPing)));
        {
            // readMutex is held only in this inner block, so the PING below goes out without it.
            // It keeps the taking of a frame and the check of its number together when several
            // threads read.
            CMutexLocker hold;
            if (!hold.lock(readMutex, wait))
                return 0;
            const int readWait = remainingAfter(wait, passStart);
            if (box->read(message, readWait)) {
                // Only the peer's router speaks on this stream; anything
                // else reaching the mailbox is dropped.
                if (!sameRouter(message.origin, peer)) {
                    BLOG_PRINTF(BC_MRS_STREAM, BL_WARNING,
                                "read: dropping a frame from %s that is not the stream's peer %s\n",
                                message.origin.toString().c_str(), peer.toString().c_str());
                    // receiveSequence stays as it is, so a stray message cannot put the stream out
                    // of step.
                    continue;
                }
                const StreamFrame f = decodeStreamFrame(message.payload);
                if (!f.valid) {
                    // close() takes closeMutex, the router lock and, for the EOF, writeMutex;
                    // letting go of readMutex first keeps them from being taken while it is held.
                    hold.unlock();
                    BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "read: malformed stream frame of %d bytes -- closing\n",
                                static_cast<int>(message.payload.size()));
                    if (out != nullptr)
                        out->clear();
                    close();
                    return -1;
                }
                if (f.sequence != receiveSequence) {
                    // Copied before the unlock, because receiveSequence may only be read under
                    // readMutex.
                    const unsigned expected = receiveSequence;
                    hold.unlock();
                    BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "read: payload came out of order (%04x != %04x)\n",
                                static_cast<unsigned>(f.sequence), expected);
                    if (out != nullptr)
                        out->clear();
                    close();
                    return -1;
                }
                // Control frames count too, as the sender numbers them in the same sequence: data
                // 0004, PING 0005, data 0006. Both counters are 16 bits wide and go from ffff to
                // 0000 together.
                ++receiveSequence;
                if (f.type == 'I')
                    return static_cast<int>(f.body.size());
                if (f.body == "EOF") {
                    if (out != nullptr)
                        out->clear();
                    // Setting writeEOF as well keeps a later close() from sending an EOF back. The
                    // mailbox stays with the stream until that close().
                    readEOF = true;
                    writeEOF = true;
                    BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "read: EOF received -- returning -1\n");
                    return -1;
                }
                // A PING needs no answer: it falls through to the checks below and the loop goes
                // on.
                if (f.body != "PING")
                    throw std::runtime_error("recv -- internal error -- unknown out-of-band message: '" +
                                             std::string(f.body.substr(0, 64)) + "'");
            }
        }
        if (nowMs() >= nextPingTime.load()) {
            // The zero time-out keeps a reader from being held up by its own probe. PINGs are sent
            // only from here, so a stream that nobody reads does not probe its peer.
            const int sent = send(box, "PING", 4, 'O', 0);
            // A PING that could not go out (a busy writer, a full window)
            // says nothing; a peer that cannot be reached any more ends the
            // stream, so a reader never waits for a vanished peer.
            if (sent < 0 || (sent == 0 && !peerReachable(box))) {
                readEOF = true;
                writeEOF = true;
                BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "read: failed to write PING -- marking closed -- returning -1\n");
                return -1;
            }
            // Also moved on when the PING was not sent but the peer is reachable; otherwise the
            // next pass would have a wait of 0 and the loop would spin.
            nextPingTime = nowMs() + kStreamPingIntervalMs;
        }
        // Tested at the end of a pass, so a time-out of 0 still picks up a frame that is already
        // queued.
        if (static_cast<int64_t>(timeout) - (nowMs() - start) <= 0)
            return 0;
    }
}

bool CStream::endQueued()
{
    if (readEOF)
        return true;
    const auto box = mailboxCopy();
    if (!box)
        return true;
    bool ended = false;
    // Returning true goes on to the next message, false stops. PING, PING, EOF gives true; data
    // followed by EOF gives false, because the data frame stops the walk with ended still unset. A
    // malformed frame stops it the same way.
    box->peekQueued([&](const RAddress& origin, std::string_view payload) {
        if (!sameRouter(origin, peer))
            return true;
        const StreamFrame f = decodeStreamFrame(payload);
        if (f.valid && f.type == 'O' && f.body == "PING")
            return true;
        ended = f.valid && f.type == 'O' && f.body == "EOF";
        return false;
    });
    return ended;
}

// Go by the result, not by out: after 0, and after some of the -1 returns, out still holds what
// the caller had in it. The swap hands over the message's own storage instead of copying the body.
int CStream::read(std::string& out, int timeoutMs)
{
    RMailboxMessage message;
    const int result = readFrame(message, timeoutMs, &out);
    if (result > 0) {
        message.payload.erase(0, kStreamHeaderSize);
        out.swap(message.payload);
    }
    return result;
}

int CStream::readBlocking(std::string& out, int timeoutMs)
{
    out.clear();
    int result = read(out, timeoutMs);
    // Even an unlimited read can come back with 0, for instance when another reader holds
    // readMutex until the next PING is due, so it is repeated until data or the end arrives.
    while (timeoutMs < 0 && result == 0)
        result = read(out, timeoutMs);
    return result;
}

int CStream::read(void* buffer, int& length, int timeoutMs)
{
    // The payload is copied once, straight from the message behind its header.
    RMailboxMessage message;
    int result = readFrame(message, timeoutMs, nullptr);
    while (timeoutMs < 0 && result == 0)
        result = readFrame(message, timeoutMs, nullptr);
    if (result <= 0) {
        length = 0;
        return result;
    }
    // One byte more than the payload is needed for the terminating zero: 100 bytes need a length
    // of at least 101. The frame has already left the queue, so a retry with a larger buffer would
    // not get it; maxPayloadSize() + 1 holds whatever send() lets through.
    if (length <= result)
        throw std::runtime_error("read -- the payload buffer passed in is too small (" + std::to_string(length) +
                                 "<=" + std::to_string(result) + ")");
    std::memcpy(buffer, message.payload.data() + kStreamHeaderSize, static_cast<size_t>(result));
    static_cast<char*>(buffer)[result] = '\0';
    length = result;
    return result;
}

void CStream::close()
{
    // The flags alone are not enough: after a received EOF both are set, yet the mailbox is still
    // held and has to be released below.
    if (readEOF && writeEOF && !mailboxCopy())
        return;
    BLOG_TRACE(BC_MRS_STREAM, BL_DBG1);
    try {
        CMutexLocker hold(closeMutex);
        readEOF = true;
        // exchange() tells whether writing was still open, so the EOF goes out at most once, and
        // not at all when the peer ended the stream or a write failed.
        const bool wasOpen = !writeEOF.exchange(true);
        std::shared_ptr<CMailbox> box;
        {
            std::lock_guard<std::mutex> g(mailboxRefMutex);
            // From here on mailboxCopy() gives null to new callers, while operations already
            // running keep their own reference.
            box.swap(mailbox);
        }
        // A peer that closed first has freed its mailbox: no EOF to send.
        if (wasOpen && box && peerReachable(box)) {
            // The EOF is queued even when the peer's queue is over its bound.
            box->setBlockOnFullQueue(false);
            // The blocking mode is put back on both paths, as send() can throw and others may
            // still hold this mailbox.
            try {
                send(box, "EOF", 3, 'O', 0);
            } catch (...) {
                box->setBlockOnFullQueue(true);
                throw;
            }
            box->setBlockOnFullQueue(true);
        }
        // A peer blocked writing to this stream's full queue would wait for
        // a reader that is gone (its own close may not reach it, when its
        // EOF cannot be queued): with the address freed its write fails.
        if (ownsMailbox && box && box->hasRouter())
            box->unregisterAllHandlerIDs();
    } catch (const std::exception& e) {
        // The destructor calls close(), and an exception leaving a destructor would end the
        // program, so failures are only logged.
        BLOG_PRINTF(BC_MRS_STREAM, BL_WARNING, "%s -- exception -- %s\n", "close", e.what());
    }
}

// ---- CStreamListener -----------------------------------------------------------

CStreamListener::CStreamListener(CMessageRouter* r, uint32_t handlerID) : router(r)
{
    mailbox = router->createMailbox();
    address = mailbox->allocateAddress(handlerID);
    BLOG_PRINTF(BC_MRS_STREAM, BL_INFO, "%s: listening at address %s\n", "CStreamListener", address.toString().c_str());
}

CStreamListener::~CStreamListener() = default;

size_t CStreamListener::backlogSize()
{
    // accept() holds this mutex for its whole wait, so the size may not be available until that
    // wait is over.
    CMutexLocker hold(acceptMutex);
    return backlog.size();
}

size_t CStreamListener::seenRequestsSize()
{
    CMutexLocker hold(acceptMutex);
    return seenRequests.size();
}

// Runs under acceptMutex, at the start of each pass of accept(). An entry made at second 1000 gets
// expiry 1120 and goes as soon as now reaches 1120. Erasing a backlog entry also drops its
// reference to the accept mailbox.
void CStreamListener::expire(int64_t now)
{
    for (auto it = backlog.begin(); it != backlog.end();)
        it = it->second.expiry <= now ? backlog.erase(it) : std::next(it);
    for (auto it = seenRequests.begin(); it != seenRequests.end();)
        it = it->second <= now ? seenRequests.erase(it) : std::next(it);
}

namespace {

template <typename Map, typename Expiry>
void evictEarliest(Map& table, Expiry expiryOf)
{
    // Scans the whole table; among equal expiries the first in key order goes, and an empty table
    // is left alone.
    auto victim = table.begin();
    for (auto it = table.begin(); it != table.end(); ++it)
        if (expiryOf(it->second) < expiryOf(victim->second))
            victim = it;
    if (victim != table.end())
        table.erase(victim);
}

}  // namespace

// Handles one handshake message, with acceptMutex and the router lock taken by accept(). Only a
// valid acknowledgement yields a stream; null means that accept() should go on reading.
std::shared_ptr<CStream> CStreamListener::handle(const std::string& payload, const RAddress& origin)
{
    const char* const fn = "accept";
    const int64_t now = clocks::monotonicSec().value();
    if (payload.rfind("connect|", 0) == 0) {
        // createStream repeats the identical text until it is answered. Matching the whole payload
        // makes one attempt yield one accept mailbox, however many copies arrive.
        if (seenRequests.count(payload) != 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_NOTICE, "%s: already seen connect request.. ignoring\n", fn);
            return nullptr;
        }
        if (seenRequests.size() >= kMaxSeenRequests)
            evictEarliest(seenRequests, [](int64_t e) { return e; });
        // Recorded before the address checks, so repeats of a rejected request are dropped without
        // being examined again.
        seenRequests[payload] = now + kEntryLifetimeSec;
        const RAddress requester(getDelimitedField(payload, '|', 3));
        if (requester.routerID == 0 || requester.handlerID == 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s: invalid address.. ignoring\n", fn);
            return nullptr;
        }
        // The reply goes only to the router the request came from.
        if (!sameRouter(requester, origin)) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_WARNING, "%s: connect request from %s names %s.. ignoring\n", fn,
                        origin.toString().c_str(), requester.toString().c_str());
            return nullptr;
        }
        auto acceptBox = router->createMailbox();
        const RAddress acceptAddress = acceptBox->allocateAddress(0);
        const std::string reply = "accepted|" + acceptAddress.toString();
        BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "%s: writing accept response: %s\n", fn, reply.c_str());
        // Only a request whose reply was sent enters the backlog; otherwise acceptBox is released
        // on return.
        if (acceptBox->write(requester, reply, 100) > 0) {
            // A requester already listed is overwritten, which does not grow the table, so
            // eviction is needed only for a new one: the 129th requester pushes out the entry
            // closest to expiry.
            auto existing = backlog.find(requester);
            if (existing == backlog.end() && backlog.size() >= kMaxBacklog)
                evictEarliest(backlog, [](const Pending& p) { return p.expiry; });
            backlog[requester] = Pending{now + kEntryLifetimeSec, std::move(acceptBox)};
        }
        return nullptr;
    }
    if (payload.rfind("accepted acknowledged|", 0) == 0) {
        const RAddress requester(getDelimitedField(payload, '|', 2));
        if (requester.routerID == 0 || requester.handlerID == 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_WARNING, "%s: invalid address.. ignoring\n", fn);
            return nullptr;
        }
        const auto it = backlog.find(requester);
        if (it == backlog.end() || !sameRouter(requester, origin)) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_WARNING, "%s: did not find address in backlog.. ignoring\n", fn);
            return nullptr;
        }
        // The mailbox must be moved out before the entry is erased. With the entry gone, a second
        // acknowledgement finds nothing and is ignored.
        auto stream = std::make_shared<CStream>(std::move(it->second.mailbox), requester, true);
        backlog.erase(it);
        return stream;
    }
    BLOG_PRINTF(BC_MRS_STREAM, BL_WARNING, "%s: error unhandled msg.. ignoring\n", fn);
    return nullptr;
}

// Reads handshake messages until one completes a stream. Failure gives a closed stream and not
// null, so callers test readClosed() or writeClosed().
std::shared_ptr<CStream> CStreamListener::accept(int timeoutMs)
{
    const int timeout = timeoutMs < 0 ? kNoLimitMs : timeoutMs;
    const int64_t start = nowMs();
    CMutexLocker hold;
    if (!hold.lock(acceptMutex, timeout))
        return std::make_shared<CStream>();
    for (;;) {
        expire(clocks::monotonicSec().value());
        const int64_t remaining = static_cast<int64_t>(timeout) - (nowMs() - start);
        // Zero is let through, so accept(0) still handles a message that is already queued.
        if (remaining < 0)
            return std::make_shared<CStream>();
        RMailboxMessage message;
        if (!mailbox->read(message, static_cast<int>(remaining)))
            return std::make_shared<CStream>();
        BLOG_TRACE(BC_MRS_STREAM, BL_DBG1);
        BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "%s: read: %s\n", "accept", message.payload.c_str());
        CRWMutexLocker routerHold;
        // Taken only after the read, and released at the end of each pass, so the router is not
        // locked while the listener waits.
        mailbox->lockRouter("accept", routerHold, true);
        if (auto stream = handle(message.payload, message.origin))
            return stream;
    }
}

// ---- stream creation on the router ---------------------------------------------

std::shared_ptr<CStreamListener> CMessageRouter::createStreamListener(uint32_t handlerID)
{
    BLOG_TRACE(BC_MRS_STREAM, BL_DBG1);
    return std::make_shared<CStreamListener>(this, handlerID);
}

std::shared_ptr<CStream> CMessageRouter::createStream(const RAddress& listener, int timeoutMs)
{
    const char* const fn = "createStream";
    BLOG_TRACE(BC_MRS_STREAM, BL_DBG1);
    BLOG_PRINTF(BC_MRS_STREAM, BL_INFO, "%s: connecting to address %s\n", fn, listener.toString().c_str());
    int total = timeoutMs;
    // Short time-outs are raised to leave room for the exchange: 200 becomes 500, while 501 stays.
    if (total >= 0 && total <= 500)
        total = 500;
    else if (total < 0)
        total = kNoLimitMs;
    int64_t remaining = total;
    auto box = createMailbox();
    const RAddress own = box->allocateAddress(0);
    // Built once, outside the loop, because the listener recognises repeats by their exact text.
    // The clock value tells separate attempts apart.
    const std::string request =
        "connect|" + std::to_string(clocks::realtimeMs() % 2147483647) + "|" + own.toString();
    RMailboxMessage reply;
    for (;;) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "%s: writing the connect message: %s to destination: %s\n", fn,
                    request.c_str(), listener.toString().c_str());
        int64_t mark = nowMs();
        if (box->write(listener, request, static_cast<int>(remaining)) <= 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s: failed to write the connect message\n", fn);
            return std::make_shared<CStream>();
        }
        remaining = std::max<int64_t>(0, remaining - (nowMs() - mark));
        mark = nowMs();
        // Waits at most a second per try, then sends the request again. If the writes take no
        // time, a total of 2500 gives waits of 1000, 1000 and 500, and so three requests before
        // the time-out.
        const bool got = box->read(reply, static_cast<int>(std::min<int64_t>(remaining, 1000)));
        remaining = std::max<int64_t>(0, remaining - (nowMs() - mark));
        if (got)
            break;
        if (remaining <= 0) {
            BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s: timed out after %dms while reading accept status\n", fn, total);
            return std::make_shared<CStream>();
        }
    }
    BLOG_PRINTF(BC_MRS_STREAM, BL_DBG1, "%s: read: %s\n", fn, reply.payload.c_str());
    // The nine characters include the separator, so "accepted acknowledged|" does not match.
    if (reply.payload.compare(0, 9, "accepted|") != 0) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s: invalid accept status: '%s'\n", fn, reply.payload.c_str());
        return std::make_shared<CStream>();
    }
    const RAddress streamAddress(getDelimitedField(reply.payload, '|', 2));
    // The accept must come from the mailbox it names.
    if (streamAddress.routerID == 0 || streamAddress.handlerID == 0 || !sameRouter(streamAddress, reply.origin)) {
        BLOG_PRINTF(BC_MRS_STREAM, BL_ERROR, "%s: invalid address.. ignoring\n", fn);
        return std::make_shared<CStream>();
    }
    // The accept mailbox exists since the reply, so frames written before the listener's accept()
    // returns are queued there under the stream's address.
    box->write(listener, "accepted acknowledged|" + own.toString(), static_cast<int>(remaining));
    return std::make_shared<CStream>(std::move(box), streamAddress, true);
}

}  // namespace mrs
