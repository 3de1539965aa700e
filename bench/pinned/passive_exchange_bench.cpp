// One "ConnectNow" exchange with the passive listener (accept, the TLS
// handshake in the client role against the pinned certificate, the four
// framed messages), driven by the test appliance, against a bare TLS
// handshake over an accepted socket plus one framed round trip between the
// same two processes, in the same run (goal: within 1.5x).
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/protocol/PassiveListenThread.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <benchmark/benchmark.h>
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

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

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(fd);
    return ntohs(a.sin_port);
}

// The reference's side in this process: accept, a TLS handshake in the
// client role that checks nothing, one framed message each way.
class BareListener {
public:
    BareListener()
    {
        fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 10);
        socklen_t n = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n);
        port = ntohs(a.sin_port);
        ctx_ = SSL_CTX_new(TLS_client_method());
        thread_ = std::thread([this] { run(); });
    }
    ~BareListener()
    {
        stop_ = true;
        ::shutdown(fd_, SHUT_RDWR);
        thread_.join();
        ::close(fd_);
        SSL_CTX_free(ctx_);
    }
    uint16_t port = 0;

private:
    void run()
    {
        while (!stop_) {
            const int c = ::accept(fd_, nullptr, nullptr);
            if (c < 0)
                return;
            SSL* ssl = SSL_new(ctx_);
            SSL_set_fd(ssl, c);
            if (SSL_connect(ssl) == 1) {
                const char frame[] = {'m', 's', 'g', ':', 8, 0, 0, 0, 'p', 'i', 'n', 'n', 'e', 'd', ':', '1'};
                SSL_write(ssl, frame, sizeof frame);
                char buffer[64];
                int got = 0;
                while (got < 10) {
                    const int n = SSL_read(ssl, buffer + got, static_cast<int>(sizeof buffer) - got);
                    if (n <= 0)
                        break;
                    got += n;
                }
            }
            SSL_free(ssl);
            ::close(c);
        }
    }
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

struct Setup {
    Setup()
    {
        std::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/zvbench-passive-XXXXXX";
        root = ::mkdtemp(pattern);
        CEnvironment::setArgs(std::vector<std::string>{root + "/zvclient"});
        CEnvironment::setDataDir(root + "/");
        security::registerLevelText('u', root + "/master.key");
        security::installSecureValueCodec();
        ok = appliance.start({"--workdir", root + "/appliance", "--ping-interval", "0", "--lifetime", "3600"});
        if (!ok)
            return;
        CEnvironment::SetSiteValue("HOSTS", "localhost:" + std::to_string(appliance.port()));
        settings = std::make_unique<CINIFileConfigDB>(root + "/settings.ini");
        pinnedStore = std::make_unique<CINIFileConfigDB>(root + "/settings.ini", "Pinned");
        proxy = std::make_unique<CINIFileConfigDB>(root + "/proxy.ini");
        factory = std::make_unique<COmniraConnectionFactory>(proxy.get(), nullptr, 'n');
        host = std::make_unique<Host>(*factory);
        port = freePort();
        pinnedStore->writeValue("listening_port", std::to_string(port));
        // The appliance's own server certificate is the pinned one.
        const std::string pem = readAll(root + "/appliance/server.pem");
        const size_t begin = pem.find("-----BEGIN CERTIFICATE-----");
        const size_t end = pem.find("-----END CERTIFICATE-----");
        std::string body;
        for (size_t i = begin + 27; i < end; ++i)
            if (pem[i] != '\n' && pem[i] != '\r')
                body += pem[i];
        pinnedStore->writeValue("passive_certificate", body);
        logic = std::make_unique<pinned::PinnedClientLogic>(host.get(), settings.get(), pinnedStore.get());
        listener = std::make_unique<pinned::PassiveListenThread>(*logic);
        listener->setAcceptWait(1000);
        listener->start(4u * 1024u * 1024u);
        const int64_t until = clocks::monotonicMs() + 30000;
        while (!listener->isListening() && clocks::monotonicMs() < until)
            host->context.processEvents(5);
        ok = listener->isListening();
    }
    ~Setup()
    {
        listener.reset();
        logic.reset();
        if (control >= 0)
            ::close(control);
        appliance.stop();
        config::setSecureValueCodec(nullptr);
        std::error_code ec;
        std::filesystem::remove_all(root, ec);
    }
    // One control request on the appliance's control socket, the main loop
    // running until its answer.
    std::string ask(const std::string& body)
    {
        if (control < 0) {
            const std::string& out = appliance.output();
            const std::string path = appliancetest::field(out.substr(0, out.find('\n')), "control");
            control = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un a{};
            a.sun_family = AF_UNIX;
            path.copy(a.sun_path, sizeof a.sun_path - 1);
            if (::connect(control, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
                return std::string();
        }
        const std::string line = "{" + body + "}\n";
        if (::send(control, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size()))
            return std::string();
        std::string in;
        const int64_t until = clocks::monotonicMs() + 60000;
        while (clocks::monotonicMs() < until) {
            pollfd p{control, POLLIN, 0};
            if (::poll(&p, 1, 1) > 0) {
                char buffer[65536];
                const ssize_t n = ::recv(control, buffer, sizeof buffer, 0);
                if (n <= 0)
                    return std::string();
                in.append(buffer, static_cast<size_t>(n));
                if (in.find('\n') != std::string::npos)
                    return in;
            }
            host->context.processEvents(1);
        }
        return std::string();
    }
    std::string root;
    int control = -1;
    bool ok = false;
    uint16_t port = 0;
    int lastId = 0;
    appliancetest::ApplianceProcess appliance;
    std::unique_ptr<CINIFileConfigDB> settings;
    std::unique_ptr<CINIFileConfigDB> pinnedStore;
    std::unique_ptr<CINIFileConfigDB> proxy;
    std::unique_ptr<COmniraConnectionFactory> factory;
    std::unique_ptr<Host> host;
    std::unique_ptr<pinned::PinnedClientLogic> logic;
    std::unique_ptr<pinned::PassiveListenThread> listener;
};

Setup& setup()
{
    static Setup s;
    return s;
}

void BM_PassiveConnectNowExchange(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no listener");
        return;
    }
    const std::string request =
        "\"cmd\": \"passive_connect\", \"port\": " + std::to_string(s.port) + ", \"action\": \"ConnectNow\"";
    for (auto _ : state) {
        const std::string answer = s.ask(request);
        if (answer.find("\"success\": \"1\"") == std::string::npos) {
            state.SkipWithError(("the exchange failed: " + answer.substr(0, 300)).c_str());
            return;
        }
    }
}
BENCHMARK(BM_PassiveConnectNowExchange)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BareHandshakeAndFramedRoundTrip(benchmark::State& state)
{
    Setup& s = setup();
    if (!s.ok) {
        state.SkipWithError("no listener");
        return;
    }
    BareListener bare;
    const std::string request = "\"cmd\": \"passive_connect\", \"port\": " + std::to_string(bare.port) +
                                ", \"bare\": true, \"certificate\": \"own\"";
    for (auto _ : state) {
        const std::string answer = s.ask(request);
        if (answer.find("\"pinned:1\"") == std::string::npos) {
            state.SkipWithError(("the round trip failed: " + answer.substr(0, 300)).c_str());
            return;
        }
    }
}
BENCHMARK(BM_BareHandshakeAndFramedRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
