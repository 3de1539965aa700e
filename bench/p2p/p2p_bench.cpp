// Bulk throughput of the peer-to-peer paths beside bare references of the
// same data in the same run. Goals: the direct P2P link within 1.2x of a bare
// TLS 1.3 PSK copy; the pseudotcp bridge within 2x of two bare libnice
// pseudotcp sockets (it crosses a socket pair on each side in 2,048-byte
// steps, which the bare pair does not).
#include <benchmark/benchmark.h>

#include <sys/socket.h>

#include <csignal>
#include <deque>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glib.h>
#include <nice/pseudotcp.h>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/p2p/P2PConnectorDirect.h"
#include "router/p2p/TcpConnection.h"

namespace {

// One iteration moves 256 * 16,000 = 4,096,000 bytes in both link benchmarks. A message of 16,000
// bytes also fits in one TLS record, whose plaintext limit is 16,384.
constexpr int kBatch = 256;
constexpr size_t kMessage = 16000;
const std::string kIdentity = "YmVuY2htYXJrYmVuY2htYXJrYmVuY2g=";
// Both ends of a link must be given the same identity and key, or the PSK handshake fails.
const std::string kKey(64, '\x42');

std::string loopbackBytes() { return std::string("\x7f\x00\x00\x01", 4); }

void BM_P2PDirectLink(benchmark::State& state)
{
    // Without this, a write to a connection the peer has closed could end the whole process
    // instead of returning an error.
    std::signal(SIGPIPE, SIG_IGN);
    mrs::CMessageRouter ra, ro;
    ra.setNodeID(7);
    ro.setNodeID(7);
    mrs::P2PConnectorDirectListener listener(&ra, nullptr, kIdentity, kKey, 10000);
    // The listener's connect runs on its own thread because the two sides have to answer each
    // other, and the offerer's connect occupies this one. The listener is constructed before that,
    // so its port can be read for the offerer.
    std::thread t([&] { listener.connect(); });
    mrs::P2PConnectorDirectOfferer offerer(&ro, kIdentity, kKey, {loopbackBytes()}, listener.port(), 10000, true);
    const bool ok = offerer.connect();
    // Joined before the result is looked at: leaving the function with a joinable std::thread
    // would call std::terminate.
    t.join();
    if (!ok) {
        state.SkipWithError("no link");
        return;
    }
    // The offering side routes over the new link.
    auto from = ro.createMailbox();
    auto to = ra.createMailbox();
    const mrs::RAddress dest = to->allocateAddress(0);
    const std::string payload(kMessage, 'd');
    for (auto _ : state) {
        // Reading runs beside the writing so that the link's buffers drain while the batch is
        // sent. The join below puts the receiving side inside the measured time. The bare copy
        // starts and joins a thread in the same way, so that cost falls on both.
        std::thread reader([&] {
            std::string got;
            for (int i = 0; i < kBatch; ++i)
                to->readPayload(got, 10000);
        });
        for (int i = 0; i < kBatch; ++i)
            from->write(dest, payload, 10000);
        reader.join();
    }
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kMessage));
}
BENCHMARK(BM_P2PDirectLink)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_BareTls13PskCopy(benchmark::State& state)
{
    std::signal(SIGPIPE, SIG_IGN);
    CTCPListenSocket l(true);
    // Port 0 lets the system choose a free one, and listen returns it.
    const uint16_t port = l.listen("127.0.0.1", 0, 4);
    CTCPSocket plainClient(true), plainServer(true);
    // Connecting before accepting works on a single thread because the kernel completes the TCP
    // handshake from the listen backlog.
    plainClient.connect("127.0.0.1", port, 5000);
    l.accept(plainServer, 5000);
    COpenSSLSocket server(true, true, true), client(false, true, true);
    for (COpenSSLSocket* s : {&server, &client}) {
        s->setPSK(kIdentity, kKey);
        s->protocols = ATCPSSLSocket::kTLSv1_3;
    }
    // The descriptors are fetched before the plain sockets are invalidated, and are then handed to
    // the TLS sockets, which carry the connection from here on.
    const int sh = plainServer.getHandle(true), ch = plainClient.getHandle(true);
    plainServer.invalidate();
    plainClient.invalidate();
    // A TLS handshake needs both ends active at once, so the server's half runs on a second thread
    // while the client's runs here.
    std::thread t([&] { server.donateConnectedSocketHandle(sh, "p2p-link", 0, "", 0); });
    client.donateConnectedSocketHandle(ch, "p2p-link", 0, "", 0);
    t.join();
    const std::string payload(kMessage, 'd');
    std::vector<char> buffer(kMessage);
    for (auto _ : state) {
        std::thread reader([&] {
            int error = 0;
            for (int i = 0; i < kBatch; ++i)
                server.read(CTCPSocket::WaitAll, buffer.data(), static_cast<int>(kMessage), error);
        });
        int error = 0;
        for (int i = 0; i < kBatch; ++i)
            client.write(CTCPSocket::WaitAll, payload.data(), static_cast<int>(kMessage), error);
        reader.join();
    }
    state.SetBytesProcessed(state.iterations() * kBatch * static_cast<int64_t>(kMessage));
}
BENCHMARK(BM_BareTls13PskCopy)->UseRealTime()->Unit(benchmark::kMillisecond);

