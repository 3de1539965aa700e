// A 16 MiB router stream between a customer's and a representative's
// session logged in to the test appliance: over the direct P2P link the two
// form through the appliance, and over the appliance's hub route (the
// Python relay) in the same run. Goals: the direct link at least 1.2x the
// hub route's throughput, and at least 0.8x BM_BareTls13PskCopy's.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <thread>

#include "router/CMailbox.h"
#include "router/cluster/tests/cluster_test_util.h"
#include "router/p2p/P2PManager.h"

namespace {

using clustertest::ClientSide;
using clustertest::ClusterAppliance;

constexpr size_t kStreamMessage = 16000;
constexpr int kStreamCount = (16 << 20) / static_cast<int>(kStreamMessage) + 1;

struct HubWorld {
    tlstest::TempDir dir;
    zvtest::TempDir customerDir;
    zvtest::TempDir repDir;
    ClusterAppliance appliance{dir.path()};
    std::unique_ptr<ClientSide> customer;
    std::unique_ptr<ClientSide> rep;
    bool ready = false;

    HubWorld()
    {
        if (!appliance.ok())
            return;
        clustertest::installSite(appliance.cacertDer);
        customer = std::make_unique<ClientSide>(customerDir);
        rep = std::make_unique<ClientSide>(repDir);
        if (customer->login(appliance.port(1)) != "<no exception>" || rep->login(appliance.port(1)) != "<no exception>")
            return;
        // Throughput only: every request is taken.
        mrs::P2PManagerOptions c;
        c.vouchesFor = [](const mrs::RAddress&) { return true; };
        c.loopbackForTests = true;
        mrs::P2PLinkManager::install(customerRouter(), c);
        customer->cluster.createP2PManager(1, "", 0);
        mrs::P2PManagerOptions r;
        r.loopbackForTests = true;
        mrs::P2PLinkManager::install(repRouter(), r);
        rep->cluster.createP2PManager(3, "", 0);
        ready = true;
    }
    mrs::CMessageRouter& customerRouter() { return customer->master->getRouter(); }
    mrs::CMessageRouter& repRouter() { return rep->master->getRouter(); }
    bool linked() { return repRouter().hasConnectionTo(customerRouter().getRouterID()); }

    bool link()
    {
        if (linked())
            return true;
        repRouter().attemptDirectConnection(
            mrs::RAddress(customerRouter().getNodeID(), customerRouter().getRouterID(), 2), 3);
        return clustertest::eventually([&] { return linked(); }, 60000);
    }
    bool unlink()
    {
        if (!linked())
            return true;
        repRouter().removeDirectConnection(mrs::RAddress(customerRouter().getNodeID(), customerRouter().getRouterID(), 0));
        return clustertest::eventually([&] { return !linked(); }, 20000);
    }

    // 16 MiB from the representative to the customer.
    bool stream()
    {
        auto from = repRouter().createMailbox();
        auto to = customerRouter().createMailbox();
        from->allocateAddress(0);
        const mrs::RAddress dest = to->allocateAddress(0);
        const std::string payload(kStreamMessage, 's');
        bool all = true;
        std::thread reader([&] {
            std::string got;
            for (int i = 0; i < kStreamCount && all; ++i)
                all = to->readPayload(got, 30000);
        });
        bool written = true;
        for (int i = 0; i < kStreamCount && written; ++i)
            written = from->write(dest, payload, 30000) > 0;
        reader.join();
        return written && all;
    }
};

HubWorld& hubWorld()
{
    static HubWorld w;
    return w;
}

void runStream(benchmark::State& state, bool direct)
{
    HubWorld& w = hubWorld();
    if (!w.ready) {
        state.SkipWithError("no appliance or no login");
        return;
    }
    if (!(direct ? w.link() : w.unlink())) {
        state.SkipWithError(direct ? "no direct link" : "the direct link stays");
        return;
    }
    for (auto _ : state) {
        if (!w.stream()) {
            state.SkipWithError("the stream stalled");
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kStreamCount * static_cast<int64_t>(kStreamMessage));
}

void BM_Stream16MiBOverTheDirectLink(benchmark::State& state) { runStream(state, true); }
BENCHMARK(BM_Stream16MiBOverTheDirectLink)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_Stream16MiBOverTheHub(benchmark::State& state) { runStream(state, false); }
BENCHMARK(BM_Stream16MiBOverTheHub)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace
