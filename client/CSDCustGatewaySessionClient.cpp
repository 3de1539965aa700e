#include "client/CSDCustGatewaySessionClient.h"

#include <stdexcept>

#include "client/ASDCustClient.h"
#include "config/AConfigDB.h"
#include "config/CINIFileConfigDB.h"
#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/escaped_map.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "session/HandshakeLines.h"

namespace {
constexpr const char* kRotateCount = "sdcust_sessionKeyRotateCount";
constexpr const char* kAuthenticated = "0 Authenticated";
constexpr const char* kStoredKeyUnreadable = "stored key unreadable";
}  // namespace

CSDCustGatewaySessionClient::CSDCustGatewaySessionClient(ASDCustClient* client, AConfigDB& settings,
                                                         gws::CGatewaySessionServices& services,
                                                         mrs::CMessageRouterCluster* cluster)
    : AMasterGatewaySessionClient(kClientType, &settings, services)
    , CAutoUpdaterClient(settings)
    , client_(client)
    , settings_(settings)
    , routerCluster_(cluster)
{
    setCluster(cluster);
    setMessageRouterCluster(cluster);
    storeSessionKey = true;
}

CSDCustGatewaySessionClient::~CSDCustGatewaySessionClient() = default;

void CSDCustGatewaySessionClient::handshake(std::unique_ptr<CTCPSocket> socket, const StringMap& values)
{
    if (routerCluster_ != nullptr)
        routerCluster_->deinitialize();
    AMasterGatewaySessionClient::handshake(std::move(socket), values);
    if (routerCluster_ != nullptr)
        routerCluster_->initialize(this);
}

std::string CSDCustGatewaySessionClient::storedSessionKey(AConfigDB& settings)
{
    const std::string stored = settings.readValue("sessionKey");
    if (stored.compare(0, config::kSecureValuePrefix.size(), config::kSecureValuePrefix) == 0) {
        // A protected value that does not open (another master key, a byte
        // changed) is never an older writer's clear key: nothing is sent, the
        // file keeps it as it is, and the run ends with the reason.
        try {
            config::SecretBytes secret = settings.readSecureValue("sessionKey", 'u');
            return std::string(secret.data(), secret.data() + secret.size());
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_GWS, BL_ERROR, "%s -- %s\n", kStoredKeyUnreadable, e.what());
            throw std::runtime_error(kStoredKeyUnreadable);
        }
    }
    // Not protected: an older writer's clear text. Protect it now.
    if (!stored.empty())
        storeProtectedValue(settings, "sessionKey", stored);
    return stored;
}

void CSDCustGatewaySessionClient::checkAuth(CTCPSocket& socket)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    StringMap line;
    line["sessionKey"] = storedSessionKey(settings_);
    line["sessionKeyRotateCount"] = std::to_string(settings_.getInt(kRotateCount, 0));
    const bool pinnedAdHoc = client_ != nullptr && client_->isPinnedAdHoc();
    line["pinnedAdHoc"] = std::string(1, pinnedAdHoc ? '1' : '0');
    if (pinnedAdHoc && client_ != nullptr)
        for (const auto& [key, value] : client_->pinnedKeyValues())
            line[key] = value;
    const std::string text = mapToEscapedString(line) + "\n";
    int error = 0;
    const int written = socket.write(CTCPSocket::WaitAll, text.data(), static_cast<int>(text.size()), error);
    if (written != static_cast<int>(text.size()))
        throw std::runtime_error(kAuthFailed);
    // 255 characters and the line feed.
    const std::optional<std::string> answer = gws::readBoundedLine(socket, 256);
    if (!answer || answer->compare(0, 15, kAuthenticated) != 0 || answer->size() < 15) {
        if (answer)
            BLOG_PRINTF(BC_GWS, BL_ERROR, "authentication refused -- '%s'\n", answer->c_str());
        throw std::runtime_error(kAuthFailed);
    }
    if (answer->find(";SessionKeyRotated") != std::string::npos)
        settings_.setInt(kRotateCount, settings_.getInt(kRotateCount, 0) + 1);
}

void CSDCustGatewaySessionClient::executeUpdateFile(const OmniraVersion& serverVersion,
                                                    const std::string& installerPath,
                                                    const std::vector<std::string>& installerArgs,
                                                    ExecuteBehavior behaviour, bool flag)
{
    if (client_ != nullptr)
        client_->unlockAllSingletons();
    const std::string instance = settings_.readValue("startup_animation_instance_id", "", "cb");
    const std::string deployment = settings_.readValue("deploymentPath", "", "cb");
    if (!instance.empty() && !deployment.empty()) {
        const std::string path = deployment + (deployment.back() == '/' ? "" : "/") + "cb.ini";
        BLOG_PRINTF(BC_NONE, BL_INFO, "writing startup_animation_instance_id: %s to %s.\n", instance.c_str(),
                    path.c_str());
        try {
            CINIFileConfigDB cb(path, "", 0);
            cb.writeValue("startup_animation_instance_id", instance);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "Failed to write startup_animation_instance_id: %s\n", e.what());
        }
    }
    CAutoUpdaterClient::executeUpdateFile(serverVersion, installerPath, installerArgs, behaviour, flag);
}
