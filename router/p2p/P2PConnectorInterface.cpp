#include "router/p2p/P2PConnectorInterface.h"

#include <exception>

#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/AThread.h"
#include "router/CMessageRouter.h"
#include "router/p2p/P2PErrors.h"
#include "security/secure_memory.h"

namespace mrs {

namespace {

bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

}  // namespace

P2PConnectorInterface::P2PConnectorInterface(CMessageRouter* router, SocketHelper* socketHelper, char role,
                                             int16_t linkKind, const std::string& identity, const std::string& key)
    : role_(role), linkKind_(linkKind), router_(router), socketHelper_(socketHelper), identity_(identity), key_(key)
{
}

P2PConnectorInterface::~P2PConnectorInterface()
{
    if (!key_.empty())
        security::secure_zero(key_.data(), key_.size());
}

bool P2PConnectorInterface::handshake(std::shared_ptr<CTCPSocket>& socket)
{
    BLOG_TRACE(BC_MRS_P2P, BL_DBG1);
    if (!socket)
        return false;
    // Held to the end, so the registration below never outlives its socket.
    const std::shared_ptr<CTCPSocket> plain = socket;
    struct Registration {
        SocketHelper* helper;
        CTCPSocket& socket;
        Registration(SocketHelper* h, CTCPSocket& s) : helper(h), socket(s)
        {
            if (helper != nullptr)
                helper->setActiveSocket(socket, true);
        }
        ~Registration()
        {
            if (helper != nullptr) {
                try {
                    helper->setActiveSocket(socket, false);
                } catch (const std::exception&) {
                }
            }
        }
    } registration(socketHelper_, *plain);

    auto tls = std::make_unique<COpenSSLSocket>(role_ == 'a', true, true);
    if (stopRequested())
        throw p2p_cancelled("job cancelled before SSL handshake");
    try {
        BLOG_PRINTF(BC_MRS_P2P, BL_DBG3, "Sharing key\n");
        tls->setPSK(identity_, key_);
        tls->protocols = ATCPSSLSocket::kTLSv1_3;
        BLOG_PRINTF(BC_MRS_P2P, BL_DBG3, "Starting SSL handshake\n");
        const int handle = plain->getHandle(true);
        // The TLS socket owns the descriptor from here on, and closes it if
        // its set-up fails; the plain socket must not close it a second time.
        plain->invalidate();
        tls->donateConnectedSocketHandle(handle, "p2p-link", 0, "", 0);
        socket.reset();
        BLOG_PRINTF(BC_MRS_P2P, BL_DBG1, "SSL handshake succeeded!\n");
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "SSL handshake failed -- %s\n", e.what());
        return false;
    }
    if (stopRequested())
        throw p2p_cancelled("job cancelled before router handshake");
    try {
        if (!tls->isConnected()) {
            BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Direct connection failed on SSL handshaking\n");
            return false;
        }
        tls->getHandle(true);
        COpenSSLSocket* raw = tls.release();
        // The router owns the socket from this call on, whatever it answers.
        if (router_->connectToRouter(raw, routerFlags(role_), static_cast<uint16_t>(linkKind_))) {
            linkSocket_ = raw;
            return true;
        }
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Direct connection failed handshaking with router\n");
        return false;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "Direct connection failed on exception -- %s\n", e.what());
        return false;
    }
}

}  // namespace mrs
