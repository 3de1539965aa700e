// The client's CPU time in the engine's download and upload of a 256 MiB
// file of random bytes, with the short watches before a sleep adapting
// (misc/util/spin_wait.h) beside the same with every watch fixed at 50 µs,
// in the same run. The client is this process: one router and the serving
// engine. Each peer is a process of its own, forked before the client
// starts any thread: a router linked to the client's over loopback TLS and
// the engine that asks for the transfers. The bounded peer reads its link
// through a relay that sleeps 1 ms after each 64 KiB it passes (each way);
// the other one reads at full speed. The CPU column is the whole client
// process's (every thread). Goals: with the bounded peer the client's CPU
// time per transfer at most 0.75x of the fixed watches'; at full speed the
// throughput at least 0.97x of the fixed watches'.
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/filetransfer/engine_pair.h"
#include "bench/fixed_watches.h"
#include "filetransfer/AFileTransferService.h"
#include "filetransfer/SendReceive.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/tests/process_temp_dir.h"
#include "router/CMessageRouter.h"

using namespace FileTransferService2;

namespace {

constexpr int64_t kSize = 256LL << 20;
// The bounded peer's pace: this much, then a 1 ms sleep.
constexpr size_t kBurst = 64 << 10;

bool writeLine(int fd, const std::string& text)
{
    const std::string line = text + "\n";
    for (size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One line without its end; "" at the end of the pipe.
std::string readLine(int fd)
{
    std::string line;
    char c = 0;
    while (::read(fd, &c, 1) == 1 && c != '\n')
        line += c;
    return line;
}

int loopbackSocket()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

sockaddr_in loopback(uint16_t port)
{
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
}

// Copies from one socket to the other, sleeping 1 ms after each kBurst.
void pace(int from, int to)
{
    std::vector<char> buffer(kBurst);
    size_t sinceSleep = 0;
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), kBurst - sinceSleep);
        if (n <= 0)
            break;
        for (ssize_t done = 0; done < n;) {
            const ssize_t m = ::write(to, buffer.data() + done, static_cast<size_t>(n - done));
            if (m <= 0)
                return;
            done += m;
        }
        sinceSleep += static_cast<size_t>(n);
        if (sinceSleep == kBurst) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sinceSleep = 0;
        }
    }
    ::shutdown(to, SHUT_WR);
}

