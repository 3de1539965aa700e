// The disabled call, an enabled call to a file outlet and the asynchronous
// path with four threads; spdlog's equivalents for reference. Goals, as
// project / reference time:
//   BM_DisabledCall / BM_SpdlogDisabled <= 1.0 (a level check either way);
//   BM_FileOutlet / BM_SpdlogBasicFile <= 1.0 (formatted line to a file);
//   BM_AsyncPath / BM_SpdlogAsync <= 1.0 (four threads handing lines to a
//   writer thread whose outlet counts them, against spdlog's null sink).
#include "logging/BlogCore.h"
#include "logging/BlogRegistry.h"
#include "logging/BlogThread.h"
#include "logging/LogOutlet.h"
#include "logging/blog.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <spdlog/async.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/null_sink.h>
#include <spdlog/spdlog.h>

namespace {

// The directory for the files the benchmarks write; made on first use and
// removed with everything in it when the program ends.
std::string& benchDirPath()
{
    // Stays empty until benchDir has made the directory, and removeBenchDir reads that as "nothing
    // to remove".
    static std::string dir;
    return dir;
}

std::string benchDir()
{
    std::string& dir = benchDirPath();
    if (dir.empty()) {
        // mkdtemp replaces the six X characters in place, so it needs a writable, terminated
        // buffer, which pattern.data() gives. The path is stored after the call succeeds, so
        // removeBenchDir cannot be handed a name that was not created.
        std::string pattern = (std::filesystem::temp_directory_path() / "blogbench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) {
            std::perror("logging_bench: mkdtemp");
            std::exit(1);
        }
        dir = pattern;
    }
    return dir;
}

// A run can write a gigabyte: each benchmark removes its file when it ends.
void removeBenchFile(const std::string& name)
{
    // With an error_code the removal does not throw when the file is missing.
    std::error_code ec;
    std::filesystem::remove(benchDir() + "/" + name, ec);
}

void removeBenchDir()
{
    // Reads benchDirPath() because benchDir() would create the directory just to delete it, for
    // example after a run filtered down to BM_DisabledCall.
    if (!benchDirPath().empty()) {
        std::error_code ec;
        std::filesystem::remove_all(benchDirPath(), ec);
    }
}

// Counts what the writer thread hands it.
class NullAsyncOutlet : public ALogOutlet {
public:
    NullAsyncOutlet() { asynchronous = true; }
    std::string description() override { return "null"; }
    void write(int, const BlogMessage& message) override { bytes += message.lineLength(); }
    std::atomic<size_t> bytes{0};
};

// Makes the outlet the one attached for the benchmark. The caller passes a pointer from new and
// does not delete it: it goes into the owned list here. The lock covers the whole swap, and
// clearing comes first so that the new outlet is not swept away with the old ones.
void installOnly(ALogOutlet* outlet, int category, int level)
{
    BlogConfigWriteLock lock;
    clearOutlets();
    blogOwnedOutlets().push_back(outlet);
    attachOutlet(blogOutletTable(), category, level, outlet);
}

void BM_DisabledCall(benchmark::State& state)
{
    // The figure is meaningful while BL_DBG4 is disabled for BC_USER after this reset; with the
    // level enabled the loop would time formatting and output too.
    blogReset(true);
    int i = 0;
    for (auto _ : state) {
        BLOG_PRINTF(BC_USER, BL_DBG4, "disabled %d\n", i);
        benchmark::DoNotOptimize(++i);
    }
}
BENCHMARK(BM_DisabledCall);

void BM_FileOutlet(benchmark::State& state)
{
    if (state.thread_index() == 0) {
        auto* outlet = new CPathLogOutlet(benchDir() + "/blog-file.log", false, 0);
        // An absolute time on the clock that blogMonotonicSec reads, ten ahead of now, not a
        // duration.
        outlet->nextFlushTime = blogMonotonicSec() + 10;
        installOnly(outlet, BC_USER, BL_INFO);
    }
    int i = 0;
    for (auto _ : state)
        BLOG_PRINTF(BC_USER, BL_INFO, "message number %d with some text %s\n", ++i, "payload");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // Reset first, then unlink: a POSIX system keeps the blocks of an unlinked file until its
        // last descriptor is closed.
        blogReset(true);
        removeBenchFile("blog-file.log");
    }
}
BENCHMARK(BM_FileOutlet);

