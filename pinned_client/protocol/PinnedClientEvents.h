// The signal hub between the pinned client's threads: the logic on the main
// thread, the protocol thread and its connection's handlers, and the
// upgrade thread. It holds signals only; each connection decides which
// thread runs its slot.
#pragma once

#include "objectmodel/wire/DeployRecords.h"
#include "objectmodel/wire/PinnedClientConfig.h"
#include "objectmodel/wire/QuavItem.h"
#include "pinned_client/PinnedClientLogic.h"
#include "misc/util/sigslot.h"

#include <string>

namespace pinned {

// What the upgrade thread reports; the client handler tells only "running"
// from the rest.
enum PinnedClientUpgradeStatus : int32_t {
    kUpgradeIdle = 1,
    kUpgradeRunning = 2,
    kUpgradeFinished = 3,
    kUpgradeFailed = 4,
};

class PinnedClientEvents {
public:
    virtual ~PinnedClientEvents() = default;

    sigslot::signal<PinnedClientConnectionStatus> connectionStatusChanged;
    sigslot::signal<std::string> processShouldUnpin;
    sigslot::signal<const wire::PinnedClientMask> requestStats;
    sigslot::signal<const wire::PinnedClientConfig> configChanged;
    sigslot::signal<const wire::SpawnPinnedClientSupportSessionDetails> processShouldSpawnSession;
    sigslot::signal<const std::string&> upgradeRequested;
    sigslot::signal<std::string> deliverEndpointJob;
    sigslot::signal<wire::PinnedClient, wire::PinnedClientMask> statsUpdateReadyToUpload;
    sigslot::signal<> disconnect;
    sigslot::signal<> sendUnpinToServer;
    sigslot::signal<const PinnedClientUpgradeStatus, const std::string> upgradeStatusChanged;
};

} // namespace pinned
