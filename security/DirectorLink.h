// What the client's token check needs of the appliance session: the gateway
// session key and the two request/reply exchanges with the "Director"
// service. The master gateway session client provides it.
#pragma once

#include "misc/util/escaped_map.h"

#include <cstdint>
#include <string>

namespace security {

// A router address: node, router and handler numbers.
struct AuthAddress {
    int32_t node = 0;
    int32_t router = 0;
    int32_t handler = 0;
    // Router and handler numbers both set.
    bool given() const { return router != 0 && handler != 0; }
    std::string toString() const
    {
        return std::to_string(node) + ":" + std::to_string(router) + ":" + std::to_string(handler);
    }
};

class IDirectorLink {
public:
    virtual ~IDirectorLink() = default;
    virtual std::string gatewaySessionKey() const = 0;
    // Sends to the service on the appliance node that the address names and
    // waits for the reply; false without a reply (or with a reply carrying
    // another session key when checkSessionKey is set).
    virtual bool sendMessageToNodeBrainAndWaitForResponse(const AuthAddress& node, const std::string& service,
                                                          const StringMap& request, std::string& replyService,
                                                          StringMap& reply, int timeoutMs, bool checkSessionKey) = 0;
    // The same through the master gateway session.
    virtual bool sendMessageToBrainAndWaitForResponse(const std::string& service, const StringMap& request,
                                                      std::string& replyService, StringMap& reply, int timeoutMs,
                                                      bool checkSessionKey) = 0;
};

} // namespace security
