// What the protocol thread asks of an upgrade thread, and the maker the
// program installs for it. Without a maker an upgrade request is logged
// and nothing is upgraded.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace pinned {

class PinnedClientEvents;
class PinnedClientLogic;

class UpgradeThreadApi {
public:
    // Stops the thread and waits for it without a limit.
    virtual ~UpgradeThreadApi() = default;
    virtual void start(size_t stackSize) = 0;
    virtual bool isRunning() const = 0;
    // Older than the limit after which a new request may replace it.
    virtual bool isStale() const = 0;
    // Asks the thread to end (its socket shut down, its stop flag set);
    // returns at once.
    virtual void stop() = 0;
    // Waits up to the limit for the thread to end; true when it has.
    virtual bool wait(int milliseconds) = 0;
};

// Made on the protocol thread for one request, with the app chooser name;
// not yet started.
using UpgradeThreadMaker = std::function<std::unique_ptr<UpgradeThreadApi>(
    PinnedClientLogic& logic, PinnedClientEvents& events, const std::string& appChooserName)>;

// Process-wide; a protocol thread takes the maker installed when it is built.
void installPinnedUpgradeThreadMaker(UpgradeThreadMaker maker);
UpgradeThreadMaker installedPinnedUpgradeThreadMaker();

} // namespace pinned
