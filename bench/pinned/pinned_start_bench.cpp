// `zvclient -pinned` from exec to its "Running in PIN:USR mode." line (the
// translation already pulled for this build) against `zvclient -test` from
// exec to its exit, with the same site file (goal: within 1.5x).
#include "config/CINIFileConfigDB.h"
#include "config/SettingsFiles.h"
#include "config/site/SiteFile.h"
#include "misc/util/ASingletonApp.h"
#include "misc/util/CEnvironment.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Installation {
    Installation()
    {
        char pattern[] = "/tmp/zvbench-pinned-XXXXXX";
        dir = ::mkdtemp(pattern);
        company = "bench_company_" + std::to_string(::getpid());
        const std::string site = site::encodeSiteFile(
            {{"COMPANY", company}, {"CLIENT_CNAME", "bench"}, {"HOSTS", "127.0.0.1:1"}, {"WWWHOST", "127.0.0.1:1"},
             {"PRODUCT", "palvero"}, {"QA", "0"}, {"IPV6", "0"}},
            readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
        std::ofstream(dir + "/server.lic", std::ios::binary) << site;
        std::ofstream(dir + "/blog.ini") << "[blog/t]\noutput=stderr\ncategory.SDCUST_PINNED=NOTICE\n";
        std::filesystem::create_symlink(ZV_APP_BINARY, dir + "/zvclient");
        CINIFileConfigDB pinned(dir + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
        pinned.writeValue("locale_code", "en-us");
        pinned.writeValue("last_version_that_pulled_RDF", CEnvironment::GetBuildVersion());
    }
    ~Installation()
    {
        CINIFileConfigDB settings(dir + "/" + config::kClientSettingsFile, "", 0);
        const std::string id = settings.readValue("instanceID", "", "Pinned");
        if (!id.empty())
            for (const std::string& name : {"BENCH-PC-MAIN" + company + "-" + id, "BENCH-PC-DRONE" + company + "-" + id,
                                            "BENCH-PC-D2DM-SIGNAL-" + id}) {
                const int semId = ::semget(static_cast<key_t>(ASingletonApp::computeKey(name, true, 0)), 0, 0);
                if (semId >= 0)
                    ::semctl(semId, 0, IPC_RMID);
            }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    // The program with its standard error on a pipe (read end returned).
    pid_t spawn(const std::vector<std::string>& args, int& readEnd)
    {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0)
            return -1;
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("HOME", dir.c_str(), 1);
            if (::chdir(dir.c_str()) != 0)
                ::_exit(90);
            const int in = ::open("/dev/null", O_RDWR);
            ::dup2(in, 0);
            ::dup2(in, 1);
            ::dup2(fds[1], 2);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(ZV_APP_BINARY, argv.data());
            ::_exit(91);
        }
        ::close(fds[1]);
        readEnd = fds[0];
        return pid;
    }

    std::string dir;
    std::string company;
};

Installation& installation()
{
    static Installation one;
    return one;
}

// Reads until the needle has been seen; false at the end of the stream.
bool readUntil(int fd, const std::string& needle)
{
    std::string seen;
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n <= 0)
            return false;
        seen.append(buffer, static_cast<size_t>(n));
        if (seen.find(needle) != std::string::npos)
            return true;
    }
}

void BM_PinnedStartToModeLine(benchmark::State& state)
{
    Installation& inst = installation();
    const std::string line = ::geteuid() == 0 ? "Running in PIN:USR:E mode." : "Running in PIN:USR mode.";
    for (auto _ : state) {
        int fd = -1;
        const pid_t pid = inst.spawn({inst.dir + "/zvclient", "-pinned"}, fd);
        const bool seen = readUntil(fd, line);
        state.PauseTiming();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        ::close(fd);
        state.ResumeTiming();
        if (!seen) {
            state.SkipWithError("no mode line");
            return;
        }
    }
}
BENCHMARK(BM_PinnedStartToModeLine)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TestRunToExit(benchmark::State& state)
{
    Installation& inst = installation();
    for (auto _ : state) {
        int fd = -1;
        const pid_t pid = inst.spawn({inst.dir + "/zvclient", "-test"}, fd);
        int status = 0;
        ::waitpid(pid, &status, 0);
        state.PauseTiming();
        ::close(fd);
        state.ResumeTiming();
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            state.SkipWithError("-test failed");
            return;
        }
    }
}
BENCHMARK(BM_TestRunToExit)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
