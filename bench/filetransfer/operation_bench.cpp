// Requesting-side transfer operations, each beside its reference in the
// same run:
// - a 256 MiB anonymous download through AnonymousDownloadOperation, its
//   progress asked every second, against the same download asked of the
//   service with "DownloadAnonymousFiles" and followed by a bare recipient.
//   Goal: the operation at least 0.95x of the bare request's speed.
// - 10,000 deleted-file entries, in the service's batches of 500 per
//   "DeletedFiles" event, dispatched to a running TransferOperation, against
//   the same messages dispatched to a recipient that does nothing.
//   Goal: the operation within 2x of the bare recipient's time.
// The loop waits at most 1 ms at a time (the downloads) or spins (the
// deletions), so that its own waits do not hide the difference.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <unistd.h>
#include <vector>

#include "bench/filetransfer/one_router_services.h"
#include "filetransfer/FileTransferDispatch.h"
#include "filetransfer/TransferOperation.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"

using file_transfer::TransferOperation;

namespace {

// A whole number of the 1 MiB blocks writeRepeated() puts down, so the file has exactly this size
// and the byte rates are right.
constexpr int64_t kBytes = 256LL * 1024 * 1024;
constexpr int kEntries = 10000;
constexpr int kBatch = CFileTransferService::kDeletedBatch;

// State shared by the four benchmarks. The two recipients stay registered throughout and are told
// apart by their context, so each sees only the messages of its own benchmark.
struct World : benchft::OneRouterServices {
    World() : OneRouterServices("zvft-bench-op", {"/share", "/out"})
    {
        benchft::writeRepeated(dir + "/share/big.bin", kBytes, std::string(1 << 20, 'a'));
        token = server->shareFilesAnonymously({dir + "/share/big.bin"}, 0);
        registrar.registerRecipient(
            [this](const message_dispatcher::CDispatchedMessage& m) {
                // Other events of the same transfer also carry this context; they are accepted but
                // must not end the wait.
                if (m.getValue("action") == "DownloadTransferEnded")
                    plainEnded = true;
                return true;
            },
            CFileTransferService::kServiceName, {{"ftsName", ""}, {"context", "bench-plain"}}, 0, loop.callDelegator());
        // Counts messages, not file entries: one deletion of 10,000 files adds 20 here.
        registrar.registerRecipient(
            [this](const message_dispatcher::CDispatchedMessage&) {
                ++bareDelivered;
                return true;
            },
            CFileTransferService::kServiceName, {{"ftsName", ""}, {"context", "bench-bare"}}, 0, loop.callDelegator());
    }
    // Both callbacks capture this object, so they are unregistered before its members go.
    ~World() { registrar.unregisterAllRecipients(); }
    std::string target() const { return dir + "/out/big.bin"; }

