#include "router/p2p/P2PConnectorDirect.h"

#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "logging/blog.h"
#include "misc/Socket/src/NetAddress.h"
#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "misc/util/clocks.h"

namespace mrs {

namespace {

bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

bool v4Allowed(const uint8_t* a, bool allowLoopback)
{
    if (a[0] == 0 && a[1] == 0 && a[2] == 0 && a[3] == 0)
        return false;
    if (a[0] == 169 && a[1] == 254)
        return false;
    if (a[0] == 127)
        return allowLoopback;
    return true;
}

}  // namespace

// ---- listener ----------------------------------------------------------------

P2PConnectorDirectListener::P2PConnectorDirectListener(CMessageRouter* router, SocketHelper* socketHelper,
                                                       const std::string& identity, const std::string& key,
                                                       int64_t timeLimitMs)
    : P2PConnectorInterface(router, socketHelper, 'a', kDirectLink, identity, key),
      listenSocket_(std::make_unique<CTCPListenSocket>(true)),
      timeLimitMs_(timeLimitMs)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    port_ = listenSocket_->listen(static_cast<uint16_t>(0), 128);
}

P2PConnectorDirectListener::~P2PConnectorDirectListener()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    listenSocket_.reset();
}

bool P2PConnectorDirectListener::connect()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    const int64_t start = clocks::monotonicMs();
    // Accepted sockets wait here until their peer speaks. The offerer
    // handshakes one socket at a time, and when several of its addresses
    // reach this listener the one it handshakes need not be the one accepted
    // first: handshaking in accept order left both sides waiting on different
    // sockets until the offerer gave up.
    std::vector<std::shared_ptr<CTCPSocket>> waiting;
    for (;;) {
        const int64_t elapsed = clocks::monotonicMs() - start;
        if (elapsed > timeLimitMs_) {
            BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Timed out listening for direct connection\n");
            return false;
        }
        if (stopRequested()) {
            BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Current thread is cancelled, stopping listener.\n");
            return false;
        }
        std::vector<pollfd> fds;
        fds.push_back(pollfd{listenSocket_->getHandle(true), POLLIN, 0});
        for (const auto& w : waiting)
            fds.push_back(pollfd{w->getHandle(false), POLLIN, 0});
        const int64_t wait = std::min<int64_t>(1000, timeLimitMs_ - elapsed + 1);
        if (::poll(fds.data(), fds.size(), static_cast<int>(std::max<int64_t>(wait, 1))) <= 0)
            continue;
        std::shared_ptr<CTCPSocket> speaking;
        for (size_t i = 1; i < fds.size() && !speaking; ++i) {
            if (fds[i].revents != 0) {
                speaking = waiting[i - 1];
                waiting.erase(waiting.begin() + static_cast<std::ptrdiff_t>(i - 1));
            }
        }
        if (speaking) {
            const std::string from = speaking->getRemoteAddress();
            std::shared_ptr<CTCPSocket> handed = speaking;
            if (handshake(handed)) {
                BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Successfully handshaked direct socket from %s\n", from.c_str());
                return true;
            }
            continue;
        }
        if ((fds[0].revents & POLLIN) == 0)
            continue;
        auto socket = std::make_shared<CTCPSocket>(true);
        if (!listenSocket_->accept(*socket, 0))
            continue;
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Accepted direct socket from %s\n", socket->getRemoteAddress().c_str());
        // As many as the offerer may try; beyond that the oldest goes.
        if (waiting.size() >= P2PConnectorDirectOfferer::kMaxAddresses)
            waiting.erase(waiting.begin());
        waiting.push_back(std::move(socket));
    }
}

// ---- offerer -----------------------------------------------------------------

P2PConnectorDirectOfferer::P2PConnectorDirectOfferer(CMessageRouter* router, const std::string& identity,
                                                     const std::string& key, const std::set<std::string>& addresses,
                                                     uint16_t port, int64_t timeLimitMs, bool allowLoopback)
    : P2PConnectorInterface(router, nullptr, 'o', kDirectLink, identity, key),
      addresses_(addresses),
      port_(port),
      timeLimitMs_(timeLimitMs),
      allowLoopback_(allowLoopback)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
}

P2PConnectorDirectOfferer::~P2PConnectorDirectOfferer()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
}

bool P2PConnectorDirectOfferer::addressAllowed(const std::string& bytes, bool allowLoopback)
{
    const auto* a = reinterpret_cast<const uint8_t*>(bytes.data());
    if (bytes.size() == 4)
        return v4Allowed(a, allowLoopback);
    if (bytes.size() != 16)
        return false;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::memcmp(a, mapped, 12) == 0)
        return v4Allowed(a + 12, allowLoopback);
    static const uint8_t zero[16] = {};
    if (std::memcmp(a, zero, 16) == 0)
        return false;
    if (std::memcmp(a, zero, 15) == 0 && a[15] == 1)
        return allowLoopback;
    if (a[0] == 0xfe && (a[1] & 0xc0) == 0x80)
        return false;
    return true;
}

