// The session to a traffic (offload) node: proves itself with the node
// token the router cluster obtained for that node.
#pragma once

#include "session/AGatewaySessionClient.h"

class COffloadGatewaySessionClient : public AGatewaySessionClient {
public:
    static constexpr const char* kClientType = "palvero traffic offload connection";

    COffloadGatewaySessionClient(std::string nodeToken, AConfigDB* configDB, gws::GatewaySessionServices* services);
    ~COffloadGatewaySessionClient() override;

protected:
    void checkAuth(CTCPSocket& socket) override;

private:
    std::string nodeToken;
};
