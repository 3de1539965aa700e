// The socket event loop against bare blocking sockets in the same run: a thin
// ping and its pong through the loop over loopback TCP against a blocking
// echo of the same bytes; 64 KiB thin messages out of the loop against a
// bare socket copy; and the wake-ups of an idle loop with one 30 s timer.
// Goals: each ping-pong through the loop (TCP and TLS) within 1.5x of its
// bare blocking echo; BM_LoopMessages64K within 1.3x of BM_BareCopy64K; the
// idle loop at most the wake-ups of its 250 ms slices (240 a minute).
#include <benchmark/benchmark.h>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "thin/ThinMessageProtocolHandler.h"
#include "thin/ThinProtocolClient.h"
#include "thin/laspio/Connection.h"
#include "thin/laspio/SocketEventLoop.h"

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

const bool kSigpipeIgnored = (std::signal(SIGPIPE, SIG_IGN), true);

struct Loopback {
    CTCPListenSocket listener{true};
    CTCPSocket client{true};
    std::unique_ptr<CTCPSocket> server = std::make_unique<CTCPSocket>(true);
    Loopback()
    {
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        client.connect("127.0.0.1", port, 5000);
        listener.accept(*server, 5000);
        client.setSocketOption(1, true);
        server->setSocketOption(1, true);
    }
};

class Event : public ev::Queue::Event {
public:
    explicit Event(std::function<void()> f)
        : f_(std::move(f))
    {
    }
    bool run() override
    {
        f_();
        return true;
    }
    bool discard() override { return true; }

private:
    std::function<void()> f_;
};

// A session on the loop's side of the connection; it answers pings itself.
class SessionHandler : public ThinMessageProtocolHandler {
public:
    SessionHandler()
        : ThinMessageProtocolHandler(0)
    {
        client.messageToSend.connect(&slots(), [this](const ThinProtocolMessagePtr& m) { writeMessage(m); });
        received.connect(&slots(), [this](const std::shared_ptr<ThinProtocolMessage>& m) { client.onMessage(*m); });
    }
    void onStart(laspio::Stream&) override { client.thinProtocolSendHello(); }
    ThinProtocolClient client{false};
};

struct LoopRun {
    laspio::SocketEventLoop loop;
    std::thread thread;
    std::atomic<pid_t> tid{0};
    LoopRun()
    {
        thread = std::thread([this] {
            tid = static_cast<pid_t>(::syscall(SYS_gettid));
            loop.run();
        });
        onLoop([] {});
    }
    ~LoopRun()
    {
        loop.stop();
        thread.join();
    }
    void onLoop(std::function<void()> f)
    {
        auto done = std::make_shared<std::promise<void>>();
        auto ready = done->get_future();
        loop.runnableContext().post(new Event([f, done] {
            f();
            done->set_value();
        }));
        ready.wait();
    }
};

// A TLS pair over loopback: client role (the loop's side in the program)
// and a server role with the test certificates.
struct TlsLoopback {
    std::unique_ptr<COpenSSLSocket> client = std::make_unique<COpenSSLSocket>(false, true, true);
    std::unique_ptr<COpenSSLSocket> server = std::make_unique<COpenSSLSocket>(true, true, true);
    bool ok = false;
    TlsLoopback()
    {
        const auto& certs = tlstest::Certificates::get();
        if (!certs.ok())
            return;
        Loopback tcp;
        server->certificateFile = certs.pem("server");
        server->privateKeyFile = certs.key("server");
        server->setVerifyPeer(false);
        client->trustedCertificatesFile = certs.pem("ca");
        std::thread accept([&] {
            try {
                server->adoptConnection(*tcp.server);
            } catch (const std::exception&) {
            }
        });
        try {
            client->adoptConnection(tcp.client);
            ok = true;
        } catch (const std::exception&) {
        }
        accept.join();
        ok = ok && server->isConnected();
        client->setSocketOption(1, true);
        server->setSocketOption(1, true);
    }
};

const std::string kPing = std::string("\x02\x0b\x08", 3) + std::string(8, '\x01');

// The peer side blocks; the loop side owns loopSide.
void loopPingPong(benchmark::State& state, CTCPSocket& peer, CTCPSocket* loopSide)
{
    LoopRun run;
    auto* h = new SessionHandler();
    auto* c = new laspio::Connection(new laspio::TCPStream(loopSide));
    c->pushProtocolHandler(h);
    run.onLoop([&] { run.loop.addConnection(c); });
    char reply[11];
    int error = 0;
    // The hello's messages come first: read up to the first pong.
    peer.write(CTCPSocket::WaitAll, kPing.data(), 11, error);
    std::string start;
    const std::string pong = std::string("\x02\x0c\x08", 3) + std::string(8, '\x01');
    while (start.size() < pong.size() || start.compare(start.size() - pong.size(), pong.size(), pong) != 0) {
        char b;
        if (peer.read(CTCPSocket::WaitAll, &b, 1, error) != 1)
            break;
        start.push_back(b);
    }
    for (auto _ : state) {
        peer.write(CTCPSocket::WaitAll, kPing.data(), 11, error);
        peer.read(CTCPSocket::WaitAll, reply, 11, error);
    }
    state.SetItemsProcessed(state.iterations());
}

