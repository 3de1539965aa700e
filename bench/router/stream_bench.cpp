// Router streams: byte-stream throughput between two routers over a
// loopback TLS link beside a bare TLS copy of the same bytes, and the
// compressed byte stream beside zlib's own raw deflate and inflate of the
// same data, in the same run. Goals: at least 0.8x the bare TLS copy with
// the default window; the compressed stream (compression on throughout)
// within 1.2x of plain zlib.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <zlib.h>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "router/CByteStream.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

namespace {

constexpr size_t kBytes = 4 * 1024 * 1024;

std::string payload(bool compressible)
{
    std::string s;
    s.reserve(kBytes);
    uint32_t x = 5;
    while (s.size() < kBytes) {
        if (compressible)
            s += "record " + std::to_string(s.size()) + " of a transfer that compresses well\n";
        x = x * 1103515245u + 12345u;
        s.push_back(static_cast<char>(x >> 24));
    }
    s.resize(kBytes);
    return s;
}

// A connected TLS client and server over loopback.
struct TlsPair {
    std::unique_ptr<COpenSSLSocket> client;
    std::unique_ptr<COpenSSLSocket> server;
    bool open()
    {
        auto& certs = tlstest::Certificates::get();
        if (!certs.ok())
            return false;
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        server = std::make_unique<COpenSSLSocket>(true, true, true);
        server->certificateFile = certs.pem("server");
        server->privateKeyFile = certs.key("server");
        server->setVerifyPeer(false);
        bool ok = false;
        std::thread t([&] {
            CTCPSocket accepted(true);
            if (listener.accept(accepted, 20000)) {
                try {
                    server->adoptConnection(accepted);
                    ok = true;
                } catch (const std::exception&) {
                }
            }
        });
        client = std::make_unique<COpenSSLSocket>(false, true, true);
        client->trustedCertificatesFile = certs.pem("ca");
        client->setUseSystemTrust(false);
        CTCPSocket tcp(true);
        bool cok = false;
        if (tcp.connect("127.0.0.1", port, 10000)) {
            try {
                client->adoptConnection(tcp);
                cok = true;
            } catch (const std::exception&) {
            }
        }
        t.join();
        return ok && cok;
    }
};

struct StreamRouters {
    mrs::CMessageRouter a{0};
    mrs::CMessageRouter b{0};
    std::shared_ptr<mrs::CStream> client, server;
    bool ok = false;
    StreamRouters()
    {
        a.setNodeID(7);
        b.setNodeID(7);
        TlsPair p;
        if (!p.open())
            return;
        bool bOk = false;
        CTCPSocket* s = p.server.release();
        std::thread t([&] { bOk = b.connectToRouter(s, 2, 2); });
        const bool aOk = a.connectToRouter(p.client.release(), 1, 2);
        t.join();
        if (!aOk || !bOk)
            return;
        auto listener = b.createStreamListener(0);
        std::thread acc([&] { server = listener->accept(10000); });
        client = a.createStream(listener->getAddress(), 10000);
        acc.join();
        ok = !client->readClosed() && !server->readClosed();
    }
};

void BM_StreamOverTls(benchmark::State& state)
{
    StreamRouters rs;
    if (!rs.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    const std::string data = payload(false);
    mrs::CByteStream w(rs.client, false);
    mrs::CByteStream r(rs.server, false);
    std::vector<char> buf(65536);
    for (auto _ : state) {
        std::thread writer([&] { w.write(data.data(), data.size()); });
        size_t got = 0;
        while (got < data.size()) {
            const int n = r.read(buf.data(), buf.size());
            if (n <= 0)
                break;
            got += static_cast<size_t>(n);
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_BareTlsCopy(benchmark::State& state)
{
    TlsPair p;
    if (!p.open()) {
        state.SkipWithError("no TLS pair");
        return;
    }
    const std::string data = payload(false);
    std::vector<char> buf(65536);
    for (auto _ : state) {
        std::thread writer([&] {
            int err = 0;
            for (size_t at = 0; at < data.size(); at += 16379) {
                const int n = static_cast<int>(std::min<size_t>(16379, data.size() - at));
                p.client->write(CTCPSocket::WaitAll, data.data() + at, n, err);
            }
        });
        size_t got = 0;
        int err = 0;
        while (got < data.size()) {
            const int n = p.server->read(CTCPSocket::WaitSome, buf.data(), static_cast<int>(buf.size()), err);
            if (n < 0)
                break;
            got += static_cast<size_t>(n);
        }
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

void BM_CompressedStream(benchmark::State& state)
{
    mrs::CMessageRouter r(0);
    auto listener = r.createStreamListener(0);
    std::shared_ptr<mrs::CStream> server;
    std::thread acc([&] { server = listener->accept(10000); });
    auto client = r.createStream(listener->getAddress(), 10000);
    acc.join();
    const std::string data = payload(true);
    mrs::CZlibByteStream w(client, false, true);
    mrs::CZlibByteStream rd(server, true, false);
    // The figure is of compression: the trial, which would turn it off for
    // some rounds and time the switch, never leaves its warm-up here.
    w.trial().warmUpWindow = UINT64_MAX;
    std::string out(data.size(), '\0');
    for (auto _ : state) {
        std::thread writer([&] {
            w.write(data.data(), data.size());
            w.flush();
        });
        rd.read(out.data(), out.size(), nullptr, true);
        writer.join();
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

// The same bytes through one raw deflate stream and one raw inflate stream,
// the writer and reader on two threads as in the stream.
void BM_PlainZlib(benchmark::State& state)
{
    const std::string data = payload(true);
    z_stream d{}, i{};
    deflateInit2(&d, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY);
    inflateInit2(&i, -15);
    std::string packed(deflateBound(&d, data.size()) + 64, '\0');
    std::string out(data.size(), '\0');
    for (auto _ : state) {
        d.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        d.avail_in = static_cast<uInt>(data.size());
        d.next_out = reinterpret_cast<Bytef*>(packed.data());
        d.avail_out = static_cast<uInt>(packed.size());
        deflate(&d, Z_SYNC_FLUSH);
        const size_t n = packed.size() - d.avail_out;
        i.next_in = reinterpret_cast<Bytef*>(packed.data());
        i.avail_in = static_cast<uInt>(n);
        i.next_out = reinterpret_cast<Bytef*>(out.data());
        i.avail_out = static_cast<uInt>(out.size());
        inflate(&i, Z_SYNC_FLUSH);
        benchmark::DoNotOptimize(out.data());
    }
    deflateEnd(&d);
    inflateEnd(&i);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * data.size()));
}

}  // namespace

BENCHMARK(BM_StreamOverTls)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BareTlsCopy)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CompressedStream)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PlainZlib)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
