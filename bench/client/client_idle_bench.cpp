// The customer client's idle cost in a connected session against the test
// appliance (its router PINGs every 10 s), beside a bare TLS connection with
// the same heartbeat (a line and its answer every 10 s, to openssl s_server);
// the client once without a logging configuration and once with one.
// Both are whole processes measured from /proc over the same length of idle
// time: CPU time and wake-ups (context switches of every thread) per
// minute, and the peak resident set. Goals, all read from one run: at most
// the wake-ups of the 250 ms wait slices of the threads that wait (240 a
// minute for each: main, the feeder and the log writer wait in slices, the
// router in 3 s waits with a 10 s heartbeat; "slice_budget_per_min" beside
// "wakeups_per_min", and each thread's own count); CPU under
// 0.1% of a core ("cpu_percent_of_core"); peak RSS within 2.2x that of an
// idle openssl s_client holding one TLS connection to the same appliance
// (BM_OpensslClientIdle); BM_BareSlicesIdle shows what the wake-ups of the
// slices alone cost on this machine. ZV_BENCH_IDLE_SECONDS sets the window (default 30).
// BM_ClientIdleJoined compares the client before and after it joined its
// conference with 100 members. A repetition of the client counts only when
// the client is still in its session at the window's end (every thread it
// had at the start still there, its connection to the appliance still
// established); otherwise the benchmark says why and exits with 1.
// Meaningful only in an optimised build without sanitizers.
#include <benchmark/benchmark.h>

#include "client/tests/spawn_program.h"
#include "config/site/SiteFile.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/temp_dir.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/wait.h>
#include <thread>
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

int idleSeconds()
{
    const char* text = std::getenv("ZV_BENCH_IDLE_SECONDS");
    const int n = text != nullptr ? std::atoi(text) : 0;
    return n > 0 ? n : 30;
}

struct Sample {
    double cpuMs = 0;
    uint64_t switches = 0;
    uint64_t mainSwitches = 0; // the main thread's alone
    std::map<long, uint64_t> byThread;  // per thread id, in start order
};

Sample sample(pid_t pid)
{
    Sample s;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* dir = ::opendir(tasks.c_str())) {
        while (dirent* e = ::readdir(dir)) {
            if (e->d_name[0] == '.')
                continue;
            std::istringstream status(readAll(tasks + "/" + e->d_name + "/status"));
            std::string line;
            const bool main = std::to_string(pid) == e->d_name;
            // Time on the CPU in nanoseconds (finer than the tick counts of stat).
            std::istringstream sched(readAll(tasks + "/" + e->d_name + "/schedstat"));
            uint64_t ns = 0;
            if (sched >> ns)
                s.cpuMs += static_cast<double>(ns) / 1e6;
            const long tid = std::atol(e->d_name);
            while (std::getline(status, line)) {
                if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
                    const uint64_t n = std::stoull(line.substr(line.find(':') + 1));
                    s.switches += n;
                    s.byThread[tid] += n;
                    if (main)
                        s.mainSwitches += n;
                }
            }
        }
        ::closedir(dir);
    }
    return s;
}

double peakRssMb(pid_t pid)
{
    std::istringstream status(readAll("/proc/" + std::to_string(pid) + "/status"));
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stod(line.substr(6)) / 1024.0;
    return 0;
}

// Set when a client was found out of its session: the run fails.
bool gLeftSession = false;

// The inodes of the process's established TCP connections to a port.
std::vector<std::string> connectionsTo(pid_t pid, uint16_t port)
{
    char remote[8];
    std::snprintf(remote, sizeof remote, ":%04X", port);
    std::vector<std::string> inodes;
    for (const char* table : {"tcp", "tcp6"}) {
        std::istringstream lines(readAll("/proc/" + std::to_string(pid) + "/net/" + table));
        std::string line;
        std::getline(lines, line);
        while (std::getline(lines, line)) {
            std::istringstream fields(line);
            std::string slot, local, rem, state, queues, timer, retransmits, uid, timeout, inode;
            fields >> slot >> local >> rem >> state >> queues >> timer >> retransmits >> uid >> timeout >> inode;
            if (state == "01" && rem.size() > 5 && rem.compare(rem.size() - 5, 5, remote) == 0)
                inodes.push_back(inode);
        }
    }
    return inodes;
}

