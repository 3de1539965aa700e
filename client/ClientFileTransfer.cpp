// The customer client's file-transfer service: made after each login over
// the new connection, and the grant that gives a representative a token
// and the engine's address.
#include "client/ASDCustClient.h"

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/chat/ChatContext.h"
#include "filetransfer/CFileTransferService.h"
#include "logging/blog.h"

namespace {

constexpr const char* kFileTransferService = "file_transfer";
// The capability a representative's console reads before it asks for a
// transfer grant.
constexpr const char* kFileSystemCapability = "file_system";

}  // namespace

void ASDCustClient::recreateFileTransfer()
{
    // One service at a time serves "LocalFileTransfer" on the dispatcher.
    // The chat's file objects point at the old one: they go first (the
    // conference that follows builds the chat again).
    chat_.reset();
    fileTransfer_.reset();
    if (!session_)
        return;
    try {
        fileTransfer_ = std::make_unique<CFileTransferService>(std::string(), session_.get());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "file transfer not served -- %s\n", e.what());
        grantProviders_.unregisterProvider(kFileTransferService);
        setCapability(kFileSystemCapability, "0");
        return;
    }
    grantProviders_.registerProvider(kFileTransferService, [this](const GrantRequest& request) {
        GrantAnswer answer;
        if (!fileTransfer_) {
            answer.reason = "the service is not running";
            return answer;
        }
        const auto value = [&](const char* key) {
            const auto it = request.values->find(key);
            return it == request.values->end() ? std::string() : it->second;
        };
        const std::string token = fileTransfer_->createSecurityToken(
            value("downloadPermitted") == "1", value("uploadPermitted") == "1", value("deletePermitted") == "1",
            splitEscaped(value("sharePaths"), ';'), kFileTransferTokenLifetime);
        if (token.empty()) {
            answer.reason = "no file-transfer rights in the grant";
            return answer;
        }
        answer.granted = true;
        answer.grantInfo = mapToEscapedString(
            {{"securityToken", token}, {"fts_address", fileTransfer_->getListenerAddress().toString()}});
        return answer;
    });
    setCapability(kFileSystemCapability, "3");
    BLOG_PRINTF(BC_FT, BL_NOTICE, "file transfer served at %s\n",
                fileTransfer_->getListenerAddress().toString().c_str());
}

void ASDCustClient::destroyFileTransfer()
{
    grantProviders_.unregisterProvider(kFileTransferService);
    setCapability(kFileSystemCapability, "0");
    chat_.reset();
    fileTransfer_.reset();
}
