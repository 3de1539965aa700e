/*
 * Carries framed messages between this router's mailboxes and other routers over TCP links, which
 * are kept in a table by router ID with one optional default route. connectToRouter makes a link
 * by a line handshake and registers it with the routing thread, which waits on the sockets, reads
 * frames and either delivers them to a mailbox, forwards them or treats them as control text.
 * Output is written by the calling thread under the link's mutex, and what the socket will not
 * take is queued for the routing thread. Byte windows per destination, acknowledgements ("RA") and
 * a cache of refused addresses ("NAK") limit what senders put on the way. Each table has its own
 * lock, and a link found in its table must be locked and tested for removal before use. Shutdown
 * stops the routing thread first and takes the tables apart afterwards.
 */
#include "router/CMessageRouter.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "logging/blog.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/util/clocks.h"
#include "misc/util/spin_wait.h"
#include "misc/util/string_utils.h"
#include "router/CMailbox.h"
#include "router/PayloadLogText.h"

namespace mrs {

namespace {

// Shared by the routers of the process. The constructor sets it from the clocks and
// findOrCreateSendFlowControl takes the next value for each new send window. The receiving router
// files its byte counters under the sender's router ID and this key.
std::atomic<uint32_t> gFlowControlKey{0};
std::once_flag gRandSeeded;
// std::rand keeps hidden state that the standard does not promise to protect between threads, so
// allocRouterID draws under this mutex.
std::mutex gRandMutex;
// Context of a listening socket in the routing thread's waiter.
char gListenMarker;

// Whole seconds of the monotonic clock, so ages and expiry times do not jump when the wall clock
// is set. The values mean something only when compared with each other.
int64_t nowSec()
{
    return clocks::monotonicSec().value();
}

// Bit 0 of the flags is set on the control frames that controlHeader builds, whose payloads are
// text. It is handed on so that payloadLogText can tell such payloads from others.
std::string shownPayload(const uint8_t* payload, size_t length, uint32_t flags)
{
    return payloadLogText(payload, length, (flags & 1u) != 0);
}

}  // namespace

// ---- links ------------------------------------------------------------------

COtherRouterConnection::COtherRouterConnection(uint32_t peerRouterID, std::unique_ptr<CTCPSocket> sock,
                                               bool heartbeat, uint16_t transportCode)
    : routerID(peerRouterID),
      socket(std::move(sock)),
      doHeartbeat(heartbeat),
      ctorTime(clocks::monotonicMs()),
      q(socket.get(), false),
      lastFruitfulReadTime(nowSec()),
      lastAppActivity(lastFruitfulReadTime.load()),
      transport(transportCode),
      readsApart(socket && socket->readsBesideWrites())
{
}

// Ends the traffic but leaves the table entry and the socket object alone. The routing thread then
// meets the end of the stream, reports the link for removal, and removeLink does the closing.
void COtherRouterConnection::shutdownSocket(int how)
{
    // The flag goes up before the socket is shut down, because a reader working beside a writer
    // tests it after its read and must distrust bytes that came from a drained socket. SHUT_RD
    // alone does not raise it.
    if (how != SHUT_RD)
        shutDown = true;
    socket->shutdown(how);
}

int64_t COtherRouterConnection::ageMs() const
{
    return clocks::monotonicMs() - ctorTime;
}

// Serves log events and getLinkHostName, so a failed lookup gives an empty string and no
// exception.
std::string COtherRouterConnection::remoteHostName() const
{
    try {
        return socket ? socket->getRemoteHostname() : std::string();
    } catch (const std::exception&) {
        return std::string();
    }
}

// ---- construction -----------------------------------------------------------

CMessageRouter::CMessageRouter(uint32_t id, const std::string& name)
    : name_(name), destLocks([this](uint32_t r, CMutexLocker& l) { return findRouteToRouter(r, l); })
{
    BLOG_TRACE(BC_MRS, BL_DBG1);
    // An ID of 0 asks for an allocated one. The range from 1 up to kFirstRouterID is refused
    // because peers reject such IDs in the handshake, and 1 already serves as the alias for the
    // local router in isLocalAddress.
    if (id >= 1 && id < kFirstRouterID)
        throw std::runtime_error("CMessageRouter -- invalid routerID supplied: " + std::to_string(id));
    routerID = id == 0 ? allocRouterID() : id;
    gFlowControlKey = static_cast<uint32_t>(clocks::realtimeMs() + static_cast<int64_t>(std::clock()));
    BLOG_PRINTF(BC_MRS, BL_DBG1, "Constructing CMessageRouter, router id = %d, loc = %p\n", static_cast<int>(routerID),
                static_cast<void*>(this));
    // Started last, once routerID is set: the thread compares incoming frames with it, and the
    // handshakes it spawns send it to their peers.
    routingThread.start(4194304);
}

// Adds a random number and the process ID and folds the sum into 1024 to 2147483646. With r = 5
// and p = 300 the ID is 1329. Nothing here makes the ID unique among peers; connectToRouter
// refuses a peer that reports this router's own ID or one already in the table.
uint32_t CMessageRouter::allocRouterID()
{
    BLOG_TRACE(BC_MRS, BL_DBG1);
    // The seed belongs to the whole process, so it is set once however many routers are built.
    std::call_once(gRandSeeded, [] { std::srand(static_cast<unsigned>(clocks::realtimeUs() & 0xFFFFFFFFu)); });
    uint64_t r = 0;
    {
        std::lock_guard<std::mutex> guard(gRandMutex);
        r = static_cast<uint64_t>(std::rand());
    }
    const uint64_t p = static_cast<uint64_t>(::getpid());
    const auto id = static_cast<uint32_t>(1024 + ((r + p) % 2147482623u));
    BLOG_PRINTF(BC_MRS, BL_DBG1, "allocated routerID for our self: %u\n", id);
    return id;
}

// A node ID of 0 means that it is not known yet. The next handshake then adopts the peer's, and
// until it matches, frames addressed to another node are dropped on arrival.
void CMessageRouter::setNodeID(uint32_t id)
{
    BLOG_TRACE(BC_MRS_RC, BL_DBG1);
    nodeID = id;
}

// Router ID 1 stands for "this router" on any node. On node 7 with router ID 5000, both 7/1 and
// 7/5000 are local, while 8/5000 is not.
bool CMessageRouter::isLocalAddress(const RAddress& a) const
{
    return a.nodeID == nodeID.load() && (a.routerID == 1 || a.routerID == routerID);
}

CMessageRouter::~CMessageRouter()
{
    BLOG_TRACE(BC_MRS, BL_DBG1);
    BLOG_PRINTF(BC_MRS, BL_DBG1, "Destroying CMessageRouter, router id = %d, loc = %p\n", static_cast<int>(routerID),
                static_cast<void*>(this));
    // An exception that left a destructor would end the process, so a failing shutdown is only
    // logged and the destination locks are still cleaned afterwards.
    try {
        shutdown();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS, BL_ERROR, "%s -- exception -- %s\n", "~CMessageRouter", e.what());
    }
    destLocks.clean(true);
}

// ---- mailboxes and handler IDs ----------------------------------------------

std::shared_ptr<CMailbox> CMessageRouter::createMailbox()
{
    BLOG_TRACE(BC_MRS_MB, BL_DBG1);
    auto mailbox = std::make_shared<CMailbox>(this);
    // The shared hold keeps shutdown(), which takes this mutex exclusively, from running between
    // the test and the insertion. Otherwise a mailbox could join the list after it was emptied and
    // keep its router pointer.
    CRWMutexLocker hold(*mShutdownMutex, false);
    if (isShutDown()) {
        // Born detached: every operation reports the shut-down router.
        mailbox->router = nullptr;
        return mailbox;
    }
    // The mailbox refers to itself. Together with the list's reference and one for each handler ID
    // in the index, this gives the count that periodicCleanup compares to find mailboxes nobody
    // else uses.
    mailbox->self = mailbox;
    CRWMutexLocker guard(mMailboxesMutex, true);
    mMailboxes.push_back(mailbox);
    return mailbox;
}

// Gives the mailbox one more handler ID. A nonzero request is taken as it is, low numbers
// included, and throws if the ID is in use. A request of 0 searches upwards from mNextHandlerID.
// The index stores an owning reference, so the mailbox lives at least as long as its entry.
uint32_t CMessageRouter::allocateHandlerID(const std::shared_ptr<CMailbox>& mailbox, uint32_t requested)
{
    BLOG_TRACE(BC_MRS_MB, BL_DBG1);
    CRWMutexLocker guard(mMailboxesMutex, true);
    uint32_t id = 0;
    if (requested != 0) {
        if (mHandlerIndex.count(requested) != 0)
            throw std::runtime_error("allocateHandlerID -- the requested handlerID already exists on this router: " +
                                     std::to_string(requested));
        id = requested;
    } else {
        // At most 100 candidates in a row are tried, so a crowded range ends in an exception and
        // not in a long search under the write lock. If 2048 and 2049 are taken and the counter
        // stands at 2048, the result is 2050.
        for (int i = 0; i < 100 && id == 0; ++i) {
            if (mNextHandlerID < 2048)  // after a wrap: low IDs are only ever asked for
                mNextHandlerID = 2048;
            const uint32_t candidate = mNextHandlerID++;
            if (mHandlerIndex.count(candidate) == 0)
                id = candidate;
        }
        if (id == 0)
            throw std::runtime_error("allocateHandlerID -- no free handlerID found on this router");
    }
    mHandlerIndex[id] = mailbox;
    BLOG_PRINTF(BC_MRS_MB, BL_DBG1, "%s: allocated HandlerID: %d to mailbox %p\n", "allocateHandlerID",
                static_cast<int>(id), static_cast<void*>(mailbox.get()));
    return id;
}

// Pass lockHeld as true when the caller already has mMailboxesMutex. The returned pointer keeps
// the mailbox alive after the lock is gone and also raises its use count, which keeps
// periodicCleanup away from it. An unknown ID gives null.
std::shared_ptr<CMailbox> CMessageRouter::findMailbox(uint32_t handlerID, bool lockHeld)
{
    BLOG_PRINTF(BC_MRS_MB, BL_DBG1, "%s: searching for handlerID: %u\n", "findMailbox", handlerID);
    CRWMutexLocker guard;
    if (!lockHeld)
        guard.lock(mMailboxesMutex, false);
    const auto it = mHandlerIndex.find(handlerID);
    return it == mHandlerIndex.end() ? nullptr : it->second;
}

// Takes no lock, so the caller must hold mMailboxesMutex for writing. Erasing the entry gives up
// one reference to the mailbox, and an unknown ID changes nothing.
void CMessageRouter::freeHandlerID(uint32_t handlerID)
{
    BLOG_PRINTF(BC_MRS_MB, BL_DBG1, "%s: freeing handlerID: %u\n", "freeHandlerID", handlerID);
    mHandlerIndex.erase(handlerID);
}

size_t CMessageRouter::mailboxCount()
{
    CRWMutexLocker guard(mMailboxesMutex, false);
    return mMailboxes.size();
}

// ---- peer-to-peer hooks ---------------------------------------------------------

void CMessageRouter::setP2PManagerFactory(std::function<std::unique_ptr<P2PManager>(CMessageRouter&, int)> factory)
{
    std::lock_guard<std::mutex> guard(p2pMutex);
    p2pFactory = std::move(factory);
}

// Builds the manager on the first call. Later calls return the same one and ignore their
// arguments, so the first settings stay until shutdown() moves the manager out. Without a factory,
// or when the factory returns nothing, the result is null.
P2PManager* CMessageRouter::createP2PManager(int optionBits, const std::string& stunHost, int stunPort)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    std::lock_guard<std::mutex> guard(p2pMutex);
    if (mP2PManager)
        return mP2PManager.get();
    if (!p2pFactory)
        return nullptr;
    // The factory runs with p2pMutex held. The mutex is not recursive, so a factory must not call
    // back into the methods here that take it.
    mP2PManager = p2pFactory(*this, optionBits);
    if (mP2PManager) {
        mP2PManager->setSTUNServer(stunHost, stunPort);
        p2pOptionBits = optionBits;
        p2pStunHost = stunHost;
        p2pStunPort = stunPort;
    }
    return mP2PManager.get();
}

std::function<std::unique_ptr<P2PManager>(CMessageRouter&, int)> CMessageRouter::getP2PManagerFactory()
{
    std::lock_guard<std::mutex> guard(p2pMutex);
    return p2pFactory;
}

// Reports the settings the manager was created with, or returns false and leaves the outputs
// untouched. Only the two low option bits are passed on, so stored bits of 7 are reported as 3.
bool CMessageRouter::getP2PManagerSettings(int& optionBits, std::string& stunHost, int& stunPort)
{
    std::lock_guard<std::mutex> guard(p2pMutex);
    if (!mP2PManager)
        return false;
    optionBits = p2pOptionBits & 3;
    stunHost = p2pStunHost;
    stunPort = p2pStunPort;
    return true;
}

