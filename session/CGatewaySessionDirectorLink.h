// The token check's door to the appliance (security::IDirectorLink) over a
// gateway session. A node other than the session's own is reached through
// the session the router cluster holds for it, found by nodeSession.
#pragma once

#include "misc/util/CRWMutex.h"

#include <functional>

#include "security/DirectorLink.h"
#include "session/AGatewaySessionClient.h"

class CGatewaySessionDirectorLink : public security::IDirectorLink {
public:
    // The session of a node; none when the cluster does not hold it.
    // While a session is returned, holder keeps it from going away.
    using NodeSession = std::function<AGatewaySessionClient*(int32_t node, CRWMutexLocker& holder)>;

    explicit CGatewaySessionDirectorLink(AGatewaySessionClient& session, NodeSession nodeSession = NodeSession())
        : session_(session)
        , nodeSession_(std::move(nodeSession))
    {
    }

    std::string gatewaySessionKey() const override { return session_.getSessionKey(); }
    bool sendMessageToNodeBrainAndWaitForResponse(const security::AuthAddress& node, const std::string& service,
                                                  const StringMap& request, std::string& replyService,
                                                  StringMap& reply, int timeoutMs, bool checkSessionKey) override;
    bool sendMessageToBrainAndWaitForResponse(const std::string& service, const StringMap& request,
                                              std::string& replyService, StringMap& reply, int timeoutMs,
                                              bool checkSessionKey) override;

private:
    AGatewaySessionClient& session_;
    NodeSession nodeSession_;
};
