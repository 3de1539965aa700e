#include "pinned_client/PinnedClientAutoUpdaterClient.h"

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"

#include <stdexcept>

namespace pinned {

PinnedClientAutoUpdaterClient::PinnedClientAutoUpdaterClient(PinnedClientLogic* logic)
    : CAutoUpdaterClient(*logic->getSettings().getConfigDB())
    , logic_(logic)
    , wallClock_([] { return static_cast<int64_t>(clocks::realtimeSec().value()); })
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "PinnedClientAutoUpdaterClient\n");
}

PinnedClientAutoUpdaterClient::~PinnedClientAutoUpdaterClient()
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "~PinnedClientAutoUpdaterClient\n");
}

void PinnedClientAutoUpdaterClient::prepareToExecuteUpdateFile(const OmniraVersion& version)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    AConfigDB& store = settings();
    store.writeValue("connection_type", "1");
    PinnedClientProcessInterface* host = logic_->getProcessInterface();
    if (!host->isDrone()) {
        store.writeValue("online_heartbeat", std::to_string(wallClock_() + 1800));
        host->prepareForAutoUpdate(version);
    }
}

void PinnedClientAutoUpdaterClient::executeUpdateFile(const OmniraVersion& serverVersion,
                                                      const std::string& installerPath,
                                                      const std::vector<std::string>& installerArgs,
                                                      ExecuteBehavior behaviour, bool flag)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    PinnedClientProcessInterface* host = logic_->getProcessInterface();
    if (host->isDrone()) {
        // The drone manager verifies the installer and, once it is about to
        // run it, switches the installation to active mode.
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "telling drone manager to execute the auto-update file\n");
        AConfigDB& store = settings();
        store.writeValue("dms_command", "2");
        store.writeValue("dms_auto_update_version", serverVersion.toString());
        store.writeValue("dms_auto_update_filename", installerPath);
        store.writeValue("dms_auto_update_parameters", joinEscaped(installerArgs, ';'));
        store.writeValue("dms_auto_update_execute_behavior", std::to_string(static_cast<int>(behaviour)));
        host->signalDroneManager();
        terminateProcess();
        return;
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "executing the auto-update file ourself (non-drone)\n");
    // The locks and the two values change only for an installer that passed
    // its checks and is being started (beforeInstallerStart).
    pending_ = serverVersion;
    prepared_.reset();
    try {
        runInstaller(serverVersion, installerPath, installerArgs, behaviour, flag);
    } catch (...) {
        if (prepared_ && !installerStarted())
            undoPreparation();
        throw;
    }
    if (!prepared_) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "update refused: the installer did not pass its checks\n");
        throw std::runtime_error("update refused: the installer did not pass its checks");
    }
}

void PinnedClientAutoUpdaterClient::beforeInstallerStart()
{
    AConfigDB& store = settings();
    prepared_ = Prepared{store.readValue("connection_type", std::string()),
                         store.readValue("online_heartbeat", std::string())};
    prepareToExecuteUpdateFile(pending_);
}

void PinnedClientAutoUpdaterClient::undoPreparation()
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "the update's installer did not start; going on as before\n");
    AConfigDB& store = settings();
    store.writeValue("connection_type", prepared_->connectionType);
    store.writeValue("online_heartbeat", prepared_->onlineHeartbeat);
    prepared_.reset();
    logic_->getProcessInterface()->resumeAfterAbandonedUpdate();
}

void PinnedClientAutoUpdaterClient::runInstaller(const OmniraVersion& serverVersion, const std::string& installerPath,
                                                 const std::vector<std::string>& installerArgs,
                                                 ExecuteBehavior behaviour, bool flag)
{
    CAutoUpdaterClient::executeUpdateFile(serverVersion, installerPath, installerArgs, behaviour, flag);
}

void PinnedClientAutoUpdaterClient::terminateProcess()
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "terminateProcess\n");
    logic_->getProcessInterface()->terminateProcess();
}

} // namespace pinned
