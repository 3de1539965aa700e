#include "pinned_client/PinnedClientAutoUpdaterClient.h"

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"

#include <algorithm>
#include <exception>
#include <stdexcept>

namespace pinned {
namespace {
// The status of a foreground installer's run; -1 for any other failure.
int32_t foregroundStatus(const std::exception_ptr& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (const CAutoUpdaterClient::UpdateException& e) {
        return e.status();
    } catch (...) {
    }
    return -1;
}
} // namespace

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
        if (prepared_ && !installerStarted()) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "the update's installer did not start; going on as before\n");
            undoPreparation();
        } else if (prepared_ && behaviour == ExecuteAndWait) {
            // A foreground installer comes back here whatever its outcome: one
            // that succeeded ends this process as a detached start does; one
            // that failed leaves it the installation's only client.
            const int32_t status = foregroundStatus(std::current_exception());
            if (status == 0) {
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "the update's installer finished; ending\n");
                terminateProcess();
            } else {
                BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR,
                            "the update's installer failed with status %d; going on as before\n",
                            static_cast<int>(status));
                undoPreparation();
            }
        }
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
    const std::vector<std::string> keys = store.getKeyNames();
    const auto saved = [&](const char* key) -> std::optional<std::string> {
        if (std::find(keys.begin(), keys.end(), key) == keys.end())
            return std::nullopt;
        return store.readValue(key, std::string());
    };
    prepared_ = Prepared{saved("connection_type"), saved("online_heartbeat")};
    prepareToExecuteUpdateFile(pending_);
}

void PinnedClientAutoUpdaterClient::undoPreparation()
{
    AConfigDB& store = settings();
    // A value that was not there goes again.
    const auto restore = [&](const char* key, const std::optional<std::string>& value) {
        if (value)
            store.writeValue(key, *value);
        else
            store.clearValue(key);
    };
    restore("connection_type", prepared_->connectionType);
    restore("online_heartbeat", prepared_->onlineHeartbeat);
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
