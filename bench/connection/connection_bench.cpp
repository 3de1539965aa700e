// Time to a connected, verified TLS socket: through the connection factory
// (direct, and through dante on loopback) against a bare connect plus an
// OpenSSL handshake with the same trust, all to the same local TLS peer.
// Goals: BM_FactoryDirect and BM_FactoryDirectInMemoryStore within 1.5x of
// BM_BareConnectAndHandshake; BM_FactoryThroughSocks within 1.5x of
// BM_BareSocksAndHandshake.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "config/CINIFileConfigDB.h"
#include "config/Properties.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/tests/appliance_peer.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"

namespace {

struct World {
    tlstest::Certificates& certs = tlstest::Certificates::get();
    std::unique_ptr<peers::ApplianceResponder> appliance;
    std::unique_ptr<peers::Dante> dante;
    tlstest::TempDir dir;

    World()
    {
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({certs.der("ca")}, ';'));
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
        // The peer completes the handshake and waits for the client to go.
        appliance.reset(new peers::ApplianceResponder(certs.pem("server"), certs.key("server"),
                                                      [](const std::string&) { return peers::Answer{}; }));
        dante.reset(new peers::Dante());
    }
    std::string destination() const { return "localhost:" + std::to_string(appliance->port()); }
};

World& world()
{
    static World w;
    return w;
}

void factoryRun(benchmark::State& state, bool throughSocks, bool inMemory = false)
{
    World& w = world();
    if (throughSocks && !w.dante->ok()) {
        state.SkipWithError("dante did not start");
        return;
    }
    const std::string file = w.dir.file(throughSocks ? "socks.ini" : "direct.ini");
    CINIFileConfigDB iniFile(file);
    Properties memory;
    AConfigDB& db = inMemory ? static_cast<AConfigDB&>(memory) : iniFile;
    if (throughSocks)
        db.writeValue("Proxy", "SOCKS 127.0.0.1:" + std::to_string(w.dante->port()),
                      "Proxy\\" + w.destination() + "\\Manual", 1);
    COmniraConnectionFactory factory(&db, nullptr, 'n');
    factory.setAutoProxyDetection(false);
    for (auto _ : state) {
        auto socket = factory.connectHTTP({w.destination()}, 20);
        if (!socket || !socket->isVerified()) {
            state.SkipWithError("no verified socket");
            return;
        }
    }
}

void BM_FactoryDirect(benchmark::State& state)
{
    factoryRun(state, false);
}
BENCHMARK(BM_FactoryDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FactoryThroughSocks(benchmark::State& state)
{
    factoryRun(state, true);
}
BENCHMARK(BM_FactoryThroughSocks)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same direct run on an in-memory store: what the durable writes of the
// connection events cost.
void BM_FactoryDirectInMemoryStore(benchmark::State& state)
{
    factoryRun(state, false, true);
}
BENCHMARK(BM_FactoryDirectInMemoryStore)->Unit(benchmark::kMillisecond)->UseRealTime();

int connectTo(uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// The reference: a TCP connect (and, for the SOCKS row, the SOCKS4 exchange)
// and a verifying OpenSSL handshake, nothing else.
void bareRun(benchmark::State& state, bool throughSocks)
{
    World& w = world();
    if (throughSocks && !w.dante->ok()) {
        state.SkipWithError("dante did not start");
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL_CTX_load_verify_locations(ctx, w.certs.pem("ca").c_str(), nullptr);
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
    for (auto _ : state) {
        const int fd = connectTo(throughSocks ? w.dante->port() : w.appliance->port());
        if (fd < 0) {
            state.SkipWithError("connect failed");
            break;
        }
        if (throughSocks) {
            const uint16_t p = w.appliance->port();
            const unsigned char req[9] = {4, 1, static_cast<unsigned char>(p >> 8), static_cast<unsigned char>(p & 0xff),
                                          127, 0, 0, 1, 0};
            unsigned char reply[8];
            if (::write(fd, req, sizeof req) != 9 || peers::readSome(fd, 8).size() != 8) {
                ::close(fd);
                state.SkipWithError("socks failed");
                break;
            }
            (void)reply;
        }
        SSL* ssl = SSL_new(ctx);
        SSL_set_tlsext_host_name(ssl, "localhost");
        SSL_set1_host(ssl, "localhost");
        SSL_set_fd(ssl, fd);
        const bool ok = SSL_connect(ssl) == 1 && SSL_get_verify_result(ssl) == X509_V_OK;
        SSL_shutdown(ssl);
        SSL_free(ssl);
        ::close(fd);
        if (!ok) {
            state.SkipWithError("handshake failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
}

void BM_BareConnectAndHandshake(benchmark::State& state)
{
    bareRun(state, false);
}
BENCHMARK(BM_BareConnectAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareSocksAndHandshake(benchmark::State& state)
{
    bareRun(state, true);
}
BENCHMARK(BM_BareSocksAndHandshake)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