// Why the client is out of its session, or "" while it is in it: a thread
// it had at the window's start is gone, or it holds no established
// connection to the appliance.
std::string outOfSession(pid_t pid, uint16_t appliancePort, const Sample& atStart, const Sample& atEnd)
{
    int gone = 0;
    for (const auto& [tid, n] : atStart.byThread)
        gone += atEnd.byThread.count(tid) == 0 ? 1 : 0;
    if (gone > 0)
        return std::to_string(gone) + " of its " + std::to_string(atStart.byThread.size()) +
               " threads ended, " + std::to_string(atEnd.byThread.size()) + " left";
    const std::vector<std::string> inodes = connectionsTo(pid, appliancePort);
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* dir = ::opendir(fds.c_str())) {
        bool linked = false;
        while (dirent* e = ::readdir(dir)) {
            char target[64] = {};
            const std::string path = fds + "/" + e->d_name;
            if (::readlink(path.c_str(), target, sizeof target - 1) > 0)
                for (const std::string& inode : inodes)
                    linked = linked || std::string(target) == "socket:[" + inode + "]";
        }
        ::closedir(dir);
        if (linked)
            return "";
    }
    return "no established connection to the appliance";
}

// Measures a process over the idle window and reports it per minute. With
// the appliance's port the process is a client, and a repetition in which
// it left its session fails.
void measure(benchmark::State& state, pid_t pid, uint16_t appliancePort = 0)
{
    const int seconds = idleSeconds();
    for (auto _ : state) {
        // The high-water mark at the start too: a reference whose peer ends
        // it during the window still shows what it held while connected.
        const double peakAtStart = peakRssMb(pid);
        const Sample before = sample(pid);
        const auto start = std::chrono::steady_clock::now();
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
        const Sample after = sample(pid);
        state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        const std::string out = appliancePort != 0 ? outOfSession(pid, appliancePort, before, after) : std::string();
        if (!out.empty()) {
            gLeftSession = true;
            const std::string why = "the client left its session inside the window (" + out + "): not counted";
            std::fprintf(stderr, "%s\n", why.c_str());
            state.SkipWithError(why.c_str());
            return;
        }
        const double perMinute = 60.0 / seconds;
        state.counters["cpu_ms_per_min"] = (after.cpuMs - before.cpuMs) * perMinute;
        state.counters["wakeups_per_min"] = static_cast<double>(after.switches - before.switches) * perMinute;
        state.counters["main_wakeups_per_min"] =
            static_cast<double>(after.mainSwitches - before.mainSwitches) * perMinute;
        state.counters["peak_rss_mb"] = std::max(peakAtStart, peakRssMb(pid));
        // 60,000 ms of one core a minute.
        state.counters["cpu_percent_of_core"] = (after.cpuMs - before.cpuMs) * perMinute / 600.0;
        // What the 250 ms wait slices allow: at most 4 wake-ups a second for each
        // thread that waits (the router's 3 s waits need fewer). Threads carry
        // no system-visible names, so each is shown by its start order.
        double budget = 0;
        int index = 0;
        for (const auto& [tid, n] : after.byThread) {
            const auto was = before.byThread.find(tid);
            const uint64_t since = n - (was != before.byThread.end() ? was->second : 0);
            budget += 240;
            state.counters["wakeups_per_min_thread" + std::to_string(index++)] = static_cast<double>(since) * perMinute;
        }
        state.counters["slice_budget_per_min"] = budget;
    }
}

