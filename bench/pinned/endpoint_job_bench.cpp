// One endpoint-job launch (work folder, "config.json", runner copy, start)
// until the stand-in runner's PID file appears, against a posix_spawn of the
// same runner copy with the same "config.json" until its PID file appears
// (goal: within 1.5x). Both need root, as jobs do.
#include "misc/util/CEnvironment.h"
#include "pinned_client/PinnedClientEndpointJobProcessor.h"

#include <benchmark/benchmark.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <spawn.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace fs = std::filesystem;

namespace {

struct Tree {
    Tree()
    {
        char pattern[] = "/tmp/zvbench-jobs-XXXXXX";
        root = ::mkdtemp(pattern);
        fs::create_directories(root + "/app");
        fs::create_directories(root + "/data");
        fs::copy_file(ZV_JOB_RUNNER_STANDIN, root + "/app/job_runner");
        ::chmod((root + "/app/job_runner").c_str(), 0755);
        CEnvironment::setArgs(std::vector<std::string>{root + "/app/zvclient"});
        CEnvironment::setDataDir(root + "/data/");
    }
    ~Tree()
    {
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    std::string root;
};

Tree& tree()
{
    static Tree t;
    return t;
}

pid_t waitForPidFile(const std::string& path)
{
    for (;;) {
        std::ifstream in(path);
        pid_t pid = 0;
        if (in >> pid && pid > 0)
            return pid;
        std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
}

void waitGone(const std::string& path)
{
    while (fs::exists(path))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void BM_EndpointJobLaunch(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    Tree& t = tree();
    const std::string workRoot = t.root + "/data/tmp/job-work";
    const std::string output = t.root + "/data/job-output";
    long n = 0;
    for (auto _ : state) {
        nlohmann::json job = {{"type", "bench"}, {"id", ++n}, {"action", "wait"}};
        const std::string folder = workRoot + "/" + pinned::endpointJobName(job) + "/";
        pinned::launchEndpointJob(job.dump(), workRoot, output);
        const pid_t pid = waitForPidFile(folder + "pidfile.pid");
        state.PauseTiming();
        ::kill(pid, SIGTERM);
        waitGone(folder);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EndpointJobLaunch)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PosixSpawnReference(benchmark::State& state)
{
    if (::geteuid() != 0) {
        state.SkipWithError("needs root");
        return;
    }
    Tree& t = tree();
    const std::string folder = t.root + "/spawn/";
    fs::create_directories(folder);
    fs::copy_file(t.root + "/app/job_runner", folder + "job_runner", fs::copy_options::overwrite_existing);
    const nlohmann::json config = pinned::endpointJobRunnerConfig(
        {{"type", "bench"}, {"id", 0}, {"action", "wait"}}, folder, t.root + "/spawn-output.log");
    std::ofstream(folder + "config.json") << config.dump();
    const std::string runner = folder + "job_runner";
    const std::string configPath = folder + "config.json";
    for (auto _ : state) {
        fs::remove(folder + "pidfile.pid");
        char* argv[] = {const_cast<char*>(runner.c_str()), const_cast<char*>(configPath.c_str()), nullptr};
        pid_t child = 0;
        if (::posix_spawn(&child, runner.c_str(), nullptr, nullptr, argv, environ) != 0) {
            state.SkipWithError("posix_spawn failed");
            return;
        }
        waitForPidFile(folder + "pidfile.pid");
        state.PauseTiming();
        ::kill(child, SIGTERM);
        int status = 0;
        ::waitpid(child, &status, 0);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PosixSpawnReference)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
