#include "router/p2p/P2PConnectorIceLink.h"

#include <algorithm>
#include <stdexcept>

#include "logging/blog.h"
#include "router/p2p/IceLink.h"
#include "router/p2p/TcpConnection.h"

namespace mrs {

P2PConnectorIceLink::P2PConnectorIceLink(CMessageRouter* router, SocketHelper* socketHelper, char role,
                                         const std::string& identity, const std::string& key,
                                         const std::string& stunHost, uint16_t stunPort,
                                         std::vector<std::string> hostAddresses)
    : P2PConnectorInterface(router, socketHelper, role, kIceLink, identity, key),
      stunHost_(stunHost),
      stunPort_(stunPort),
      hostAddresses_(std::move(hostAddresses))
{
    start(4194304);
}

P2PConnectorIceLink::~P2PConnectorIceLink()
{
    BLOG_TRACE(BC_MRS_P2P, BL_INFO);
    shutdown();
}

int P2PConnectorIceLink::state()
{
    CMutexLocker locker(lock_);
    return state_;
}

void P2PConnectorIceLink::set_state(int s)
{
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG2, "set_state(%d)\n", s);
    CMutexLocker locker(lock_);
    state_ = s;
    stateChanged_.broadcast();
}

void P2PConnectorIceLink::set_error_state(std::unique_ptr<std::exception> error, bool isP2P)
{
    BLOG_PRINTF(BC_MRS_P2P_CTR, BL_DBG2, "set_error_state(%s)\n", error ? error->what() : "NULL");
    CMutexLocker locker(lock_);
    state_ = kFailed;
    recorded_ = error != nullptr;
    recordedP2P_.reset();
    recordedText_.clear();
    if (error && isP2P)
        recordedP2P_.reset(static_cast<p2p_exception*>(error.release()));
    else if (error)
        recordedText_ = error->what();
    stateChanged_.broadcast();
}

bool P2PConnectorIceLink::wait_state(int s)
{
    CMutexLocker locker(lock_);
    AThread* self = AThread::currentThread();
    while (state_ != s && state_ < kShuttingDown) {
        if (self != nullptr && self->isStopping())
            break;
        stateChanged_.wait(lock_, 250);
    }
    BLOG_PRINTF(BC_MRS_P2P_CTR, BL_DBG2, "wait_state(%d) done (%d)\n", s, state_);
    return state_ == s;
}

void P2PConnectorIceLink::raiseRecordedError(bool force)
{
    CMutexLocker locker(lock_);
    if (recordedP2P_)
        recordedP2P_->rethrow();
    if (recorded_)
        throw std::runtime_error(recordedText_);
    if (state_ == kFailed || force)
        throw p2p_exception("Unidentified connection failure.");
}

std::string P2PConnectorIceLink::getLocalConfig()
{
    if (!wait_state(kLocalReady))
        raiseRecordedError(true);
    CMutexLocker locker(lock_);
    return localConfig_;
}

bool P2PConnectorIceLink::connect()
{
    if (remoteConfig_.empty()) {
        BLOG_PRINTF(BC_MRS_P2P_CTR, BL_ERROR, "peer connection info is empty\n");
        return false;
    }
    if (!wait_state(kLocalReady))
        raiseRecordedError(true);
    set_state(kRemoteGiven);
    if (!wait_state(kStreamReady))
        raiseRecordedError(true);
    std::shared_ptr<CTCPSocket> socket;
    {
        CMutexLocker locker(lock_);
        socket = std::move(streamSocket_);
        if (state_ != kStreamReady || recorded_ || !socket)
            raiseRecordedError(true);
    }
    return handshake(socket);
}

void P2PConnectorIceLink::shutdown()
{
    {
        CMutexLocker locker(lock_);
        BLOG_PRINTF(BC_MRS_P2P_CTR, BL_DBG2, "P2PConnector shutting down.  state=%d, deathby=%s\n", state_,
                    recordedP2P_ ? recordedP2P_->what() : (recorded_ ? recordedText_.c_str() : "NULL"));
    }
    setStop(true);
    set_state(kShuttingDown);
    wait(-1);
}