    message_dispatcher::CRecipientRegistrar registrar{&dispatcher};
    std::string token;
    bool plainEnded = false;  // on the loop's thread only
    int bareDelivered = 0;
};

World& world()
{
    // The first call writes the big file and starts the services. Each benchmark calls world()
    // ahead of its timed loop, so that cost is not measured.
    static World* w = new World();
    return *w;
}

// The target is unlinked before each download, so that no iteration meets the file the previous
// one left.
void BM_AnonymousDownloadThroughAnOperation(benchmark::State& state)
{
    World& w = world();
    file_transfer::OperationFactory factory(&w.dispatcher, w.loop.callDelegator(), "", w.server->getListenerAddress(),
                                            "");
    int64_t progressAsks = 0;
    for (auto _ : state) {
        ::unlink(w.target().c_str());
        auto op = factory.createAnonymousDownloadOperation(w.token, w.dir + "/out");
        op->start();
        // Checked before waiting: an operation that never ran might never reach kFinished, and the
        // loop below has no timeout.
        if (op->getState() != TransferOperation::kRunning) {
            state.SkipWithError("the operation did not start");
            break;
        }
        int64_t nextAsk = clocks::monotonicMs() + 1000;
        while (op->getState() != TransferOperation::kFinished) {
            w.loop.exec(1);
            if (clocks::monotonicMs() >= nextAsk) {
                op->getTransferProgress();
                ++progressAsks;
                // Counted from the planned time, not from now, so delays do not add up: an ask due
                // at 6000 and made at 6003 is followed by one due at 7000.
                nextAsk += 1000;
            }
        }
        // kFinished only tells that the operation is over; the result tells whether the file
        // arrived.
        if (op->getResult() != TransferOperation::kAllFinished) {
            state.SkipWithError("the download did not finish");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
    state.counters["progress_asks"] = static_cast<double>(progressAsks);
}

void BM_AnonymousDownloadAskedOfTheService(benchmark::State& state)
{
    World& w = world();
    for (auto _ : state) {
        ::unlink(w.target().c_str());
        // Left true by the previous iteration, it would end the wait below at once.
        w.plainEnded = false;
        StringMap answer;
        // The answer tells only whether the request was taken. The end comes later as an event
        // with the context "bench-plain", which sets plainEnded while the loop runs.
        file_transfer::dispatchToFileTransferServiceAndWait(
            w.dispatcher,
            {{"action", "DownloadAnonymousFiles"},
             {"ftsName", ""},
             {"path", w.dir + "/out"},
             {"serverAddress", w.server->getListenerAddress().toString()},
             {"downloadToken", w.token},
             {"wantOverwritePrompts", "0"},
             {"context", "bench-plain"},
             {"impersonate", "0"}},
            answer);
        if (answer["success"] != "1") {
            state.SkipWithError("the download did not start");
            break;
        }
        while (!w.plainEnded)
            w.loop.exec(1);
    }
    state.SetBytesProcessed(state.iterations() * kBytes);
}

// The service's "DeletedFiles" events of one deletion of kEntries files.
std::vector<StringMap> deletedFileEvents(const std::string& context)
{
    std::vector<StringMap> events;
    // With batches of 500 this makes 20 events, whose firstFileIndex runs 0, 500, up to 9500.
    for (int first = 0; first < kEntries; first += kBatch) {
        StringMap m{{"action", "DeletedFiles"},
                    {"ftsName", ""},
                    {"transferHandle", "9"},
                    {"context", context},
                    {"ckey", "ck"},
                    {"info", ""},
                    {"fileCount", std::to_string(kEntries)},
                    {"firstFileIndex", std::to_string(first)}};
        // The last batch may be shorter: 10,200 entries would end with one of 200.
        const int n = std::min(kBatch, kEntries - first);
        m["deletedFileCount"] = std::to_string(n);
        for (int i = 0; i < n; ++i) {
            // Paths and sizes follow the index in the whole deletion, so no two entries are alike:
            // i = 7 in the batch from 500 is /srv/share/dir5/file-507.txt with 1507 bytes.
            StringMap entry{{"path", "/srv/share/dir" + std::to_string((first + i) / 100) + "/file-" +
                                         std::to_string(first + i) + ".txt"},
                            {"fileSize", std::to_string(1000 + first + i)}};
            // Every 50th file fails, 10 in a batch of 500 and 200 in all, so the failure path is
            // part of the measurement.
            if ((first + i) % 50 == 0)
                entry["failureReason"] = "Permission denied";
            // The keys start again at deletedFile0 in each event. An entry is a map itself, so it
            // is packed into one string to fit as a value.
            m["deletedFile" + std::to_string(i)] = mapToEscapedString(entry);
        }
        events.push_back(std::move(m));
    }
    return events;
}

// What users of an operation connect: counters of its file signals.
struct FileCounter : sigslot::has_slots<FileCounter> {
    int64_t started = 0;
    int64_t ended = 0;
};

// Queues the whole deletion at once; callers then run the loop until the last message has been
// handled.
void dispatchAll(World& w, const std::vector<StringMap>& events)
{
    for (const StringMap& m : events)
        w.dispatcher.asyncDispatch(CFileTransferService::kServiceName, m, 5000, true);
}

void BM_DeletedFilesIntoAnOperation(benchmark::State& state)
{
    World& w = world();
    const std::vector<StringMap> events = deletedFileEvents("bench-op");
    // Handed straight to create() and not dispatched. Its handle, context, ckey and file count are
    // the same as those in the events, which belong to this operation.
    const message_dispatcher::CDispatchedMessage started(
        &w.dispatcher, CFileTransferService::kServiceName,
        {{"action", "DeleteOperationStarted"},
         {"ftsName", ""},
         {"transferHandle", "9"},
         {"context", "bench-op"},
         {"ckey", "ck"},
         {"fileCount", std::to_string(kEntries)},
         {"paths", "/srv/share/;"}},
        mrs::RAddress(), mrs::RAddress(), true);
    // Declared before the operation, so it outlives the signals connected to it.
    FileCounter files;
    // Made and dropped outside the timed part.
    std::unique_ptr<file_transfer::TransferOperationRemote> op;
    for (auto _ : state) {
        state.PauseTiming();
        // The old operation goes first; a plain assignment would build the new one while the old
        // still lived, with two of them on the same context and handle.
        op.reset();
        op = file_transfer::TransferOperationRemote::create(&w.dispatcher, w.loop.callDelegator(), started);
        // Connected so that the cost of raising both signals for a listener is part of the
        // measured time.
        op->eventFileStarted.connect(&files, [&](TransferOperation*) { ++files.started; });
        op->eventFileEnded.connect(&files, [&](TransferOperation*, std::string) { ++files.ended; });
        state.ResumeTiming();
        dispatchAll(w, events);
        // Waits for the entries, not the messages: the batch is done when the operation has moved
        // past the last of the 10,000 files.
        while (op->getCurrentFileIndex() < kEntries)
            w.loop.processEvents(0);
    }
    op.reset();
    state.SetItemsProcessed(state.iterations() * kEntries);
    // A total over all iterations, as the counter is not reset between them.
    state.counters["files_ended"] = static_cast<double>(files.ended);
    files.disconnect_all();
}

// The floor for the comparison: the same events but for the context, dispatched in the same way,
// with a recipient that only counts.
void BM_DeletedFilesToABareRecipient(benchmark::State& state)
{
    World& w = world();
    const std::vector<StringMap> events = deletedFileEvents("bench-bare");
    for (auto _ : state) {
        w.bareDelivered = 0;
        dispatchAll(w, events);
        while (w.bareDelivered < static_cast<int>(events.size()))
            w.loop.processEvents(0);
    }
    state.SetItemsProcessed(state.iterations() * kEntries);
}

}  // namespace

// Wall time is used because much of the work happens on threads other than the one running the
// benchmark. The downloads have a fixed count of 2, as each moves 256 MiB; for the deletions the
// library picks the count.
BENCHMARK(BM_AnonymousDownloadThroughAnOperation)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_AnonymousDownloadAskedOfTheService)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(2);
BENCHMARK(BM_DeletedFilesIntoAnOperation)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_DeletedFilesToABareRecipient)->UseRealTime()->Unit(benchmark::kMicrosecond);

BENCHMARK_MAIN();
