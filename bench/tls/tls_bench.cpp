// TLS bulk throughput of COpenSSLSocket against bare SSL_write on the same
// session (same cipher, same run), and full handshakes per second over
// loopback next to openssl s_time against the same server. Certificates are
// made with the openssl command into /tmp.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <openssl/ssl.h>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"

namespace {

struct Keys {
    std::string dir;
    bool ok = false;
    Keys()
    {
        char pattern[] = "/tmp/zv_tls_bench_XXXXXX";
        dir = ::mkdtemp(pattern);
        ok = std::system(("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + dir +
                          "/k.pem -out " + dir +
                          "/c.pem -days 2 -subj /CN=localhost -addext subjectAltName=DNS:localhost >/dev/null 2>&1")
                             .c_str()) == 0;
    }
    ~Keys()
    {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
};

Keys& keys()
{
    static Keys k;
    return k;
}

// A connected client/server pair of our own TLS sockets.
struct Link {
    CTCPListenSocket listener{true};
    COpenSSLSocket server{true, true, true};
    COpenSSLSocket client{false, true, true};
    bool ok = false;

    explicit Link(const std::string& cipher)
    {
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        server.certificateFile = keys().dir + "/c.pem";
        server.privateKeyFile = keys().dir + "/k.pem";
        server.setVerifyPeer(false);
        server.protocols = 0x10;
        server.cipherList = cipher;
        client.trustedCertificatesFile = keys().dir + "/c.pem";
        client.protocols = 0x10;
        client.cipherList = cipher;
        std::thread accepter([&]() {
            CTCPSocket accepted(true);
            if (listener.accept(accepted, 10000))
                server.adoptConnection(accepted);
        });
        CTCPSocket tcp(true);
        if (tcp.connect("localhost", port, 10000))
            client.adoptConnection(tcp);
        accepter.join();
        ok = client.isVerified() && server.isConnected();
    }
};

constexpr int kChunk = 16384;

// The server side drains with bare SSL_read until told to stop.
struct Drain {
    std::atomic<bool> stop{false};
    std::thread thread;
    explicit Drain(SSL* ssl)
        : thread([this, ssl]() {
              char buffer[kChunk];
              while (!stop.load())
                  if (SSL_read(ssl, buffer, sizeof buffer) <= 0)
                      break;
          })
    {
    }
    void end(COpenSSLSocket& client)
    {
        stop = true;
        int err = 0;
        client.write(CTCPSocket::WaitAll, "x", 1, err);
        thread.join();
    }
};

const char* const kCipher = "ECDHE-ECDSA-AES128-GCM-SHA256";

void BM_WriteCOpenSSLSocket(benchmark::State& state)
{
    Link link(kCipher);
    if (!keys().ok || !link.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    Drain drain(link.server.getSSL());
    const std::string data(kChunk, 'z');
    for (auto _ : state) {
        int err = 0;
        if (link.client.write(CTCPSocket::WaitAll, data.data(), kChunk, err) != kChunk) {
            state.SkipWithError("write failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
    drain.end(link.client);
}

void BM_WriteBareSSL(benchmark::State& state)
{
    Link link(kCipher);
    if (!keys().ok || !link.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    Drain drain(link.server.getSSL());
    const std::string data(kChunk, 'z');
    SSL* ssl = link.client.getSSL();
    for (auto _ : state) {
        int done = 0;
        while (done < kChunk) {
            const int r = SSL_write(ssl, data.data() + done, kChunk - done);
            if (r <= 0) {
                state.SkipWithError("SSL_write failed");
                break;
            }
            done += r;
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kChunk);
    drain.end(link.client);
}

// The server side writes with bare SSL_write until told to stop.
struct Source {
    std::atomic<bool> stop{false};
    std::atomic<bool> finished{false};
    std::thread thread;
    explicit Source(SSL* ssl)
        : thread([this, ssl]() {
              const std::string data(kChunk, 'y');
              while (!stop.load())
                  if (SSL_write(ssl, data.data(), kChunk) <= 0)
                      break;
              finished = true;
          })
    {
    }
    void end(COpenSSLSocket& client)
    {
        stop = true;
        char buffer[kChunk];
        while (!finished.load()) {
            int err = 0;
            client.read(CTCPSocket::WaitNone, buffer, sizeof buffer, err);
        }
        thread.join();
    }
};

void BM_ReadCOpenSSLSocket(benchmark::State& state)
{
    Link link(kCipher);
    if (!keys().ok || !link.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    Source source(link.server.getSSL());
    char buffer[kChunk];
    int64_t bytes = 0;
    for (auto _ : state) {
        int err = 0;
        const int n = link.client.read(CTCPSocket::WaitSome, buffer, sizeof buffer, err);
        if (n <= 0) {
            state.SkipWithError("read failed");
            break;
        }
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    source.end(link.client);
}

void BM_ReadBareSSL(benchmark::State& state)
{
    Link link(kCipher);
    if (!keys().ok || !link.ok) {
        state.SkipWithError("no TLS link");
        return;
    }
    Source source(link.server.getSSL());
    char buffer[kChunk];
    int64_t bytes = 0;
    SSL* ssl = link.client.getSSL();
    for (auto _ : state) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0) {
            state.SkipWithError("SSL_read failed");
            break;
        }
        bytes += n;
    }
    state.SetBytesProcessed(bytes);
    source.end(link.client);
}

void BM_Handshake(benchmark::State& state)
{
    if (!keys().ok) {
        state.SkipWithError("no certificates");
        return;
    }
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 64);
    std::atomic<bool> stop{false};
    std::thread serverThread([&]() {
        while (!stop.load()) {
            CTCPSocket accepted(true);
            if (!listener.accept(accepted, 200))
                continue;
            COpenSSLSocket server(true, true, true);
            server.certificateFile = keys().dir + "/c.pem";
            server.privateKeyFile = keys().dir + "/k.pem";
            server.setVerifyPeer(false);
            try {
                server.adoptConnection(accepted);
            } catch (const std::exception&) {
            }
        }
    });
    for (auto _ : state) {
        COpenSSLSocket client(false, true, true);
        client.trustedCertificatesFile = keys().dir + "/c.pem";
        client.setUseSystemTrust(false);
        CTCPSocket tcp(true);
        if (!tcp.connect("localhost", port, 10000)) {
            state.SkipWithError("connect failed");
            break;
        }
        try {
            client.adoptConnection(tcp);
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
    }
    state.counters["handshakes/s"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                       benchmark::Counter::kIsRate);
    stop = true;
    serverThread.join();
}

// The same server, the client side played by openssl s_time (full
// handshakes, no session reuse) for a reference rate on this machine.
void BM_HandshakeOpensslSTime(benchmark::State& state)
{
    if (!keys().ok) {
        state.SkipWithError("no certificates");
        return;
    }
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 64);
    std::atomic<bool> stop{false};
    std::thread serverThread([&]() {
        while (!stop.load()) {
            CTCPSocket accepted(true);
            if (!listener.accept(accepted, 200))
                continue;
            COpenSSLSocket server(true, true, true);
            server.certificateFile = keys().dir + "/c.pem";
            server.privateKeyFile = keys().dir + "/k.pem";
            server.setVerifyPeer(false);
            try {
                server.adoptConnection(accepted);
            } catch (const std::exception&) {
            }
        }
    });
    const std::string command = "openssl s_time -connect 127.0.0.1:" + std::to_string(port) + " -new -time 2 -CAfile " +
                                keys().dir + "/c.pem 2>/dev/null";
    double connections = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        FILE* pipe = ::popen(command.c_str(), "r");
        if (pipe == nullptr) {
            state.SkipWithError("cannot run openssl s_time");
            break;
        }
        char line[512];
        long count = -1;
        while (std::fgets(line, sizeof line, pipe) != nullptr) {
            long n = 0;
            // "<n> connections in <t> real seconds, ..."
            if (std::strstr(line, "real seconds") != nullptr && std::sscanf(line, "%ld connections", &n) == 1)
                count = n;
        }
        ::pclose(pipe);
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (count < 0) {
            state.SkipWithError("no result from openssl s_time");
            break;
        }
        connections += static_cast<double>(count);
    }
    if (seconds > 0)
        state.counters["handshakes/s"] = connections / seconds;
    stop = true;
    serverThread.join();
}

// Goals, as project / reference time:
//   BM_WriteCOpenSSLSocket / BM_WriteBareSSL <= 1.04 (bulk, both runs);
//   BM_ReadCOpenSSLSocket / BM_ReadBareSSL <= 1.04 (bulk, both runs);
//   BM_Handshake handshakes/s >= 0.9 of BM_HandshakeOpensslSTime's (full
//   handshakes; s_time reports a rate, not a time per handshake).
BENCHMARK(BM_WriteCOpenSSLSocket)->UseRealTime();
BENCHMARK(BM_WriteBareSSL)->UseRealTime();
BENCHMARK(BM_WriteCOpenSSLSocket)->UseRealTime()->Name("BM_WriteCOpenSSLSocket/again");
BENCHMARK(BM_ReadCOpenSSLSocket)->UseRealTime();
BENCHMARK(BM_ReadBareSSL)->UseRealTime();
BENCHMARK(BM_ReadCOpenSSLSocket)->UseRealTime()->Name("BM_ReadCOpenSSLSocket/again");
BENCHMARK(BM_Handshake)->UseRealTime();
BENCHMARK(BM_HandshakeOpensslSTime)->UseRealTime()->Iterations(1);

}  // namespace

int main(int argc, char** argv)
{
    // The program ignores SIGPIPE at start-up; TLS writes to a closed peer
    // would otherwise end the run.
    std::signal(SIGPIPE, SIG_IGN);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
