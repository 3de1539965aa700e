// The shell service between two routers linked over loopback TCP: a
// console on one router, the shell server and bash behind the other, beside
// `ssh -tt` to bash through an sshd of the benchmark's own on loopback, in
// the same run, and a bare one-byte stream round trip over the same link
// (the floor). Goals: a keystroke until bash's echo within 1.2x of ssh's
// (median; p99 within 1.5x); 100 MiB of output through the service at
// least at ssh's bytes per second, with the serving side's CPU per 100 MiB
// (shell server, hub, pty reader, viewer, customer router) no more than
// sshd's; the same flood under a command filter within 1.25x of the time
// without one.
#include <benchmark/benchmark.h>

#include "bench/fixed_watches.h"
#include "misc/util/CGuid.h"
#include "misc/util/ev.h"
#include "remote_shell/RemoteShellProcessPosix.h"
#include "remote_shell/RemoteShellServer.h"
#include "remote_shell/ShellCommandFilter.h"
#include "router/tests/router_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <future>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <set>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

constexpr size_t kFlood = 100u * 1024 * 1024;

struct BenchDir {
    std::string path;
    BenchDir()
    {
        char dir[] = "/tmp/zvsvcbench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        path = dir;
        std::ofstream(path + "/.bash_profile") << "PS1='$ '\n";
        // A prompt before each flood, so the filtered run's empty line
        // ends are allowed; the same script for every flood.
        std::ofstream(path + "/flood") << "#!/bin/sh\nstty raw -echo\nprintf 'R\\r\\n$ '\nwhile read x; do head -c "
                                       << kFlood << " /dev/zero; printf '\\r\\n$ '; done\n";
        chmod((path + "/flood").c_str(), 0755);
        setenv("HOME", path.c_str(), 1);
        RemoteShellProcessPosix::setLoginRecordFiles("/dev/null", "/dev/null");
    }
    ~BenchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const BenchDir& benchDir()
{
    static const BenchDir dir;
    return dir;
}

// CPU time (user and system, seconds) of one thread of this process, of a
// process with all its threads, and the threads of this process now.
double ticksToSeconds(const std::string& statPath)
{
    std::ifstream in(statPath);
    std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    // Fields after the name: state is the 3rd, utime the 14th, stime the 15th.
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i >= 14)
            ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

std::string threadName(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/comm");
    std::string name;
    std::getline(in, name);
    return name;
}

std::set<pid_t> ownThreads()
{
    std::set<pid_t> tids;
    if (DIR* d = opendir("/proc/self/task")) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                tids.insert(static_cast<pid_t>(std::atoi(e->d_name)));
        closedir(d);
    }
    return tids;
}

struct Key {
    const char* bytes;
    char echoed;
};
constexpr Key kKeys[] = {{"a", 'a'}, {"\x7f", '\b'}};

// Any token is good; the shell is the path the test names.
class BenchServer : public RemoteShellServerBase {
public:
    BenchServer(mrs::CMessageRouter& router, ev::Context* context, std::string shell, bool filtered)
        : RemoteShellServerBase(router.createStreamListener(0))
        , context(context)
        , shell(std::move(shell))
        , filtered(filtered)
    {
        start(kStackSize);
    }
    ~BenchServer() override { shutdown(); }
    std::unique_ptr<RemoteShellProcess> createRemoteShellProcess(const CGuid& guid,
                                                                 RemoteShellProcess::ShellElevationType elevation,
                                                                 std::shared_ptr<RemoteShellPrompt>,
                                                                 const std::vector<RemoteShellExe>&) override
    {
        return std::make_unique<RemoteShellProcessPosix>(guid, context, elevation, shell);
    }
    // An allow-list and a prompt pattern, as the hub's tests use.
    void setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer&) override
    {
        if (filtered)
            hub.setCommandFilter(std::make_unique<ShellCommandFilter>(
                std::vector<std::string>{"\\$ "}, std::vector<std::string>{"ls( .*)?", "echo .*"}, true));
    }
    std::unique_ptr<ShellServerHandshake> createHandshake(std::shared_ptr<mrs::CStream> stream) override
    {
        return std::make_unique<RemoteShellServerHandshake>(this, std::move(stream));
    }
    bool verifyClientAuth(const std::string&, const mrs::RAddress&, std::string& body) override
    {
        body = "gsnumber=1";
        return true;
    }
    ev::Context* getEventContext() const override { return context; }

private:
    ev::Context* context;
    std::string shell;
    bool filtered;
};