// The manager is called under p2pMutex, so shutdown() cannot take it away during the call. With no
// manager the answer is 0, as it also is for removeDirectConnection.
int CMessageRouter::attemptDirectConnection(const RAddress& address, int direction)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    std::lock_guard<std::mutex> guard(p2pMutex);
    return mP2PManager ? mP2PManager->attemptDirectConnection(address, direction) : 0;
}

int CMessageRouter::removeDirectConnection(const RAddress& address)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    std::lock_guard<std::mutex> guard(p2pMutex);
    return mP2PManager ? mP2PManager->removeDirectConnection(address) : 0;
}

// ---- the link handshake -----------------------------------------------------

bool CMessageRouter::connectToRouter(CTCPSocket* rawSocket, int flags, uint16_t transport)
{
    // Takes ownership of rawSocket at once, so the caller must not touch it again, whatever the
    // result. Both sides run the same steps, each writing its line before reading the other's:
    // hello, node ID, router ID, properties with the window, then a one-byte verdict. True means
    // the link is in the table, handed to the routing thread and open for lookups.
    BLOG_TRACE(BC_MRS_RC, BL_DBG1);
    std::unique_ptr<CTCPSocket> socket(rawSocket);
    // Declared after the socket, so it lets go before the socket is deleted.
    struct HandshakeEntry {
        CMessageRouter& router;
        CTCPSocket* socket;
        HandshakeEntry(CMessageRouter& r, CTCPSocket* s) : router(r), socket(s)
        {
            // The reads below block until the peer answers. Being listed here lets abortHandshakes
            // shut the socket down from another thread, which ends such a read.
            std::lock_guard<std::mutex> guard(router.handshakesMutex);
            router.handshakes.insert(socket);
        }
        ~HandshakeEntry()
        {
            std::lock_guard<std::mutex> guard(router.handshakesMutex);
            router.handshakes.erase(socket);
        }
    } entry(*this, rawSocket);
    void* const sp = rawSocket;
    // The node ID may be taken over from the peer before the later steps are decided. A failure
    // after that point passes true to fail() to put the old value back.
    const uint32_t nodeBefore = nodeID.load();
    int error = 0;
    char line[256];
    // The result of a write is not tested here. A link that broke shows itself in the next read of
    // the exchange.
    auto writeText = [&](const std::string& text) { socket->write(CTCPSocket::WaitAll, text.data(), static_cast<int>(text.size()), error); };
    auto fail = [&](bool restoreNode) {
        if (restoreNode)
            nodeID = nodeBefore;
        socket->close();
        return false;
    };

    BLOG_PRINTF(BC_MRS_RC, BL_INFO, "socket: %p: attempting to handshake with another router\n", sp);
    socket->setSocketOption(1, true);
    writeText(std::string(kHelloLine) + "\n");
    line[0] = '\0';
    if (socket->readLine(line, sizeof line, error) <= 0) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: handshake with other router failed (1)\n", sp);
        return fail(false);
    }
    // The peer must send exactly the same hello text. The line is compared without its newline, so
    // this relies on readLine removing it.
    if (std::string(line) != kHelloLine) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: handshake with other router failed (2)\n", sp);
        return fail(false);
    }

    writeText(std::to_string(nodeID.load()) + "\n");
    // Cleared before each read, because a failed read is only logged at this step and the line
    // goes to the parser anyway. Without this the previous answer would be parsed as the new one.
    line[0] = '\0';
    if (socket->readLine(line, sizeof line, error) <= 0)
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: handshake with other router failed (4)\n", sp);
    const uint32_t peerNode = parseHandshakeNumber(line);
    // A node ID of 0 on either side counts as unknown. Ours 0 and theirs 7 makes ours 7; ours 7
    // and theirs 0 is accepted; ours 7 and theirs 9 ends the handshake.
    if (nodeID.load() == 0) {
        nodeID = peerNode;
    } else if (peerNode != 0 && peerNode != nodeID.load()) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: 0x%p: router reports nodeID (%u) that differs from ours (%u)", sp,
                    peerNode, nodeID.load());
        return fail(true);
    }

    writeText(std::to_string(routerID) + "\n");
    line[0] = '\0';
    if (socket->readLine(line, sizeof line, error) <= 0)
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: handshake with other router failed (3)\n", sp);
    const uint32_t peerRouter = parseHandshakeNumber(line);
    // IDs below kFirstRouterID are reserved, and frames that name one as their source are dropped
    // later on. The peer gets "0" in place of the next line before the socket closes.
    if (peerRouter < kFirstRouterID) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: router reports invalid routerID: %u\n", sp, peerRouter);
        writeText("0");
        return fail(true);
    }

    writeText(propertiesLine(mSendWindowSize.load()));
    line[0] = '\0';
    if (socket->readLine(line, sizeof line, error) <= 0)
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: handshake with other router failed (4)\n", sp);
    const WindowVerdict verdict = reconcileWindows(mSendWindowSize.load(), parsePeerWindow(line), line);
    BLOG_PRINTF(BC_MRS_RC, verdict.ok ? BL_INFO : BL_ERROR, "%s\n", verdict.message.c_str());
    if (!verdict.ok)
        return fail(true);
    // The reconciled window applies to the whole router, not just to this link. It sizes send
    // windows created from now on, the queue bound in writeBytes and the threshold for holding
    // acknowledgements back. Send windows that already exist keep the size they were made with.
    mSendWindowSize = verdict.window;

    std::shared_ptr<COtherRouterConnection> link;
    std::shared_ptr<COtherRouterConnection> previousDefault;
    {
        CRWMutexLocker table(mOtherRoutersMutex, true);
        auto existing = mOtherRouters.find(peerRouter);
        // One entry per router ID, and none for ourselves. The single exception is an old link
        // that no longer carries routed traffic: it is shut down and may be replaced once it has
        // left the table.
        if (peerRouter == routerID || existing != mOtherRouters.end()) {
            bool replaced = false;
            if (existing != mOtherRouters.end() && existing->second->notForRouting) {
                BLOG_PRINTF(BC_MRS_RC, BL_INFO, "attempting to discard duplicate orc which is no longer used -- routerID: %d\n",
                            static_cast<int>(peerRouter));
                existing->second->shutdownSocket();
                const int64_t end = clocks::monotonicMs() + 3000;
                // The routing thread removes the old link, and it needs the table lock for that,
                // so the lock is released between looks. The wait ends after 3000 ms. It must not
                // run on the routing thread, which would then wait for itself. The table is
                // searched afresh each time, as iterators may have died meanwhile.
                while (mOtherRouters.count(peerRouter) != 0 && clocks::monotonicMs() < end) {
                    table.unlock();
                    clocks::sleep(clocks::Sec(0), 10);
                    table.lock(mOtherRoutersMutex, true);
                }
                replaced = mOtherRouters.count(peerRouter) == 0;
                BLOG_PRINTF(BC_MRS_RC, replaced ? BL_INFO : BL_WARNING,
                            replaced ? "successfully removed duplicate unneeded router -- routerID: %d\n"
                                     : "failed to remove duplicate unneeded router -- routerID: %d\n",
                            static_cast<int>(peerRouter));
            }
            if (!replaced) {
                BLOG_PRINTF(BC_MRS_RC, BL_ERROR,
                            "socket: %p: router reports a routerID (%u) for an already existing direct route "
                            "(duplicate connection)\n",
                            sp, peerRouter);
                table.unlock();
                writeText("0");
                return fail(true);
            }
        }
        // From here the link owns the socket and the local pointer is null, so fail() can no
        // longer be used. The refusal path below works through the raw pointer s.
        link = std::make_shared<COtherRouterConnection>(peerRouter, std::move(socket), (flags & 2) != 0, transport);
        // The entry reserves the router ID while the verdict is outstanding: a second handshake
        // with the same peer finds it and is refused. Route lookups skip it, since
        // handshakeComplete is still false.
        mOtherRouters[peerRouter] = link;
        if (flags & 1) {
            // Kept so that a refusal by the peer can give the default route back to the link that
            // had it.
            previousDefault = mDefaultRoute;
            mDefaultRoute = link;
            BLOG_PRINTF(BC_MRS_RC, BL_INFO, "setting default route to %p\n", static_cast<void*>(link.get()));
        }
    }

    CTCPSocket* s = link->socket.get();
    char verdictByte = 0;
    int got = 0;
    try {
        // The "1" goes out only after the ID has been reserved in the table. Each side then waits
        // for the other's byte, so neither opens a link that the other has turned down.
        s->write(CTCPSocket::WaitAll, "1", 1, error);
        got = s->read(CTCPSocket::WaitAll, &verdictByte, 1, error);
    } catch (const std::exception& e) {
        // The record is in the table already: leave by the refusal path.
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "socket: %p: exception while waiting for the verdict -- %s\n", sp, e.what());
        got = -1;
    }
    if (got != 1 || verdictByte != '1') {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "other side didn't like us\n");
        nodeID = nodeBefore;
        // A refused link never becomes usable: nobody has seen it yet (lookups
        // need a completed handshake), so it leaves the table at once.
        {
            CRWMutexLocker table(mOtherRoutersMutex, true);
            const auto it = mOtherRouters.find(peerRouter);
            if (it != mOtherRouters.end() && it->second == link)
                mOtherRouters.erase(it);
            // Put back only if this link still is the default route, because another handshake may
            // have set a newer one in the meantime.
            if (mDefaultRoute == link)
                mDefaultRoute = previousDefault;
        }
        s->shutdown(2);
        CMutexLocker hold(link->mutex);
        s->close();
        return false;
    }

    std::shared_ptr<COtherRouterConnection> viaDefault;
    // Bits 4 and 8 ask for an ordered switch of traffic from the default route to this new link.
    // The side with bit 4 starts the exchange: "RCM|1" and "RCM|2" travel over the default route
    // and "RCM|3" over the new link. The side with only bit 8 keeps its link out of routing until
    // "RCM|3" arrives. Without a default route there is nothing to switch from and the link is
    // used at once.
    if (flags & (4 | 8)) {
        CRWMutexLocker table(mOtherRoutersMutex, false);
        if (!mDefaultRoute) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: No default route.  Ignoring route sync flags %d.",
                        "connectToRouter", flags);
        } else if ((flags & 4) == 0) {
            link->notForRouting = true;
        } else {
            viaDefault = mDefaultRoute;
        }
    }
    if (viaDefault) {
        // Senders to the peer wait until the creation marker has come back
        // over the default route, so nothing overtakes older traffic.
        destLocks.lock(peerRouter, 0);
    }

    // Registered for reading before anyone can find the link: a first write
    // that fills the socket queues a write registration, and the routing
    // thread must already know the link when it comes.
    queueWaiterOp(0, s, link.get());
    {
        // The read time starts afresh here, so a slow handshake does not count as silence of the
        // peer. Setting handshakeComplete is what makes the link visible to route lookups.
        CMutexLocker hold(link->mutex);
        link->lastFruitfulReadTime = nowSec();
        link->handshakeComplete = true;
    }
    // The marker goes out only once the link is complete: "RCM|2" can come
    // back before this thread runs on, and it needs the direct link to answer.
    if (viaDefault) {
        CMutexLocker defaultHold;
        if (lockLink(viaDefault, defaultHold)) {
            if (!writeControl(*viaDefault, peerRouter, "RCM|1"))
                BLOG_PRINTF(BC_MRS_RTSYN, BL_WARNING, "%s: Initial drain marker write failed.\n", "connectToRouter");
        } else {
            // The default link went away before the marker could be sent. No "RCM|2" will come
            // back to release the senders, so they are released here.
            destLocks.unlock(peerRouter, 0);
        }
    }
    if (blogEventEnabled(BC_MRS_RC, BL_DBG1))
        blogEventPrintf(BC_MRS_RC, BL_DBG1, "orc-add", 0, "%s", link->remoteHostName().c_str());
    BLOG_PRINTF(BC_MRS_RC, BL_INFO, "socket: %p: connection with router is fully established\n", sp);
    return true;
}

// Only shuts the sockets down. The thread in each handshake sees its read end and cleans up by
// itself. It is called when the routing thread ends and again in shutdown(), each time before
// accept threads are joined.
void CMessageRouter::abortHandshakes()
{
    std::lock_guard<std::mutex> guard(handshakesMutex);
    for (CTCPSocket* s : handshakes)
        s->shutdown(2);
}

// Waiter registrations are changed by the routing thread, so other threads leave their wishes
// here: kind 0 watches a link for reading, kind 1 for writing, and kind 2 is a listening socket.
// The wake-up is needed because the thread may be asleep in its wait.
void CMessageRouter::queueWaiterOp(int kind, ASocket* socket, COtherRouterConnection* link)
{
    {
        CMutexLocker guard(routingThread.waiterOpsQueueMutex);
        routingThread.ops.push_back(WaiterOp{kind, socket, link});
        // Raised after the entry is in the list. The loop clears the flag before it takes the
        // mutex, so an operation added in between leaves the flag set and is found in the next
        // pass at the latest.
        routingThread.opsQueued = true;
    }
    routingThread.waiter.wakeup();
}

