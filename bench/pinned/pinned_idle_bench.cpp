// The idle pinned client, logged in to the test appliance in active mode,
// beside an idle `openssl s_client` holding one TLS connection to the same
// appliance ("/hold", answered with nothing), both measured from /proc over
// the same window (ZV_BENCH_IDLE_SECONDS, default 60) of one run.
// Goals: the client's wake-ups (context switches of every task) at most the
// 250 ms wait slices of its three waiting threads (main loop, log writer,
// "pc_cxn": 3 x 240 a minute) plus one per ping (every 60 s by default);
// CPU under 0.1% of one core; VmRSS within 1.5x of the s_client's.
// Counters: wakeups_per_min, wakeup_budget_per_min, cpu_percent, rss_mb,
// sclient_rss_mb, rss_ratio, sclient_wakeups_per_min.
// Meaningful only in an optimised build without sanitizers.
#include <benchmark/benchmark.h>

#include "client/tests/spawn_program.h"
#include "config/site/SiteFile.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/temp_dir.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <chrono>
#include <csignal>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

int idleSeconds()
{
    const char* text = std::getenv("ZV_BENCH_IDLE_SECONDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 60;
}

struct Sample {
    double cpuMs = 0;
    uint64_t switches = 0;
};

Sample sample(pid_t pid)
{
    Sample s;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::istringstream sched(readAll(tasks + "/" + e->d_name + "/schedstat"));
            uint64_t ns = 0;
            if (sched >> ns)
                s.cpuMs += static_cast<double>(ns) / 1e6;
            std::istringstream status(readAll(tasks + "/" + e->d_name + "/status"));
            std::string line;
            while (std::getline(status, line))
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                    s.switches += std::stoull(line.substr(line.find(':') + 1));
        }
        ::closedir(dir);
    }
    return s;
}

double rssMb(pid_t pid)
{
    std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

bool waitForText(const std::string& path, const std::string& needle, int timeoutMs)
{
    const int64_t end = clocks::monotonicMs() + timeoutMs;
    while (readAll(path).find(needle) == std::string::npos) {
        if (clocks::monotonicMs() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void reap(pid_t pid)
{
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 500 && ::waitpid(pid, nullptr, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
}

// openssl s_client to the appliance, its input a pipe this side keeps open.
pid_t startSClient(uint16_t port, int& input)
{
    int fds[2];
    if (::pipe(fds) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[0], 0);
        const int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::dup2(null, 2);
        ::close(fds[1]);
        const std::string target = "127.0.0.1:" + std::to_string(port);
        ::execlp("openssl", "openssl", "s_client", "-connect", target.c_str(), "-quiet", "-ign_eof",
                 static_cast<char*>(nullptr));
        ::_exit(91);
    }
    ::close(fds[0]);
    input = fds[1];
    return pid;
}

void BM_PinnedIdleBesideSClient(benchmark::State& state)
{
    zvtest::TempDir dir{"zv-idle-pinned"};
    zvtest::TempDir applianceDir{"zv-idle-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    if (!appliance.start({"--workdir", applianceDir.path(), "--lifetime", "3600"})) {
        state.SkipWithError("the test appliance did not start");
        return;
    }
    int id = 0;
    auto command = [&](const std::string& rest) {
        ++id;
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + rest + "}\n");
        return appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 60000);
    };
    command("\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", \"key\": \"K\", \"token\": \"T\"}");
    const std::string site = site::encodeSiteFile(
        {{"COMPANY", "idle_pinned"}, {"CLIENT_CNAME", "acme"}, {"BRAND_CNAME", "acme"},
         {"HOSTS", "127.0.0.1:" + std::to_string(appliance.port())}, {"WWWHOST", "127.0.0.1:1"},
         {"PRODUCT", "palvero"}, {"CACERT", joinEscapedList({appliance.der()}, ';')}, {"VERIFY_INTERNAL", "1"}},
        readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
    std::ofstream(dir.file("server.lic"), std::ios::binary) << site;
    // A logging configuration, so the log writer waits too.
    std::ofstream(dir.file("blog.ini")) << "[blog/t]\noutput=" << dir.file("log.txt") << "\ncategory.ALL=NOTICE\n";
    std::filesystem::create_symlink(ZV_APP_BINARY, dir.file("zvclient"));
    const pid_t pinned =
        clienttest::spawnProgram(ZV_APP_BINARY, {dir.file("zvclient"), "-pinned"}, dir.path(), dir.file("err.txt"));
    if (!waitForText(dir.file("log.txt"), "Updated update token from [", 60000)) {
        state.SkipWithError("the pinned client did not log in");
        reap(pinned);
        return;
    }
    int input = -1;
    const pid_t sclient = startSClient(appliance.port(), input);
    const std::string request = "GET /hold HTTP/1.1\r\nHost: localhost\r\n\r\n";
    if (sclient <= 0 || ::write(input, request.data(), request.size()) != static_cast<ssize_t>(request.size())
        || command("\"cmd\": \"wait\", \"event\": \"hold_begin\", \"timeout_ms\": 30000").find("\"ok\": true")
            == std::string::npos) {
        state.SkipWithError("openssl s_client did not hold a connection");
        reap(pinned);
        reap(sclient);
        return;
    }
    // Start-up work (connection threads, the first stats) settles first.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const int seconds = idleSeconds();
    for (auto _ : state) {
        const Sample before = sample(pinned);
        const Sample otherBefore = sample(sclient);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Sample after = sample(pinned);
        const Sample otherAfter = sample(sclient);
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        state.SetIterationTime(elapsed);
        const double perMinute = 60.0 / elapsed;
        state.counters["wakeups_per_min"] = static_cast<double>(after.switches - before.switches) * perMinute;
        state.counters["wakeup_budget_per_min"] = 3 * 240 + 1;
        state.counters["cpu_percent"] = (after.cpuMs - before.cpuMs) / (elapsed * 1000.0) * 100.0;
        state.counters["sclient_wakeups_per_min"] =
            static_cast<double>(otherAfter.switches - otherBefore.switches) * perMinute;
        state.counters["rss_mb"] = rssMb(pinned);
        state.counters["sclient_rss_mb"] = rssMb(sclient);
        state.counters["rss_ratio"] = rssMb(pinned) / std::max(0.001, rssMb(sclient));
    }
    ::close(input);
    reap(sclient);
    reap(pinned);
}
BENCHMARK(BM_PinnedIdleBesideSClient)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

} // namespace

BENCHMARK_MAIN();