// Two linked routers; the customer side's main loop on a thread of its own.
struct Link {
    mrs::CMessageRouter console{0};
    std::set<pid_t> consoleThreads = ownThreads();
    mrs::CMessageRouter customer{0};
    // The customer router's own threads (its routing thread starts with it).
    std::set<pid_t> customerThreads = [this] {
        std::set<pid_t> mine;
        for (pid_t t : ownThreads())
            if (!consoleThreads.count(t))
                mine.insert(t);
        return mine;
    }();
    bool ok = false;
    Link()
    {
        console.setNodeID(7);
        customer.setNodeID(7);
        ok = routertest::link(console, customer);
    }
};

struct ServiceRig {
    Link link;
    ev::RunnableContext loop;
    std::atomic<bool> quit{false};
    std::thread mainThread;
    std::unique_ptr<BenchServer> server;
    std::shared_ptr<mrs::CStream> stream;
    RemoteShellMessageDecoder decoder;
    std::string text;
    size_t bytes = 0;
    bool keepText = true;
    bool ok = false;

    explicit ServiceRig(const std::string& shell, bool filtered = false)
    {
        if (!link.ok)
            return;
        mainThread = std::thread([this] {
            while (!quit.load())
                loop.exec(100);
        });
        server = std::make_unique<BenchServer>(link.customer, &loop, shell, filtered);
        stream = link.console.createStream(server->getAddress(), 10000);
        std::string payload;
        if (stream->readBlocking(payload, 10000) <= 0 || payload != "server hello")
            return;
        stream->write("client hello", 12, -1);
        stream->readBlocking(payload, 10000);
        const std::string answer = "authToken=any";
        stream->write(answer.data(), answer.size(), -1);
        ok = stream->readBlocking(payload, 10000) > 0 && payload == "0 success";
    }
    ~ServiceRig()
    {
        if (stream)
            stream->close();
        if (server) {
            std::promise<void> done;
            loop.callDelegator()->defer([&] {
                server.reset();
                done.set_value();
            });
            done.get_future().wait();
        }
        quit = true;
        if (mainThread.joinable())
            mainThread.join();
    }
    // The serving side's threads by kind: the customer router's, the shell
    // server's, the hubs' process threads, the pty readers and the viewers'.
    std::map<std::string, double> servingCpuByKind() const
    {
        std::map<std::string, double> kinds;
        for (pid_t t : ownThreads()) {
            const std::string name = threadName(t);
            const char* kind = link.customerThreads.count(t)       ? "router"
                               : name.rfind("shlsrv", 0) == 0     ? "server"
                               : name.rfind("shlread-", 0) == 0   ? "hub"
                               : name.rfind("read_pty_", 0) == 0  ? "pty"
                               : name.rfind("rsview-", 0) == 0    ? "viewer"
                                                                   : nullptr;
            if (kind != nullptr)
                kinds[kind] += ticksToSeconds("/proc/self/task/" + std::to_string(t) + "/stat");
        }
        return kinds;
    }
    double servingCpuSeconds() const
    {
        double total = 0;
        for (const auto& [kind, seconds] : servingCpuByKind())
            total += seconds;
        return total;
    }
    void type(const char* keys)
    {
        const std::string frame = encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{{"i", keys}}));
        stream->write(frame.data(), frame.size(), -1);
    }
    template <class Done>
    bool readUntil(Done done)
    {
        while (!done()) {
            std::string chunk;
            if (stream->readBlocking(chunk, -1) < 0)
                return false;
            for (const auto& m : decoder.decodeAll(chunk))
                if (m->getType() == kRemoteShellData) {
                    const std::string& out = static_cast<const RemoteShellDataMessage&>(*m).getOutput();
                    if (keepText)
                        text += out;
                    bytes += out.size();
                }
        }
        return true;
    }
};