// The same bytes answered by a blocking echo thread.
void barePingPong(benchmark::State& state, CTCPSocket& peer, CTCPSocket& echoSide)
{
    std::thread echo([&] {
        char b[11];
        int error = 0;
        while (echoSide.read(CTCPSocket::WaitAll, b, 11, error) == 11) {
            b[1] = '\x0c';
            echoSide.write(CTCPSocket::WaitAll, b, 11, error);
        }
    });
    char reply[11];
    int error = 0;
    for (auto _ : state) {
        peer.write(CTCPSocket::WaitAll, kPing.data(), 11, error);
        peer.read(CTCPSocket::WaitAll, reply, 11, error);
    }
    peer.shutdown(SHUT_RDWR);
    echo.join();
    state.SetItemsProcessed(state.iterations());
}

void BM_LoopThinPingPong(benchmark::State& state)
{
    Loopback lb;
    loopPingPong(state, lb.client, lb.server.release());
}

void BM_BarePingPong(benchmark::State& state)
{
    Loopback lb;
    barePingPong(state, lb.client, *lb.server);
}

void BM_LoopThinPingPongTls(benchmark::State& state)
{
    TlsLoopback tls;
    if (!tls.ok) {
        state.SkipWithError("no TLS pair (openssl could not make the test certificates)");
        return;
    }
    loopPingPong(state, *tls.server, tls.client.release());
}

void BM_BarePingPongTls(benchmark::State& state)
{
    TlsLoopback tls;
    if (!tls.ok) {
        state.SkipWithError("no TLS pair (openssl could not make the test certificates)");
        return;
    }
    barePingPong(state, *tls.server, *tls.client);
}

constexpr size_t kBig = 64 * 1024;

// 64 KiB messages framed by the loop's handler, read by a blocking peer.
void BM_LoopMessages64K(benchmark::State& state)
{
    Loopback lb;
    LoopRun run;
    auto* h = new ThinMessageProtocolHandler(0);
    auto* c = new laspio::Connection(new laspio::TCPStream(lb.server.release()));
    c->pushProtocolHandler(h);
    run.onLoop([&] { run.loop.addConnection(c); });
    auto message = std::make_shared<const ThinProtocolMessage>(30, 0, 0, std::string(kBig, 'm'));
    const size_t framed = writeThinMessageHeader(*message).size() + kBig;
    std::string in(framed, '\0');
    int error = 0;
    for (auto _ : state) {
        run.loop.runnableContext().post(new Event([h, message] { h->writeMessage(message); }));
        lb.client.read(CTCPSocket::WaitAll, in.data(), static_cast<int>(framed), error);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

void BM_BareCopy64K(benchmark::State& state)
{
    Loopback lb;
    const std::string block(kBig + 6, 'm');
    std::thread writer([&] {
        char go;
        int error = 0;
        while (lb.server->read(CTCPSocket::WaitAll, &go, 1, error) == 1)
            lb.server->write(CTCPSocket::WaitAll, block.data(), static_cast<int>(block.size()), error);
    });
    std::string in(block.size(), '\0');
    int error = 0;
    for (auto _ : state) {
        lb.client.write(CTCPSocket::WaitAll, "g", 1, error);
        lb.client.read(CTCPSocket::WaitAll, in.data(), static_cast<int>(in.size()), error);
    }
    lb.client.shutdown(SHUT_RDWR);
    writer.join();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kBig));
}

long contextSwitches(pid_t tid)
{
    std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/status");
    std::string line;
    long total = 0;
    while (std::getline(in, line))
        if (line.rfind("voluntary_ctxt_switches:", 0) == 0 || line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
            total += std::stol(line.substr(line.find(':') + 1));
    return total;
}

// An idle loop with one 30 s timer: its thread's context switches while
// the benchmark sleeps a second per iteration (a wake for the timer only
// would be none).
void BM_IdleLoopWakeups(benchmark::State& state)
{
    LoopRun run;
    std::unique_ptr<::Timer> timer;
    run.onLoop([&] {
        timer = run.loop.getContext().createTimer();
        timer->restart(30000);
    });
    long wakes = 0;
    for (auto _ : state) {
        const long before = contextSwitches(run.tid);
        std::this_thread::sleep_for(std::chrono::seconds(1));
        wakes += contextSwitches(run.tid) - before;
    }
    run.onLoop([&] { timer.reset(); });
    state.counters["wakes_per_s"] = benchmark::Counter(static_cast<double>(wakes) / static_cast<double>(state.iterations()));
}

} // namespace

BENCHMARK(BM_LoopThinPingPong)->UseRealTime();
BENCHMARK(BM_BarePingPong)->UseRealTime();
BENCHMARK(BM_LoopThinPingPongTls)->UseRealTime();
BENCHMARK(BM_BarePingPongTls)->UseRealTime();
BENCHMARK(BM_LoopMessages64K)->UseRealTime();
BENCHMARK(BM_BareCopy64K)->UseRealTime();
BENCHMARK(BM_IdleLoopWakeups)->Iterations(3)->UseRealTime();
BENCHMARK_MAIN();