// Only the raw pointer is stored, so the listener must outlive its time in the waiter. Its
// connections are accepted on the routing thread.
void CMessageRouter::listenForRouters(CTCPListenSocket* listener)
{
    CMutexLocker guard(routingThread.waiterOpsQueueMutex);
    routingThread.ops.push_back(WaiterOp{2, listener, nullptr});
    routingThread.opsQueued = true;
    routingThread.waiter.wakeup();
}

// ---- writing and looking links up ---------------------------------------------

void CMessageRouter::logFrameWrite(const FrameHeader& header, const PayloadPieces& payload) const
{
    // Returns early because joining the payload pieces and formatting them for the log costs a
    // copy for each frame.
    if (!blogEnabled(BC_MRS_XPORT, BL_DBG3))
        return;
    const uint32_t size = header.length >= kFrameHeaderSize ? header.payloadSize() : 0;
    const std::string joined = payload.bodyLength > 0 && (header.flags & 1u) != 0 ? payload.joined() : std::string();
    const std::string shown =
        shownPayload(payload.bodyLength > 0 ? reinterpret_cast<const uint8_t*>(joined.data())
                                            : static_cast<const uint8_t*>(payload.head),
                     payload.bodyLength > 0 ? joined.size() : size, header.flags);
    blogPrintf(BC_MRS_XPORT, BL_DBG3,
               "writing message with payload: (size: %d) from nodeID: %u from routerID: %u to %s '%.*s'\n",
               static_cast<int>(size), header.srcNodeID, header.srcRouterID,
               RAddress(header.dstNodeID, header.dstRouterID, header.dstHandlerID).toString().c_str(),
               static_cast<int>(shown.size()), shown.data());
}

namespace {

// Appends one frame's wire bytes (header, then payload).
void appendFrame(std::vector<uint8_t>& out, const FrameHeader& header, const PayloadPieces& payload)
{
    // A length below the header size counts as an empty payload, so the subtraction cannot go
    // wrong. With the 36-byte header, a length of 41 gives 5 payload bytes and a length of 20
    // gives none.
    const uint32_t size = header.length >= kFrameHeaderSize ? header.payloadSize() : 0;
    FrameHeader onWire = header;
    // On the wire only the low byte of this field is the hop count. The upper 24 bits are used
    // inside this router, where deliverFromLink stores a byte count, and must not reach a peer.
    onWire.ttl &= 0xFFu;
    // An offset and not a pointer, since the resize may move the buffer.
    const size_t at = out.size();
    out.resize(at + kFrameHeaderSize + size);
    onWire.encode(out.data() + at);
    if (size > 0)
        payload.copyTo(out.data() + at + kFrameHeaderSize);
}

void appendFrame(std::vector<uint8_t>& out, const FrameHeader& header, const void* payload)
{
    const uint32_t size = header.length >= kFrameHeaderSize ? header.payloadSize() : 0;
    appendFrame(out, header, PayloadPieces{payload, size, nullptr, 0});
}

}  // namespace

// The payload size comes from header.length, so the length must be filled in before the call.
bool CMessageRouter::writeToOtherRouterSocket(COtherRouterConnection& link, const FrameHeader& header,
                                              const void* payload)
{
    const uint32_t size = header.length >= kFrameHeaderSize ? header.payloadSize() : 0;
    return writeToOtherRouterSocket(link, header, PayloadPieces{payload, size, nullptr, 0});
}

bool CMessageRouter::writeToOtherRouterSocket(COtherRouterConnection& link, const FrameHeader& header,
                                              const PayloadPieces& payload)
{
    // Two threads writing at once would mix their bytes, and the peer could no longer find the
    // frame borders. A missing lock is therefore treated as a programming error that ends the
    // process.
    if (link.mutex.holdCount() <= 0) {
        BLOG_PRINTF(BC_MRS_RC, BL_FATAL, "orc's mutex is not locked");
        std::abort();
    }
    logFrameWrite(header, payload);
    // Header and payload leave in one write: a lone 36-byte segment would
    // wake the receiver for nothing on a link without Nagle. Held frames go
    // first, in the order they were written.
    thread_local std::vector<uint8_t> frame;
    frame.clear();
    // Read without heldMutex, to spare the lock on most writes. An acknowledgement added just
    // after this test stays held and leaves with a later write or flush. heldMutex is taken inside
    // the link's mutex and is kept only for the swap.
    if (link.hasHeld.load()) {
        std::lock_guard<std::mutex> g(link.heldMutex);
        frame.swap(link.held);
        link.hasHeld = false;
        link.heldAckBytes = 0;
    }
    appendFrame(frame, header, payload);
    return writeBytes(link, frame);
}

// The caller must hold the link's mutex, as for any other write. Nothing held counts as success,
// so false means that the link is being shut down.
bool CMessageRouter::flushHeld(COtherRouterConnection& link)
{
    thread_local std::vector<uint8_t> bytes;
    bytes.clear();
    {
        std::lock_guard<std::mutex> g(link.heldMutex);
        bytes.swap(link.held);
        link.hasHeld = false;
        link.heldAckBytes = 0;
    }
    return bytes.empty() || writeBytes(link, bytes);
}

// Goes over a snapshot, so that no link is locked under the table lock. Links removed since the
// snapshot are skipped by lockLink, and what they still held is never sent.
void CMessageRouter::flushAllHeld()
{
    for (const auto& link : linkSnapshot()) {
        if (!link->hasHeld.load())
            continue;
        CMutexLocker locker;
        if (lockLink(link, locker))
            flushHeld(*link);
    }
}

bool CMessageRouter::writeBytes(COtherRouterConnection& link, const std::vector<uint8_t>& frame)
{
    // A peer that stops reading would grow the queue without end: past the
    // bound it loses the link.
    const size_t held = static_cast<size_t>(link.q.getAmountQueued());
    const size_t bound = linkQueueLimit(mSendWindowSize.load());
    // The test comes before the write, so the bound covers the queue with the new bytes in it.
    // With a bound of 1048576 and 1000000 bytes queued, a write of 50000 is over it and the link
    // is shut down, while one of 40000 goes through.
    if (held + frame.size() > bound) {
        // The exchange lets the warning appear once per link, although several writers may run
        // into the bound before the link is gone.
        if (!link.queueOverflowed.exchange(true))
            BLOG_PRINTF(BC_MRS_RC, BL_WARNING,
                        "%s: write queue of socket: %p holds %zu bytes; with a write of %zu bytes that is %zu, past "
                        "its bound of %zu; scheduling ORC removal\n",
                        "writeToOtherRouterSocket", static_cast<void*>(link.socket.get()), held, frame.size(),
                        held + frame.size(), bound);
        link.shutdownSocket();
        return false;
    }
    bool eof = false;
    const bool queued = link.q.write(frame.data(), static_cast<int>(frame.size()), eof);
    if (eof) {
        BLOG_PRINTF(BC_MRS_RC, BL_INFO, "%s: EOF encountered while writing to socket: %p  scheduling ORC removal\n",
                    "writeToOtherRouterSocket", static_cast<void*>(link.socket.get()));
        if (blogEventEnabled(BC_MRS_RC, BL_DBG1))
            blogEventPrintf(BC_MRS_RC, BL_DBG1, "orc-shutdown", static_cast<int>(link.ageMs()),
                            "reason=EOF-on-write;address=%s", link.remoteHostName().c_str());
        link.shutdownSocket();
        return false;
    }
    if (queued) {
        BLOG_PRINTF(BC_MRS_RT, BL_DBG1,
                    "%s: socket: %p: writeQueue is now non-empty, letting the router thread handle the write when it "
                    "can\n",
                    "writeToOtherRouterSocket", static_cast<void*>(link.socket.get()));
        // The socket took only part of the bytes, and the routing thread sends the rest once there
        // is room. No link is passed because the waiter already has it as the socket's context
        // from the read registration.
        queueWaiterOp(1, link.socket.get(), nullptr);
    }
    return true;
}

// Sixteen send windows, but never below 1 MiB or above 256 MiB. A window of 131072 gives 2 MiB, a
// window of 0 or a negative one gives 1 MiB, and a window of 32 MiB is cut from 512 to 256 MiB.
size_t CMessageRouter::linkQueueLimit(int32_t sendWindow)
{
    const size_t windows = 16 * static_cast<size_t>(std::max<int32_t>(sendWindow, 0));
    return std::clamp<size_t>(windows, size_t{1} << 20, size_t{256} << 20);
}

// A link can be removed between being found and being locked. removeLink sets the flag under this
// mutex, so the test counts only after the lock is taken. On false the locker is free again and
// can be used for another link.
bool CMessageRouter::lockLink(const std::shared_ptr<COtherRouterConnection>& link, CMutexLocker& locker)
{
    locker.lock(link->mutex);
    if (!link->removed)
        return true;
    locker.unlock();
    return false;
}

// The table lock is never held while a link's mutex is taken: the routing
// thread looks routes up while it holds the mutex of the link it reads.
std::shared_ptr<COtherRouterConnection> CMessageRouter::findRouteToRouter(uint32_t peerRouterID, CMutexLocker& locker)
{
    if (peerRouterID == 0)
        return nullptr;
    // Prefers a usable direct link and falls back to the default route, and returns with the
    // chosen link's mutex in the locker. A link that turns out to be removed causes another
    // lookup. That ends, because a link leaves the table before its removed flag is set, so the
    // same one is not found twice.
    for (;;) {
        std::shared_ptr<COtherRouterConnection> chosen;
        {
            CRWMutexLocker table(mOtherRoutersMutex, false);
            const auto it = mOtherRouters.find(peerRouterID);
            if (it != mOtherRouters.end() && it->second->handshakeComplete && !it->second->notForRouting)
                chosen = it->second;
            else if (mDefaultRoute && mDefaultRoute->handshakeComplete)
                chosen = mDefaultRoute;
        }
        if (!chosen || lockLink(chosen, locker))
            return chosen;
    }
}

// Applies the same choice as findRouteToRouter without locking a link, to check who may speak over
// this one. If router 5000 has a usable direct link, the answer is true for that link and false
// for the default route; without one it is true for the default route. A link's own router passes
// even while the link is out of routing.
bool CMessageRouter::routeRunsOver(uint32_t peerRouterID, const COtherRouterConnection& link)
{
    if (peerRouterID == link.routerID)
        return true;
    CRWMutexLocker table(mOtherRoutersMutex, false);
    const auto it = mOtherRouters.find(peerRouterID);
    if (it != mOtherRouters.end() && it->second->handshakeComplete && !it->second->notForRouting)
        return it->second.get() == &link;
    return mDefaultRoute.get() == &link;
}

// Like findRouteToRouter but without the fallback, and a link that is the default route does not
// count as direct. Callers therefore cannot shut down the default route through
// shutdownRouterConnection.
std::shared_ptr<COtherRouterConnection> CMessageRouter::findDirectRoute(uint32_t peerRouterID, CMutexLocker& locker)
{
    if (peerRouterID == 0)
        return nullptr;
    for (;;) {
        std::shared_ptr<COtherRouterConnection> chosen;
        {
            CRWMutexLocker table(mOtherRoutersMutex, false);
            const auto it = mOtherRouters.find(peerRouterID);
            if (it == mOtherRouters.end() || !it->second->handshakeComplete || it->second->notForRouting ||
                it->second == mDefaultRoute)
                return nullptr;
            chosen = it->second;
        }
        if (lockLink(chosen, locker))
            return chosen;
    }
}

// Asks for a link to exactly this router; reaching it over the default route does not count. Ages
// are in seconds, either pointer may be null, and both outputs stay untouched when the result is
// false.
bool CMessageRouter::hasConnectionTo(uint32_t peerRouterID, int64_t* readAge, int64_t* activityAge)
{
    std::shared_ptr<COtherRouterConnection> link;
    {
        CRWMutexLocker table(mOtherRoutersMutex, false);
        const auto it = mOtherRouters.find(peerRouterID);
        if (it == mOtherRouters.end() || !it->second->handshakeComplete)
            return false;
        // A link out of routing still counts while it is being set up. Direction 1 of the
        // destination lock marks a removal in progress, and then the link is reported as gone
        // already.
        if (it->second->notForRouting && destLocks.lockedDirection(peerRouterID) == 1)
            return false;
        link = it->second;
    }
    const int64_t now = nowSec();
    if (blogEnabled(BC_MRS_RC, BL_DBG1)) {
        CMutexLocker hold(link->mutex);
        const COtherRouterConnection& l = *link;
        blogpp_ostream(BC_MRS_RC, BL_DBG1)
            << "hasConnectionTo returning true for orc: " << static_cast<const void*>(&l) << " routerID: " << l.routerID
            << " doHeartbeat: " << l.doHeartbeat << " ctorTime: " << l.ageMs() / 1000
            << " q.getAmountQueued: " << l.q.getAmountQueued() << " q.getLastWriteTime: " << l.q.getLastWriteTime()
            << " lastFruitfulReadTime: " << now - l.lastFruitfulReadTime << " lastAppActivity: " << now - l.lastAppActivity
            << " handshakeComplete: " << l.handshakeComplete << " notForRouting: " << l.notForRouting
            << " closeOnRRM3: " << l.closeOnRRM3 << " readBufferUsed: " << l.readBuffer.used();
    }
    if (readAge != nullptr)
        *readAge = now - link->lastFruitfulReadTime;
    if (activityAge != nullptr)
        *activityAge = now - link->lastAppActivity;
    return true;
}

