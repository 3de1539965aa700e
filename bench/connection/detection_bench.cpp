// Proxy detection's own work: the candidates of a run with every source
// empty (the common case on a server) and with one mDNS answer, against the
// bare mDNS exchange's own work (the question and the reading of a reply).
// The mDNS deadline itself (2 s of waiting) is left out: the sources here
// answer at once, and no multicast leaves this machine.
// Goals: BM_DetectionEmptySources within 2x and BM_DetectionWithMdnsAnswer
// within 3x of BM_MdnsQuestionAndReply.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdlib>

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/MDNS.h"
#include "connection/ProxyDetection.h"
#include "connection/tests/mdns_packet.h"
#include "misc/Socket/src/tests/tls_test_util.h"

namespace {

// PTR, SRV and A for the question.
std::vector<uint8_t> reply()
{
    using mdnstest::Packet;
    const std::string q = "_qzp-acme._tcp.local";
    Packet p(0x8400, 1, 0, 2);
    p.rr(q, 12, Packet::name("proxy." + q));
    std::vector<uint8_t> srv{0, 0, 0, 0, 0x0c, 0x38};
    const auto host = Packet::name("host.local");
    srv.insert(srv.end(), host.begin(), host.end());
    p.rr("proxy." + q, 33, srv);
    p.rr(host, 1, {192, 0, 2, 10});
    return p.b;
}

// A sender on the local network, from no particular port.
mdns_cpp::Origin origin() { return mdnstest::lanOrigin("192.0.2.9", 0); }

void detectionRun(benchmark::State& state, bool mdnsAnswer)
{
    tlstest::TempDir dir;
    ::setenv("HOME", dir.path().c_str(), 1);
    for (const char* v : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY"})
        ::unsetenv(v);
    mdns_cpp::setLogSink([](const std::string&) {});
    proxydetect::installProxyDetection();
    const std::vector<uint8_t> datagram = reply();
    const mdns_cpp::Origin from = origin();
    // The mDNS source as the query would list it, without the network.
    net::setProxySourceLister(net::ProxySourceKind::kMDNS, [&] {
        net::ProxyConfigServiceList out;
        if (mdnsAnswer) {
            mdns_cpp::QueryResult r;
            mdns_cpp::mDNS::digest(datagram.data(), datagram.size(), "_qzp-acme._tcp.local.", from, r);
            out.push_back(std::make_shared<net::ProxyConfigServiceMDNS>(r));
        }
        return out;
    });
    CINIFileConfigDB db(dir.file("proxy.ini"));
    COmniraConnectionFactory factory(&db, nullptr, 'n');
    const std::vector<net::HostPortPair> destinations{net::HostPortPair("appliance.test", 443)};
    for (auto _ : state) {
        std::vector<std::string> pacUrls;
        bool autoDetect = false;
        auto list = proxydetect::detectionCandidates(factory, destinations, pacUrls, autoDetect);
        benchmark::DoNotOptimize(list);
    }
    setProxyDetectionHooks(ProxyDetectionHooks());
    for (auto kind : {net::ProxySourceKind::kEnvironment, net::ProxySourceKind::kMDNS, net::ProxySourceKind::kFirefox})
        net::setProxySourceLister(kind, nullptr);
}

void BM_DetectionEmptySources(benchmark::State& state)
{
    detectionRun(state, false);
}
BENCHMARK(BM_DetectionEmptySources)->Unit(benchmark::kMicrosecond);

void BM_DetectionWithMdnsAnswer(benchmark::State& state)
{
    detectionRun(state, true);
}
BENCHMARK(BM_DetectionWithMdnsAnswer)->Unit(benchmark::kMicrosecond);

// The bare exchange's work: the question and the reading of one reply.
void BM_MdnsQuestionAndReply(benchmark::State& state)
{
    mdns_cpp::setLogSink([](const std::string&) {});
    const std::vector<uint8_t> datagram = reply();
    const mdns_cpp::Origin from = origin();
    for (auto _ : state) {
        auto q = mdns_cpp::mDNS::buildQuery("_qzp-acme._tcp.local.", 12, true);
        mdns_cpp::QueryResult r;
        benchmark::DoNotOptimize(
            mdns_cpp::mDNS::digest(datagram.data(), datagram.size(), "_qzp-acme._tcp.local.", from, r));
        benchmark::DoNotOptimize(q);
    }
}
BENCHMARK(BM_MdnsQuestionAndReply)->Unit(benchmark::kMicrosecond);

}  // namespace
BENCHMARK_MAIN();