void P2PConnectorIceLink::run(IceLink*& link, TcpConnection*& tcp)
{
    link = new IceLink(stunHost_, stunPort_, hostAddresses_);
    link->create_ice_instance();
    // Gathering: bounded polls; an early stop leaves with a timeout as well.
    link->waitComplete(kIcePolls, kIceSliceMs, [this] { return isStopping(); }, "Ice initialization", false);
    link->init_ice_session(role_);
    {
        const std::string text = link->GetLocalConfig();
        CMutexLocker locker(lock_);
        localConfig_ = text;
    }
    set_state(kLocalReady);
    link->complete = false;
    while (!isStopping()) {
        {
            CMutexLocker locker(lock_);
            if (state_ == kRemoteGiven || state_ > kStreamReady)
                break;
        }
        link->handle_events(100);
    }
    wait_state(kRemoteGiven);
    BLOG_PRINTF(BC_MRS_P2P, BL_DBG3, "IceLink::SetRemoteConfig() string: %s\n", remoteConfig_.c_str());
    if (!link->SetRemoteConfig(remoteConfig_))
        throw std::runtime_error("Import decode failed.");
    link->complete = false;
    link->start_ice_nego();
    // A completion with failed checks raises here: it is no path.
    link->waitComplete(kIcePolls, kIceSliceMs, [this] { return isStopping(); }, "Ice negotiation", false);
    set_state(kIceComplete);

    IceLink* l = link;
    tcp = new TcpConnection(link->context(), [l](const char* p, size_t n) { l->SendPacket(p, n); }, IceLink::mtu());
    TcpConnection* t = tcp;
    link->onReceive = [t](const char* p, size_t n) { t->onPacket(p, n); };
    tcp->startConnect();
    uint64_t deadline = 0;
    bool first = true;
    while (!isStopping() && tcp->state() != TcpConnection::kEstablished) {
        uint64_t now = 0;
        const int delay = tcp->updateClock(&now);
        if (first) {
            deadline = now + kStreamConnectMs;
            first = false;
        } else if (now > deadline) {
            break;
        }
        link->handle_events(std::min(delay, kIceSliceMs));
        tcp->raiseDeferred();
        BLOG_PRINTF(BC_MRS_P2P_CTR, BL_DBG3, "Connect wait %u %u\n", static_cast<unsigned>(deadline),
                    static_cast<unsigned>(now));
    }
    if (tcp->state() != TcpConnection::kEstablished)
        throw p2p_timeout("Pseudo TCP connection");
    {
        CMutexLocker locker(lock_);
        streamSocket_ = tcp->open();
    }
    set_state(kStreamReady);
    while (!isStopping() && tcp->state() == TcpConnection::kEstablished) {
        link->handle_events(std::min(tcp->updateClock(), kIceSliceMs));
        tcp->raiseDeferred();
    }
}

void P2PConnectorIceLink::main()
{
    AThread::setCurrentThreadName("P2PConnector");
    IceLink* link = nullptr;
    TcpConnection* tcp = nullptr;
    try {
        run(link, tcp);
    } catch (const p2p_exception& e) {
        set_error_state(std::unique_ptr<std::exception>(e.clone().release()), true);
    } catch (const std::exception& e) {
        set_error_state(std::make_unique<std::runtime_error>(e.what()), false);
    } catch (...) {
        set_error_state(std::make_unique<std::runtime_error>("Unidentified exception."), false);
    }
    {
        CMutexLocker locker(lock_);
        BLOG_PRINTF(BC_MRS_P2P_CTR, BL_DBG1,
                    "P2P connection main driver loop exited.  isCancelled()=%c, connected()=%c, state=%d, deathby=%s\n",
                    isStopping() ? 'Y' : 'N',
                    tcp != nullptr && tcp->state() == TcpConnection::kEstablished ? 'Y' : 'N', state_,
                    recordedP2P_ ? recordedP2P_->what() : (recorded_ ? recordedText_.c_str() : "NULL"));
        if (state_ != kShuttingDown)
            state_ = kFailed;
        if (streamSocket_) {
            streamSocket_->close();
            streamSocket_.reset();
        }
    }
    if (tcp != nullptr) {
        try {
            tcp->shutdown();
        } catch (const p2p_exception& e) {
            CMutexLocker locker(lock_);
            if (!recorded_) {
                recorded_ = true;
                recordedP2P_ = e.clone();
            }
        } catch (const std::exception& e) {
            CMutexLocker locker(lock_);
            if (!recorded_) {
                recorded_ = true;
                recordedText_ = std::string(e.what()) + " on shutdown";
            }
        }
    }
    // The stream's source lives on the link's context: the stream goes first.
    delete tcp;
    delete link;
}

}  // namespace mrs
