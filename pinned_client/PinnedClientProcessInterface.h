// What the pinned client logic may ask of the process that hosts it.
#pragma once

#include <string>

class COmniraConnectionFactory;
class OmniraVersion;
namespace ev {
class Context;
}
namespace wire {
class SpawnPinnedClientSupportSessionDetails;
}

namespace pinned {

class PinnedClientProcessInterface {
public:
    virtual bool isPinnedClient() = 0;
    virtual bool isDroneManager() = 0;
    virtual bool isDrone() = 0;
    virtual COmniraConnectionFactory& getConnectionFactory() = 0;
    virtual ev::Context& getEventContext() = 0;
    virtual bool hasSpawnedSession() = 0;
    virtual bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details) = 0;
    virtual void launchEndpointJob(const std::string& job) = 0;
    virtual void respawn() = 0;
    virtual void unpin(const std::string& reason) = 0;
    virtual void onCheckInFinished(int code) = 0;
    virtual void signalDroneManager() = 0;
    virtual void prepareForAutoUpdate(const OmniraVersion& version) = 0;
    // An installer prepared for did not start: take the locks back.
    virtual void resumeAfterAbandonedUpdate() {}
    // Ends the process (exit code 0).
    virtual void terminateProcess() = 0;
    virtual void onConnectionStatusChanged(int status) = 0;
    virtual void onConfigChangedHook() = 0;

protected:
    virtual ~PinnedClientProcessInterface() = default;
};

} // namespace pinned
