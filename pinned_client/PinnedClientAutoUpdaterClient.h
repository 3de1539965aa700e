// The appliance's updater for the pinned client: its state in the pinned
// store, active mode and a pushed-forward offline clock before an installer
// runs, a drone handing the installer to its drone manager, and the end of
// the process through the host.
#pragma once

#include "session/update/CAutoUpdaterClient.h"

#include <optional>

namespace pinned {

class PinnedClientLogic;

class PinnedClientAutoUpdaterClient : public CAutoUpdaterClient {
public:
    explicit PinnedClientAutoUpdaterClient(PinnedClientLogic* logic);
    ~PinnedClientAutoUpdaterClient() override;

    void executeUpdateFile(const OmniraVersion& serverVersion, const std::string& installerPath,
                           const std::vector<std::string>& installerArgs, ExecuteBehavior behaviour,
                           bool flag) override;
    void terminateProcess() override;

    void prepareToExecuteUpdateFile(const OmniraVersion& version);

    // Seam for tests: the wall clock in seconds.
    void setWallClock(std::function<int64_t()> clock) { wallClock_ = std::move(clock); }

protected:
    void beforeInstallerStart() override;
    // The base's run of the installer (a seam for tests).
    virtual void runInstaller(const OmniraVersion& serverVersion, const std::string& installerPath,
                              const std::vector<std::string>& installerArgs, ExecuteBehavior behaviour, bool flag);

private:
    // The values as they were; none for a key that was not there.
    struct Prepared {
        std::optional<std::string> connectionType;
        std::optional<std::string> onlineHeartbeat;
    };
    // Writes back what the preparation overwrote and takes the locks again.
    void undoPreparation();

    PinnedClientLogic* logic_;
    std::function<int64_t()> wallClock_;
    OmniraVersion pending_;
    // What the preparation overwrote; set once it ran.
    std::optional<Prepared> prepared_;
};

} // namespace pinned
