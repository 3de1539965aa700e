// The controller of a pinned client process. This form holds the settings
// and the endpoint-job processor, prepares the updater's keys and stores
// the scoped system identity on its first housekeeping; connecting to the
// appliance comes on top of it.
#pragma once

#include "pinned_client/PinnedClientEndpointJobProcessor.h"
#include "pinned_client/PinnedClientSettings.h"

#include <memory>

class AConfigDB;

namespace pinned {

class PinnedClientProcessInterface;

class PinnedClientLogic {
public:
    PinnedClientLogic(PinnedClientProcessInterface* host, AConfigDB* clientSettings, AConfigDB* pinnedSettings);
    virtual ~PinnedClientLogic();
    PinnedClientLogic(const PinnedClientLogic&) = delete;
    PinnedClientLogic& operator=(const PinnedClientLogic&) = delete;

    // Once per main-loop cycle.
    void housekeeping();
    // "AppPath" and the build keys the updater reads, into the pinned store.
    void autoUpdateInitialization();

    PinnedClientSettings& getSettings() { return *settings_; }
    const PinnedClientSettings& getSettings() const { return *settings_; }
    PinnedClientProcessInterface* getProcessInterface() const { return host_; }
    PinnedClientEndpointJobProcessor& getEndpointJobProcessor() { return *endpointJobProcessor_; }
    int getConnectionStatus() const { return connectionStatus_; }

private:
    PinnedClientProcessInterface* host_;
    std::unique_ptr<PinnedClientSettings> settings_;
    std::unique_ptr<PinnedClientEndpointJobProcessor> endpointJobProcessor_;
    int connectionStatus_ = 1;
    bool scopedSystemIdPending_ = true;
};

} // namespace pinned
