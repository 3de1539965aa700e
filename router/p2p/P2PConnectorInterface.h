// What every peer-to-peer connector ends with: TLS 1.3 authenticated by the
// pre-shared key the two attempts agreed, then the router-to-router
// handshake that makes the TLS socket a link of the router.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "misc/Socket/src/Socket.h"

namespace mrs {

class CMessageRouter;

class P2PConnectorInterface {
public:
    // Registers the socket a handshake blocks on, so the attempt's alarm can
    // shut it down.
    class SocketHelper {
    public:
        virtual void setActiveSocket(CTCPSocket& socket, bool active) = 0;
        virtual ~SocketHelper() = default;
    };

    static constexpr int16_t kDirectLink = 2;
    static constexpr int16_t kIceLink = 3;

    // role 'a': the accepting side, TLS server; 'o': the offering side, TLS client.
    P2PConnectorInterface(CMessageRouter* router, SocketHelper* socketHelper, char role, int16_t linkKind,
                          const std::string& identity, const std::string& key);
    virtual ~P2PConnectorInterface();
    P2PConnectorInterface(const P2PConnectorInterface&) = delete;
    P2PConnectorInterface& operator=(const P2PConnectorInterface&) = delete;

    virtual bool connect() = 0;

    // Blocks; true when the link is up. On success `socket` is empty: its
    // connection lives on in the TLS socket the router now owns. On failure
    // the connection is closed (once) and the socket object holds nothing.
    bool handshake(std::shared_ptr<CTCPSocket>& socket);
    CTCPSocket* linkSocket() const { return linkSocket_; }
    char role() const { return role_; }
    int16_t linkKind() const { return linkKind_; }

    // The flags connectToRouter gets for a role.
    static int routerFlags(char role) { return role == 'a' ? 8 : 4; }

protected:
    char role_;
    int16_t linkKind_;
    CMessageRouter* router_;
    SocketHelper* socketHelper_;
    std::string identity_;
    std::string key_;
    CTCPSocket* linkSocket_ = nullptr;
};

}  // namespace mrs
