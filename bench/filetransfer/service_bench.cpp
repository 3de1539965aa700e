// A 256 MiB "DownloadFiles" through the LocalFileTransfer service, with a
// recipient on the bench's own loop following every event and asking for
// the progress every second, beside the same download started on the
// engine directly, in the same run. Goal: the service at least 0.95x of the
// engine's speed (its events must not slow the transfer).
#include <benchmark/benchmark.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

#include "filetransfer/CFileTransferService.h"
#include "misc/util/CDir.h"
#include "misc/util/CPath.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/IMessageRouterCluster.h"

namespace {

constexpr int64_t kBytes = 256LL * 1024 * 1024;

class OneRouter : public mrs::IMessageRouterCluster {
public:
    explicit OneRouter(mrs::CMessageRouter& r) : router_(r) {}
    bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 1 || router_.isLocalAddress(a); }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override
    {
        return router_.createMailbox();
    }

private:
    mrs::CMessageRouter& router_;
};

// The plain engine as requester: its end event is what the bench waits on.
class DirectRequester : public FileTransferService2::AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    ~DirectRequester() override { shutdown(); }
    void onDownloadTransferEnded(int32_t, const std::string& reason, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ended = true;
        result = reason;
        changed.notify_all();
    }
    void wait()
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] { return ended; });
        ended = false;
    }
    std::mutex mutex;
    std::condition_variable changed;
    bool ended = false;
    std::string result;
};

struct NoLink : FileTransferSessionLink {
    std::string ownMemberNumber() override { return "5"; }
    int64_t serverTime() override { return 0; }
    void sendToBrain(const std::string&, const StringMap&, int, bool) override {}
    void setSessionValue(const std::string&, const std::string&) override {}
};

struct World {
    World()
    {
        char pattern[] = "/tmp/zvft-bench-svc-XXXXXX";
        dir = CPath(::mkdtemp(pattern), CPath::kFollowLinks, "/").getRealPath(false);
        ::mkdir((dir + "/share").c_str(), 0700);
        ::mkdir((dir + "/out").c_str(), 0700);
        std::FILE* f = std::fopen((dir + "/share/big.bin").c_str(), "wb");
        std::string block(1 << 20, 'z');
        for (int64_t done = 0; f && done < kBytes; done += static_cast<int64_t>(block.size()))
            std::fwrite(block.data(), 1, block.size(), f);
        if (f)
            std::fclose(f);
        router.setNodeID(7);
        feeder = std::make_unique<message_dispatcher::CDispatcherFeeder>(&router, &dispatcher, true);
        dispatcher.setPrimaryFeeder(feeder.get());
        server = std::make_unique<FileTransferService2::AFileTransferService>(FileTransferService2::routerStreams(router));
        token = server->createSecurityToken(true, false, false, {dir + "/share"}, 3600);
        direct = std::make_unique<DirectRequester>(FileTransferService2::routerStreams(router));
        service = std::make_unique<CFileTransferService>("", FileTransferService2::routerStreams(router), &dispatcher,
                                                         &link);
        registrar.registerRecipient(
            [this](const message_dispatcher::CDispatchedMessage& m) {
                ++events;
                handle = m.getValue("transferHandle");
                if (m.getValue("action") == "DownloadTransferEnded")
                    ended = true;
                return true;
            },
            CFileTransferService::kServiceName, {{"ftsName", ""}, {"context", "bench"}}, 0, loop.callDelegator());
    }
    ~World()
    {
        registrar.unregisterAllRecipients();
        service.reset();
        direct.reset();
        server.reset();
        feeder.reset();
        CDir(dir).recursiveDelete(false);
    }
    std::string target() const { return dir + "/out/big.bin"; }

    std::string dir;
    mrs::CMessageRouter router{0};
    OneRouter cluster{router};
    message_dispatcher::CDispatcher dispatcher{&cluster};
    std::unique_ptr<message_dispatcher::CDispatcherFeeder> feeder;
    NoLink link;
    std::unique_ptr<FileTransferService2::AFileTransferService> server;
    std::unique_ptr<DirectRequester> direct;
    std::unique_ptr<CFileTransferService> service;
    ev::RunnableContext loop;
    message_dispatcher::CRecipientRegistrar registrar{&dispatcher};
    std::string token;
    bool ended = false;  // on the loop's thread only, as handle
    std::string handle;
    int64_t events = 0;
};

World& world()
{
    static World* w = new World();
    return *w;
}

void BM_DownloadThroughTheService(benchmark::State& state)
{
    World& w = world();
    int64_t progressAsks = 0;
    for (auto _ : state) {
        ::unlink(w.target().c_str());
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
        w.handle.clear();
        int64_t nextAsk = clocks::monotonicMs() + 1000;
        while (!w.ended) {
            w.loop.exec(50);
            if (clocks::monotonicMs() >= nextAsk && !w.handle.empty()) {
                // Posted to the process: the answer comes back as an event.
                w.dispatcher.asyncDispatch(CFileTransferService::kServiceName,
                                           {{"action", "GetTransferProgress"}, {"ftsName", ""},
                                            {"transferHandle", w.handle}},
                                           5000, true);
                ++progressAsks;
                nextAsk += 1000;
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["progress_asks"] = static_cast<double>(progressAsks);
    state.counters["events"] = static_cast<double>(w.events);
}

void BM_DownloadOnTheEngine(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        ::unlink(w.target().c_str());
        if (w.direct->startGetFiles({w.dir + "/share/big.bin"}, w.dir + "/out", w.server->getListenerAddress(),
                                    w.token, std::string(), {}, false, true, false) < 1) {
            state.SkipWithError("the download did not start");
            break;
        }
        w.direct->wait();
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

}  // namespace

BENCHMARK(BM_DownloadThroughTheService)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DownloadOnTheEngine)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);

BENCHMARK_MAIN();