pid_t spawn(const std::vector<std::string>& all, const std::string& dir, const std::string& out)
{
    return clienttest::spawnProgram(all.front(), all, dir, out);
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

// The appliance's view: a session that announced itself ready.
bool waitReady(appliancetest::ApplianceProcess& appliance, int timeoutMs)
{
    const int64_t end = clocks::monotonicMs() + timeoutMs;
    for (int id = 1; clocks::monotonicMs() < end; ++id) {
        appliance.child().send("{\"id\": " + std::to_string(id) + ", \"cmd\": \"status\"}\n");
        const std::string answer =
            appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 10000);
        if (answer.find("\"phase\": \"ready\"") != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return false;
}

// state.range(0): 1 with a logging configuration (errors to a file, so
// the log writer thread runs), 0 without one (nothing is logged).
void BM_ClientIdleConnected(benchmark::State& state)
{
    zvtest::TempDir dir{"zv-idle-client"};
    zvtest::TempDir applianceDir{"zv-idle-appl"};
    appliancetest::ApplianceProcess appliance;
    if (!appliance.start({"--workdir", applianceDir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "3600"})) {
        state.SkipWithError("the test appliance did not start");
        return;
    }
    const std::string site = site::encodeSiteFile(
        {{"COMPANY", "demo_company"}, {"HOSTS", "127.0.0.1:" + std::to_string(appliance.port())},
         {"PRODUCT", "palvero"}, {"CACERT", joinEscapedList({appliance.der()}, ';')}, {"VERIFY_INTERNAL", "1"}},
        readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
    std::ofstream(dir.file("server.lic"), std::ios::binary) << site;
    if (state.range(0) == 1)
        std::ofstream(dir.file("blog.ini")) << "[blog/t]\noutput=" << dir.file("log.txt")
                                            << "\ncategory.ALL=ERROR\ncategory.NONE=NOTICE\n";
    std::ofstream(dir.file("key.txt")) << "SESSIONKEY1";
    ::chmod(dir.file("key.txt").c_str(), 0600);
    std::filesystem::create_symlink(ZV_APP_BINARY, dir.file("zvclient"));
    const pid_t pid = spawn({dir.file("zvclient"), "--qc-key-info", "@" + dir.file("key.txt")}, dir.path(),
                            dir.file("err.txt"));
    if (!waitReady(appliance, 60000)) {
        state.SkipWithError("the client did not reach a ready session");
        reap(pid);
        return;
    }
    // Let the start-up settle (connection threads end) before measuring.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(state, pid, appliance.port());
    reap(pid);
}
BENCHMARK(BM_ClientIdleConnected)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The same client before it joined its conference (state.range(0) 0) and
// joined with 100 members (1), in one run: the appliance holds the join back
// until told. Goal: no added wake-up (ratio 1), at most 2 MB more peak RSS.
void BM_ClientIdleJoined(benchmark::State& state)
{
    zvtest::TempDir dir{"zv-idle-joined"};
    zvtest::TempDir applianceDir{"zv-idle-joined-appl"};
    appliancetest::ApplianceProcess appliance;
    if (!appliance.start({"--workdir", applianceDir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "3600"})) {
        state.SkipWithError("the test appliance did not start");
        return;
    }
    int id = 1000;
    auto command = [&](const std::string& members) {
        ++id;
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        return appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 30000);
    };
    command("\"cmd\": \"set\", \"conference_join\": false");
    const std::string site = site::encodeSiteFile(
        {{"COMPANY", "demo_company_joined"}, {"HOSTS", "127.0.0.1:" + std::to_string(appliance.port())},
         {"PRODUCT", "palvero"}, {"CACERT", joinEscapedList({appliance.der()}, ';')}, {"VERIFY_INTERNAL", "1"}},
        readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
    std::ofstream(dir.file("server.lic"), std::ios::binary) << site;
    std::ofstream(dir.file("key.txt")) << "SESSIONKEY1";
    ::chmod(dir.file("key.txt").c_str(), 0600);
    std::filesystem::create_symlink(ZV_APP_BINARY, dir.file("zvclient"));
    const pid_t pid = spawn({dir.file("zvclient"), "--qc-key-info", "@" + dir.file("key.txt")}, dir.path(),
                            dir.file("err.txt"));
    if (!waitReady(appliance, 60000)) {
        state.SkipWithError("the client did not reach a ready session");
        reap(pid);
        return;
    }
    if (state.range(0) == 1) {
        // 99 representatives and the client itself, all in the member list of the join.
        for (int n = 0; n < 99; ++n)
            command("\"cmd\": \"conference_member\", \"op\": \"add\", \"push\": false, \"gsnumber\": \"" +
                    std::to_string(100 + n) + "\", \"values\": {\"cap_send_chat\": \"3\"}");
        command("\"cmd\": \"conference_join\"");
        const std::string joined = command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 30000");
        if (joined.find("\"ok\": true") == std::string::npos) {
            state.SkipWithError("the client did not join");
            reap(pid);
            return;
        }
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(state, pid, appliance.port());
    reap(pid);
}
BENCHMARK(BM_ClientIdleJoined)->Arg(0)->Arg(1)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

void BM_BareTlsIdle(benchmark::State& state)
{
    tlstest::Certificates& certs = tlstest::Certificates::get();
    tlstest::Child* server = nullptr;
    const uint16_t port = tlstest::startServer(server, {"-cert", certs.pem("server"), "-key", certs.key("server"), "-rev"});
    std::unique_ptr<tlstest::Child> owned(server);
    zvtest::TempDir dir{"zv-idle-bare"};
    if (port == 0) {
        state.SkipWithError("openssl s_server did not start");
        return;
    }
    const pid_t pid = spawn({ZV_BARE_TLS, std::to_string(port), "10"}, dir.path(), dir.file("out.txt"));
    if (!waitForText(dir.file("out.txt"), "connected", 30000)) {
        state.SkipWithError("the bare connection did not come up");
        reap(pid);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(state, pid);
    reap(pid);
}
BENCHMARK(BM_BareTlsIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The floor of the CPU goal: a process whose six threads do nothing but
// wait in 250 ms slices on condition variables, as the joined client's
// waiting threads do (main loop, feeder, two processing threads, two
// listeners). What the client spends beyond it is its own work.
void BM_BareSlicesIdle(benchmark::State& state)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::vector<std::thread> threads;
        for (int i = 0; i < 6; ++i)
            threads.emplace_back([] {
                std::mutex m;
                std::condition_variable c;
                std::unique_lock<std::mutex> hold(m);
                for (;;)
                    c.wait_until(hold, std::chrono::steady_clock::now() + std::chrono::milliseconds(250));
            });
        for (;;)
            ::pause();
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(state, pid);
    reap(pid);
}
BENCHMARK(BM_BareSlicesIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

// The memory reference: openssl s_client holding one idle TLS connection to
// the same kind of appliance (its input held open by a pipe nobody writes).
void BM_OpensslClientIdle(benchmark::State& state)
{
    zvtest::TempDir applianceDir{"zv-idle-sclient-appl"};
    appliancetest::ApplianceProcess appliance;
    if (!appliance.start({"--workdir", applianceDir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "3600"})) {
        state.SkipWithError("the test appliance did not start");
        return;
    }
    int input[2];
    if (::pipe(input) != 0) {
        state.SkipWithError("no pipe");
        return;
    }
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(input[0], 0);
        const int out = ::open("/dev/null", O_WRONLY);
        ::dup2(out, 1);
        ::dup2(out, 2);
        const std::string to = "127.0.0.1:" + std::to_string(appliance.port());
        ::execlp("openssl", "openssl", "s_client", "-connect", to.c_str(), "-quiet", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ::close(input[0]);
    // Connected once its socket to the appliance's port is up.
    bool up = false;
    for (int i = 0; i < 3000 && !up; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        up = readAll("/proc/" + std::to_string(pid) + "/net/tcp").find(
                 ":" + [](uint16_t p) {
                     char b[8];
                     std::snprintf(b, sizeof b, "%04X", p);
                     return std::string(b);
                 }(appliance.port()) + " 01") != std::string::npos;
    }
    if (!up) {
        state.SkipWithError("openssl s_client did not connect");
        ::close(input[1]);
        reap(pid);
        return;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));
    measure(state, pid);
    ::close(input[1]);
    reap(pid);
}
BENCHMARK(BM_OpensslClientIdle)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return gLeftSession ? 1 : 0;
}