// Without a direct link the answer is 1. Links accepted from a listening socket are registered
// with 2 by CAcceptThread.
uint16_t CMessageRouter::connectionTransport(const RAddress& address)
{
    CMutexLocker locker;
    const auto link = findDirectRoute(address.routerID, locker);
    return link ? link->transport : 1;
}

bool CMessageRouter::shutdownRouterConnection(const RAddress& address, bool graceful)
{
    if (graceful)
        BLOG_PRINTF(BC_MRS_RC, BL_DBG1, "%s: ignoring graceful shutdown (buggy), doing forceful\n",
                    "shutdownRouterConnection");
    if (address.nodeID != nodeID.load())
        return false;
    CMutexLocker locker;
    const auto link = findDirectRoute(address.routerID, locker);
    if (!link)
        return false;
    BLOG_PRINTF(BC_MRS_RC, BL_INFO, "%s: ungraceful requested for routerId %d socket: %p  scheduling ORC removal\n",
                "shutdownRouterConnection", static_cast<int>(address.routerID), static_cast<void*>(link->socket.get()));
    if (blogEventEnabled(BC_MRS_RC, BL_DBG1))
        blogEventPrintf(BC_MRS_RC, BL_DBG1, "orc-shutdown", static_cast<int>(link->ageMs()),
                        "reason=shutdownRouterConnection;address=%s", link->remoteHostName().c_str());
    // True means that the shutdown was requested. The link stays in the table until the routing
    // thread has seen the end of the stream and removed it.
    link->shutdownSocket();
    return true;
}

// Also reaches links whose handshake is still running, since the snapshot takes every table entry.
// How far each socket is shut down is up to the caller.
void CMessageRouter::shutdownRemoteConnections(int how)
{
    BLOG_TRACE(BC_MRS_RC, BL_DBG1);
    if (isShutDown())
        return;
    for (const auto& link : linkSnapshot()) {
        if (!link->socket)
            continue;
        if (blogEventEnabled(BC_MRS_RC, BL_DBG1))
            blogEventPrintf(BC_MRS_RC, BL_DBG1, "orc-shutdown", static_cast<int>(link->ageMs()),
                            "reason=shutdownRemoteConnections;address=%s", link->socket->getPeerAddress().c_str());
        link->shutdownSocket(how);
    }
}

std::string CMessageRouter::getDefaultRoutePeerAddress()
{
    CRWMutexLocker table(mOtherRoutersMutex, false);
    if (!mDefaultRoute || !mDefaultRoute->handshakeComplete)
        return std::string();
    return mDefaultRoute->socket->getPeerAddress();
}

// Copies owning pointers, so callers can lock the links one after another with the table lock
// released. A link may be removed while the copy is in use; callers that write must go through
// lockLink.
std::vector<std::shared_ptr<COtherRouterConnection>> CMessageRouter::linkSnapshot()
{
    std::vector<std::shared_ptr<COtherRouterConnection>> links;
    CRWMutexLocker table(mOtherRoutersMutex, false);
    for (const auto& [id, link] : mOtherRouters)
        links.push_back(link);
    return links;
}

std::string CMessageRouter::getLinkHostName()
{
    CRWMutexLocker table(mOtherRoutersMutex, false);
    if (!mDefaultRoute || !mDefaultRoute->handshakeComplete)
        return std::string();
    return mDefaultRoute->remoteHostName();
}

size_t CMessageRouter::linkCount()
{
    CRWMutexLocker table(mOtherRoutersMutex, false);
    return mOtherRouters.size();
}

// ---- control messages ---------------------------------------------------------

FrameHeader CMessageRouter::controlHeader(uint32_t peerRouterID) const
{
    // Source and destination share this router's node ID because receivers drop frames for another
    // node. The length is left for the caller, who knows the payload, and key 0 means that no send
    // window is involved.
    FrameHeader h;
    h.srcNodeID = nodeID.load();
    h.srcRouterID = routerID;
    h.dstNodeID = nodeID.load();
    h.dstRouterID = peerRouterID;
    h.dstHandlerID = kRouterHandlerID;
    h.flowControlKey = 0;
    h.flags = 1;
    h.ttl = kInitialTTL;
    return h;
}

// The link's mutex must be held. peerRouterID is the final receiver and need not be the router at
// the other end of the link, which may only pass the frame on.
bool CMessageRouter::writeControl(COtherRouterConnection& link, uint32_t peerRouterID, const std::string& payload)
{
    FrameHeader h = controlHeader(peerRouterID);
    h.length = static_cast<uint32_t>(kFrameHeaderSize + payload.size());
    return writeToOtherRouterSocket(link, h, payload.data());
}

bool CMessageRouter::send_NAK_or_UNNAK(COtherRouterConnection& link, uint32_t peerRouterID, const RAddress& address,
                                       const std::string& text)
{
    // The text on the wire is the kind, a bar and the address, and the receiver takes it apart
    // with popToken.
    return writeControl(link, peerRouterID, text + "|" + address.toString());
}

bool CMessageRouter::send_PING_or_PONG(COtherRouterConnection& link, uint32_t peerRouterID, const std::string& text)
{
    return writeControl(link, peerRouterID, text);
}

std::shared_ptr<CSendFlowControl> CMessageRouter::findOrCreateSendFlowControl(const RAddress& address,
                                                                             CMutexLocker& locker)
{
    // Looks under the shared lock first, as most sends meet an existing record. The caller gets
    // the record with its mutex held and the table lock already released.
    std::shared_ptr<CSendFlowControl> record;
    CRWMutexLocker guard(mSendFlowControlsMutex, false);
    auto it = sendWindows.find(address);
    if (it == sendWindows.end()) {
        guard.unlock();
        guard.lock(mSendFlowControlsMutex, true);
        // Another thread may have created the record while the lock was changed from shared to
        // exclusive, so the lookup is repeated before a new one is made. Two records for one
        // address would split its window.
        it = sendWindows.find(address);
        if (it == sendWindows.end()) {
            record = std::make_shared<CSendFlowControl>();
            // windowSize stays fixed for the life of the record, while sendWindow holds the bytes
            // that may still be sent and starts full.
            record->windowSize = record->sendWindow = mSendWindowSize.load();
            record->flowControlKey = gFlowControlKey++;
            record->address = address;
            record->creationTime = record->lastUseTime = nowSec();
            sendWindows[address] = record;
            // Acknowledgements name only the key, so this second map leads from the key back to
            // the address. The two maps must be changed together.
            sendWindowKeys[record->flowControlKey] = address;
            BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: created new send flow-control structure with flowControlKey: %u\n",
                        "findOrCreateSendFlowControl", record->flowControlKey);
        }
    }
    if (!record) {
        record = it->second;
        BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "%s: found existing send flow-control structure with flowControlKey: %u\n",
                    "findOrCreateSendFlowControl", record->flowControlKey);
    }
    // The table lock is still held, so periodicCleanup cannot expire the record before its time of
    // use is renewed. The order is the table lock first, then the record's mutex.
    locker.lock(record->mutex);
    record->lastUseTime = nowSec();
    return record;
}

// Null means that the key is unknown, for example because the window has expired since. A late
// acknowledgement for such a window has no effect.
std::shared_ptr<CSendFlowControl> CMessageRouter::findSendFlowControl(uint32_t key, CMutexLocker& locker)
{
    CRWMutexLocker guard(mSendFlowControlsMutex, false);
    const auto k = sendWindowKeys.find(key);
    if (k == sendWindowKeys.end())
        return nullptr;
    const auto it = sendWindows.find(k->second);
    if (it == sendWindows.end())
        return nullptr;
    std::shared_ptr<CSendFlowControl> record = it->second;
    locker.lock(record->mutex);
    record->lastUseTime = nowSec();
    return record;
}

// Chooses like findRouteToRouter but leaves the link unlocked. It may be removed at any moment
// after this, so a caller that wants to write has to look at the removed flag under the link's
// mutex.
std::shared_ptr<COtherRouterConnection> CMessageRouter::routeToRouter(uint32_t peerRouterID)
{
    if (peerRouterID == 0)
        return nullptr;
    CRWMutexLocker table(mOtherRoutersMutex, false);
    const auto it = mOtherRouters.find(peerRouterID);
    if (it != mOtherRouters.end() && it->second->handshakeComplete && !it->second->notForRouting)
        return it->second;
    if (mDefaultRoute && mDefaultRoute->handshakeComplete)
        return mDefaultRoute;
    return nullptr;
}

void CMessageRouter::sendReceivedACK(uint32_t peerRouterID, uint32_t key, int32_t bytes)
{
    // Says how many bytes were received for a key: "RA|16500|77" gives 16500 bytes back to the
    // window with key 77.
    const std::string text = "RA|" + std::to_string(bytes) + "|" + std::to_string(key);
    FrameHeader h = controlHeader(peerRouterID);
    h.length = static_cast<uint32_t>(kFrameHeaderSize + text.size());
    const auto link = routeToRouter(peerRouterID);
    if (!link) {
        BLOG_PRINTF(BC_MRS_FC, BL_WARNING, "%s: no route found for routerID: %d.. not sending received ACK\n",
                    "sendReceivedACK", static_cast<int>(peerRouterID));
        return;
    }
    BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "sent back received ACK (%s) to address '%s'\n", text.c_str(),
                RAddress(nodeID.load(), peerRouterID, 1).toString().c_str());
    logFrameWrite(h, PayloadPieces{text.data(), text.size(), nullptr, 0});
    int64_t heldBytes = 0;
    {
        // The frame is appended under heldMutex alone, so the thread that acknowledges does not
        // wait for a writer that has the link's mutex.
        std::lock_guard<std::mutex> g(link->heldMutex);
        appendFrame(link->held, h, text.data());
        link->hasHeld = true;
        link->heldAckBytes += bytes;
        heldBytes = link->heldAckBytes;
    }
    // Acknowledgements that together open less than half the sender's
    // window wait for the next one, for other output of the link, or for
    // the routing thread's last pass before it sleeps: a bulk transfer then
    // answers many frames with one send. The sender never waits for them,
    // as it still has the other half. Once the routing thread sleeps nobody
    // would send them, so then they go now.
    if (heldBytes < mSendWindowSize.load() / 2) {
        // Set before routingActive is read, while the loop clears routingActive before it looks at
        // this flag. Whichever side comes second sees the other's store, so the frame is not
        // forgotten. With a window of 65536, one acknowledgement of 16384 bytes waits here and a
        // second one reaches the half and goes on.
        heldDeferred.store(true);
        if (routingActive.load())
            return;
    }
    // Raised before the link is tried: if another thread has it, the routing thread finds this
    // flag at the end of its pass and flushes.
    heldPending.store(true);
    // Made by the routing thread itself (a mailbox it frees): the pass's end
    // sends it with the pass's other acknowledgements.
    if (AThread::currentThread() == &routingThread)
        return;
    // A free link: send now, with whatever else is held for it, so the
    // sender's window opens without waiting for the pass.
    if (link->mutex.trylock(0)) {
        if (!link->removed)
            flushHeld(*link);
        link->mutex.unlock();
        return;
    }
    // The routing thread works or polls: it sends what is held at the end of
    // its pass, and this thread does not wait for the link.
    if (routingActive.load())
        return;
    // It sleeps (or fell asleep before it could see the frame): send now.
    CMutexLocker locker;
    if (lockLink(link, locker))
        flushHeld(*link);
}

void CMessageRouter::updateNAKCache(const RAddress& address)
{
    // A repeated NAK starts the entry afresh with a new time and no query sent. The entry ends
    // with an UNNAK or by age in periodicCleanup.
    CRWMutexLocker guard(mCachedNAKsMutex, true);
    nakCache[address] = NAKEntry{false, nowSec()};
}

