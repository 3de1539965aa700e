#include "pinned_client/protocol/ThinPinnedLoginHandler.h"

#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "pinned_client/PinnedClientAutoUpdaterClient.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/archivers/StableArchivers.h"
#include "pinned_client/protocol/PinnedAuthKey.h"

namespace pinned {

ThinPinnedLoginHandler::ThinPinnedLoginHandler(std::shared_ptr<ThinPinnedClientSession> s, PinnedClientLogic* logic,
                                               PinnedClientEvents* events)
    : SimpleThinProtocolHandler<ThinPinnedClientSession>(std::move(s))
    , logic_(logic)
    , events_(events)
    , settings_(&logic->getSettings())
{
}

ThinPinnedLoginHandler::~ThinPinnedLoginHandler()
{
    sigslot::has_slots<ThinPinnedLoginHandler>::disconnect_all();
}

void ThinPinnedLoginHandler::onStart()
{
    session->thinProtocolSendHello();
    const std::string key = readAuthKey(*settings_->getConfigDB());
    const std::string hostName = CEnvironment::GetLocalHostName("");
    const std::string privateIp = getConnection() ? getConnection()->getProperties().readValue("private_ip") : "";

    // The deploy-time information stays stored until a login is accepted
    // (the client handler clears it then), so a failed login sends it again.
    std::string deployInfo;
    try {
        const wire::PinnedClientDeployTimeInfo info = settings_->getDeployTimeInfo();
        deployInfo = mapToEscapedString(storeDeployTimeInfo(info));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "unreadable deploy-time information cleared -- %s\n", e.what());
        settings_->clearDeployTimeInfo();
    }

    PinnedClientAutoUpdaterClient updater(logic_);
    const std::string version = updater.getClientVersion().toString();
    const std::string token = updater.getUpdateToken();

    nlohmann::json scoped;
    try {
        scoped = settings_->getScopedSystemId();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "failed to get scoped_system_id -- %s\n", e.what());
        scoped = nullptr;
    }
    const std::string platform = CEnvironment::GetPlatformId();

    session->pinned.authenticateBuilder(key, hostName, privateIp, version, token, deployInfo, platform, scoped);
    markFinished();
}

} // namespace pinned