// Datagrams between the two ends, delivered by the driving loop.
struct Wire {
    // Named by receiver: A's packets are put in toB and B's in toA. The queues keep order and
    // packet boundaries and lose nothing, so the protocol has no loss to recover from.
    std::deque<std::string> toA, toB;
};

constexpr size_t kBulk = 1 << 20;

void BM_PseudoTcpBridge(benchmark::State& state)
{
    // A context of its own, so its sources run when pump iterates it, on this thread.
    GMainContext* context = g_main_context_new();
    Wire wire;
    mrs::TcpConnection* pa = nullptr;
    mrs::TcpConnection* pb = nullptr;
    // The callbacks hold wire by reference, so it is declared before the connections and outlives
    // them.
    auto a = std::make_unique<mrs::TcpConnection>(context, [&](const char* p, size_t n) { wire.toB.emplace_back(p, n); }, 1400);
    auto b = std::make_unique<mrs::TcpConnection>(context, [&](const char* p, size_t n) { wire.toA.emplace_back(p, n); }, 1400);
    pa = a.get();
    pb = b.get();
    auto pump = [&] {
        // The outer loop is needed because delivering to one end can make it send, which refills
        // the other queue after that was emptied. Clocks and context sources follow once both
        // queues are empty; what they send waits for the next round.
        while (!wire.toA.empty() || !wire.toB.empty()) {
            while (!wire.toB.empty()) {
                const std::string d = std::move(wire.toB.front());
                wire.toB.pop_front();
                pb->onPacket(d.data(), d.size());
            }
            while (!wire.toA.empty()) {
                const std::string d = std::move(wire.toA.front());
                wire.toA.pop_front();
                pa->onPacket(d.data(), d.size());
            }
        }
        pa->updateClock();
        pb->updateClock();
        // FALSE makes the iteration non-blocking: it returns false as soon as no source was
        // dispatched.
        while (g_main_context_iteration(context, FALSE)) {
        }
    };
    a->startConnect();
    b->startConnect();
    for (int i = 0; i < 100000 && (a->state() != mrs::TcpConnection::kEstablished ||
                                   b->state() != mrs::TcpConnection::kEstablished); ++i)
        pump();
    auto outA = a->open();
    auto outB = b->open();
    // The loop works on the raw descriptors, while outA and outB stay in scope behind them until
    // the function ends.
    const int wa = outA->getHandle(true), rb = outB->getHandle(true);
    const std::string data(kBulk, 'p');
    std::vector<char> buffer(65536);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        // One thread plays sender, network and receiver, so neither socket call may block: a
        // waiting send would stop the pump that has to make room for it. A send that fails or is
        // partial just leaves the rest for the next round. The loop ends when the full 1 MiB has
        // arrived, so no bytes spill into the next iteration.
        while (got < kBulk) {
            if (sent < kBulk) {
                const ssize_t n = ::send(wa, data.data() + sent, kBulk - sent, MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0)
                    sent += static_cast<size_t>(n);
            }
            pump();
            for (;;) {
                const ssize_t n = ::recv(rb, buffer.data(), buffer.size(), MSG_DONTWAIT);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
    // Both connections go before the context they were built with is released.
    a.reset();
    b.reset();
    g_main_context_unref(context);
}
BENCHMARK(BM_PseudoTcpBridge)->UseRealTime()->Unit(benchmark::kMillisecond);

struct Bare {
    PseudoTcpSocket* sock = nullptr;
    std::deque<std::string>* out = nullptr;
};

// Copies the packet into the peer's queue, as the pointer is good for the duration of the call.
// The queue has no limit, so it reports success without a would-block case.
PseudoTcpWriteResult bareWrite(PseudoTcpSocket*, const gchar* p, guint32 n, gpointer data)
{
    static_cast<Bare*>(data)->out->emplace_back(p, n);
    return WR_SUCCESS;
}
// Nothing to do on these events, since the loop polls send and recv itself.
void bareNothing(PseudoTcpSocket*, gpointer) {}
void bareClosed(PseudoTcpSocket*, guint32, gpointer) {}

void BM_BarePseudoTcp(benchmark::State& state)
{
    Wire wire;
    Bare a, b;
    a.out = &wire.toB;
    b.out = &wire.toA;
    // The first member is the user data that bareWrite casts back to Bare, so a and b must stay in
    // place while the sockets live.
    PseudoTcpCallbacks ca = {&a, bareNothing, bareNothing, bareNothing, bareClosed, bareWrite};
    PseudoTcpCallbacks cb = {&b, bareNothing, bareNothing, bareNothing, bareClosed, bareWrite};
    a.sock = pseudo_tcp_socket_new(0, &ca);
    // Both ends use conversation number 0; pseudotcp rejects segments whose number differs from
    // its own.
    b.sock = pseudo_tcp_socket_new(0, &cb);
    for (Bare* s : {&a, &b}) {
        // Set before connecting, with the same values at both ends. The arguments are variadic,
        // hence the unsigned literals for unsigned properties and the closing null. The buffers
        // are far smaller than 1 MiB, so a transfer takes many pump rounds.
        g_object_set(s->sock, "no-delay", FALSE, "ack-delay", 0u, "snd-buf", 92160u, "rcv-buf", 81920u, nullptr);
        pseudo_tcp_socket_notify_mtu(s->sock, 1400);
    }
    auto pump = [&] {
        while (!wire.toA.empty() || !wire.toB.empty()) {
            while (!wire.toB.empty()) {
                const std::string d = std::move(wire.toB.front());
                wire.toB.pop_front();
                pseudo_tcp_socket_notify_packet(b.sock, d.data(), static_cast<guint32>(d.size()));
            }
            while (!wire.toA.empty()) {
                const std::string d = std::move(wire.toA.front());
                wire.toA.pop_front();
                pseudo_tcp_socket_notify_packet(a.sock, d.data(), static_cast<guint32>(d.size()));
            }
        }
        pseudo_tcp_socket_notify_clock(a.sock);
        pseudo_tcp_socket_notify_clock(b.sock);
    };
    pseudo_tcp_socket_connect(a.sock);
    pseudo_tcp_socket_connect(b.sock);
    for (int i = 0; i < 1000; ++i)
        pump();
    const std::string data(kBulk, 'p');
    // The same bridge-sized steps as the connection takes.
    std::vector<char> buffer(mrs::TcpConnection::kBridgeBuffer);
    for (auto _ : state) {
        size_t sent = 0, got = 0;
        while (got < kBulk) {
            // Fills the send buffer until send returns zero or less, then lets pump carry the data
            // over. The minimum keeps the last step within the data; at 2,048 bytes a step, 1 MiB
            // is 512 full steps.
            while (sent < kBulk) {
                const size_t step = std::min(buffer.size(), kBulk - sent);
                const gint n = pseudo_tcp_socket_send(a.sock, data.data() + sent, static_cast<guint32>(step));
                if (n <= 0)
                    break;
                sent += static_cast<size_t>(n);
            }
            pump();
            // Emptying the receive buffer reopens the window; without it the sender would stall. A
            // window update sent from here is delivered by the next pump.
            for (;;) {
                const gint n = pseudo_tcp_socket_recv(b.sock, buffer.data(), buffer.size());
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
        }
    }
    state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(kBulk));
    // Released while a, b and wire still exist, so a packet written during teardown has somewhere
    // to go.
    g_object_unref(a.sock);
    g_object_unref(b.sock);
}
BENCHMARK(BM_BarePseudoTcp)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
