// The shell service between two routers linked over loopback TCP: a
// console on one router, the shell server and bash behind the other, beside
// `ssh -tt` to bash through an sshd of the benchmark's own on loopback, in
// the same run, and a bare one-byte stream round trip over the same link
// (the floor). Goal: a keystroke until bash's echo within 1.2x of ssh's
// (median; p99 within 1.5x). 100 MiB of output is reported for both.
#include <benchmark/benchmark.h>

#include "bench/fixed_watches.h"
#include "misc/util/CGuid.h"
#include "misc/util/ev.h"
#include "remote_shell/RemoteShellProcessPosix.h"
#include "remote_shell/RemoteShellServer.h"
#include "router/tests/router_test_util.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <future>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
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
        std::ofstream(path + "/flood") << "#!/bin/sh\nstty raw -echo\nprintf R\nwhile read x; do head -c " << kFlood
                                       << " /dev/zero; done\n";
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

struct Key {
    const char* bytes;
    char echoed;
};
constexpr Key kKeys[] = {{"a", 'a'}, {"\x7f", '\b'}};

// Any token is good; the shell is the path the test names.
class BenchServer : public RemoteShellServerBase {
public:
    BenchServer(mrs::CMessageRouter& router, ev::Context* context, std::string shell)
        : RemoteShellServerBase(router.createStreamListener(0))
        , context(context)
        , shell(std::move(shell))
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
    void setupProcessClient(RemoteShellProcessClient&, RemoteShellViewer&) override {}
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
};

// Two linked routers; the customer side's main loop on a thread of its own.
struct Link {
    mrs::CMessageRouter console{0};
    mrs::CMessageRouter customer{0};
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

    explicit ServiceRig(const std::string& shell)
    {
        if (!link.ok)
            return;
        mainThread = std::thread([this] {
            while (!quit.load())
                loop.exec(100);
        });
        server = std::make_unique<BenchServer>(link.customer, &loop, shell);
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

template <class Rig>
void floodLoop(benchmark::State& state, Rig& rig)
{
    rig.readUntil([&] { return rig.text.find('R') != std::string::npos; });
    rig.keepText = false;
    size_t expected = rig.bytes;
    for (auto _ : state) {
        rig.type("\n");
        expected += kFlood;
        if (!rig.readUntil([&] { return rig.bytes >= expected; })) {
            state.SkipWithError("the peer ended");
            return;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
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
