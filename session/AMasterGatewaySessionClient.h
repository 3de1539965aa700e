// The session to the appliance's primary node: its feeder becomes the
// dispatcher's primary one after each successful handshake, it keeps the
// register of temporary transfer files, owns the client-auth message and
// token managers, and reaches the brain of any node of the cluster.
#pragma once

#include <memory>
#include <string>

#include "session/AGatewaySessionClient.h"
#include "misc/util/CRWMutex.h"
#include "session/CGatewaySessionDirectorLink.h"

class CClientAuthMessageManager;
class CClientAuthTokenManager;

namespace message_dispatcher {
class CDispatcher;
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

namespace gws {
class CGatewaySessionServices;
}

namespace mrs {
class IMessageRouterCluster;
class CMessageRouterCluster;
}  // namespace mrs

class AMasterGatewaySessionClient : public AGatewaySessionClient {
public:
    static constexpr const char* kTempFileSection = "ft_tempfiles";
    static constexpr const char* kTempFileList = "file";

    // nodeSession: the router cluster's session of a node (none: only this
    // session's own node is reachable).
    AMasterGatewaySessionClient(std::string clientType, AConfigDB* configDB, gws::CGatewaySessionServices& services,
                                CGatewaySessionDirectorLink::NodeSession nodeSession = {});
    ~AMasterGatewaySessionClient() override;

    void handshake(std::unique_ptr<CTCPSocket> socket, const StringMap& values) override;

    // The router cluster this session is the primary of (none: only this
    // session's own node is reachable). Not owned.
    void setCluster(mrs::IMessageRouterCluster* cluster) { cluster_ = cluster; }
    mrs::IMessageRouterCluster* getCluster() const { return cluster_; }
    // The same cluster as its concrete class (for its ping address), set by
    // whoever made it; this library never makes one. Not owned.
    void setMessageRouterCluster(mrs::CMessageRouterCluster* cluster) { messageRouterCluster_ = cluster; }
    mrs::CMessageRouterCluster* getMessageRouterCluster() const { return messageRouterCluster_; }
    // The dispatcher's services this session (and the cluster's traffic-node
    // sessions) run on.
    gws::CGatewaySessionServices& getMasterServices() { return masterServices; }
    // The dispatcher the session's feeder and recipients run on.
    message_dispatcher::CDispatcher& getDispatcher();

    // Logout and uninstallation: the cluster lets its node sessions go and
    // the router's links to the appliance go.
    void shutdownConnections();

    bool sendMessageToNode(int32_t node, const std::string& service, const StringMap& values, int timeoutMs);
    bool sendMessageToNodeBrainAndWaitForResponse(int32_t node, const std::string& service, StringMap& request,
                                                  std::string& replyService, StringMap& reply, int timeoutMs,
                                                  bool checkSessionKey);

    // Removes every registered temporary transfer file, then the register.
    static void removeTempTransferFiles(AConfigDB& configDB);

    bool onTempFileCreated(const message_dispatcher::CDispatchedMessage& message);
    bool onTempFileDeleted(const message_dispatcher::CDispatchedMessage& message);

    CClientAuthMessageManager& getAuthMessageManager() { return *authMessageManager; }
    CClientAuthTokenManager& getAuthTokenManager() { return *authTokenManager; }
    security::IDirectorLink& getDirectorLink() { return directorLink; }

protected:
    void onSessionKeyReceived(const std::string& sessionKey) override;

    bool storeSessionKey = false;

private:
    // The session of a node; the holder keeps the cluster locked while it is used.
    AGatewaySessionClient* sessionOfNode(int32_t node, CRWMutexLocker& holder);

    gws::CGatewaySessionServices& masterServices;
    CGatewaySessionDirectorLink::NodeSession nodeSession;
    mrs::IMessageRouterCluster* cluster_ = nullptr;
    mrs::CMessageRouterCluster* messageRouterCluster_ = nullptr;
    CGatewaySessionDirectorLink directorLink;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar;
    std::unique_ptr<CClientAuthMessageManager> authMessageManager;
    std::unique_ptr<CClientAuthTokenManager> authTokenManager;
};