CBlogThread* benchWriter()
{
    // The static's initialiser runs once, however often the library calls the benchmark, so the
    // runs share one writer, which is started before it is registered.
    static CBlogThread* writer = [] {
        auto* w = new CBlogThread;
        w->start(4194304);
        blogSetWriterThread(w);
        return w;
    }();
    return writer;
}

void BM_AsyncPath(benchmark::State& state)
{
    static NullAsyncOutlet* outlet = nullptr;
    static int32_t writtenBefore = 0;
    // Thread 0 does the setup. The library holds the threads at a barrier on entering the loop, so
    // the outlet is in place before another thread logs.
    if (state.thread_index() == 0) {
        benchWriter();
        outlet = new NullAsyncOutlet;
        installOnly(outlet, BC_USER, BL_INFO);
        // The writer outlives a run and its count carries on, so the run's share is the difference
        // from this starting value.
        writtenBefore = benchWriter()->writtenCount();
    }
    int i = 0;
    for (auto _ : state)
        BLOG_PRINTF(BC_USER, BL_INFO, "message number %d with some text %s\n", ++i, "payload");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        // The library sums a counter over the threads; as thread 0 alone sets it, the sum is the
        // plain value.
        state.counters["written"] = static_cast<double>(benchWriter()->writtenCount() - writtenBefore);
    }
}
BENCHMARK(BM_AsyncPath)->Threads(4)->UseRealTime();

void BM_SpdlogBasicFile(benchmark::State& state)
{
    // spdlog registers the name globally and throws if it is taken. The library calls this
    // function several times with growing iteration counts, so the drop below is what lets the
    // next call succeed. Resetting the pointer then lets the file close before it is removed.
    auto logger = spdlog::basic_logger_mt("bench-file", benchDir() + "/spdlog-file.log", true);
    int i = 0;
    for (auto _ : state)
        logger->info("message number {} with some text {}", ++i, "payload");
    state.SetItemsProcessed(state.iterations());
    spdlog::drop("bench-file");
    logger.reset();
    removeBenchFile("spdlog-file.log");
}
BENCHMARK(BM_SpdlogBasicFile);

void BM_SpdlogDisabled(benchmark::State& state)
{
    auto logger = spdlog::basic_logger_mt("bench-off", benchDir() + "/spdlog-off.log", true);
    // debug ranks below warn, so the call returns after the level check and the file stays empty.
    logger->set_level(spdlog::level::warn);
    int i = 0;
    for (auto _ : state) {
        logger->debug("disabled {}", i);
        benchmark::DoNotOptimize(++i);
    }
    spdlog::drop("bench-off");
    logger.reset();
    removeBenchFile("spdlog-off.log");
}
BENCHMARK(BM_SpdlogDisabled);

void BM_SpdlogAsync(benchmark::State& state)
{
    static std::shared_ptr<spdlog::logger> logger;
    if (state.thread_index() == 0) {
        // A queue of 65,536 messages and one worker, to match the single writer thread above.
        // create_async blocks when the queue is full, so messages are not dropped.
        spdlog::init_thread_pool(65536, 1);
        logger = spdlog::create_async<spdlog::sinks::null_sink_mt>("bench-async");
    }
    int i = 0;
    for (auto _ : state)
        logger->info("message number {} with some text {}", ++i, "payload");
    state.SetItemsProcessed(state.iterations());
    if (state.thread_index() == 0) {
        spdlog::drop("bench-async");
        logger.reset();
    }
}
BENCHMARK(BM_SpdlogAsync)->Threads(4)->UseRealTime();

} // namespace

// Written out in place of BENCHMARK_MAIN because the directory has to be removed after the last
// benchmark. The early return for a bad argument comes before a benchmark has run, so no directory
// exists then.
int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    removeBenchDir();
    return 0;
}