// A loopback port whose connection is relayed to the client's port at the
// bounded pace; 0 when it cannot be set up.
uint16_t pacedRelay(uint16_t clientPort)
{
    const int upstream = loopbackSocket();
    sockaddr_in to = loopback(clientPort);
    if (::connect(upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)
        return 0;
    const int listener = loopbackSocket();
    sockaddr_in here = loopback(0);
    socklen_t length = sizeof here;
    if (::bind(listener, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 || ::listen(listener, 1) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&here), &length) != 0)
        return 0;
    std::thread([listener, upstream] {
        const int downstream = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (downstream < 0)
            return;
        const int one = 1;
        ::setsockopt(downstream, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        std::thread([downstream, upstream] { pace(downstream, upstream); }).detach();
        pace(upstream, downstream);
    }).detach();
    return ntohs(here.sin_port);
}

// The peer process: links its router to the client's, then runs the
// transfers it is told to ("down", "up", "clean") and answers each.
int runPeer(uint16_t clientPort, bool bounded, int in, int out, const std::string& dir, const std::string& mine)
{
    const uint16_t port = bounded ? pacedRelay(clientPort) : clientPort;
    auto& certs = tlstest::Certificates::get();
    CTCPSocket tcp(true);
    if (port == 0 || !tcp.connect("127.0.0.1", port, 10000))
        return 1;
    auto server = std::make_unique<COpenSSLSocket>(true, true, true);
    server->certificateFile = certs.pem("server");
    server->privateKeyFile = certs.key("server");
    server->setVerifyPeer(false);
    server->adoptConnection(tcp);
    mrs::CMessageRouter router{0};
    router.setNodeID(7);
    if (!router.connectToRouter(server.release(), 2, 2))
        return 1;
    benchft::Requester peer(router);
    const std::string serving = readLine(in);
    const mrs::RAddress client(serving.substr(0, serving.find(' ')));
    const std::string token = serving.substr(serving.find(' ') + 1);
    ::mkdir(mine.c_str(), 0700);
    for (std::string command = readLine(in); !command.empty(); command = readLine(in)) {
        std::string status = "finished";
        if (command == "down") {
            status = peer.download(dir + "/src/random.bin", mine, client, token, false);
            if (status == "finished" && benchft::sizeOf(mine + "/random.bin") != kSize)
                status = "short file";
        } else if (command == "up") {
            status = peer.upload(dir + "/src/random.bin", dir + "/up", client, token);
        } else {
            ::unlink((mine + "/random.bin").c_str());
        }
        if (!writeLine(out, status))
            break;
    }
    return 0;
}

// A peer process and its pipes, seen from the client.
struct Peer {
    pid_t pid = -1;
    int to = -1;
    int from = -1;
    std::string ask(const std::string& command) const
    {
        return writeLine(to, command) ? readLine(from) : std::string();
    }
};

struct World {
    World()
    {
        setTransferStartPause(0);
        dir = root.path();
        ::mkdir((dir + "/src").c_str(), 0700);
        ::mkdir((dir + "/up").c_str(), 0700);
        why = "the source file could not be written";
        if (!benchft::writeFile(dir + "/src/random.bin", kSize, false))
            return;
        auto& certs = tlstest::Certificates::get();
        why = "no certificates";
        if (!certs.ok())
            return;
        // Both peers are forked before this process starts a thread.
        std::array<std::unique_ptr<CTCPListenSocket>, 2> listeners;
        for (int i = 0; i < 2; ++i) {
            listeners[i] = std::make_unique<CTCPListenSocket>(true);
            const uint16_t port = listeners[i]->listen("127.0.0.1", 0, 1);
            int down[2];
            int up[2];
            if (::pipe2(down, O_CLOEXEC) != 0 || ::pipe2(up, O_CLOEXEC) != 0)
                return;
            const pid_t pid = ::fork();
            if (pid == 0) {
                ::prctl(PR_SET_PDEATHSIG, SIGKILL);
                int code = 1;
                try {
                    code = runPeer(port, i == 0, down[0], up[1], dir, dir + "/peer" + std::to_string(i));
                } catch (const std::exception&) {
                }
                ::_exit(code);
            }
            ::close(down[0]);
            ::close(up[1]);
            peers[i] = Peer{pid, down[1], up[0]};
        }
        why = "no TLS link to a peer";
        client = std::make_unique<mrs::CMessageRouter>(0);
        client->setNodeID(7);
        for (auto& listener : listeners) {
            CTCPSocket accepted(true);
            if (!listener->accept(accepted, 20000))
                return;
            auto tls = std::make_unique<COpenSSLSocket>(false, true, true);
            tls->trustedCertificatesFile = certs.pem("ca");
            tls->setUseSystemTrust(false);
            try {
                tls->adoptConnection(accepted);
            } catch (const std::exception&) {
                return;
            }
            if (!client->connectToRouter(tls.release(), 1, 2))
                return;
        }
        engine = std::make_unique<AFileTransferService>(routerStreams(*client));
        const std::string token = engine->createSecurityToken(true, true, false, {dir + "/src", dir + "/up"}, 3600);
        for (const Peer& p : peers)
            writeLine(p.to, engine->getListenerAddress().toString() + " " + token);
        ok = true;
    }
    ~World()
    {
        engine.reset();
        client.reset();
        for (Peer& p : peers) {
            ::close(p.to);
            ::close(p.from);
            if (p.pid > 0) {
                ::kill(p.pid, SIGKILL);
                ::waitpid(p.pid, nullptr, 0);
            }
        }
    }
    // Declared first, so it goes last; its watcher removes the files also
    // when the benchmark is stopped by hand or crashes.
    zvtest::ProcessTempDir root{"zvft-peer-bench"};
    std::string dir;
    std::array<Peer, 2> peers;  // bounded, full speed
    std::unique_ptr<mrs::CMessageRouter> client;
    std::unique_ptr<AFileTransferService> engine;
    bool ok = false;
    std::string why;
};

World& world()
{
    static World w;
    return w;
}

void transfer(benchmark::State& state, bool bounded, bool up)
{
    World& w = world();
    if (!w.ok) {
        state.SkipWithError(w.why.c_str());
        return;
    }
    const Peer& peer = w.peers[bounded ? 0 : 1];
    const std::string uploaded = w.dir + "/up/random.bin";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(uploaded.c_str());
        const std::string cleaned = peer.ask("clean");
        state.ResumeTiming();
        const std::string status = cleaned.empty() ? "no peer" : peer.ask(up ? "up" : "down");
        if (status != "finished" || (up && benchft::sizeOf(uploaded) != kSize)) {
            state.SkipWithError(("transfer ended " + status).c_str());
            return;
        }
    }
    state.SetBytesProcessed(state.iterations() * kSize);
}

void BM_BoundedPeerDownload(benchmark::State& state) { transfer(state, true, false); }
void BM_BoundedPeerUpload(benchmark::State& state) { transfer(state, true, true); }
void BM_FullSpeedDownload(benchmark::State& state) { transfer(state, false, false); }
void BM_FullSpeedUpload(benchmark::State& state) { transfer(state, false, true); }

void registerOne(const std::string& name, void (*run)(benchmark::State&))
{
    benchmark::RegisterBenchmark(name.c_str(), run)
        ->UseRealTime()
        ->MeasureProcessCPUTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
}

// Each beside its reference with the fixed watches.
template <void (*Run)(benchmark::State&)>
void registerPair(const std::string& name)
{
    registerOne(name, Run);
    registerOne(name + "FixedWatch", benchwatch::fixed<Run>);
}

[[maybe_unused]] const bool gRegistered = [] {
    registerPair<BM_BoundedPeerDownload>("BM_BoundedPeerDownload");
    registerPair<BM_BoundedPeerUpload>("BM_BoundedPeerUpload");
    registerPair<BM_FullSpeedDownload>("BM_FullSpeedDownload");
    registerPair<BM_FullSpeedUpload>("BM_FullSpeedUpload");
    return true;
}();

}  // namespace

BENCHMARK_MAIN();
