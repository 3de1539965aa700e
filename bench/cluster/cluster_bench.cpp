// Login to all nodes of a three-node test appliance (the primary's
// handshake and the cluster's initialisation, then a session to each
// traffic node with its token) beside three single-node logins to the same
// appliance in the same run (the primary's handshake and initialisation,
// three times). Goal: BM_ClusterLoginToAllNodes within 1.2x of
// BM_ThreeSingleNodeLogins. The node work alone: BM_TrafficNodeSessions times
// only the sessions to the two traffic nodes after an untimed primary login
// (which replaced its feeder); goal within 2.4x of BM_OneSingleNodeLogin, at
// most 1.2x of a login per node.
#include <benchmark/benchmark.h>

#include "router/cluster/tests/cluster_test_util.h"

namespace {

using clustertest::ClientSide;
using clustertest::ClusterAppliance;

struct World {
    tlstest::TempDir dir;
    zvtest::TempDir settings;
    ClusterAppliance appliance{dir.path()};
    World() { clustertest::installSite(appliance.cacertDer); }
};

World& world()
{
    static World w;
    return w;
}

bool reach(ClientSide& client, uint32_t node)
{
    CRWMutexLocker holder;
    return client.cluster.getGWS(node, holder) != nullptr;
}

void BM_ClusterLoginToAllNodes(benchmark::State& state)
{
    World& w = world();
    if (!w.appliance.ok()) {
        state.SkipWithError("no appliance");
        return;
    }
    ClientSide client(w.settings);
    for (auto _ : state) {
        if (client.login(w.appliance.port(1)) != "<no exception>" || !reach(client, 2) || !reach(client, 3)) {
            state.SkipWithError("login failed");
            return;
        }
        state.PauseTiming();
        client.cluster.deinitialize();
        client.dropPrimaryLink();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ClusterLoginToAllNodes)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_ThreeSingleNodeLogins(benchmark::State& state)
{
    World& w = world();
    if (!w.appliance.ok()) {
        state.SkipWithError("no appliance");
        return;
    }
    ClientSide client(w.settings);
    for (auto _ : state) {
        for (int i = 0; i < 3; ++i) {
            if (client.login(w.appliance.port(1)) != "<no exception>") {
                state.SkipWithError("login failed");
                return;
            }
            state.PauseTiming();
            client.cluster.deinitialize();
            client.dropPrimaryLink();
            state.ResumeTiming();
        }
    }
}
BENCHMARK(BM_ThreeSingleNodeLogins)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TrafficNodeSessions(benchmark::State& state)
{
    World& w = world();
    if (!w.appliance.ok()) {
        state.SkipWithError("no appliance");
        return;
    }
    ClientSide client(w.settings);
    for (auto _ : state) {
        state.PauseTiming();
        const bool primary = client.login(w.appliance.port(1)) == "<no exception>";
        state.ResumeTiming();
        if (!primary || !reach(client, 2) || !reach(client, 3)) {
            state.SkipWithError("login failed");
            return;
        }
        state.PauseTiming();
        client.cluster.deinitialize();
        client.dropPrimaryLink();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_TrafficNodeSessions)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_OneSingleNodeLogin(benchmark::State& state)
{
    World& w = world();
    if (!w.appliance.ok()) {
        state.SkipWithError("no appliance");
        return;
    }
    ClientSide client(w.settings);
    for (auto _ : state) {
        if (client.login(w.appliance.port(1)) != "<no exception>") {
            state.SkipWithError("login failed");
            return;
        }
        state.PauseTiming();
        client.cluster.deinitialize();
        client.dropPrimaryLink();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_OneSingleNodeLogin)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
