// The systemd unit the installation's "control start" writes for the pinned
// client, as the service stub sees it: where it lives and how it goes.
#pragma once

#include <functional>
#include <string>

namespace pinned {

// "$ZV_UNIT_DIR" when set, else the system folder for root and the user's
// own (XDG_CONFIG_HOME or ~/.config, then systemd/user) for anyone else.
std::string serviceUnitDirectory(bool systemScope);
// True when systemd runs the machine (its run folder, or
// "$ZV_SYSTEMD_RUN_DIR", exists).
bool systemdIsRunning();

// Stops, disables and deletes "<name>.service" in both scopes this user may
// touch; true when a unit file was deleted. `run` runs one systemctl
// argument vector (a seam for tests).
using SystemctlRunner = std::function<void(const std::vector<std::string>&)>;
bool removeServiceUnit(const std::string& serviceName, const SystemctlRunner& run = {});

// Routes SIGTERM and SIGINT to a callback run on a thread of its own, for as
// long as it lives; the actions before it come back when it goes.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void(int)> onSignal);
    ~TerminationSignals();
    TerminationSignals(const TerminationSignals&) = delete;
    TerminationSignals& operator=(const TerminationSignals&) = delete;

private:
    struct State;
    State* state_;
};

} // namespace pinned
