// The direct TCP connectors: the accepting side listens on a port the
// system picks and sends it with its addresses; the offering side tries
// every address at once and keeps the first that passes the link handshake.
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "misc/Socket/src/ListenSocket.h"
#include "router/p2p/P2PConnectorInterface.h"

namespace mrs {

class P2PConnectorDirectListener : public P2PConnectorInterface {
public:
    P2PConnectorDirectListener(CMessageRouter* router, SocketHelper* socketHelper, const std::string& identity,
                               const std::string& key, int64_t timeLimitMs);
    ~P2PConnectorDirectListener() override;

    uint16_t port() const { return port_; }
    bool connect() override;

private:
    std::unique_ptr<CTCPListenSocket> listenSocket_;
    uint16_t port_ = 0;
    int64_t timeLimitMs_;
};

class P2PConnectorDirectOfferer : public P2PConnectorInterface {
public:
    // At most this many of the peer's addresses are tried.
    static constexpr size_t kMaxAddresses = 16;

    // addresses: raw IP numbers (4 or 16 bytes). Loopback addresses are
    // tried only with allowLoopback, which tests set.
    P2PConnectorDirectOfferer(CMessageRouter* router, const std::string& identity, const std::string& key,
                              const std::set<std::string>& addresses, uint16_t port, int64_t timeLimitMs,
                              bool allowLoopback = false);
    ~P2PConnectorDirectOfferer() override;

    bool connect() override;

    // Whether the offerer may connect to this raw IP number: never the
    // unspecified or a link-local address, loopback only when allowed, and
    // only 4- or 16-byte numbers (IPv4-mapped IPv6 is checked as IPv4).
    static bool addressAllowed(const std::string& bytes, bool allowLoopback);
    // The addresses connect tries, in order, after the checks and the bound.
    std::vector<std::string> addressesToTry() const;

private:
    std::set<std::string> addresses_;
    uint16_t port_;
    int64_t timeLimitMs_;
    bool allowLoopback_;
};

}  // namespace mrs
