// Proxy detection's own work: the candidates of a run with every source
// empty (the common case on a server) and with one mDNS answer, against the
// bare mDNS exchange's own work (the question and the reading of a reply).
// The mDNS deadline itself (2 s of waiting) is left out: the sources here
// answer at once, and no multicast leaves this machine.
#include <benchmark/benchmark.h>

#include <arpa/inet.h>

#include <cstdlib>

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/MDNS.h"
#include "connection/ProxyDetection.h"
#include "misc/Socket/src/tests/tls_test_util.h"

namespace {

std::vector<uint8_t> reply()
{
    // PTR, SRV and A for the question, built once.
    auto name = [](const std::string& n) {
        std::vector<uint8_t> out;
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos)
                dot = n.size();
            out.push_back(uint8_t(dot - start));
            out.insert(out.end(), n.begin() + long(start), n.begin() + long(dot));
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    };
    std::vector<uint8_t> b{0, 0, 0x84, 0, 0, 0, 0, 1, 0, 0, 0, 2};
    auto rr = [&b](const std::vector<uint8_t>& owner, uint16_t type, const std::vector<uint8_t>& data) {
        b.insert(b.end(), owner.begin(), owner.end());
        const uint8_t h[10] = {uint8_t(type >> 8), uint8_t(type), 0, 1, 0, 0, 0, 120, 0, uint8_t(data.size())};
        b.insert(b.end(), h, h + 10);
        b.insert(b.end(), data.begin(), data.end());
    };
    const std::string q = "_qzp-acme._tcp.local";
    rr(name(q), 12, name("proxy." + q));
    std::vector<uint8_t> srv{0, 0, 0, 0, 0x0c, 0x38};
    const auto host = name("host.local");
    srv.insert(srv.end(), host.begin(), host.end());
    rr(name("proxy." + q), 33, srv);
    rr(host, 1, {192, 0, 2, 10});
    return b;
}

mdns_cpp::Origin origin()
{
    mdns_cpp::Origin o;
    auto* s = reinterpret_cast<sockaddr_in*>(&o.sender);
    s->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.9", &s->sin_addr);
    auto* l = reinterpret_cast<sockaddr_in*>(&o.local);
    l->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &l->sin_addr);
    auto* m = reinterpret_cast<sockaddr_in*>(&o.netmask);
    m->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.0", &m->sin_addr);
    return o;
}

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
