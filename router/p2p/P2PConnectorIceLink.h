// The ICE connector: a thread "P2PConnector" that gathers candidates,
// negotiates the path with the peer, runs the pseudotcp stream over it and
// keeps driving both for the life of the link. The attempt's thread meets it
// through getLocalConfig, setRemoteConfig and connect (the link handshake
// over the stream).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "router/p2p/P2PConnectorInterface.h"
#include "router/p2p/P2PErrors.h"

namespace mrs {

class IceLink;
class TcpConnection;

class P2PConnectorIceLink : public P2PConnectorInterface, public AThread {
public:
    enum State { kCreated = 0, kLocalReady = 1, kRemoteGiven = 2, kIceComplete = 3, kStreamReady = 4,
                 kShuttingDown = 5, kFailed = 6 };

    // hostAddresses: the IPv4 addresses to gather on (empty: the machine's own).
    P2PConnectorIceLink(CMessageRouter* router, SocketHelper* socketHelper, char role, const std::string& identity,
                        const std::string& key, const std::string& stunHost, uint16_t stunPort,
                        std::vector<std::string> hostAddresses = {});
    ~P2PConnectorIceLink() override;

    std::string getLocalConfig();
    void setRemoteConfig(const std::string& text) { remoteConfig_ = text; }
    bool connect() override;
    void raiseRecordedError(bool force);
    int state();

    void main() override;

    // Poll bounds: candidate gathering and negotiation, and the stream connect.
    static constexpr int kIcePolls = 120;
    static constexpr int kIceSliceMs = 250;
    static constexpr int kStreamConnectMs = 5000;

private:
    void set_state(int s);
    void set_error_state(std::unique_ptr<std::exception> error, bool isP2P);
    bool wait_state(int s);
    void shutdown();
    void run(IceLink*& link, TcpConnection*& tcp);

    CMutex lock_{true};
    CConditionVariable stateChanged_;
    int state_ = kCreated;
    std::string stunHost_;
    uint16_t stunPort_;
    std::vector<std::string> hostAddresses_;
    std::string localConfig_;
    std::string remoteConfig_;
    std::unique_ptr<p2p_exception> recordedP2P_;
    std::string recordedText_;  // another error's text; empty with none
    bool recorded_ = false;
    std::unique_ptr<CTCPSocket> streamSocket_;
};

}  // namespace mrs