// A private sshd on loopback and one `ssh -tt` to a command through it.
class Ssh {
public:
    explicit Ssh(const std::string& command)
    {
        const std::string d = benchDir().path;
        if (!std::filesystem::exists(d + "/hostkey")) {
            if (std::system(("ssh-keygen -q -t ed25519 -N '' -f " + d + "/hostkey && ssh-keygen -q -t ed25519 -N '' -f " +
                             d + "/clientkey && cp " + d + "/clientkey.pub " + d + "/authorized")
                                .c_str()) != 0)
                return;
            ::chmod((d + "/authorized").c_str(), 0600);
        }
        ::mkdir("/run/sshd", 0755);
        port = 20000 + static_cast<int>(::getpid() % 20000);
        std::ofstream(d + "/sshd_config") << "Port " << port << "\nListenAddress 127.0.0.1\nHostKey " << d
                                          << "/hostkey\nAuthorizedKeysFile " << d << "/authorized\nPidFile " << d
                                          << "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                             "PasswordAuthentication no\n";
        int ready[2];
        if (::pipe(ready) != 0)
            return;
        sshd = ::fork();
        if (sshd == 0) {
            ::dup2(ready[1], 2);
            ::execl("/usr/sbin/sshd", "/usr/sbin/sshd", "-D", "-e", "-f", (d + "/sshd_config").c_str(), nullptr);
            ::_exit(127);
        }
        ::close(ready[1]);
        std::string seen;
        char c;
        while (seen.find("Server listening") == std::string::npos && ::read(ready[0], &c, 1) == 1)
            seen += c;
        // Kept open: sshd logs each login there, and a closed pipe would end it.
        sshdLog = ready[0];
        int in[2], out[2];
        if (::pipe(in) != 0 || ::pipe(out) != 0)
            return;
        client = ::fork();
        if (client == 0) {
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::close(in[1]);
            ::close(out[0]);
            const int devnull = ::open("/dev/null", O_WRONLY);
            ::dup2(devnull, 2);
            ::execlp("ssh", "ssh", "-tt", "-i", (d + "/clientkey").c_str(), "-p", std::to_string(port).c_str(), "-o",
                     "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes",
                     "root@127.0.0.1", command.c_str(), nullptr);
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        toSsh = in[1];
        fromSsh = out[0];
        ok = true;
    }
    ~Ssh()
    {
        if (toSsh >= 0)
            ::close(toSsh);
        if (fromSsh >= 0)
            ::close(fromSsh);
        if (sshdLog >= 0)
            ::close(sshdLog);
        for (pid_t p : {client, sshd})
            if (p > 0) {
                ::kill(p, SIGTERM);
                ::waitpid(p, nullptr, 0);
            }
    }
    template <class Done>
    bool readUntil(Done done)
    {
        char buffer[65536];
        while (!done()) {
            const ssize_t n = ::read(fromSsh, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            if (keepText)
                text.append(buffer, static_cast<size_t>(n));
            bytes += static_cast<size_t>(n);
        }
        return true;
    }
    void type(const char* keys) { (void)!::write(toSsh, keys, std::strlen(keys)); }
    // Every sshd process below the one started here (the connection's
    // monitor and its session process), the listener included.
    double servingCpuSeconds() const
    {
        std::map<pid_t, std::pair<pid_t, std::string>> procs; // pid: parent, name
        if (DIR* d = opendir("/proc")) {
            while (dirent* e = readdir(d)) {
                const pid_t p = static_cast<pid_t>(std::atoi(e->d_name));
                if (p <= 0)
                    continue;
                std::ifstream in(std::string("/proc/") + e->d_name + "/stat");
                std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
                const size_t open = stat.find('('), close = stat.rfind(')');
                if (open == std::string::npos || close == std::string::npos)
                    continue;
                std::istringstream rest(stat.substr(close + 2));
                std::string state;
                pid_t parent = 0;
                rest >> state >> parent;
                procs[p] = {parent, stat.substr(open + 1, close - open - 1)};
            }
            closedir(d);
        }
        double total = 0;
        for (const auto& [p, info] : procs) {
            if (info.second.rfind("sshd", 0) != 0)
                continue;
            pid_t up = p;
            while (up > 1 && up != sshd && procs.count(up))
                up = procs[up].first;
            if (up == sshd)
                total += ticksToSeconds("/proc/" + std::to_string(p) + "/stat");
        }
        return total;
    }

    bool ok = false;
    int port = 0;
    pid_t sshd = -1, client = -1;
    int toSsh = -1, fromSsh = -1, sshdLog = -1;
    std::string text;
    size_t bytes = 0;
    bool keepText = true;
};

// Each repetition is 200 round trips; besides their mean, the median and
// the 99th percentile of the single round trips (echo_median_us,
// echo_p99_us). Goal: the median within 1.2x of ssh's, the 99th percentile
// within 1.5x.
template <class Rig>
void echoLoop(benchmark::State& state, Rig& rig)
{
    size_t i = 0;
    std::vector<double> us;
    us.reserve(static_cast<size_t>(state.max_iterations));
    for (auto _ : state) {
        const Key& key = kKeys[i++ % 2];
        rig.text.clear();
        const auto start = std::chrono::steady_clock::now();
        rig.type(key.bytes);
        if (!rig.readUntil([&] { return rig.text.find(key.echoed) != std::string::npos; })) {
            state.SkipWithError("the peer ended");
            return;
        }
        us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(us.begin(), us.end());
    state.counters["echo_median_us"] = us[us.size() / 2];
    state.counters["echo_p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
}

// Besides bytes per second, the serving side's CPU per 100 MiB
// (serving_cpu_s_per_100MiB): the service's threads, or sshd.
template <class Rig>
void floodLoop(benchmark::State& state, Rig& rig)
{
    if (!rig.readUntil([&] { return rig.text.find("$ ") != std::string::npos; })) {
        state.SkipWithError("the peer ended");
        return;
    }
    rig.keepText = false;
    size_t expected = rig.bytes;
    const double cpuBefore = rig.servingCpuSeconds();
    std::map<std::string, double> kindsBefore;
    if constexpr (requires { rig.servingCpuByKind(); })
        kindsBefore = rig.servingCpuByKind();
    for (auto _ : state) {
        rig.type("\n");
        expected += kFlood + 4; // and the next prompt
        if (!rig.readUntil([&] { return rig.bytes >= expected; })) {
            state.SkipWithError("the peer ended");
            return;
        }
    }
    const double cpu = rig.servingCpuSeconds() - cpuBefore;
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
    state.counters["serving_cpu_s_per_100MiB"] = cpu / static_cast<double>(state.iterations());
    // The service's share by thread kind (cpu_pty, cpu_hub, cpu_router, ...).
    if constexpr (requires { rig.servingCpuByKind(); })
        for (const auto& [kind, seconds] : rig.servingCpuByKind())
            state.counters["cpu_" + kind] = (seconds - kindsBefore[kind]) / static_cast<double>(state.iterations());
}

void BM_ServiceKeystrokeEcho(benchmark::State& state)
{
    benchDir();
    ServiceRig rig("/bin/bash");
    if (!rig.ok || !rig.readUntil([&] { return rig.text.find("$ ") != std::string::npos; }))
        return state.SkipWithError("no shell through the service");
    echoLoop(state, rig);
}
BENCHMARK(BM_ServiceKeystrokeEcho)->UseRealTime()->Iterations(200);
// The same with the short watches before a sleep fixed at their longest:
// the adaptive ones within 1.05x of its time.
BENCHMARK(benchwatch::fixed<BM_ServiceKeystrokeEcho>)
    ->Name("BM_ServiceKeystrokeEchoFixedWatch")
    ->UseRealTime()
    ->Iterations(200);

void BM_SshKeystrokeEcho(benchmark::State& state)
{
    Ssh ssh("HOME=" + benchDir().path + " exec bash --login");
    if (!ssh.ok || !ssh.readUntil([&] { return ssh.text.find("$ ") != std::string::npos; }))
        return state.SkipWithError("no shell through ssh");
    echoLoop(state, ssh);
}
BENCHMARK(BM_SshKeystrokeEcho)->UseRealTime()->Iterations(200);

// One byte each way over a stream between the two linked routers.
void BM_BareLinkRoundTrip(benchmark::State& state)
{
    Link link;
    auto listener = link.customer.createStreamListener(0);
    std::shared_ptr<mrs::CStream> far;
    std::thread t([&] { far = listener->accept(10000); });
    auto near = link.console.createStream(listener->getAddress(), 10000);
    t.join();
    std::thread echo([&] {
        std::string b;
        while (far->readBlocking(b, -1) > 0)
            far->write(b.data(), b.size(), -1);
    });
    std::string b;
    for (auto _ : state) {
        near->write("a", 1, -1);
        if (near->readBlocking(b, -1) <= 0) {
            state.SkipWithError("the link ended");
            break;
        }
    }
    near->close();
    echo.join();
}
BENCHMARK(BM_BareLinkRoundTrip)->UseRealTime();

void BM_ServiceFlood(benchmark::State& state)
{
    ServiceRig rig(benchDir().path + "/flood");
    if (!rig.ok)
        return state.SkipWithError("no shell through the service");
    floodLoop(state, rig);
}
BENCHMARK(BM_ServiceFlood)->UseRealTime()->Iterations(2);

// The same flood under a command filter (an allow-list and a prompt
// pattern): within 1.25x of the time without one.
void BM_ServiceFloodFiltered(benchmark::State& state)
{
    ServiceRig rig(benchDir().path + "/flood", true);
    if (!rig.ok)
        return state.SkipWithError("no shell through the service");
    floodLoop(state, rig);
}
BENCHMARK(BM_ServiceFloodFiltered)->UseRealTime()->Iterations(2);

void BM_SshFlood(benchmark::State& state)
{
    Ssh ssh(benchDir().path + "/flood");
    if (!ssh.ok)
        return state.SkipWithError("no shell through ssh");
    floodLoop(state, ssh);
}
BENCHMARK(BM_SshFlood)->UseRealTime()->Iterations(2);

} // namespace

BENCHMARK_MAIN();
