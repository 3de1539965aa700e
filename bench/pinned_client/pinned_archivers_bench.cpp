// One statistics store of a full pinned client record and one
// configuration load, each with a fresh archiver as their users build one,
// against the object-archive writer and reader of the same records (goal:
// within 2x).
#include "misc/util/escaped_map.h"
#include "objectmodel/wire/DeployRecords.h"
#include "pinned_client/archivers/StableArchivers.h"

#include <benchmark/benchmark.h>

namespace {

wire::PinnedClient fullRecord()
{
    wire::PinnedClient pc;
    const dato::mo::MetaClassBase* mc = wire::PinnedClient::staticMetaClass();
    for (uint32_t i = 0; i < mc->attributeCount(); ++i)
        mc->findAttributeOnChain(i)->attributeOf(&pc)->applyDefault();
    pc.computerName.set("reception-01");
    pc.fqdn.set("reception-01.corp.example");
    pc.thumbnail.set(std::string(2048, 'T'));
    pc.operatingSystem.set("Debian GNU/Linux 12 (bookworm)");
    pc.operatingSystemType.set(CEnvironment::kOSTypeLinux);
    for (int n = 0; n < 3; ++n) {
        net::NetworkInterface nic;
        nic.name = "eth" + std::to_string(n);
        nic.address = {10, 0, static_cast<uint8_t>(n), 7};
        nic.broadcast = {10, 0, static_cast<uint8_t>(n), 255};
        nic.prefixLength = 24;
        nic.subnet = {10, 0, static_cast<uint8_t>(n), 0};
        nic.hardwareAddress = {0, 0x16, 0x3e, 1, 2, static_cast<uint8_t>(n)};
        pc.networkInterfaces.mutableValue().push_back(nic);
    }
    pc.consoleUser.set("alice");
    pc.CPU.set("#&%0.42");
    pc.disk.set({{"/", "41%"}, {"/home", "73%"}, {"/var", "12%"}});
    pc.uptime.set(987654);
    pc.uniqueId.set(CGuid("00112233-4455-6677-8899-aabbccddeeff"));
    ManualProxyInfo proxy;
    proxy.kind = ManualProxyInfo::kHttp;
    proxy.host = "proxy.corp.example";
    proxy.port = 3128;
    proxy.user = "svc";
    pc.manualProxyInfo.set(proxy);
    return pc;
}

wire::PinnedClientConfig fullConfig()
{
    wire::PinnedClientConfig c;
    for (const auto& meta : wire::PinnedClientConfig::staticMetaClass()->attributes())
        meta->attributeOf(&c)->applyDefault();
    wire::PinnedClientMask wanted;
    for (size_t b : {4, 32, 35, 42, 43, 44, 57})
        wanted.set(b);
    c.statsUpdateAttributes.set(wanted);
    c.activeStatsUpdateInterval.set(clocks::Sec(300));
    c.passiveStatsUpdateInterval.set(clocks::Sec(3600));
    c.passiveServerCertificate.set(std::string(1200, 'C'));
    for (int n = 1; n <= 3; ++n) {
        RClusterNodeInfo node;
        node.nodeID = static_cast<uint32_t>(n);
        node.isEnabled = true;
        node.canonicalHostname = "node" + std::to_string(n) + ".appliance.example";
        node.port = 443;
        c.clusterNodes.mutableValue().push_back(node);
    }
    c.clusterPreferredNode.set(c.clusterNodes.get()[0]);
    c.clusterNodesChooseMethod.set("ordered");
    c.clusterNodesOptions.set({{"retry", "3"}});
    return c;
}

void StableStatsStore(benchmark::State& state)
{
    const wire::PinnedClient record = fullRecord();
    const wire::PinnedClientMask all = wire::PinnedClientMask::full();
    for (auto _ : state) {
        pinned::PinnedClientStableArchiver archiver;
        pinned::StableKeyMap map;
        archiver.store(record, all, map);
        std::string text = mapToEscapedString(map);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(StableStatsStore);

void ObjectArchiveStatsWrite(benchmark::State& state)
{
    const wire::PinnedClient record = fullRecord();
    for (auto _ : state) {
        std::string text = wire::recordArchive(record);
        benchmark::DoNotOptimize(text);
    }
}
BENCHMARK(ObjectArchiveStatsWrite);

void StableConfigLoad(benchmark::State& state)
{
    pinned::StableKeyMap map;
    {
        pinned::PinnedClientConfigStableArchiver archiver;
        archiver.store(fullConfig(), wire::PinnedClientConfigMask::full(), map);
    }
    const std::string text = mapToEscapedString(map);
    for (auto _ : state) {
        const wire::PinnedClientConfig c = pinned::loadPinnedClientConfig(escapedStringToMap(text));
        benchmark::DoNotOptimize(&c);
    }
}
BENCHMARK(StableConfigLoad);

void ObjectArchiveConfigRead(benchmark::State& state)
{
    const std::string text = wire::recordArchive(fullConfig());
    for (auto _ : state) {
        wire::PinnedClientConfig c;
        dato::ar::Unarchiver u(text);
        dato::mo::MetaClassBase::readFromArchive(*wire::PinnedClientConfig::staticMetaClass(), &c, u);
        benchmark::DoNotOptimize(&c);
    }
}
BENCHMARK(ObjectArchiveConfigRead);

// The parts of a configuration load: the map text alone, and the load of
// the map without the key list (which builds a second archiver).
void ConfigMapTextOnly(benchmark::State& state)
{
    pinned::StableKeyMap map;
    {
        pinned::PinnedClientConfigStableArchiver archiver;
        archiver.store(fullConfig(), wire::PinnedClientConfigMask::full(), map);
    }
    const std::string text = mapToEscapedString(map);
    for (auto _ : state) {
        pinned::StableKeyMap m = escapedStringToMap(text);
        benchmark::DoNotOptimize(&m);
    }
}
BENCHMARK(ConfigMapTextOnly);

void ConfigLoadWithoutKeyList(benchmark::State& state)
{
    pinned::StableKeyMap map;
    {
        pinned::PinnedClientConfigStableArchiver archiver;
        archiver.store(fullConfig(), wire::PinnedClientConfigMask::full(), map);
    }
    map.erase("sattr");
    for (auto _ : state) {
        const wire::PinnedClientConfig c = pinned::loadPinnedClientConfig(map);
        benchmark::DoNotOptimize(&c);
    }
}
BENCHMARK(ConfigLoadWithoutKeyList);

// What building and destroying the archivers costs by themselves.
void BuildConfigArchiver(benchmark::State& state)
{
    for (auto _ : state) {
        pinned::PinnedClientConfigStableArchiver archiver;
        benchmark::DoNotOptimize(&archiver);
    }
}
BENCHMARK(BuildConfigArchiver);

} // namespace

BENCHMARK_MAIN();