bool CMessageRouter::isNAKCached(const RAddress& address, bool sendQuery, int64_t& lastQueryTime)
{
    // True means that the address was refused lately and sending to it is pointless. Old entries
    // are checked by a "QA" message, whose answer arrives on the routing thread and either erases
    // the entry or renews it, so this call does not wait for it.
    CRWMutexLocker guard(mCachedNAKsMutex, false);
    auto it = nakCache.find(address);
    const int64_t now = nowSec();
    if (it == nakCache.end()) {
        // The caller keeps lastQueryTime, where 0 means never. After a query at second 100 the
        // next one may go out at 111.
        if (sendQuery && (lastQueryTime == 0 || now - lastQueryTime > 10)) {
            // The cache lock must go before a link is locked. The routing thread takes them the
            // other way round when a NAK arrives, so holding both here could block the two threads
            // for good.
            guard.unlock();
            CMutexLocker locker;
            const auto link = findRouteToRouter(address.routerID, locker);
            if (link) {
                FrameHeader h = controlHeader(address.routerID);
                h.dstNodeID = address.nodeID;
                const std::string text = "QA|" + address.toString();
                h.length = static_cast<uint32_t>(kFrameHeaderSize + text.size());
                writeToOtherRouterSocket(*link, h, text.data());
                BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: sent query-alive (1) for address: %s\n", "isNAKCached",
                            address.toString().c_str());
                lastQueryTime = now;
            }
        }
        return false;
    }
    // One query per entry, once it is at least four seconds old: a NAK stored at second 100 leads
    // to a query at 104, not at 103.
    if (!it->second.querySent && now - it->second.time > 3) {
        it->second.querySent = true;  // a flag only this path sets; a racing second query is harmless
        guard.unlock();
        CMutexLocker locker;
        const auto link = findRouteToRouter(address.routerID, locker);
        if (link) {
            writeControl(*link, address.routerID, "QA|" + address.toString());
            BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: sent query-alive (2) for address: %s\n", "isNAKCached",
                        address.toString().c_str());
        } else {
            BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: no route found to router %u for sending query-alive\n",
                        "isNAKCached", address.routerID);
            CRWMutexLocker again(mCachedNAKsMutex, true);
            // Nothing was sent, so the mark is taken back and a later call can try again. The
            // entry is looked up anew because the lock was released in between and the old
            // iterator may be invalid.
            const auto e = nakCache.find(address);
            if (e != nakCache.end())
                e->second.querySent = false;
        }
    }
    return true;
}

void CMessageRouter::handleOutOfBandMessageFromOtherRouter(const FrameHeader& header, const uint8_t* payload,
                                                           COtherRouterConnection& link, bool linkHeld)
{
    // The payload is text with parts separated by bars. Only "RA" may arrive with linkHeld false,
    // as handledApart sorts it out; the other kinds write an answer over the link or release its
    // mutex for a time, so they need it held.
    const char* const fn = "handleOutOfBandMessageFromOtherRouter";
    std::string rest(reinterpret_cast<const char*>(payload), header.payloadSize());
    const std::string whole = rest;
    const std::string kind = popToken(rest, '|');
    if (kind == "RA") {
        const std::string bytesText = popToken(rest, '|');
        // An unsigned decimal of at most ten digits; its range is checked
        // against the window below.
        const bool digits = !bytesText.empty() && bytesText.size() <= 10 &&
                            bytesText.find_first_not_of("0123456789") == std::string::npos;
        // Malformed text becomes -1 and is refused by the range test below. "12a" gives -1, while
        // "9999999999" fits the 64-bit value and then fails against the window size.
        const int64_t bytes = digits ? std::strtoll(bytesText.c_str(), nullptr, 10) : -1;
        const auto key = static_cast<uint32_t>(std::strtoul(popToken(rest, '|').c_str(), nullptr, 10));
        BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "handling received-ACK for flowControlkey: %u of %lld bytes\n", key,
                    static_cast<long long>(bytes));
        // The link is released while this thread waits for the window's mutex. The locker is
        // declared later and so is destroyed first: the window is free before the link is locked
        // again.
        std::optional<CMutexUnlocker> unlocked;
        if (linkHeld)
            unlocked.emplace(link.mutex);
        CMutexLocker locker;
        const auto window = findSendFlowControl(key, locker);
        // Only the router that owns the window's address may open it.
        if (window && window->address.routerID == header.srcRouterID) {
            // Accepts from 0 up to one whole window. With a size of 65536, a count of 70000 is
            // ignored, and 16500 added to a sendWindow of 60000 ends at 65536 and not at 76500.
            if (bytes < 0 || bytes > window->windowSize) {
                const std::string shown = payloadLogText(whole.data(), whole.size(), true);
                BLOG_PRINTF(BC_MRS_FC, BL_WARNING, "%s: ignoring received-ACK with a bad byte count: '%.*s'\n", fn,
                            static_cast<int>(shown.size()), shown.data());
                return;
            }
            // A stale count (after a NAK refilled the window) never opens it
            // past its size.
            if (window->sendWindow < window->windowSize)
                window->sendWindow = static_cast<int32_t>(
                    std::min<int64_t>(int64_t{window->sendWindow} + bytes, window->windowSize));
            BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "+sendWindow is now: %d for address: %s and flowControlKey: %u\n",
                        window->sendWindow, window->address.toString().c_str(), key);
            // The counter moves at each opening, also at wake-ups that add no bytes, so a change
            // can be noticed without looking at the window itself.
            window->openings.fetch_add(1);
            window->condition.broadcast();
        }
    } else if (kind == "PING") {
        send_PING_or_PONG(link, header.srcRouterID, "PONG");
        BLOG_PRINTF(BC_MRS_HB, BL_DBG1, "received PING\n");
    } else if (kind == "NAK" || kind == "UNNAK") {
        const RAddress address(popToken(rest, '|'));
        // Only a router on the way to that address may speak for it.
        if (!routeRunsOver(address.routerID, link)) {
            BLOG_PRINTF(BC_MRS_NAK, BL_WARNING, "%s: ignoring %s for address %s that is not routed over this link\n",
                        fn, kind.c_str(), address.toString().c_str());
            return;
        }
        if (kind == "NAK") {
            BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: NAK received for address: %s\n", fn, address.toString().c_str());
            updateNAKCache(address);
            CMutexUnlocker unlocked(link.mutex);
            CMutexLocker locker;
            const auto window = findOrCreateSendFlowControl(address, locker);
            // Bytes refused by the peer will not be acknowledged, so a sender blocked on this
            // window could wait for ever. It is refilled and woken, and the cached NAK stored
            // above is there for it to find.
            window->sendWindow = window->windowSize;
            window->openings.fetch_add(1);
            window->condition.broadcast();
        } else {
            BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: UNNAK received for address: %s\n", fn, address.toString().c_str());
            CRWMutexLocker guard(mCachedNAKsMutex, true);
            nakCache.erase(address);
        }
    } else if (kind == "QA") {
        const RAddress address(popToken(rest, '|'));
        BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: Query-Alive received for address: %s\n", fn, address.toString().c_str());
        if (address.routerID == header.dstRouterID) {
            // The handler's ID being in the index is enough to count as alive. An address that is
            // not registered is answered with NAK, which renews the asking router's cache entry.
            const bool alive = findMailbox(address.handlerID) != nullptr;
            send_NAK_or_UNNAK(link, header.srcRouterID, address, alive ? "UNNAK" : "NAK");
        } else {
            BLOG_PRINTF(BC_MRS_NAK, BL_DBG1,
                        "%s: WHAT!? the QA's address's routerID (%u) is not the same as the toAddress's routerID (%u)\n",
                        fn, address.routerID, header.dstRouterID);
        }
    } else if (kind == "RCM" || kind == "RRM") {
        const std::string stepText = popToken(rest, '|');
        // Just one digit is accepted: "RCM|2" gives 2, while "RCM|12" and "RCM|" give -1, which
        // the marker handler ignores.
        const int step = stepText.size() == 1 && stepText[0] >= '0' && stepText[0] <= '9' ? stepText[0] - '0' : -1;
        handleRoutingMarkerMessage(header, link, kind == "RCM", step);
    } else {
        const std::string shown = payloadLogText(whole.data(), whole.size(), (header.flags & 1u) != 0);
        BLOG_PRINTF(BC_MRS_RT, BL_WARNING, "unknown out-of-band message with payload: '%.*s'\n",
                    static_cast<int>(shown.size()), shown.data());
    }
}

// ---- reading links --------------------------------------------------------------

void CMessageRouter::lockLinkPatiently(COtherRouterConnection& link, CMutexLocker& locker)
{
    // A writer holds the mutex for one send: watching for its end costs less
    // than sleeping and being woken by it.
    zvcore::AdaptiveWatch::Turn turn;
    // First watches for the mutex without blocking, then blocks, and tells lockWatch about the
    // wait so that it can judge the next one. There is no test of the removed flag, since this
    // runs on the routing thread, which also does the removing.
    if (!link.lockWatch.watch([&] { return locker.lock(link.mutex, 0); }, turn)) {
        locker.lock(link.mutex);
        link.lockWatch.waited(turn, true);
    }
}

bool CMessageRouter::handledApart(const uint8_t* frame, uint32_t length) const
{
    // True for frames to a local mailbox and for acknowledgements, which can be handled without
    // the link's mutex. Frames to forward, to drop or to answer as control messages give false.
    const FrameHeader h = FrameHeader::decode(frame);
    if (h.dstRouterID != routerID || h.dstNodeID != nodeID.load() || h.srcRouterID == routerID)
        return false;
    if (h.dstHandlerID != kRouterHandlerID)
        return true;
    // The length test keeps the comparison inside the frame, as a control payload may be shorter
    // than three bytes.
    return length >= kFrameHeaderSize + 3 && std::memcmp(frame + kFrameHeaderSize, "RA|", 3) == 0;
}

bool CMessageRouter::readFromOtherRouterConnection(COtherRouterConnection& link, bool linkHeld)
{
    // Does one non-blocking read and handles each whole frame now in the buffer. False asks the
    // caller to remove the link; this method does not remove it, because the caller may still be
    // going through its list of ready sockets.
    const char* const fn = "readFromOtherRouterConnection";
    void* const sp = link.socket.get();
    if (link.readBuffer.prepare() != LinkReadBuffer::Result::Ok) {
        BLOG_PRINTF(BC_MRS_RC, BL_WARNING,
                    "%s: refusing to grow read buffer any further beyond %d while reading from socket: %p  scheduling "
                    "ORC removal\n",
                    fn, static_cast<int>(link.readBuffer.capacity() + kReadBufferStep), sp);
        return false;
    }
    int error = 0;
    int n = 0;
    try {
        n = link.socket->read(CTCPSocket::WaitNone, link.readBuffer.freeSpace(),
                              static_cast<int>(link.readBuffer.freeSize()), error);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR,
                    "%s: error encountered while reading from socket: %p scheduling ORC removal -- %s\n", fn, sp,
                    e.what());
        return false;
    }
    if (n < 0) {
        BLOG_PRINTF(BC_MRS_RC, BL_INFO, "%s: EOF encountered (%d) while reading from socket: %p  scheduling ORC removal\n",
                    fn, n, sp);
        return false;
    }
    // Zero bytes without an error only means that nothing is waiting right now, and the link
    // stays.
    if (n == 0 && error != 0) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "%s: error encountered while reading from socket: %p (%d:%s) scheduling ORC removal\n",
                    fn, sp, error, std::strerror(error));
        return false;
    }
    // Read beside a writer: a shutdown meanwhile drained the socket, so what
    // came may have gaps. The link is ending anyway.
    if (!linkHeld && link.shutDown.load()) {
        BLOG_PRINTF(BC_MRS_RC, BL_INFO, "%s: socket: %p was shut down while being read  scheduling ORC removal\n", fn,
                    sp);
        return false;
    }
    if (n > 0) {
        link.lastFruitfulReadTime = nowSec();
        link.readBuffer.commit(static_cast<size_t>(n));
    }
    // Frames for this router's mailboxes and acknowledgements need the link
    // only for an answer (which takes it then); every other frame is handled
    // under the link's mutex, taken at the first one of them.
    CMutexLocker hold;
    const auto result = link.readBuffer.process([&](uint8_t* frame, uint32_t length) {
        // Once taken, the mutex is kept for the remaining frames of this batch. They are handled
        // in the order in which they came, with or without it.
        if (!linkHeld && !hold.isLocked() && !handledApart(frame, length))
            lockLinkPatiently(link, hold);
        handleMessageFromOtherRouter(frame, length, link, linkHeld || hold.isLocked());
    });
    if (result == LinkReadBuffer::Result::BadLength) {
        BLOG_PRINTF(BC_MRS_XPORT, BL_ERROR,
                    "%s: uh oh, looks like a bad data flow or we messed something up (dataSize is too small or too "
                    "big). scheduling ORC removal\n",
                    fn);
        return false;
    }
    return true;
}

