// A pinned connection from the connect request to the appliance's
// acceptance of the login (the connection factory's TLS connection, the
// upgrade, the thin hello, the login and its answer) against a bare TLS
// handshake plus one HTTP round trip to the same test appliance, in the
// same run (goal: within 1.5x).
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PinnedClientProtocolThread.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

namespace {

class Host : public pinned::PinnedClientProcessInterface {
public:
    explicit Host(COmniraConnectionFactory& f) : factory(f) {}
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return false; }
    bool isDrone() override { return false; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory; }
    ev::Context& getEventContext() override { return context; }
    bool hasSpawnedSession() override { return false; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails&) override { return false; }
    void launchEndpointJob(const std::string&) override {}
    void respawn() override {}
    void unpin(const std::string&) override {}
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override {}
    void onConnectionStatusChanged(int) override {}
    void onConfigChangedHook() override {}
    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
};

struct Setup {
    Setup()
    {
        std::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/zvbench-pinned-connect-XXXXXX";
        root = ::mkdtemp(pattern);
        CEnvironment::setArgs(std::vector<std::string>{root + "/zvclient"});
        CEnvironment::setDataDir(root + "/");
        // The appliance's key is stored protected.
        security::registerLevelText('u', root + "/master.key");
        security::installSecureValueCodec();
        ok = appliance.start({"--workdir", root + "/appliance", "--ping-interval", "0", "--lifetime", "3600"});
        if (!ok)
            return;
        appliance.child().send("{\"cmd\":\"set\",\"pinned_answer\":{\"action\":\"success\",\"key\":\"K\"}}\n");
        CEnvironment::SetSiteValue("HOSTS", "127.0.0.1:" + std::to_string(appliance.port()));
        settings = std::make_unique<CINIFileConfigDB>(root + "/settings.ini");
        pinnedStore = std::make_unique<CINIFileConfigDB>(root + "/settings.ini", "Pinned");
        proxy = std::make_unique<CINIFileConfigDB>(root + "/proxy.ini");
        factory = std::make_unique<COmniraConnectionFactory>(proxy.get(), nullptr, 'n');
        host = std::make_unique<Host>(*factory);
        logic = std::make_unique<pinned::PinnedClientLogic>(host.get(), settings.get(), pinnedStore.get());
    }
    ~Setup()
    {
        logic.reset();
        appliance.stop();
        config::setSecureValueCodec(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    bool runUntil(bool connected)
    {
        const int64_t end = clocks::monotonicMs() + 60000;
        while (clocks::monotonicMs() < end) {
            host->context.processEvents(5);
            if (logic->isConnected() == connected)
                return true;
        }
        return false;
    }
    std::string root;
    bool ok = false;
    appliancetest::ApplianceProcess appliance;
    std::unique_ptr<CINIFileConfigDB> settings;
    std::unique_ptr<CINIFileConfigDB> pinnedStore;
    std::unique_ptr<CINIFileConfigDB> proxy;
    std::unique_ptr<COmniraConnectionFactory> factory;
    std::unique_ptr<Host> host;
    std::unique_ptr<pinned::PinnedClientLogic> logic;
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_PinnedConnectToAuthenticated(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the test appliance did not start");
        return;
    }
    for (auto _ : state) {
        state.PauseTiming();
        auto thread = std::make_unique<pinned::PinnedClientProtocolThread>(s.logic.get());
        state.ResumeTiming();
        thread->requestConnect();
        if (!s.runUntil(true)) {
            state.SkipWithError("no login accepted");
            break;
        }
        state.PauseTiming();
        thread.reset();
        // The destroyed thread's last status died with its delegator.
        s.host->context.processEvents(0);
        s.logic->onConnectionStatusChanged(pinned::kDisconnected);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PinnedConnectToAuthenticated)->Unit(benchmark::kMillisecond)->UseRealTime();

// The reference: TCP, a TLS handshake that checks nothing, one HEAD request
// and its answer.
void BM_BareTlsHandshakeAndRoundTrip(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("the test appliance did not start");
        return;
    }
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    const std::string request = "HEAD /np HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Ns-Company: demo_company\r\n"
                                "X-Request-Id: 1\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(s.appliance.port());
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        SSL* ssl = SSL_new(ctx);
        SSL_set_fd(ssl, fd);
        ok = ok && SSL_connect(ssl) == 1;
        ok = ok && SSL_write(ssl, request.data(), static_cast<int>(request.size())) > 0;
        std::string answer;
        char buffer[1024];
        while (ok && answer.find("\r\n\r\n") == std::string::npos) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                break;
            answer.append(buffer, static_cast<size_t>(n));
        }
        SSL_free(ssl);
        ::close(fd);
        if (!ok || answer.rfind("HTTP/1.1 200", 0) != 0) {
            state.SkipWithError("the round trip failed");
            break;
        }
    }
    SSL_CTX_free(ctx);
}
BENCHMARK(BM_BareTlsHandshakeAndRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
