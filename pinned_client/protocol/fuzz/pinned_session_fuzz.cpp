// Appliance bytes into a pinned connection stepped without a loop: the
// login handler, then the client handler over one session, a logic over
// settings in a temporary directory and a hub whose signals are counted.
// Authentication answers, unpins, configuration updates, pings and the
// commands after a login (statistics, start session, wake-up to a counting
// sender, endpoint jobs, refusals, upgrade requests) all reach the
// handlers' code, the settings writes included.
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CEnvironment.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "pinned_client/protocol/ThinPinnedClientHandler.h"
#include "pinned_client/protocol/ThinPinnedLoginHandler.h"
#include "thin/laspio/Connection.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include <unistd.h>

namespace {

class FeedStream : public laspio::Stream {
public:
    FeedStream()
        : Stream(nullptr)
    {
    }
    int read(void* buffer, int length) override
    {
        const int n = std::min(length, static_cast<int>(next.size()));
        std::memcpy(buffer, next.data(), static_cast<size_t>(n));
        next.erase(0, static_cast<size_t>(n));
        return n;
    }
    int write(const void*, int length) override { return length; }
    std::string next;
};

class Host : public pinned::PinnedClientProcessInterface {
public:
    explicit Host(COmniraConnectionFactory& f) : factory(f) {}
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return false; }
    bool isDrone() override { return false; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory; }
    ev::Context& getEventContext() override { return context; }
    bool hasSpawnedSession() override { return false; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails&) override { return false; }
    void launchEndpointJob(const std::string&) override {}
    void respawn() override {}
    void unpin(const std::string&) override {}
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override {}
    void onConnectionStatusChanged(int) override {}
    void onConfigChangedHook() override {}

    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
};

struct World {
    World()
    {
        char pattern[] = "/tmp/fuzz-pinned-session-XXXXXX";
        dir = ::mkdtemp(pattern) ? pattern : "/tmp";
        CEnvironment::setArgs(std::vector<std::string>{dir + "/zvclient"});
        CEnvironment::setDataDir(dir + "/");
        settings = std::make_unique<CINIFileConfigDB>(dir + "/settings.ini");
        pinnedStore = std::make_unique<CINIFileConfigDB>(dir + "/settings.ini", "Pinned");
        proxyDb = std::make_unique<CINIFileConfigDB>(dir + "/proxy.ini");
        factory = std::make_unique<COmniraConnectionFactory>(proxyDb.get(), nullptr, 'n');
        host = std::make_unique<Host>(*factory);
        logic = std::make_unique<pinned::PinnedClientLogic>(host.get(), settings.get(), pinnedStore.get());
    }
    std::string dir;
    std::unique_ptr<CINIFileConfigDB> settings;
    std::unique_ptr<CINIFileConfigDB> pinnedStore;
    std::unique_ptr<CINIFileConfigDB> proxyDb;
    std::unique_ptr<COmniraConnectionFactory> factory;
    std::unique_ptr<Host> host;
    std::unique_ptr<pinned::PinnedClientLogic> logic;
};

struct Counter : sigslot::has_slots<Counter> {
    size_t seen = 0;
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World world;
    static const bool kSenderInstalled = [] {
        // Nothing leaves the process.
        pinned::ThinPinnedClientHandler::setWakeupSender(
            [](const std::vector<std::vector<uint8_t>>& addresses, const std::string&) {
                return static_cast<int>(addresses.size());
            });
        return true;
    }();
    (void)kSenderInstalled;
    // The stored key: plain, so the rewrite path runs too.
    world.pinnedStore->writeValue("authKey", "fuzz-key");
    world.pinnedStore->writeValue("setup:unpin_on_auth_failure", (size & 1) != 0 ? "1" : "0");
    world.pinnedStore->writeValue("external_uninstall_state", (size & 2) != 0 ? "1" : "0");

    pinned::PinnedClientEvents events;
    Counter counter;
    events.connectionStatusChanged.connect(&counter, [&](pinned::PinnedClientConnectionStatus) { ++counter.seen; });
    events.configChanged.connect(&counter, [&](const wire::PinnedClientConfig&) { ++counter.seen; });
    events.processShouldUnpin.connect(&counter, [&](const std::string&) { ++counter.seen; });
    events.requestStats.connect(&counter, [&](const wire::PinnedClientMask) { ++counter.seen; });
    events.processShouldSpawnSession.connect(
        &counter, [&](const wire::SpawnPinnedClientSupportSessionDetails) { ++counter.seen; });
    events.deliverEndpointJob.connect(&counter, [&](std::string) { ++counter.seen; });
    events.upgradeRequested.connect(&counter, [&](const std::string&) { ++counter.seen; });

    auto* stream = new FeedStream;
    laspio::Connection connection(stream);
    connection.setName("PinnedClient");
    connection.getProperties().setValue("private_ip", std::string("127.0.0.1"), "");
    auto session = std::make_shared<pinned::ThinPinnedClientSession>();
    connection.pushProtocolHandler(new pinned::ThinPinnedLoginHandler(session, world.logic.get(), &events));
    connection.pushProtocolHandler(new pinned::ThinPinnedClientHandler(session, world.logic.get(), &events));
    session.reset();

    stream->next.assign(reinterpret_cast<const char*>(data), size);
    for (int i = 0; i < 64; ++i) {
        const laspio::StepResult r = connection.step();
        if (r == laspio::StepCloseConnection || connection.isFinishing())
            break;
        if (stream->next.empty() && i > 4)
            break;
    }
    // Requests of the main thread and the upgrade thread, then the end.
    wire::PinnedClientMask mask;
    mask.setAll();
    events.statsUpdateReadyToUpload(wire::PinnedClient(), mask);
    events.upgradeStatusChanged(pinned::kUpgradeRunning, "");
    events.sendUnpinToServer();
    events.disconnect();
    (void)connection.step();
    return 0;
}
