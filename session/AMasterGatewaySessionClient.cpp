#include "session/AMasterGatewaySessionClient.h"

#include "session/IMessageRouterCluster.h"

#include <algorithm>

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/AThread.h"
#include "misc/util/file_functions.h"
#include "router/CMessageRouter.h"
#include "security/ClientAuthMessage.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CGatewaySessionServices.h"
#include "session/CRecipientRegistrar.h"

AMasterGatewaySessionClient::AMasterGatewaySessionClient(std::string clientType, AConfigDB* db,
                                                         gws::CGatewaySessionServices& svc,
                                                         CGatewaySessionDirectorLink::NodeSession nodes)
    : AGatewaySessionClient(std::move(clientType), db, &svc, true)
    , masterServices(svc)
    , nodeSession(std::move(nodes))
    , directorLink(*this, [this](int32_t node, CRWMutexLocker& holder) { return sessionOfNode(node, holder); })
    , registrar(std::make_unique<message_dispatcher::CRecipientRegistrar>(&svc.dispatcher()))
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    authMessageManager = std::make_unique<CClientAuthMessageManager>(&directorLink);
    authTokenManager = std::make_unique<CClientAuthTokenManager>(authMessageManager.get());
    // Its own registrar: the base handshake withdraws only the session's
    // registrations, so these survive reconnections.
    registrar->registerRecipient([this](const message_dispatcher::CDispatchedMessage& m) { return onTempFileCreated(m); },
                                 "LocalFileTransfer", {{"action", "TempFileCreated"}}, 0, nullptr);
    registrar->registerRecipient([this](const message_dispatcher::CDispatchedMessage& m) { return onTempFileDeleted(m); },
                                 "LocalFileTransfer", {{"action", "TempFileDeleted"}}, 0, nullptr);
}

AMasterGatewaySessionClient::~AMasterGatewaySessionClient()
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    if (cluster_ != nullptr)
        cluster_->deinitialize();
    masterServices.dispatcher().setPrimaryFeeder(nullptr);
    authTokenManager.reset();
    authMessageManager.reset();
    registrar.reset();
}

void AMasterGatewaySessionClient::handshake(std::unique_ptr<CTCPSocket> socket, const StringMap& values)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    AGatewaySessionClient::handshake(std::move(socket), values);
    masterServices.dispatcher().setPrimaryFeeder(masterServices.feederOf(*this));
    // The gateway key replaces the stored key only once it has carried a
    // whole handshake: a handshake that fails later retries with the key
    // that authenticated.
    if (storeSessionKey && configDB != nullptr && !sessionKey.empty())
        storeProtectedValue(*configDB, "sessionKey", sessionKey);
}

message_dispatcher::CDispatcher& AMasterGatewaySessionClient::getDispatcher() { return masterServices.dispatcher(); }

void AMasterGatewaySessionClient::onSessionKeyReceived(const std::string&)
{
    // Stored (protected, never in the clear) once the handshake is through.
}

void AMasterGatewaySessionClient::shutdownConnections()
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    AThread::sleep(0, 250);
    if (cluster_ != nullptr)
        cluster_->deinitialize();
    getRouter().shutdownRemoteConnections(2);
}

AGatewaySessionClient* AMasterGatewaySessionClient::sessionOfNode(int32_t node, CRWMutexLocker& holder)
{
    if (static_cast<uint32_t>(node) == getBrainAddress().nodeID)
        return this;
    if (cluster_ != nullptr)
        return cluster_->getGWS(static_cast<uint32_t>(node), holder);
    return nodeSession ? nodeSession(node, holder) : nullptr;
}

bool AMasterGatewaySessionClient::sendMessageToNode(int32_t node, const std::string& service, const StringMap& values,
                                                    int timeoutMs)
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = sessionOfNode(node, holder);
    if (session == nullptr) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "cluster node send failed -- gws was null\n");
        return false;
    }
    return session->sendMessageToBrain(service, values, timeoutMs, true);
}

bool AMasterGatewaySessionClient::sendMessageToNodeBrainAndWaitForResponse(int32_t node, const std::string& service,
                                                                           StringMap& request,
                                                                           std::string& replyService,
                                                                           StringMap& reply, int timeoutMs,
                                                                           bool checkSessionKey)
{
    CRWMutexLocker holder;
    AGatewaySessionClient* session = sessionOfNode(node, holder);
    if (session == nullptr) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "cluster node send failed -- gws was null\n");
        return false;
    }
    return session->sendMessageToBrainAndWaitForResponse(service, request, replyService, reply, timeoutMs,
                                                         checkSessionKey, true);
}

void AMasterGatewaySessionClient::removeTempTransferFiles(AConfigDB& db)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    for (const std::string& path : db.readList(kTempFileList, kTempFileSection)) {
        const int error = removeFile(path);
        if (error != 0)
            BLOG_PRINTF(BC_GWS, BL_ERROR, "error removing temp transfer file: '%s' -- %d\n", path.c_str(), error);
    }
    db.deleteKey(kTempFileSection);
}

bool AMasterGatewaySessionClient::onTempFileCreated(const message_dispatcher::CDispatchedMessage& message)
{
    if (!message.isFromLocalRouter() || configDB == nullptr)
        return false;
    std::vector<std::string> list = configDB->readList(kTempFileList, kTempFileSection);
    list.push_back(message.getValue("filename"));
    configDB->writeList(kTempFileList, list, kTempFileSection);
    return true;
}

bool AMasterGatewaySessionClient::onTempFileDeleted(const message_dispatcher::CDispatchedMessage& message)
{
    if (!message.isFromLocalRouter() || configDB == nullptr)
        return false;
    std::vector<std::string> list = configDB->readList(kTempFileList, kTempFileSection);
    const std::string name = message.getValue("filename");
    list.erase(std::remove(list.begin(), list.end(), name), list.end());
    configDB->writeList(kTempFileList, list, kTempFileSection);
    return true;
}
