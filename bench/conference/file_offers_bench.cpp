// File offers in process, over the "LocalFileTransfer" service of this
// process on a router of its own.
//
// Offering 1,000 files (the existence checks, the anonymous share, the
// "OfferFiles" request and the local record) beside the anonymous share of
// the same paths alone, in the same run. Goal, as project / reference time:
//   BM_OfferThousandFiles / BM_ShareThousandFilesAlone <= 1.5
//
// With nothing running, the transfer operation model adds no wake-up: the
// process idles with a chat whose operation model has followed a transfer
// to its end, beside the same process with a chat without file objects;
// wake-ups are the context switches of every thread of the process
// (/proc/self/task/*/status) over ZV_BENCH_IDLE_SECONDS (default 5) of the
// main loop waiting. Goal: "wakeups_per_min" of BM_IdleOperationModel no
// higher than that of BM_IdleWithoutFileObjects.
//
// BM_CheckThousandPathsAlone is what the offer asks of the file system:
// one stat per path, which the share does not make.
//
// Sanitizer builds distort both sides; read the ratios from an optimised
// build (cmake -S . -B build/rel -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF).
// Measured there (g++ 12) on the shared machine, medians of 6 interleaved
// repetitions pinned to one CPU: offer 1.27 ms / share 0.42 ms = 3.0 (goal
// missed: the existence checks alone take 0.52 ms, more than the whole
// share, and the rest of the offer 0.33 ms); idle 1011 / 1014 wake-ups a
// minute (the main loop's wait slices and the service's threads), so none
// added. Before the request entries were written straight and the record
// moved into the model: 2.28 / 0.51 ms = 4.5.
#include <benchmark/benchmark.h>

#include <dirent.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "conference/chat/ChatContext.h"
#include "conference/chat/FileOfferController.h"
#include "conference/chat/FileOfferModel.h"
#include "conference/chat/FileTransferOperationModel.h"
#include "conference/chat/tests/file_process.h"
#include "filetransfer/CFileTransferService.h"
#include "filetransfer/FileTransferDispatch.h"
#include "filetransfer/TransferOperation.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CPath.h"
#include "session/CRecipientRegistrar.h"

namespace {

constexpr int kFiles = 1000;
// The chat is made anew after this many offers, so that the records kept
// stay small; the rebuild is not timed.
constexpr int64_t kOffersPerChat = 200;

// One process: the conference joined, a representative who takes files,
// the service, and a tree of kFiles small files.
struct OfferProcess {
    OfferProcess()
    {
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        ::setenv("HOME", home.path().c_str(), 1);
        p.join();
        p.conference->getLocalMember()->setValues({{"cap_chat_send_file", "3"}}, false);
        service = std::make_unique<CFileTransferService>("fts", FileTransferService2::routerStreams(p.router),
                                                         &p.dispatcher, &link);
        p.director({{"action", "ConferenceMembersAdded"}, {"ckey", filetest::kKey}, {"memberCount", "1"},
                    {"requestAction", "Director.GetConferenceMembers"},
                    {"member0", conftest::memberEntry("20", "rep", {{"cap_chat_send_file", "3"}})}});
        for (int i = 0; i < kFiles; ++i) {
            const std::string path = tree.file("file" + std::to_string(i) + ".txt");
            std::ofstream(path) << "offered " << i << "\n";
            paths.emplace_back(path);
        }
        for (const CPath& path : paths)
            pointers.push_back(&path);
    }
    ~OfferProcess()
    {
        chat.reset();
        service.reset();
        p.conference.reset();
    }
    void makeChat(CFileTransferService* fts)
    {
        chat.reset();
        chat = std::make_unique<ChatContext>(p.conference.get(), fts, "session_id/L/", false);
        ConferenceMemberFilter any;
        any.kind = ConferenceMemberFilter::Any;
        chat->setMemberFilter(any);
    }

