// Offering an unchanged 256 MiB file twice to a receiver in the same process
// that holds an identical copy ("need hash", then "skip identical file"), in
// the process's CPU time, against the CPU time of md5sum of the same file.
// The first offer digests on both ends; the second takes the sender's digest
// from its cache. Counters: first_vs_md5sum, second_vs_md5sum.
#include <benchmark/benchmark.h>

#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/SendReceive.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMessageRouter.h"

using namespace FileTransferService2;

namespace {

// User plus system time. RUSAGE_SELF sums over every thread of the process, so the work of both
// engines counts; RUSAGE_CHILDREN covers only children that have ended and been waited for.
double cpuSeconds(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    // The microseconds are divided as doubles to keep the fraction: 1 s + 250000 µs user and 0 s +
    // 500000 µs system give 1.75.
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

class Engine : public AFileTransferService {
public:
    explicit Engine(mrs::CMessageRouter& router) : AFileTransferService(routerStreams(router)) {}
    // Called here because by the time the base destructor runs, the overrides and the mutex and
    // vectors they use are gone.
    ~Engine() override { shutdown(); }
    void onDownloadTransferEnded(int32_t handle, const std::string&, bool) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ended.push_back(handle);
        changed.notify_all();
    }
    void onDownloadFileEnded(int32_t, const std::string& reason, const StringMap&, const std::string&) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        reasons.push_back(reason);
    }
    // Handles stay in `ended`, so a transfer that ends before this call is still found and its
    // notification is not missed. There is no timeout.
    void waitFor(int32_t handle)
    {
        std::unique_lock<std::mutex> hold(mutex);
        changed.wait(hold, [&] {
            for (int32_t h : ended)
                if (h == handle)
                    return true;
            return false;
        });
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<int32_t> ended;
    std::vector<std::string> reasons;
};

// Writes whole 1 MiB blocks, so a size between multiples is rounded up; 256 MiB takes exactly 256
// writes. The bytes depend on nothing but the size, which is what makes the source and the
// receiver's copy identical.
void writeFile(const std::string& path, size_t size)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    std::string block(1 << 20, '\0');
    uint32_t x = 7;
    for (char& c : block) {
        x = x * 1103515245u + 12345u;
        // Bits 16 to 23 are taken because the lowest bits of such a generator, wrapping at 2^32,
        // repeat after a few steps.
        c = static_cast<char>(x >> 16);
    }
    for (size_t done = 0; done < size; done += block.size())
        std::fwrite(block.data(), 1, block.size(), f);
    std::fclose(f);
}

double md5sumCpu(const std::string& path)
{
    const double before = cpuSeconds(RUSAGE_CHILDREN);
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::freopen("/dev/null", "w", stdout);
        ::execlp("md5sum", "md5sum", path.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The child's time is added to RUSAGE_CHILDREN only once it is waited for, so this must come
    // before the second reading.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return cpuSeconds(RUSAGE_CHILDREN) - before;
}

void BM_OfferUnchangedFileTwice(benchmark::State& state)
{
    setTransferStartPause(0);
    const size_t size = 256u << 20;
    for (auto _ : state) {
        zvtest::TempDir dir("zvftbench");
        const std::string src = dir.file("src.bin");
        const std::string dst = dir.file("dst");
        ::mkdir(dst.c_str(), 0700);
        writeFile(src, size);
        writeFile(dst + "/src.bin", size);
        mrs::CMessageRouter router{0};
        Engine local(router);
        Engine remote(router);
        const std::string token = remote.createSecurityToken(true, false, false, {src}, 600);
        double offers[2] = {0, 0};
        // Both passes use the same engines, token and paths, so the second differs only in what
        // the first left behind.
        for (double& offer : offers) {
            const double before = cpuSeconds(RUSAGE_SELF);
            const int32_t h = local.startDownloadFiles({src}, dst, remote.getListenerAddress(), token, std::string(),
                                                       StringMap(), true, false, false);
            local.waitFor(h);
            offer = cpuSeconds(RUSAGE_SELF) - before;
        }
        const double md5 = md5sumCpu(src);
        // With 0.6 s for an offer and 0.4 s for md5sum the counter is 1.5; below 1 the offer is
        // the cheaper one.
        state.counters["first_vs_md5sum"] = offers[0] / md5;
        state.counters["second_vs_md5sum"] = offers[1] / md5;
        state.counters["md5sum_cpu_s"] = md5;
        int identical = 0;
        for (const auto& r : local.reasons)
            identical += r == "finished" ? 1 : 0;
        state.counters["identical_skips"] = identical;
        local.shutdown();
        remote.shutdown();
    }
}

}  // namespace

// The counters are assigned, not summed, so with more iterations only the last one's values would
// be reported.
BENCHMARK(BM_OfferUnchangedFileTwice)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK_MAIN();
