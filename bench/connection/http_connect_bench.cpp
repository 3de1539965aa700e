// CONNECT tunnel set-up through one squid, with Basic and with NTLM
// (ntlm_fake_auth), against curl's --proxy-basic and --proxy-ntlm through
// the same squid in the same run. Each iteration opens a tunnel, sends one
// HTTP/1.0 request through it to a loopback target that answers 204, and
// closes: the same work curl does for one URL. BM_CurlStartOnly is curl
// starting and exiting, the part of curl's time that is process start.
// Goals: each tunnel of ours (Basic, NTLM) within 1.0x of curl's same tunnel
// less BM_CurlStartOnly, i.e. no slower than curl's own share of the work.
#include "connection/ProxyHTTPCONNECT.h"
#include "connection/tests/proxy_peers.h"

#include <benchmark/benchmark.h>

#include <csignal>

namespace {

// Answers every connection's request with 204 and closes it.
class NoContentServer : public proxytest::LoopbackServer {
public:
    NoContentServer() { startServing([this] { serve(); }); }
    ~NoContentServer() { stopServing(); }

private:
    void serve()
    {
        while (!stop_) {
            pollfd p{listen_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            std::string in;
            char buf[2048];
            while (in.find("\r\n\r\n") == std::string::npos) {
                pollfd q{fd, POLLIN, 0};
                if (::poll(&q, 1, 2000) <= 0)
                    break;
                const ssize_t n = ::read(fd, buf, sizeof buf);
                if (n <= 0)
                    break;
                in.append(buf, size_t(n));
            }
            const char reply[] = "HTTP/1.0 204 No Content\r\n\r\n";
            if (::send(fd, reply, sizeof reply - 1, MSG_NOSIGNAL) < 0) {
            }
            ::close(fd);
        }
    }
};

struct Setup {
    Setup() : squid(false, true, true) { std::signal(SIGPIPE, SIG_IGN); }
    proxytest::Squid squid;
    NoContentServer target;
};

Setup& setup()
{
    static Setup s;
    return s;
}

std::shared_ptr<ICredential> credential(const std::string& user, const std::string& password)
{
    std::string bytes = password;
    bytes.push_back('\0');
    return std::make_shared<UsernamePasswordCredential>(user, SecureField(bytes.data(), bytes.size()));
}

// One tunnel and one request per iteration through `squid`.
void runOurs(benchmark::State& state, const proxytest::Squid& squid, const std::string& user)
{
    if (squid.port() == 0) {
        state.SkipWithError("squid not available");
        return;
    }
    Setup& s = setup();
    const std::string request = "GET / HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n";
    for (auto _ : state) {
        HttpConnectParams p;
        p.targetHost = "127.0.0.1";
        p.targetPort = s.target.port();
        p.proxyHost = "127.0.0.1";
        p.proxyPort = squid.port();
        p.credential = credential(user, "wonder");
        p.userNamedProxy = true;
        p.timeoutMs = 10000;
        CProxyHTTPCONNECT c;
        auto socket = c.connect(p);
        if (!socket) {
            state.SkipWithError("tunnel failed");
            return;
        }
        int err = 0;
        socket->write(CTCPSocket::WaitAll, request.data(), int(request.size()), err);
        char buf[64];
        socket->read(CTCPSocket::WaitSome, buf, sizeof buf, err);
    }
}

// One curl run per iteration through `squid`.
void runCurl(benchmark::State& state, const proxytest::Squid& squid, const std::string& flags)
{
    if (squid.port() == 0) {
        state.SkipWithError("squid not available");
        return;
    }
    Setup& s = setup();
    const std::string command = "curl -s -o /dev/null -p " + flags + " -x http://127.0.0.1:" +
                                std::to_string(squid.port()) + " http://127.0.0.1:" +
                                std::to_string(s.target.port()) + "/";
    for (auto _ : state) {
        if (std::system((command + " >/dev/null 2>&1").c_str()) != 0) {
            state.SkipWithError("curl failed");
            return;
        }
    }
}

// A squid that offers only Basic.
const proxytest::Squid& basicOnly()
{
    static proxytest::Squid squid(false, false, true);
    return squid;
}

}  // namespace

// Basic: a squid that offers only Basic, on its own, for both sides.
void BM_TunnelBasicOurs(benchmark::State& state) { runOurs(state, basicOnly(), "alice"); }
void BM_TunnelBasicCurl(benchmark::State& state) { runCurl(state, basicOnly(), "--proxy-basic -U alice:wonder"); }

void BM_TunnelNtlmOurs(benchmark::State& state) { runOurs(state, setup().squid, "ZVDOM\\alice"); }
void BM_TunnelNtlmCurl(benchmark::State& state) { runCurl(state, setup().squid, "--proxy-ntlm -U 'ZVDOM\\alice:wonder'"); }

void BM_CurlStartOnly(benchmark::State& state)
{
    for (auto _ : state)
        if (std::system("curl -V >/dev/null 2>&1") != 0) {
            state.SkipWithError("curl not available");
            return;
        }
}

BENCHMARK(BM_TunnelBasicOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelBasicCurl)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelNtlmOurs)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_TunnelNtlmCurl)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_CurlStartOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