void CMessageRouter::handleMessageFromOtherRouter(uint8_t* frame, uint32_t length, COtherRouterConnection& link,
                                                  bool linkHeld)
{
    // Checks the node, then the source, then the destination, and drops the frame at the first
    // mismatch. What passes is forwarded, handled as control text or delivered. The frame still
    // lies in the link's read buffer, and some header fields are rewritten in place there.
    const char* const fn = "handleMessageFromOtherRouter";
    FrameHeader h = FrameHeader::decode(frame);
    const uint8_t* payload = frame + kFrameHeaderSize;
    const uint32_t size = length - static_cast<uint32_t>(kFrameHeaderSize);
    const RAddress dst(h.dstNodeID, h.dstRouterID, h.dstHandlerID);
    if (blogEnabled(BC_MRS_XPORT, BL_DBG3)) {
        const std::string shown = shownPayload(payload, size, h.flags);
        blogPrintf(BC_MRS_XPORT, BL_DBG3,
                   "message read with payload: (size: %d) from nodeID: %u from routerID: %u to %s '%.*s'\n",
                   static_cast<int>(size), h.srcNodeID, h.srcRouterID, dst.toString().c_str(),
                   static_cast<int>(shown.size()), shown.data());
    }
    if (h.dstNodeID != nodeID.load()) {
        BLOG_PRINTF(BC_MRS_XPORT, BL_WARNING,
                    "dropping message that came in from the network but has a nodeID (%u) that differs from ours (%u)",
                    h.dstNodeID, nodeID.load());
        return;
    }
    // The upper 24 bits are this router's own place for a byte count that asks for an
    // acknowledgement, so a value sent by the peer must not survive. It is written back because
    // deliverFromLink decodes the frame again.
    h.ttl &= 0xFFu;
    writeLE32(frame + 32, h.ttl);
    if (h.srcRouterID == routerID) {
        BLOG_PRINTF(BC_MRS_XPORT, BL_WARNING,
                    "dropping spoofed message that came in from the network but has a routerID of our own\n");
        return;
    }
    // A link speaks only for its own router and for routers whose route
    // really runs over it; router IDs below 1024 are never allocated. The
    // default route relays every router, also one that a direct link is
    // being switched to or from (its route markers come that way).
    if (h.srcRouterID < kFirstRouterID || !(routeRunsOver(h.srcRouterID, link) || isDefaultRoute(link))) {
        BLOG_PRINTF(BC_MRS_XPORT, BL_WARNING,
                    "%s: dropping message from routerID %u that link to routerID %u does not carry\n", fn,
                    h.srcRouterID, link.routerID);
        return;
    }
    if (h.dstRouterID != routerID) {
        // A frame is passed on only with a count from 2 to 5 and leaves with one less. Starting at
        // 5 it can be forwarded four times and is dropped by the next router that would have to
        // pass it on, so a routing loop ends by itself.
        if (h.ttl < 2 || h.ttl > 5) {
            BLOG_PRINTF(BC_MRS_XPORT, BL_WARNING, "%s: dropping message with expired TTL\n", fn);
            return;
        }
        h.ttl -= 1;
        writeLE32(frame + 32, h.ttl);
        std::shared_ptr<COtherRouterConnection> route;
        {
            // Only one link mutex at a time: the arriving link is released
            // while the frame goes out over the next one.
            CMutexUnlocker unlocked(link.mutex);
            CMutexLocker locker;
            route = findRouteToRouter(h.dstRouterID, locker);
            if (route && route.get() != &link) {
                if (blogEnabled(BC_MRS_XPORT, BL_DBG1)) {
                    const std::string shown = shownPayload(payload, size, h.flags);
                    blogPrintf(BC_MRS_XPORT, BL_DBG1, "%s: routed message with payload: to dest '%s' '%.*s'\n", fn,
                               dst.toString().c_str(), static_cast<int>(shown.size()), shown.data());
                }
                writeToOtherRouterSocket(*route, h, payload);
                return;
            }
        }
        // The arriving link's mutex is held again after the block, which the answers below need
        // for their writes.
        if (!route) {
            // Control messages that cannot be delivered are dropped without an answer, or a NAK
            // could itself cause a NAK. The one exception is a "QA": having no route answers its
            // question, so the asked address is reported as refused.
            if (h.dstHandlerID == 1) {
                std::string text(reinterpret_cast<const char*>(payload), size);
                if (text.rfind("QA|", 0) == 0) {
                    text.erase(0, 3);
                    const RAddress asked(popToken(text, '|'));
                    send_NAK_or_UNNAK(link, h.srcRouterID, asked, "NAK");
                    BLOG_PRINTF(BC_MRS_NAK, BL_DBG1,
                                "%s: sent back NAK to routerID: %u for query-alive message for address: %s\n", fn,
                                h.srcRouterID, asked.toString().c_str());
                }
            } else {
                send_NAK_or_UNNAK(link, h.srcRouterID, dst, "NAK");
                BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "%s: sent back NAK to routerID: %u for undeliverable message to address: %s\n",
                            fn, h.srcRouterID, dst.toString().c_str());
            }
            return;
        }
        BLOG_PRINTF(BC_MRS_XPORT, BL_WARNING, "%s: dropping message that routed back to the router it just came from\n",
                    fn);
        return;
    }
    if (h.dstHandlerID == kRouterHandlerID) {
        handleOutOfBandMessageFromOtherRouter(h, payload, link, linkHeld);
        return;
    }
    const auto mailbox = findMailbox(h.dstHandlerID);
    if (!mailbox) {
        answerOverLink(link, linkHeld, h.srcRouterID, dst, "NAK");
        const std::string shown = shownPayload(payload, size, h.flags);
        BLOG_PRINTF(BC_MRS_NAK, BL_DBG1, "a message was sent to an invalid handlerID; NAK sent; payload: '%.*s'\n",
                    static_cast<int>(shown.size()), shown.data());
        return;
    }
    // Only frames for a mailbox count as activity, so heartbeats and acknowledgements leave this
    // time alone. It copies the time of the last read and does not ask the clock again.
    if (mTrackAppActivity)
        link.lastAppActivity = link.lastFruitfulReadTime.load();
    deliverFromLink(mailbox, frame, length, link, linkHeld);
}

// Frames for local mailboxes are handled without the link's mutex, so it is taken here just for
// the answer. When the caller already holds it, the answer is written directly.
void CMessageRouter::answerOverLink(COtherRouterConnection& link, bool linkHeld, uint32_t peerRouterID,
                                    const RAddress& address, const char* kind)
{
    if (linkHeld) {
        send_NAK_or_UNNAK(link, peerRouterID, address, kind);
        return;
    }
    CMutexLocker hold;
    lockLinkPatiently(link, hold);
    send_NAK_or_UNNAK(link, peerRouterID, address, kind);
}

void CMessageRouter::deliverFromLink(const std::shared_ptr<CMailbox>& mailbox, uint8_t* frame, uint32_t length,
                                     COtherRouterConnection& link, bool linkHeld)
{
    // Tests the queue, copies the frame, counts its bytes for flow control and then puts the copy
    // into the mailbox. A refused frame returns before the counting, because the NAK makes the
    // sender refill its window.
    const FrameHeader h = FrameHeader::decode(frame);
    {
        // A peer that ignores its windows cannot grow a queue without bound:
        // past the queue limit its frames are dropped and answered with NAK,
        // which also resets the sender's window.
        CMutexLocker queueGuard(mailbox->queueMutex);
        if (mailbox->queueFull()) {
            // The queue is released before the answer is written, so that readers of the mailbox
            // do not wait for a busy link.
            queueGuard.unlock();
            BLOG_PRINTF(BC_MRS_NAK, BL_WARNING, "%s: receive queue of handlerID %u is full; frame dropped, NAK sent\n",
                        "handleMessageFromOtherRouter", h.dstHandlerID);
            answerOverLink(link, linkHeld, h.srcRouterID, RAddress(h.dstNodeID, h.dstRouterID, h.dstHandlerID), "NAK");
            return;
        }
    }
    // The frame lies in the link's read buffer, which the next read uses again, so the mailbox
    // needs bytes of its own. The marks below go into this copy alone.
    std::vector<uint8_t> copy = takeFrameBlock(frame, length);
    writeLE32(copy.data() + 28, h.flags | kFlagFromLink);
    {
        // Most frames find their counter under the shared lock. Frames from links are counted on
        // the routing thread, so adding to an existing counter needs no more; a new entry changes
        // the maps and needs the exclusive lock.
        CRWMutexLocker counters(mReceiveFlowControlsMutex, false);
        auto r = receiveCounters.find(h.srcRouterID);
        ReceiveCounter* counter = nullptr;
        if (r != receiveCounters.end()) {
            auto k = r->second.find(h.flowControlKey);
            if (k != r->second.end()) {
                counter = &k->second;
                BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "returning known flow control structure\n");
            }
        }
        if (counter == nullptr) {
            counters.unlock();
            counters.lock(mReceiveFlowControlsMutex, true);
            const bool known = receiveCounters.count(h.srcRouterID) != 0;
            counter = &receiveCounters[h.srcRouterID][h.flowControlKey];
            BLOG_PRINTF(BC_MRS_FC, BL_DBG1,
                        known ? "creating new receive flow control structure with cached routerID\n"
                              : "creating new receive flow control structure\n");
        }
        counter->lastUseTime = nowSec();
        counter->received += static_cast<int32_t>(length);
        BLOG_PRINTF(BC_MRS_FC, BL_DBG1, "+receivedWindow is now %d for router: %u and flowControlKey: %u\n",
                    counter->received, h.srcRouterID, h.flowControlKey);
        // From 16384 bytes on, the count is stored above the low byte of this frame's ttl field
        // and starts again at 0. With 16000 counted, a frame of 1000 bytes gives 17000, and a ttl
        // of 4 becomes 17000 * 256 + 4 = 4352004. The acknowledgement is thus tied to this frame
        // and is not sent from here.
        if (counter->received > 16383) {
            const uint32_t ttl = (h.ttl & 0xFFu) | (static_cast<uint32_t>(counter->received) << 8);
            writeLE32(copy.data() + 32, ttl);
            counter->received = 0;
            BLOG_PRINTF(BC_MRS_FC, BL_DBG1,
                        "flagging received payload to send received ACK and resetting receivedWindow for router: %u "
                        "and flowControlKey: %u\n",
                        h.srcRouterID, h.flowControlKey);
        }
    }
    // The link is given back before a reader is woken, as the reader's answer may need this same
    // link. It is locked again when the method returns.
    std::optional<CMutexUnlocker> unlocked;
    if (linkHeld)
        unlocked.emplace(link.mutex);
    bool wasEmpty = false;
    {
        CMutexLocker queueGuard(mailbox->queueMutex);
        wasEmpty = mailbox->enqueue(std::move(copy));
    }
    // Only the step from empty to non-empty wakes readers. The broadcast comes after the queue's
    // mutex is released, so a woken reader does not run straight into it.
    if (wasEmpty)
        mailbox->mReceiveQueueEmptyConditionVar.broadcast();
}

// ---- the routing thread ---------------------------------------------------------

CMessageRouter::CRoutingThread::~CRoutingThread()
{
    // Joins the thread before the members it uses are destroyed.
    stopAndWait();
}

void CMessageRouter::CRoutingThread::main()
{
    AThread::setCurrentThreadName("rtr_thr");
    BLOG_PRINTF(BC_MRS_RT, BL_INFO, "started\n");
    // The cleanup below must run whether the loop ends by shutdown or by an exception, so
    // exceptions stop here. One that left the thread's main function would not reach it.
    try {
        loop();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_RT, BL_FATAL, "%s -- exception -- %s\n", "main", e.what());
    } catch (...) {
        BLOG_PRINTF(BC_MRS_RT, BL_FATAL, "%s -- unknown exception\n", "main");
    }
    // A peer that never finishes its handshake must not hold up the end.
    router_->abortHandshakes();
    {
        // Destroying an accept thread waits for it to end. That is why the handshake sockets are
        // shut down first.
        std::lock_guard<std::mutex> guard(acceptThreadsMutex);
        while (!acceptThreads.empty())
            acceptThreads.pop_back();
    }
    BLOG_PRINTF(BC_MRS_RT, BL_INFO, "finished (mShutdownEngine: %d)\n", static_cast<int>(router_->mShutdownEngine.load()));
}

