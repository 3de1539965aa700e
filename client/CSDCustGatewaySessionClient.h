// The customer client's session to the appliance's primary node: the master
// session with the customer's own credentials step and the updater.
#pragma once

#include <memory>
#include <string>

#include "session/AMasterGatewaySessionClient.h"
#include "session/update/CAutoUpdaterClient.h"

class ASDCustClient;

namespace mrs {
class CMessageRouterCluster;
}

class CSDCustGatewaySessionClient : public AMasterGatewaySessionClient, public CAutoUpdaterClient {
public:
    static constexpr const char* kClientType = "palvero support desk customer";
    static constexpr const char* kAuthFailed = "Error Communicating with Server (1ca) - authentication failed";
    // The answer never came (closed, cut, the watchdog): no refusal, the
    // login is tried again.
    static constexpr const char* kAuthLost = "Error Communicating with Server (1ca) - no authentication answer";

    // cluster may be null (tests); it is not owned.
    CSDCustGatewaySessionClient(ASDCustClient* client, AConfigDB& settings, gws::CGatewaySessionServices& services,
                                mrs::CMessageRouterCluster* cluster);
    ~CSDCustGatewaySessionClient() override;

    // The cluster goes down before each handshake and comes up with this
    // session as its primary after a successful one.
    void handshake(std::unique_ptr<CTCPSocket> socket, const StringMap& values) override;

    void executeUpdateFile(const OmniraVersion& serverVersion, const std::string& installerPath,
                           const std::vector<std::string>& installerArgs, ExecuteBehavior behaviour,
                           bool flag) override;

    // The key the credentials step sends: the stored protected "sessionKey"
    // (one left in the clear by an older writer is read and protected).
    static std::string storedSessionKey(AConfigDB& settings);

protected:
    void checkAuth(CTCPSocket& socket) override;

private:
    ASDCustClient* client_;
    AConfigDB& settings_;
    mrs::CMessageRouterCluster* routerCluster_;
};
