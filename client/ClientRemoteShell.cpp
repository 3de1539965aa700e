// The customer client's remote shell: a server per joined conference, the
// grant that hands a representative its address and token, and the chat
// status a refused command sends.
#include "client/ASDCustClient.h"

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "filetransfer/CFileTransferService.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "remote_shell/RemoteShellServer.h"
#include "scripts/canned/CannedScriptHandler.h"
#include "scripts/canned/FileTransferDownload.h"

namespace {

constexpr const char* kRemoteShellService = "remote_shell";
constexpr int kStatusTimeoutMs = 10000;

// Resource files come through the file-transfer service running at the time
// of the request: the client remakes it at each login, and the member that
// holds it outlives every handler.
canned::CannedScriptHandler::Options cannedScriptOptions(AMasterGatewaySessionClient* client,
                                                         const std::unique_ptr<CFileTransferService>& service)
{
    canned::CannedScriptHandler::Options options;
    options.downloadMaker = canned::fileTransferDownloadMaker(
        &client->getDispatcher(), client->getCallDelegator(), [&service]() -> std::optional<std::string> {
            if (!service)
                return std::nullopt;
            return service->serviceName();
        });
    return options;
}

} // namespace

void ASDCustClient::recreateRemoteShell()
{
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    if (!session_ || joined == nullptr)
        return;
    auto slots = std::make_unique<sigslot::has_slots<>>();
    std::unique_ptr<SDCustRemoteShellServer> next;
    try {
        // Each shell takes the canned scripts addressed to it.
        auto maker = [this](AMasterGatewaySessionClient* client, const RemoteShellServer::ConferenceKey& key,
                            const std::string& service, const std::string& ftsName,
                            const CGuid& guid) -> std::unique_ptr<ScriptHandler> {
            return std::make_unique<canned::CannedScriptHandler>(client, key, service, ftsName, guid,
                                                                 cannedScriptOptions(client, fileTransfer_));
        };
        next = std::make_unique<SDCustRemoteShellServer>(session_.get(), joined, &context_, maker);
    } catch (const std::exception& e) {
        // The previous server, if any, goes on serving.
        BLOG_PRINTF(BC_RS, BL_ERROR, "remote shell not served -- %s\n", e.what());
        if (!shellServer_) {
            grantProviders_.unregisterProvider(kRemoteShellService);
            setCapability(kRemoteShellService, "0");
        }
        return;
    }
    next->commandBlocked.connect(slots.get(), [this](RemoteShellProcess*, RemoteShellServerBase::SessionNumber number) {
        sendShellCommandBlocked(number.toString());
    });
    // The new server has published its address; the old one goes now.
    shellServer_ = std::move(next);
    shellSlots_ = std::move(slots);
    grantProviders_.registerProvider(kRemoteShellService, [this](const GrantRequest& request) {
        GrantAnswer answer;
        if (!shellServer_ || !conference_ || conference_->getJoinedConference() == nullptr) {
            answer.reason = "the service is not running";
            return answer;
        }
        std::string address = session_->getSessionValue("remote_shell_grant_info");
        if (address.empty())
            address = shellServer_->getAddress().toString();
        const std::string token =
            shellServer_->createRemoteShellClientAuth(request.requester, conference_->getJoinedConference()->getKey());
        answer.granted = true;
        answer.grantInfo = mapToEscapedString({{"authToken", token}, {"server_address", address}});
        return answer;
    });
    setCapability(kRemoteShellService, "3");
    BLOG_PRINTF(BC_RS, BL_NOTICE, "remote shell served at %s\n", shellServer_->getAddress().toString().c_str());
}

void ASDCustClient::recreateCannedScripts()
{
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    if (!session_ || joined == nullptr)
        return;
    // Nothing here runs its scripts: each is reported as run without error.
    cannedScripts_.reset();
    cannedScripts_ = std::make_unique<canned::CannedScriptHandler>(
        session_.get(), joined->getKey(), "screen_sharing", std::string(), cannedScriptOptions(session_.get(), fileTransfer_));
}

void ASDCustClient::destroyRemoteShell()
{
    shellSlots_.reset();
    shellServer_.reset();
}

void ASDCustClient::sendShellCommandBlocked(const std::string& memberNumber)
{
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    if (!session_ || joined == nullptr)
        return;
    const auto& key = joined->getKey();
    StringMap message{{"action", "MessageToConference"},
                      {"ckey", key.isNull() ? std::string() : key.value()},
                      {"gskey", session_->getSessionKey()},
                      {"filterTo_gsnumbers", memberNumber},
                      {"renderAsStatus", "1"},
                      {"body", EX_TR("An entered shell command has been blocked by your administrator.")},
                      {"statusType", "4"}};
    if (!session_->sendMessageToBrain("Chat", message, kStatusTimeoutMs, true))
        BLOG_PRINTF(BC_RS, BL_WARNING, "the blocked-command status did not go out\n");
}