// One pass sends held frames if the thread is about to sleep, waits, serves the ready sockets,
// applies queued waiter operations, removes failed links, cleans up when due and flushes what the
// pass has held. Removals and registrations come after the ready list has been used up, since they
// change the waiter the list came from.
void CMessageRouter::CRoutingThread::loop()
{
    CMessageRouter& r = *router_;
    int64_t nextCleanup = nowSec();
    // After a pass with work the thread polls its sockets for a moment
    // instead of sleeping: the next frame of a burst or the answer to what it
    // just delivered usually comes sooner than a sleep and its wake-up take.
    zvcore::AdaptiveWatch pollWatch;
    zvcore::AdaptiveWatch::Turn turn{};
    bool watching = false;  // a poll has begun and its outcome is not known yet
    while (r.mShutdownEngine.load() == 0) {
        BLOG_PRINTF(BC_MRS_RT, BL_DBG3, "loop... waiting\n");
        CMassSocketWaiter::ReadySockets ready;
        std::vector<uint32_t> removals;
        bool pushing = false;  // a link's queued output waits for room in its socket
        const bool polling = watching && std::chrono::steady_clock::now() - turn.start < turn.length;
        if (polling) {
            // On a busy machine the peer this thread waits for may need the processor.
            std::this_thread::yield();
        } else {
            // About to sleep: clear the flag before looking for held frames,
            // so a writer that still saw it set has raised heldPending by
            // then, or sends its frame itself.
            r.routingActive.store(false);
            // Read into a variable first, because the condition below would skip the second
            // exchange when the first one gives true, and the flag would stay set.
            const bool deferred = r.heldDeferred.exchange(false);
            if (r.heldPending.exchange(false) || deferred)
                r.flushAllHeld();
        }
        const bool anyReady = waiter.wait(ready, polling ? 0 : 3000);
        // From here on, threads that find a link busy may leave their acknowledgements to this
        // pass, which flushes them at its end.
        r.routingActive.store(true);
        // Tells the watch how its last turn went: either the thread slept after it, and then
        // whether something came, or the poll itself found work. The watch can use this to choose
        // the next length.
        if (watching && !polling)
            pollWatch.waited(turn, anyReady);
        else if (watching && anyReady)
            pollWatch.paid();
        if (anyReady) {
            turn = pollWatch.begin();
            watching = true;
        } else if (!polling) {
            watching = false;
        }
        if (anyReady) {
            BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "done waiting (with stuff to do)\n");
            while (ready.next()) {
                ASocket* s = ready.socket();
                void* context = ready.context();
                // The context tells the sockets apart: this marker's address means a listener,
                // null means that no link is known for the socket, and anything else is the link
                // itself.
                if (context == &gListenMarker) {
                    BLOG_PRINTF(BC_MRS_RC, BL_INFO, "socket: %p: waiter says that there is a connection to accept\n",
                                static_cast<void*>(s));
                    acceptIncomingConnection(static_cast<CTCPListenSocket*>(s));
                    continue;
                }
                if (context == nullptr) {
                    BLOG_PRINTF(BC_MRS_RC, BL_WARNING,
                                "socket: %p: orc is NULL possibly because a write operation was enqueued after a "
                                "socket was removed from the waiter or because memory has been corrupted\n",
                                static_cast<void*>(s));
                    BLOG_PRINTF(BC_MRS_RT, BL_WARNING, "removing socket from waiter: %p\n", static_cast<void*>(s));
                    // If it stayed registered, the socket would be reported again at each wait and
                    // keep the thread busy.
                    try {
                        waiter.removeSocket(s);
                    } catch (const std::exception& e) {
                        BLOG_PRINTF(BC_MRS_RT, BL_WARNING,
                                    "exception caught while removing socket (hope this doesn't loop forever) -- %s\n",
                                    e.what());
                    }
                    continue;
                }
                auto* link = static_cast<COtherRouterConnection*>(context);
                CMutexLocker hold;
                // A link whose socket can be read beside writes is read without its mutex, so
                // writers need not wait for the reading. Other links stay locked for the whole
                // event.
                if (!link->readsApart)
                    hold.lock(link->mutex);
                bool remove = false;
                if (ready.events() & CMassSocketWaiter::EventRead) {
                    BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "socket: %p: can now read from socket\n", static_cast<void*>(s));
                    if (!r.readFromOtherRouterConnection(*link, hold.isLocked()))
                        remove = true;
                }
                if (!remove && (ready.events() & CMassSocketWaiter::EventWrite)) {
                    if (!hold.isLocked())
                        lockLinkPatiently(*link, hold);
                    BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "socket: %p: can now write to socket\n", static_cast<void*>(s));
                    if (link->q.dumpDataToSocket() < 0) {
                        BLOG_PRINTF(BC_MRS_RC, BL_INFO,
                                    "%s: EOF encountered while writing to socket: %p  scheduling ORC removal\n", "main",
                                    static_cast<void*>(s));
                        remove = true;
                    } else if (link->q.getAmountQueued() == 0) {
                        BLOG_PRINTF(BC_MRS_RT, BL_DBG1,
                                    "socket: %p (handle: %d): finished draining the send queue; removing socket from "
                                    "waiter\n",
                                    static_cast<void*>(s), s->getHandle(false));
                        // An idle socket nearly always has room. If it were still watched for
                        // writing with nothing queued, each wait would return at once.
                        waiter.stopWaitingForWrite(s);
                    } else {
                        pushing = true;
                    }
                }
                // Only noted here. removeLink takes the link's mutex and changes the waiter, and
                // neither fits inside this loop. An ID is listed once even if its socket is
                // reported more than once.
                if (remove && std::find(removals.begin(), removals.end(), link->routerID) == removals.end())
                    removals.push_back(link->routerID);
            }
        } else {
            BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "done waiting (timed out)\n");
        }
        // Writers queue operations rarely (a link's first queued output):
        // most passes tell there are none without the mutex.
        if (opsQueued.exchange(false)) {
            CMutexLocker guard(waiterOpsQueueMutex);
            if (!ops.empty())
                BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "modifying waiter object\n");
            for (const WaiterOp& op : ops) {
                if (op.kind == 2) {
                    waiter.waitForRead(op.socket);
                    waiter.setSocketContext(op.socket, &gListenMarker);
                    continue;
                }
                if (op.kind == 0) {
                    BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "watching socket for read: op.socket: %p op.socket->getHandle(): %d\n",
                                static_cast<void*>(op.socket), op.socket->getHandle(false));
                    waiter.waitForRead(op.socket);
                } else {
                    BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "watching socket for write: op.socket: %p op.socket->getHandle(): %d\n",
                                static_cast<void*>(op.socket), op.socket->getHandle(false));
                    waiter.waitForWrite(op.socket);
                }
                if (op.link != nullptr)
                    waiter.setSocketContext(op.socket, op.link);
            }
            ops.clear();
        }
        if (!removals.empty()) {
            for (uint32_t id : removals)
                r.removeLink(id);
            // Senders blocked on a window may have been waiting for acknowledgements over a link
            // that is now gone. They are woken so that they look for a route again.
            r.wakeAllSendWindows();
        }
        if (nowSec() >= nextCleanup || r.cleanupRequested.exchange(false)) {
            r.periodicCleanup();
            nextCleanup = nowSec() + 10;
        }
        r.destLocks.clean(false);
        // What the pass's readers held leaves now, in one write per link.
        if (r.heldPending.exchange(false))
            r.flushAllHeld();
        // While this thread writes a link's queued output, room in the
        // socket is what that link's writers wait for: the whole poll
        // watches for it, however the watch has fared so far.
        if (pushing && watching && zvcore::spinningHelps())
            turn.length = zvcore::AdaptiveWatch::kLongest;
    }
    // No further pass will flush anything, so writers must not leave frames for one.
    r.routingActive.store(false);
}

void CMessageRouter::CRoutingThread::acceptIncomingConnection(CTCPListenSocket* listener)
{
    BLOG_TRACE(BC_MRS_RC, BL_DBG1);
    // A failed accept is only logged, and the new socket is deleted on return. The listener stays
    // registered for the next connection.
    auto socket = std::make_unique<CTCPSocket>(true);
    try {
        if (!listener->accept(*socket, 0)) {
            BLOG_PRINTF(BC_MRS_RC, BL_WARNING, "socket: %p: failed to accept incoming connection\n",
                        static_cast<void*>(socket.get()));
            return;
        }
    } catch (const std::exception&) {
        BLOG_PRINTF(BC_MRS_RC, BL_WARNING, "socket: %p: failed to accept incoming connection\n",
                    static_cast<void*>(socket.get()));
        return;
    }
    socket->setSocketOption(3, true);
    BLOG_PRINTF(BC_MRS_RC, BL_DBG1, "socket: %p: connection accepted; spawning thread to handle handshake\n",
                static_cast<void*>(socket.get()));
    // The handshake waits for the peer's lines, so it gets a thread of its own; on the routing
    // thread a slow peer would stop the traffic of all links. Finished threads are collected by
    // periodicCleanup.
    auto thread = std::make_unique<CAcceptThread>(router_, std::move(socket));
    thread->start(4194304);
    std::lock_guard<std::mutex> guard(acceptThreadsMutex);
    acceptThreads.push_back(std::move(thread));
}

CMessageRouter::CAcceptThread::CAcceptThread(CMessageRouter* router, std::unique_ptr<CTCPSocket> socket)
    : router_(router), socket_(std::move(socket))
{
}

void CMessageRouter::CAcceptThread::main()
{
    CTCPSocket* s = nullptr;
    {
        CMutexLocker guard(socketMutex_);
        // connectToRouter becomes the owner, so the socket is released and not just lent. The
        // mutex settles the race with the destructor, which closes the socket only if it is still
        // here.
        s = socket_.release();
    }
    try {
        // Flag 2 turns heartbeats on, and the second 2 is the transport recorded for accepted
        // links. Bit 1 is absent, so an accepted connection does not become the default route.
        router_->connectToRouter(s, 2, 2);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_RC, BL_WARNING, "%s -- exception -- %s\n", "main", e.what());
    }
}

CMessageRouter::CAcceptThread::~CAcceptThread()
{
    try {
        {
            // A socket the thread has not taken yet is closed first, and then the thread is
            // awaited. If it has taken the socket, the wait lasts until its handshake ends, which
            // abortHandshakes can force.
            CMutexLocker guard(socketMutex_);
            if (socket_)
                socket_->close();
        }
        stopAndWait();
        socket_.reset();
        BLOG_PRINTF(BC_MRS_RC, BL_DBG1, "socket: %p: accept thread cleaned up\n", static_cast<void*>(this));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_RC, BL_ERROR, "%s -- exception -- %s\n", "~CAcceptThread", e.what());
    }
}

void CMessageRouter::removeLink(uint32_t peerRouterID)
{
    // The order matters: out of the table so that nobody finds the link, out of the waiter, marked
    // as removed, its queued operations dropped, and closed last. The object itself lives until
    // the last shared pointer to it is gone.
    std::shared_ptr<COtherRouterConnection> link;
    {
        CRWMutexLocker table(mOtherRoutersMutex, true);
        const auto it = mOtherRouters.find(peerRouterID);
        if (it == mOtherRouters.end())
            return;
        link = it->second;
        mOtherRouters.erase(it);
        // A route switch may have locked the senders to this peer, and the marker that would free
        // them could have been due over this link. The lock is therefore released whichever
        // direction it was taken for.
        const int dir = destLocks.lockedDirection(peerRouterID);
        if (dir >= 0)
            destLocks.unlock(peerRouterID, dir);
        if (mDefaultRoute == link) {
            mDefaultRoute.reset();
            BLOG_PRINTF(BC_MRS_RT, BL_NOTICE, "shutting down all connections since default route is being cleaned up\n");
            // The others are only shut down here. The routing thread then meets the end of each
            // stream and removes them one by one through this same method.
            for (auto& [id, other] : mOtherRouters)
                other->shutdownSocket();
        }
    }
    CTCPSocket* s = link->socket.get();
    BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "removing socket from waiter: %p orc->getHandle(): %d\n", static_cast<void*>(s),
                s->getHandle(false));
    try {
        // Done while the handle is still open, because the system may give a closed handle's
        // number to a new socket.
        routingThread.waiter.removeSocket(s);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS, BL_WARNING, "ignoring exception caught -- %s\n", e.what());
    }
    {
        CMutexLocker hold(link->mutex);
        link->removed = true;
    }
    {
        // Operations hold raw pointers, so none for this socket may remain. It comes after the
        // removed flag: writers queue operations with the link's mutex held, and lockLink now
        // turns them away, so they add no new ones.
        CMutexLocker guard(routingThread.waiterOpsQueueMutex);
        routingThread.ops.remove_if([&](const WaiterOp& op) { return op.socket == s; });
    }
    if (blogEventEnabled(BC_MRS_RC, BL_DBG1))
        blogEventPrintf(BC_MRS_RC, BL_DBG1, "orc-remove", static_cast<int>(link->ageMs()), "%s",
                        link->remoteHostName().c_str());
    link->socket->close();
}

// Adds no bytes to a window. It only moves the counters and wakes the waiting senders, who have to
// look again at their window and route.
void CMessageRouter::wakeAllSendWindows()
{
    CRWMutexLocker guard(mSendFlowControlsMutex, false);
    for (auto& [address, window] : sendWindows) {
        CMutexLocker hold(window->mutex);
        window->openings.fetch_add(1);
        window->condition.broadcast();
    }
}