std::vector<std::string> P2PConnectorDirectOfferer::addressesToTry() const
{
    std::vector<std::string> out;
    for (const std::string& bytes : addresses_) {
        if (!addressAllowed(bytes, allowLoopback_)) {
            BLOG_PRINTF(BC_MRS_P2P, BL_NOTICE, "Refusing to connect to a local or unusable address, skipping\n");
            continue;
        }
        if (out.size() >= kMaxAddresses) {
            BLOG_PRINTF(BC_MRS_P2P, BL_NOTICE, "More than %u peer addresses, skipping the rest\n",
                        static_cast<unsigned>(kMaxAddresses));
            break;
        }
        out.push_back(bytes);
    }
    return out;
}

bool P2PConnectorDirectOfferer::connect()
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    struct Shared {
        CMutex gateLock{true};
        CConditionVariable gate;
        bool handshakeInProgress = false;
        std::atomic<bool> succeeded{false};
        // Its own lock: the gate is held through whole handshakes.
        std::mutex winnerLock;
        std::shared_ptr<CTCPSocket> winner;
        // Set when connect gives up, so connects still in flight end soon.
        std::atomic<bool> abandon{false};
    } shared;
    std::list<std::shared_ptr<CTCPSocket>> sockets;
    std::list<std::thread> threads;
    const int64_t start = clocks::monotonicMs();

    auto attempt = [this, &shared](std::shared_ptr<CTCPSocket> socket, std::string text) {
        try {
            AThread::setCurrentThreadName("p2p-direct-" + text);
            BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Attempting direct connect to %s\n", text.c_str());
            const int64_t t0 = clocks::monotonicMs();
            const int64_t budget = t0 + timeLimitMs_ - clocks::monotonicMs();
            if (budget <= 0 || !socket->connect(text, port_, static_cast<uint32_t>(budget), &shared.abandon)) {
                BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "direct connect failed for %s\n", text.c_str());
                return;
            }
            BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Waiting to handshake for %s\n", text.c_str());
            CMutexLocker gate(shared.gateLock);
            const int64_t remaining = timeLimitMs_ + t0 - clocks::monotonicMs();
            const int64_t deadline = clocks::monotonicMs() + remaining;
            while (shared.handshakeInProgress && !shared.succeeded) {
                if (!socket->isConnected())
                    break;
                const int64_t left = deadline - clocks::monotonicMs();
                shared.gate.wait(shared.gateLock, remaining < 0 ? 250 : static_cast<int>(std::max<int64_t>(left, 1)));
                if (stopRequested() || (remaining >= 0 && clocks::monotonicMs() > deadline)) {
                    BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Timed out waiting for handshake with %s\n", text.c_str());
                    return;
                }
            }
            struct InProgress {
                bool& flag;
                explicit InProgress(bool& f) : flag(f) { flag = true; }
                ~InProgress() { flag = false; }
            } inProgress(shared.handshakeInProgress);
            if (shared.succeeded) {
                BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Bailing on handshake attempt to %s since some other socket succeeded.\n",
                            text.c_str());
                return;
            }
            if (!socket->isConnected()) {
                BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Bailing on handshake attempt to %s since the socket is now closed.\n",
                            text.c_str());
                return;
            }
            BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "Attempting handshake to %s\n", text.c_str());
            std::shared_ptr<CTCPSocket> handed = socket;
            if (handshake(handed)) {
                {
                    std::lock_guard<std::mutex> hold(shared.winnerLock);
                    shared.winner = socket;
                }
                shared.succeeded = true;
                return;
            }
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "Unable to handshake with %s\n", text.c_str());
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "exception -- %s\n", e.what());
        }
    };

    try {
        for (const std::string& bytes : addressesToTry()) {
            auto socket = std::make_shared<CTCPSocket>(true);
            std::string text;
            if (!addressBytesToString(IPNumber(bytes.begin(), bytes.end()), text)) {
                BLOG_PRINTF(BC_MRS_P2P, BL_NOTICE, "Failed to convert ip to literal, skipping\n");
                continue;
            }
            sockets.push_back(socket);
            threads.emplace_back(attempt, socket, text);
        }
    } catch (...) {
        shared.abandon = true;
        for (auto& s : sockets)
            s->shutdown(2);
        for (auto& t : threads)
            t.join();
        throw;
    }

    while (clocks::monotonicMs() - start < timeLimitMs_) {
        if (shared.succeeded || stopRequested())
            break;
        AThread::sleep(0, 100);
    }
    if (shared.succeeded)
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Direct connection made, closing remaining sockets.\n");
    else if (stopRequested())
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Current thread is cancelled, closing sockets.\n");
    else
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Timed out, closing remaining sockets.\n");
    shared.abandon = true;
    {
        // Every loser is shut down, connected or not: its connected state
        // belongs to its own thread, and a shutdown of an idle socket is harmless.
        std::lock_guard<std::mutex> hold(shared.winnerLock);
        for (auto& s : sockets) {
            if (s != shared.winner)
                s->shutdown(2);
        }
    }
    for (auto& t : threads)
        t.join();
    return shared.succeeded;
}

}  // namespace mrs