    zvtest::TempDir home{"zvbench-fo-home"};
    zvtest::TempDir tree{"zvbench-fo-tree"};
    filetest::FileProcess p;
    filetest::QuietLink link;
    std::unique_ptr<CFileTransferService> service;
    std::unique_ptr<ChatContext> chat;
    std::vector<CPath> paths;
    std::vector<const CPath*> pointers;
};

void BM_OfferThousandFiles(benchmark::State& state)
{
    OfferProcess o;
    o.makeChat(o.service.get());
    // One untimed offer says the whole road works.
    o.chat->getFileOfferController()->offerFiles(o.pointers);
    const std::vector<conftest::Sent> sent = o.p.master.withAction("OfferFiles");
    if (o.chat->getFileOfferModel()->getCount() != 1 || sent.size() != 1 ||
        sent[0].values.count("path" + std::to_string(kFiles - 1)) != 1) {
        state.SkipWithError("the offer did not go out");
        return;
    }
    o.p.master.sent.clear();
    o.makeChat(o.service.get());
    int64_t offers = 0;
    for (auto _ : state) {
        o.chat->getFileOfferController()->offerFiles(o.pointers);
        if (++offers % kOffersPerChat == 0) {
            state.PauseTiming();
            o.p.master.sent.clear();
            o.makeChat(o.service.get());
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_OfferThousandFiles)->Unit(benchmark::kMillisecond);

void BM_ShareThousandFilesAlone(benchmark::State& state)
{
    OfferProcess o;
    for (auto _ : state) {
        // The offer hands the share copies of the paths as well.
        const std::vector<CPath> copies(o.paths);
        const std::string token = file_transfer::requestAnonymousShare(
            o.p.dispatcher, o.service->serviceName(), copies, FileOfferController::kShareLifetimeSeconds, std::string());
        if (token.empty()) {
            state.SkipWithError("no share");
            break;
        }
        benchmark::DoNotOptimize(token);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_ShareThousandFilesAlone)->Unit(benchmark::kMillisecond);

// What the offer asks of the file system alone: one stat per path.
void BM_CheckThousandPathsAlone(benchmark::State& state)
{
    OfferProcess o;
    for (auto _ : state) {
        int64_t bytes = 0;
        for (const CPath& path : o.paths) {
            path.refresh();
            if (path.exists() && !path.isDir())
                bytes += path.getSize(false);
        }
        benchmark::DoNotOptimize(bytes);
    }
    state.SetItemsProcessed(state.iterations() * kFiles);
}
BENCHMARK(BM_CheckThousandPathsAlone)->Unit(benchmark::kMillisecond);

// ---- idle ------------------------------------------------------------------

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Context switches of every thread of this process so far.
uint64_t switches()
{
    uint64_t total = 0;
    if (DIR* dir = ::opendir("/proc/self/task")) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::istringstream status(readAll(std::string("/proc/self/task/") + e->d_name + "/status"));
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    total += std::stoull(line.substr(line.find(':') + 1));
        }
        ::closedir(dir);
    }
    return total;
}

int idleSeconds()
{
    const char* text = std::getenv("ZV_BENCH_IDLE_SECONDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 5;
}

// The main loop waits through the window; the wake-ups per minute.
void idle(benchmark::State& state, OfferProcess& o)
{
    // A timer stopped within the last interval still has its last firing due.
    o.p.mainLoop.exec(2 * FileTransferOperationModel::kProgressIntervalMs);
    const int seconds = idleSeconds();
    for (auto _ : state) {
        const uint64_t before = switches();
        const auto start = std::chrono::steady_clock::now();
        o.p.mainLoop.exec(static_cast<int64_t>(seconds) * 1000);
        const uint64_t after = switches();
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        state.counters["wakeups_per_min"] = static_cast<double>(after - before) * 60.0 / seconds;
    }
}

void BM_IdleOperationModel(benchmark::State& state)
{
    OfferProcess o;
    o.makeChat(o.service.get());
    FileTransferOperationModel& model = *o.chat->getTransferOperationModel();
    // A transfer followed to its end: the progress timer ran and stopped.
    message_dispatcher::CDispatchedMessage started(&o.p.dispatcher, CFileTransferService::kServiceName,
                                                   filetest::startedEvent("UploadTransferStarted", {}, "idle1"),
                                                   mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true);
    model.addOperation(file_transfer::TransferOperationRemote::create(&o.p.dispatcher, nullptr, started), false);
    o.p.feed(CFileTransferService::kServiceName, {{"action", "UploadTransferEnded"}, {"context", "idle1"},
                                                  {"transferHandle", "7"}, {"ftsName", "fts"}, {"reason", "finished"}});
    if (model.getCount() != 1 || model.hasRunningOperation() || model.progressTimer().isRunning()) {
        state.SkipWithError("the operation did not end");
        return;
    }
    idle(state, o);
}
BENCHMARK(BM_IdleOperationModel)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

void BM_IdleWithoutFileObjects(benchmark::State& state)
{
    OfferProcess o;
    o.makeChat(nullptr);
    idle(state, o);
}
BENCHMARK(BM_IdleWithoutFileObjects)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

BENCHMARK_MAIN();
