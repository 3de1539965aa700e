// Connect-to-ready against the test appliance on loopback with the real
// dispatcher, feeder and router streams, beside a bare TLS handshake plus one
// round trip ("HEAD /np") to the same appliance.
// Goals: BM_ConnectToReady within 3x of BM_TlsHandshakeAndOneRoundTrip (the
// handshake has several round trips); BM_SecondLoginToReady within 1.5x of
// BM_ConnectToReady. BM_HandshakeAfterSwitch times the gateway handshake
// alone (no goal of its own: it is the share of the first figure).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/escaped_map.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/tests/session_test_util.h"

namespace {

struct Appliance {
    tlstest::TempDir dir;
    std::unique_ptr<tlstest::Child> child;
    uint16_t port = 0;
    zvtest::TempDir settings;
    std::unique_ptr<CINIFileConfigDB> db;

    Appliance()
    {
        child = std::make_unique<tlstest::Child>(std::vector<std::string>{
            ZV_PYTHON, "-B", ZV_APPLIANCE, "--workdir", dir.path(), "--session-key", "SESSIONKEY1", "--lifetime",
            "3600"});
        const std::string first = child->waitFor("(\\{\"port\"[^\\n]*\\})\\n", 60000);
        port = static_cast<uint16_t>(std::stoi(field(first, "port")));
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({tlstest::readFile(field(first, "cacert_der"))}, ';'));
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
        db = std::make_unique<CINIFileConfigDB>(settings.file("settings.ini"));
    }
    ~Appliance() { child->send("{\"cmd\":\"quit\"}\n"); }

    static std::string field(const std::string& json, const std::string& name)
    {
        const std::string key = "\"" + name + "\": ";
        size_t at = json.find(key);
        if (at == std::string::npos)
            return std::string();
        at += key.size();
        if (json[at] == '"')
            return json.substr(at + 1, json.find('"', at + 1) - at - 1);
        return json.substr(at, json.find_first_of(",}", at) - at);
    }

    std::unique_ptr<ApplianceConnectJob> job(bool select)
    {
        const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
        auto j = std::make_unique<ApplianceConnectJob>(
            new net::ProxyConnectJob(direct, net::HostPortPair("localhost", port)));
        j->selectApplication = select;
        j->pingpongTest = !select;
        if (select)
            j->applicationName = "palvero support desk customer";
        return j;
    }
};

Appliance& appliance()
{
    static Appliance a;
    return a;
}

void BM_TlsHandshakeAndOneRoundTrip(benchmark::State& state)
{
    Appliance& a = appliance();
    for (auto _ : state) {
        auto j = a.job(false);
        if (j->Connect(10000, nullptr) != 0)
            state.SkipWithError("the round trip failed");
    }
}
BENCHMARK(BM_TlsHandshakeAndOneRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

// The dispatcher and services a login runs on in the program: recipients
// are called on the feeder's thread.
struct RealServices {
    DirectCallDelegator direct;
    message_dispatcher::CDispatcher dispatcher{nullptr};
    gws::CGatewaySessionServices services{dispatcher};
    RealServices() { dispatcher.setDefaultCallDelegator(&direct, false); }
    ~RealServices() { dispatcher.setDefaultCallDelegator(nullptr, false); }
};

bool login(benchmark::State& state, Appliance& a, sessiontest::TestSession& session)
{
    auto j = a.job(true);
    if (j->Connect(10000, nullptr) != 0) {
        state.SkipWithError("connect failed");
        return false;
    }
    try {
        session.handshake(std::move(j->socket), {});
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
        return false;
    }
    return true;
}

// The link is gone before the next login, as after a lost connection.
void dropLink(sessiontest::TestSession& session)
{
    session.getRouter().shutdownRemoteConnections(2);
    while (session.getRouter().linkCount() > 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

void BM_ConnectToReady(benchmark::State& state)
{
    Appliance& a = appliance();
    RealServices real;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = std::make_unique<sessiontest::TestSession>(a.db.get(), &real.services);
        session->fqdnTimeoutMs = 5000;
        state.ResumeTiming();
        if (!login(state, a, *session))
            break;
        state.PauseTiming();  // the session's teardown is not part of the figure
        session.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ConnectToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

// A login of a session that was logged in before: it replaces the first
// login's feeder. Goal: within 1.5x BM_ConnectToReady.
void BM_SecondLoginToReady(benchmark::State& state)
{
    Appliance& a = appliance();
    RealServices real;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = std::make_unique<sessiontest::TestSession>(a.db.get(), &real.services);
        session->fqdnTimeoutMs = 5000;
        if (!login(state, a, *session))
            break;
        dropLink(*session);
        state.ResumeTiming();
        if (!login(state, a, *session))
            break;
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SecondLoginToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

// The gateway handshake's own share: the connection and the application
// switch are made with the clock stopped.
void BM_HandshakeAfterSwitch(benchmark::State& state)
{
    Appliance& a = appliance();
    RealServices real;
    for (auto _ : state) {
        state.PauseTiming();
        auto session = std::make_unique<sessiontest::TestSession>(a.db.get(), &real.services);
        auto j = a.job(true);
        const bool connected = j->Connect(10000, nullptr) == 0;
        state.ResumeTiming();
        if (!connected) {
            state.SkipWithError("connect failed");
            break;
        }
        try {
            session->handshake(std::move(j->socket), {});
        } catch (const std::exception& e) {
            state.SkipWithError(e.what());
            break;
        }
        state.PauseTiming();
        session.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_HandshakeAfterSwitch)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
