// One idle housekeeping cycle of the pinned client logic (active mode,
// connected) against one read of a key from the same pinned store that the
// cycle reads (goal: at most 3x).
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/ev.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>

namespace {

class Thread : public pinned::ProtocolThreadApi {
public:
    bool isRunning() const override { return true; }
    void requestConnect() override {}
    void disconnect() override {}
    void requestUnpinToServer() override {}
    void sendStats(const wire::PinnedClient&, const wire::PinnedClientMask&) override {}
    std::string copyTextLocked() override { return std::string(); }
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

struct Setup {
    Setup()
    {
        char pattern[] = "/tmp/zvbench-housekeeping-XXXXXX";
        root = ::mkdtemp(pattern);
        CEnvironment::setArgs(std::vector<std::string>{root + "/zvclient"});
        CEnvironment::setDataDir(root + "/");
        settings = std::make_unique<CINIFileConfigDB>(root + "/settings.ini");
        pinnedStore = std::make_unique<CINIFileConfigDB>(root + "/settings.ini", "Pinned");
        proxy = std::make_unique<CINIFileConfigDB>(root + "/proxy.ini");
        factory = std::make_unique<COmniraConnectionFactory>(proxy.get(), nullptr, 'n');
        host = std::make_unique<Host>(*factory);
        pinned::installPinnedThreadMakers({[](pinned::PinnedClientLogic&) { return std::make_unique<Thread>(); }, {}});
        logic = std::make_unique<pinned::PinnedClientLogic>(host.get(), settings.get(), pinnedStore.get());
        logic->housekeeping();
        logic->onConnectionStatusChanged(pinned::kConnected);
    }
    ~Setup()
    {
        logic.reset();
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    std::string root;
    std::unique_ptr<CINIFileConfigDB> settings;
    std::unique_ptr<CINIFileConfigDB> pinnedStore;
    std::unique_ptr<CINIFileConfigDB> proxy;
    std::unique_ptr<COmniraConnectionFactory> factory;
    std::unique_ptr<Host> host;
    std::unique_ptr<pinned::PinnedClientLogic> logic;
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_IdleHousekeepingCycle(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state)
        s.logic->housekeeping();
}
BENCHMARK(BM_IdleHousekeepingCycle);

void BM_OneKeyRead(benchmark::State& state)
{
    Setup& s = setup();
    for (auto _ : state)
        benchmark::DoNotOptimize(s.pinnedStore->readValue("external_uninstall_state", "0"));
}
BENCHMARK(BM_OneKeyRead);

} // namespace

BENCHMARK_MAIN();