void CMessageRouter::periodicCleanup()
{
    BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "doing periodic cleanup\n");
    {
        std::lock_guard<std::mutex> guard(routingThread.acceptThreadsMutex);
        // Only threads that have ended are dropped, so their destructors do not make the routing
        // thread wait for a handshake.
        routingThread.acceptThreads.remove_if([](const std::unique_ptr<CAcceptThread>& t) { return !t->isRunning(); });
    }
    {
        // Declared before the locks and so destroyed after them: the mailboxes are destructed with
        // neither lock held.
        std::list<std::shared_ptr<CMailbox>> reclaimed;
        CRWMutexLocker shutdownHold(*mShutdownMutex, false);
        CRWMutexLocker guard(mMailboxesMutex, true);
        for (auto it = mMailboxes.begin(); it != mMailboxes.end();) {
            std::shared_ptr<CMailbox>& mb = *it;
            // The list and the self reference make two, and the index has one for each handler ID.
            // A mailbox with two IDs and no outside user has a count of 4; a count of 5 means that
            // somebody still holds it. The write lock keeps findMailbox from handing out a new
            // reference meanwhile.
            if (mb->self && static_cast<size_t>(mb.use_count()) == mb->ids.size() + 2) {
                BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "cleaning up unused mailbox: %p\n", static_cast<void*>(mb.get()));
                // Without this the mailbox would keep itself alive for ever after leaving the
                // list.
                mb->self.reset();
                mb->drainAndUnregister();
                reclaimed.push_back(std::move(mb));
                it = mMailboxes.erase(it);
            } else {
                ++it;
            }
        }
    }
    const int64_t now = nowSec();
    {
        CRWMutexLocker guard(mSendFlowControlsMutex, true);
        for (auto it = sendWindows.begin(); it != sendWindows.end();) {
            // A window unused for more than 60 seconds goes, unless a writer is registered on it.
            // The key is erased first because it is read from the record. The next send to the
            // address makes a new record with a new key.
            if (it->second->lastUseTime < now - 60 && it->second->writers.load() == 0) {
                BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "dropping reference to expired send flow control structure for address: %s\n",
                            it->first.toString().c_str());
                sendWindowKeys.erase(it->second->flowControlKey);
                it = sendWindows.erase(it);
            } else {
                ++it;
            }
        }
    }
    {
        CRWMutexLocker guard(mReceiveFlowControlsMutex, true);
        for (auto r = receiveCounters.begin(); r != receiveCounters.end();) {
            for (auto k = r->second.begin(); k != r->second.end();) {
                // These counters stay 90 seconds, longer than the 60 of a sender's window, so a
                // partly filled count is not lost while the sender may still use its key. A router
                // without counters left loses its outer entry too.
                if (k->second.lastUseTime < now - 90) {
                    BLOG_PRINTF(BC_MRS_RT, BL_DBG1,
                                "cleaning up expired receive flow control structure for routerID:%u and flowControlKey:%u\n",
                                r->first, k->first);
                    k = r->second.erase(k);
                } else {
                    ++k;
                }
            }
            r = r->second.empty() ? receiveCounters.erase(r) : std::next(r);
        }
    }
    {
        CRWMutexLocker guard(mCachedNAKsMutex, true);
        for (auto it = nakCache.begin(); it != nakCache.end();) {
            // After more than 20 seconds the address is no longer held to be refused, and senders
            // may try it again.
            if (it->second.time < now - 20) {
                BLOG_PRINTF(BC_MRS_RT, BL_DBG1, "cleaning up expired cached NAK entry for address: '%s'\n",
                            it->first.toString().c_str());
                it = nakCache.erase(it);
            } else {
                ++it;
            }
        }
    }
}

// ---- shutdown -------------------------------------------------------------------

void CMessageRouter::shutdown()
{
    // Takes things down in dependent order: the peer-to-peer manager, queued output, the routing
    // thread, accept threads, and then the tables. A second call finds no manager and returns at
    // the engine test.
    BLOG_TRACE(BC_MRS, BL_DBG1);
    {
        // Joined outside the lock: the manager's own thread calls back into
        // the router (removeDirectConnection), which takes it.
        std::unique_ptr<P2PManager> manager;
        {
            std::lock_guard<std::mutex> guard(p2pMutex);
            BLOG_PRINTF(BC_MRS, BL_DBG1, "P2P Connector shutdown.  Existence: %d\n", mP2PManager ? 1 : 0);
            manager = std::move(mP2PManager);
        }
        if (manager) {
            manager->shutdown();
            manager.reset();
        }
    }
    if (mShutdownEngine.load() != 0)
        return;
    if (routingThread.isRunning()) {
        destLocks.clean(true);
        // The routing thread still runs and drains the queues. It gets at most 50 rounds, so a
        // peer that does not read cannot hold up the shutdown without end.
        for (int i = 0; i < 50; ++i) {
            bool pending = false;
            for (const auto& link : linkSnapshot()) {
                CMutexLocker hold(link->mutex);
                if (link->q.getAmountQueued() > 0)
                    pending = true;
            }
            if (!pending)
                break;
            clocks::sleep(clocks::Sec(0), 100);
        }
    }
    // The value doubles as the shut-down flag, for which 0 means running, so a clock reading of 0
    // is raised to 1. It is set before the wake-up so that the loop finds it when it comes out of
    // its wait.
    mShutdownEngine = std::max<int64_t>(1, nowSec());
    routingThread.waiter.wakeup();
    // Waits without a limit, so shutdown() must not be called on the routing thread. Afterwards no
    // thread serves the links, and the tables below can be emptied.
    routingThread.wait(-1);
    {
        CRWMutexLocker guard(mReceiveFlowControlsMutex, true);
        receiveCounters.clear();
    }
    // Once more, for handshakes that other threads run through connectToRouter and that the end of
    // the routing thread may have missed.
    abortHandshakes();
    {
        std::lock_guard<std::mutex> guard(routingThread.acceptThreadsMutex);
        routingThread.acceptThreads.clear();
    }

    // Declared before the locks, so the list's references are given up only after they are
    // released.
    std::list<std::shared_ptr<CMailbox>> dropped;
    CRWMutexLocker shutdownHold(*mShutdownMutex, true);
    CRWMutexLocker windowsHold(mSendFlowControlsMutex, true);
    for (auto& [address, window] : sendWindows) {
        // Wakes blocked senders so that they can find the router shut down. The window's mutex is
        // held, so a sender about to wait does not miss the broadcast.
        CMutexLocker hold(window->mutex);
        window->openings.fetch_add(1);
        window->condition.broadcast();
    }
    {
        CRWMutexLocker mailboxesHold(mMailboxesMutex, true);
        for (auto& mb : mMailboxes) {
            // Under the queue's mutex a reader or writer sees the mailbox either attached or
            // detached, not something between. Both conditions are signalled because threads may
            // wait for data or for room. The list still holds the mailbox when its self reference
            // is dropped.
            CMutexLocker q(mb->queueMutex);
            mb->detached = true;
            mb->mReceiveQueueEmptyConditionVar.broadcast();
            mb->mReceiveQueueFullConditionVar.broadcast();
            mb->router = nullptr;
            mb->self.reset();
        }
        dropped.swap(mMailboxes);
        mHandlerIndex.clear();
    }
    {
        CRWMutexLocker guard(mCachedNAKsMutex, true);
        nakCache.clear();
    }
    std::unordered_map<uint32_t, std::shared_ptr<COtherRouterConnection>> links;
    {
        CRWMutexLocker table(mOtherRoutersMutex, true);
        // The table is swapped into a local map, so that the links below are locked with the table
        // lock already released.
        links.swap(mOtherRouters);
        mDefaultRoute.reset();
    }
    for (auto& [id, link] : links) {
        CMutexLocker hold(link->mutex);
        // Threads that found the link before the swap are turned away by lockLink once they get
        // its mutex.
        link->removed = true;
        if (link->q.getAmountQueued() > 0)
            BLOG_PRINTF(BC_MRS, BL_WARNING, "other router connection's write queue contains: %d bytes\n",
                        link->q.getAmountQueued());
        link->socket->close();
    }
    sendWindows.clear();
    sendWindowKeys.clear();
}

}  // namespace mrs

namespace mrs {

// Compares addresses under the table lock, so the result is false when there is no default route.
// The answer may be outdated once the lock is gone.
bool CMessageRouter::isDefaultRoute(const COtherRouterConnection& link)
{
    CRWMutexLocker table(mOtherRoutersMutex, false);
    return mDefaultRoute.get() == &link;
}

// Route markers, on the routing thread with the arriving link's mutex held;
// a second link is used only with that mutex released.
void CMessageRouter::handleRoutingMarkerMessage(const FrameHeader& header, COtherRouterConnection& link, bool creating,
                                                int step)
{
    // Two exchanges keep frames in order while traffic changes routes. Creating: "RCM|1" and
    // "RCM|2" pass over the default route, then "RCM|3" over the direct link. Removing: "RRM|1"
    // and "RRM|2" pass over the direct link, then "RRM|3" over the default route. Destination
    // locks hold the senders back meanwhile, with direction 0 for creating and 1 for removing.
    const char* const fn = "handleRoutingMarkerMessage";
    const uint32_t peer = header.srcRouterID;
    BLOG_PRINTF(BC_MRS_RTSYN, BL_DBG1, "%s: from %d creating=%s, step=%d\n", fn, static_cast<int>(peer),
                creating ? "true" : "false", step);
    if (step < 1 || step > 3)
        return;
    const bool onDefault = isDefaultRoute(link);
    if (creating && step == 1) {
        if (!onDefault) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RCM|1 received on non-default route.\n", fn);
            return;
        }
        // The lock holds every writer to that router: only a router that
        // has a direct link to this one is switching routes.
        bool direct = false;
        {
            CRWMutexLocker table(mOtherRoutersMutex, false);
            const auto it = mOtherRouters.find(peer);
            direct = it != mOtherRouters.end() && it->second != mDefaultRoute;
        }
        if (!direct) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_WARNING, "%s: RCM|1 received for a router without a direct link: %u\n", fn,
                        peer);
            return;
        }
        // New frames to the peer are held before the answer goes out, so "RCM|2" is behind the
        // older ones on the default route. They stay held until "RCM|3" arrives on the direct
        // link.
        destLocks.lock(peer, 0);
        if (!writeControl(link, peer, "RCM|2"))
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RCM|2 write failed.\n", fn);
    } else if (creating && step == 2) {
        if (!onDefault) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RCM|2 received on non-default route.\n", fn);
            return;
        }
        CMutexUnlocker unlocked(link.mutex);
        // "RCM|2" has shown that the older traffic on the default route has passed. "RCM|3" goes
        // first on the direct link, and only then are the senders released to follow it.
        CMutexLocker directHold;
        const auto direct = findDirectRoute(peer, directHold);
        if (!direct) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_WARNING, "Unable to find route for RCM3\n");
            return;
        }
        if (!writeControl(*direct, peer, "RCM|3"))
            BLOG_PRINTF(BC_MRS_RTSYN, BL_WARNING, "RCM|3 write failed.\n");
        // Released before the senders are freed, so they do not wake up just to wait for this
        // mutex.
        directHold.unlock();
        destLocks.unlock(peer, 0);
    } else if (creating) {
        if (!link.notForRouting)
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RCM|3 received on routable connection.\n", fn);
        // The peer now sends over this link, so it becomes routable in this direction too, and
        // held senders find it at their next route lookup.
        link.notForRouting = false;
        destLocks.unlock(peer, 0);
    } else if (step == 1) {
        if (onDefault) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RRM|1 received on default route.\n", fn);
            return;
        }
        destLocks.lock(peer, 1);
        // Taken out of routing before the answer: later lookups choose the default route, and
        // "RRM|2" follows whatever was already written to this link.
        link.notForRouting = true;
        if (!writeControl(link, peer, "RRM|2"))
            BLOG_PRINTF(BC_MRS_RTSYN, BL_WARNING, "RRM2 write failed.\n");
        // The link stays open until "RRM|3" arrives over the default route, so frames still on the
        // way can be read. Only links with this mark are shut down by that last step.
        link.closeOnRRM3 = true;
    } else if (step == 2) {
        // "RRM|2" is an answer, so this side must already have taken the link out of routing. On
        // the default route or on a link still in use it is refused.
        if (onDefault || !link.notForRouting) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RRM|2 received on default or routable route.\n", fn);
            return;
        }
        destLocks.unlock(peer, 1);
        link.shutdownSocket();
        // The arriving link is released before the default link is locked, as two link mutexes are
        // not held together. The locker is destroyed first, so the default link is free again
        // before this one is retaken for the caller.
        CMutexUnlocker unlocked(link.mutex);
        std::shared_ptr<COtherRouterConnection> viaDefault;
        {
            CRWMutexLocker table(mOtherRoutersMutex, false);
            viaDefault = mDefaultRoute;
        }
        CMutexLocker defaultHold;
        if (!viaDefault || !lockLink(viaDefault, defaultHold)) {
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: No default route for processing RRM|2.", fn);
            return;
        }
        if (!writeControl(*viaDefault, peer, "RRM|3"))
            BLOG_PRINTF(BC_MRS_RTSYN, BL_ERROR, "%s: RRM3 write failed.\n", fn);
    } else {
        destLocks.unlock(peer, 1);
        CMutexUnlocker unlocked(link.mutex);
        std::shared_ptr<COtherRouterConnection> direct;
        {
            // The marker came over another link, so the direct one is looked up by the peer's ID.
            // It may already be gone, since the peer shuts its own end down before sending
            // "RRM|3", and then nothing is left to do.
            CRWMutexLocker table(mOtherRoutersMutex, false);
            const auto it = mOtherRouters.find(peer);
            if (it != mOtherRouters.end() && it->second != mDefaultRoute && it->second->closeOnRRM3)
                direct = it->second;
        }
        CMutexLocker directHold;
        if (direct && lockLink(direct, directHold))
            direct->shutdownSocket();
    }
}

}  // namespace mrs
