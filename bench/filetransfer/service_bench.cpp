// A 256 MiB "DownloadFiles" through the LocalFileTransfer service, with a
// recipient on the bench's own loop following every event and asking for
// the progress every second, beside the same download started on the
// engine directly, in the same run. Goal: the service at least 0.95x of the
// engine's speed (its events must not slow the transfer).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>

#include "bench/filetransfer/one_router_services.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "session/CRecipientRegistrar.h"

namespace {

// 256 x 1,048,576 = 268,435,456 bytes. The source file is written with this size and both
// benchmarks compute their rate from it, so the two rates stay comparable.
constexpr int64_t kBytes = 256LL * 1024 * 1024;

// Both benchmarks share this one fixture: the same source file, token, serving engine and router.
// They differ only in who starts the download, the service through the dispatcher or the direct
// requester.
struct World : benchft::OneRouterServices {
    World() : OneRouterServices("zvft-bench-svc", {"/share", "/out"})
    {
        benchft::writeRepeated(dir + "/share/big.bin", kBytes, std::string(1 << 20, 'z'));
        token = server->createSecurityToken(true, false, false, {dir + "/share"}, 3600);
        direct = std::make_unique<benchft::DirectRequester>(FileTransferService2::routerStreams(router));
        registrar.registerRecipient(
            [this](const message_dispatcher::CDispatchedMessage& m) {
                // Counts each event delivered here, the answers to progress asks included.
                ++events;
                // The benchmark learns the transfer's handle only from these events.
                handle = m.getValue("transferHandle");
                if (m.getValue("action") == "DownloadTransferEnded")
                    ended = true;
                return true;
            },
            CFileTransferService::kServiceName, {{"ftsName", ""}, {"context", "bench"}}, 0, loop.callDelegator());
    }
    ~World()
    {
        // The callback captures this, so it is unregistered before the service and the requester
        // go.
        registrar.unregisterAllRecipients();
        service.reset();
        direct.reset();
    }
    std::string target() const { return dir + "/out/big.bin"; }

    std::unique_ptr<benchft::DirectRequester> direct;
    message_dispatcher::CRecipientRegistrar registrar{&dispatcher};
    std::string token;
    bool ended = false;  // on the loop's thread only, as handle
    std::string handle;
    int64_t events = 0;
};

World& world()
{
    // Built on first use, before the timed loop starts, and never deleted, so ~World does not run
    // at exit.
    static World* w = new World();
    return *w;
}

void BM_DownloadThroughTheService(benchmark::State& state)
{
    World& w = world();
    int64_t progressAsks = 0;
    for (auto _ : state) {
        ::unlink(w.target().c_str());
        // Still true from the previous iteration; left so, the wait below would end at once.
        w.ended = false;
        w.dispatcher.asyncDispatch(CFileTransferService::kServiceName,
                                   {{"action", "DownloadFiles"},
                                    {"ftsName", ""},
                                    {"remoteFullPaths", joinEscaped({w.dir + "/share/big.bin"}, ';')},
                                    {"localFullPath", w.dir + "/out"},
                                    {"superSecurityToken", w.token},
                                    {"serverAddress", w.server->getListenerAddress().toString()},
                                    {"context", "bench"}},
                                   5000, false);
        // Keeps a progress ask from naming the previous iteration's transfer.
        w.handle.clear();
        int64_t nextAsk = clocks::monotonicMs() + 1000;
        while (!w.ended) {
            // The recipient's callback runs on this loop, so ended and handle change only while it
            // is being run here.
            w.loop.exec(50);
            if (clocks::monotonicMs() >= nextAsk && !w.handle.empty()) {
                // Posted to the process: the answer comes back as an event.
                w.dispatcher.asyncDispatch(CFileTransferService::kServiceName,
                                           {{"action", "GetTransferProgress"}, {"ftsName", ""},
                                            {"transferHandle", w.handle}},
                                           5000, true);
                ++progressAsks;
                // Steps from the due time, not from now, so a late ask does not shift the later
                // ones: due at 6000 and sent at 6030, the next is due at 7000.
                nextAsk += 1000;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["progress_asks"] = static_cast<double>(progressAsks);
    // Never reset, so it is the total since the fixture was built, not a count per iteration.
    state.counters["events"] = static_cast<double>(w.events);
}

void BM_DownloadOnTheEngine(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        ::unlink(w.target().c_str());
        if (w.direct->startDownloadFiles({w.dir + "/share/big.bin"}, w.dir + "/out", w.server->getListenerAddress(),
                                         w.token, std::string(), {}, false, true, false) < 1) {
            state.SkipWithError("the download did not start");
            break;
        }
        // Blocks until the transfer is over; otherwise the next iteration would unlink the target
        // while it is being written.
        w.direct->wait();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

// Wall time is used because the transfer's work is not confined to the benchmark's thread, whose
// CPU time would miss it.
BENCHMARK(BM_DownloadThroughTheService)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DownloadOnTheEngine)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
