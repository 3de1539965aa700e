// The mDNS query client: the question it sends, how it reads replies (names
// with compression, bounds, which records count) and, in a private network
// namespace with a veth pair and a responder of our own, the whole query:
// answers taken, a stranger's and an off-link answer refused, a flood that
// cannot hold the query past its deadline, IPv6 questions on every link.
#include <gtest/gtest.h>

#include "misc/Socket/src/tests/netns_util.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "connection/MDNS.h"
#include "connection/tests/mdns_packet.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"

using mdns_cpp::mDNS;
using mdns_cpp::Origin;
using mdns_cpp::QueryResult;
using mdnstest::aData;
using mdnstest::lanOrigin;
using mdnstest::Packet;
using mdnstest::srvData;
using mdnstest::txtData;

namespace {

const std::string kQuestion = "_qzp-acme._tcp.local.";

// The full answer of a responder at address for our question.
Packet fullAnswer(const char* address, uint16_t port, const std::string& question = kQuestion)
{
    Packet p(0x8400, 1, 0, 3);
    p.rr(question, 12, Packet::name("proxy." + question));
    p.rr("proxy." + question, 33, srvData(port, "host.local."));
    p.rr("proxy." + question, 16, txtData({"path=/", "flag"}));
    p.rr("host.local.", 1, aData(address));
    return p;
}

bool digest(const Packet& p, QueryResult& r, size_t* records = nullptr, const Origin& o = lanOrigin())
{
    return mDNS::digest(p.b.data(), p.b.size(), kQuestion, o, r, records);
}

}  // namespace

TEST(MdnsQuestion, Bytes)
{
    const auto q = mDNS::buildQuery(kQuestion, 12, true);
    EXPECT_EQ(q, mDNS::buildQuery("_qzp-acme._tcp.local", 12, true));
    Packet expected(0, 0, 0, 0, 1);
    const auto n = Packet::name("_qzp-acme._tcp.local");
    expected.b.insert(expected.b.end(), n.begin(), n.end());
    expected.put16(12);
    expected.put16(0x8001);
    EXPECT_EQ(q, expected.b);
    EXPECT_EQ(mDNS::buildQuery(kQuestion, 12, false).back(), 1);
    EXPECT_TRUE(mDNS::buildQuery("a..local", 12, true).empty());
    EXPECT_TRUE(mDNS::buildQuery(std::string(64, 'x') + ".local", 12, true).empty());
    std::string huge;
    for (int i = 0; i < 40; ++i)
        huge += std::string(60, 'y') + ".";
    EXPECT_TRUE(mDNS::buildQuery(huge, 12, true).empty());
}

TEST(MdnsReply, TakesTheAnswerToOurQuestion)
{
    QueryResult r;
    size_t records = 0;
    ASSERT_TRUE(digest(fullAnswer("192.0.2.10", 3128), r, &records));
    EXPECT_EQ(records, 4u);
    EXPECT_EQ(r.ptrName, "proxy._qzp-acme._tcp.local.");
    EXPECT_EQ(r.ipv4Address, "192.0.2.10");
    EXPECT_EQ(r.srv.port, 3128);
    EXPECT_EQ(r.srv.priority, 1);
    EXPECT_EQ(r.srv.weight, 2);
    EXPECT_EQ(r.srv.target, "host.local.");
    ASSERT_EQ(r.txt.size(), 2u);
    EXPECT_EQ(r.txt[0], std::make_pair(std::string("path"), std::string("/")));
    EXPECT_EQ(r.txt[1], std::make_pair(std::string("flag"), std::string()));

    net::ProxyConfig config;
    ASSERT_TRUE(net::ProxyConfigServiceMDNS(r).GetProxyConfig(config));
    EXPECT_EQ(config.rules.forHttp.toPac(), "PROXY 192.0.2.10:3128");
    EXPECT_FALSE(net::ProxyConfigServiceMDNS(r).GetProxyConfig(nullptr));
    EXPECT_FALSE(net::ProxyConfigServiceMDNS(r).userNamed());

    // Names compare without case; an A record without SRV gives no port.
    Packet noSrv(0x8400, 2);
    noSrv.rr("_QZP-Acme._tcp.LOCAL.", 12, Packet::name("Proxy._qzp-acme._tcp.local."));
    noSrv.rr("proxy._qzp-acme._tcp.local.", 1, aData("192.0.2.11"));
    ASSERT_TRUE(digest(noSrv, r));
    net::ProxyConfig plain;
    ASSERT_TRUE(net::ProxyConfigServiceMDNS(r).GetProxyConfig(plain));
    EXPECT_EQ(plain.rules.forHttp.toPac(), "PROXY 192.0.2.11:80");

    // Only an AAAA record: a result, but no proxy.
    Packet v6(0x8400, 2);
    v6.rr(kQuestion, 12, Packet::name("proxy." + kQuestion));
    v6.rr("proxy." + kQuestion, 28, std::vector<uint8_t>(16, 0x20));
    ASSERT_TRUE(digest(v6, r));
    EXPECT_EQ(r.ipv6Address, "2020:2020:2020:2020:2020:2020:2020:2020");
    net::ProxyConfig none;
    EXPECT_FALSE(net::ProxyConfigServiceMDNS(r).GetProxyConfig(none));
}

TEST(MdnsReply, RefusesWhatDoesNotAnswerUs)
{
    QueryResult r;
    EXPECT_FALSE(digest(fullAnswer("192.0.2.10", 3128, "_other._tcp.local."), r));  // a stranger's answer
    EXPECT_FALSE(digest(Packet(0x8400), r));                                         // a bare header
    Packet query = fullAnswer("192.0.2.10", 3128);
    query.b[2] = 0;  // a question, not a response
    EXPECT_FALSE(digest(query, r));
    EXPECT_FALSE(digest(fullAnswer("192.0.2.10", 3128), r, nullptr, lanOrigin("198.51.100.7")));  // off-link
    EXPECT_TRUE(r.ipv4Address.empty());

    // Records about names nobody asked for are left out.
    Packet extra = fullAnswer("192.0.2.10", 3128);
    extra.b[11] = 4;
    extra.rr("elsewhere.local.", 1, aData("203.0.113.5"));
    ASSERT_TRUE(digest(extra, r));
    EXPECT_EQ(r.ipv4Address, "192.0.2.10");

    // IPv6: a link-local sender on the receiving interface only.
    Origin o;
    auto* s = reinterpret_cast<sockaddr_in6*>(&o.sender);
    s->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fe80::1", &s->sin6_addr);
    s->sin6_scope_id = 3;
    auto* l = reinterpret_cast<sockaddr_in6*>(&o.local);
    l->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, "fe80::2", &l->sin6_addr);
    reinterpret_cast<sockaddr_in6*>(&o.netmask)->sin6_family = AF_INET6;
    o.interfaceIndex = 3;
    EXPECT_TRUE(mDNS::onLink(o));
    o.interfaceIndex = 4;
    EXPECT_FALSE(mDNS::onLink(o));
    ::inet_pton(AF_INET6, "2001:db8::1", &s->sin6_addr);
    EXPECT_FALSE(mDNS::onLink(o));  // no prefix known for the local address
}

TEST(MdnsReply, ShortAndOddRecords)
{
    QueryResult r;
    size_t records = 0;
    // Three answers announced, two present: no further sections are read.
    Packet cut(0x8400, 3, 0, 1);
    cut.rr(kQuestion, 12, Packet::name("proxy." + kQuestion));
    cut.rr("proxy." + kQuestion, 1, {192, 0, 2, 1, 9, 9});  // 6 bytes: 0.0.0.0
    ASSERT_TRUE(digest(cut, r, &records));
    EXPECT_EQ(records, 2u);
    EXPECT_EQ(r.ipv4Address, "0.0.0.0");

    Packet shortPtr(0x8400, 1);
    shortPtr.rr(kQuestion, 12, {0});
    ASSERT_TRUE(digest(shortPtr, r));
    EXPECT_TRUE(r.ptrName.empty());

    std::vector<std::string> many(200, "k=v");
    many[0] = "=skipped";
    many[1] = "bad\x01key=x";
    many[2] = "";
    Packet txt(0x8400, 2);
    txt.rr(kQuestion, 12, Packet::name("proxy." + kQuestion));
    txt.rr("proxy." + kQuestion, 16, txtData(many));
    ASSERT_TRUE(digest(txt, r));
    EXPECT_EQ(r.txt.size(), mDNS::kMaxTxt - 3);  // 128 strings read, 3 of them skipped
}

TEST(MdnsNames, CompressionAndBounds)
{
    // "a" + pointer to "local" earlier in the datagram.
    std::vector<uint8_t> d(12, 0);
    const auto local = Packet::name("local");
    d.insert(d.end(), local.begin(), local.end());  // offset 12
    const size_t a = d.size();
    d.insert(d.end(), {1, 'a', 0xc0, 12});
    std::string name;
    size_t next = 0;
    ASSERT_TRUE(mDNS::readName(d.data(), d.size(), a, name, &next));
    EXPECT_EQ(name, "a.local.");
    EXPECT_EQ(next, a + 4);

    struct Case {
        const char* what;
        std::vector<uint8_t> bytes;
        size_t at;
    } cases[] = {
        {"pointer to itself", {0xc0, 0x00}, 0},
        {"two pointers in a loop", {0, 0, 0xc0, 0x04, 0xc0, 0x02}, 2},
        {"pointer forward", {0xc0, 0x02, 1, 'x', 0}, 0},
        {"pointer past the end", {1, 'x', 0xc0, 0xff}, 0},
        {"label past the end", {5, 'x', 'y'}, 0},
        {"no terminating zero", {1, 'x'}, 0},
        {"reserved label type", {0x40, 'x', 0}, 0},
        {"half a pointer", {0xc0}, 0},
    };
    for (const Case& c : cases)
        EXPECT_FALSE(mDNS::readName(c.bytes.data(), c.bytes.size(), c.at, name, nullptr)) << c.what;

    std::vector<uint8_t> deep;
    for (int i = 0; i < 65; ++i)
        deep.insert(deep.end(), {1, 'z'});
    deep.push_back(0);
    EXPECT_FALSE(mDNS::readName(deep.data(), deep.size(), 0, name, nullptr));  // 65 labels
    std::vector<uint8_t> longName;
    for (int i = 0; i < 5; ++i) {
        longName.push_back(63);
        longName.insert(longName.end(), 63, 'w');
    }
    longName.push_back(0);
    ASSERT_TRUE(mDNS::readName(longName.data(), longName.size(), 0, name, nullptr));
    EXPECT_EQ(name.size(), mDNS::kMaxName);
}

// ---- in a network namespace ---------------------------------------------------------------

namespace {

bool inNamespace()
{
    const char* v = std::getenv("ZV_MDNS_NETNS");
    return v != nullptr && std::string(v) == "1";
}

int udpSocket(int family, const char* bindAddress, uint16_t port)
{
    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
    if (family == AF_INET) {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        ::inet_pton(AF_INET, bindAddress, &a.sin_addr);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return -1;
    } else {
        ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        a.sin6_port = htons(port);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0)
            return -1;
    }
    return fd;
}

std::string linkLocalOf(const char* ifname)
{
    ifaddrs* list = nullptr;
    std::string out;
    if (::getifaddrs(&list) != 0)
        return out;
    for (ifaddrs* a = list; a; a = a->ifa_next) {
        if (a->ifa_addr && a->ifa_addr->sa_family == AF_INET6 && std::string(a->ifa_name) == ifname) {
            char text[INET6_ADDRSTRLEN];
            ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, text, sizeof text);
            out = text;
        }
    }
    ::freeifaddrs(list);
    return out;
}

// Whether a multicast datagram goes out of the link with a source address
// the kernel picks, as the query's do: an address that is listed may not be
// usable yet (sendto fails with EADDRNOTAVAIL).
bool multicastSendsFrom(const char* ifname)
{
    const unsigned index = ::if_nametoindex(ifname);
    const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (index == 0 || fd < 0) {
        if (fd >= 0)
            ::close(fd);
        return false;
    }
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(9);
    ::inet_pton(AF_INET6, "ff02::1", &to.sin6_addr);
    to.sin6_scope_id = index;
    const char byte = 0;
    const bool sent = ::setsockopt(fd, IPPROTO_IPV6, IPV6_MULTICAST_IF, &index, sizeof index) == 0 &&
                      ::sendto(fd, &byte, 1, 0, reinterpret_cast<sockaddr*>(&to), sizeof to) == 1;
    ::close(fd);
    return sent;
}

// Listens on 5353 (IPv4 on v1, IPv6 on v1) and answers as `mode` says.
class Responder {
public:
    enum Mode { kAnswer, kOffLink, kFlood };

    explicit Responder(Mode mode) : mode_(mode)
    {
        v4_ = udpSocket(AF_INET, "0.0.0.0", 5353);
        ip_mreq req{};
        req.imr_multiaddr.s_addr = htonl(0xe00000fbu);
        ::inet_pton(AF_INET, "10.77.0.2", &req.imr_interface);
        ok_ = v4_ >= 0 && ::setsockopt(v4_, IPPROTO_IP, IP_ADD_MEMBERSHIP, &req, sizeof req) == 0;
        v6_ = udpSocket(AF_INET6, nullptr, 5353);
        ipv6_mreq req6{};
        ::inet_pton(AF_INET6, "ff02::fb", &req6.ipv6mr_multiaddr);
        req6.ipv6mr_interface = ::if_nametoindex("v1");
        ok_ = ok_ && v6_ >= 0 && ::setsockopt(v6_, IPPROTO_IPV6, IPV6_JOIN_GROUP, &req6, sizeof req6) == 0;
        offLink_ = udpSocket(AF_INET, "10.88.0.1", 0);
        ok_ = ok_ && offLink_ >= 0;
        thread_ = std::thread([this] { serve(); });
    }
    ~Responder()
    {
        stop_ = true;
        thread_.join();
        for (int fd : {v4_, v6_, offLink_})
            if (fd >= 0)
                ::close(fd);
    }
    bool ok() const { return ok_; }
    std::vector<std::string> v6Senders()
    {
        std::lock_guard<std::mutex> l(m_);
        return v6Senders_;
    }

private:
    void serve()
    {
        const int64_t end = clocks::monotonicMs() + 20000;
        sockaddr_in floodTo{};
        bool flooding = false;
        while (!stop_ && clocks::monotonicMs() < end) {
            pollfd p[2] = {{v4_, POLLIN, 0}, {v6_, POLLIN, 0}};
            if (::poll(p, 2, flooding ? 5 : 50) < 0)
                break;
            uint8_t buf[2048];
            if (p[0].revents & POLLIN) {
                sockaddr_in from{};
                socklen_t len = sizeof from;
                if (::recvfrom(v4_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 12 &&
                    (buf[2] & 0x80) == 0) {
                    char text[INET_ADDRSTRLEN];
                    ::inet_ntop(AF_INET, &from.sin_addr, text, sizeof text);
                    if (std::string(text) == "10.77.0.1")
                        answerV4(from, floodTo, flooding);
                }
            }
            if (p[1].revents & POLLIN) {
                sockaddr_in6 from{};
                socklen_t len = sizeof from;
                if (::recvfrom(v6_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len) > 12 &&
                    (buf[2] & 0x80) == 0) {
                    char text[INET6_ADDRSTRLEN];
                    ::inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof text);
                    {
                        std::lock_guard<std::mutex> l(m_);
                        v6Senders_.push_back(text);
                    }
                    if (mode_ == kAnswer) {
                        const Packet a = fullAnswer("10.77.0.6", 8086);
                        ::sendto(v6_, a.b.data(), a.b.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
                    }
                }
            }
            if (flooding) {
                const Packet a = fullAnswer("10.77.0.2", 3128);
                ::sendto(v4_, a.b.data(), a.b.size(), 0, reinterpret_cast<sockaddr*>(&floodTo), sizeof floodTo);
            }
        }
    }
    void answerV4(const sockaddr_in& from, sockaddr_in& floodTo, bool& flooding)
    {
        auto send = [&](int fd, const Packet& p) {
            ::sendto(fd, p.b.data(), p.b.size(), 0, reinterpret_cast<const sockaddr*>(&from), sizeof from);
        };
        switch (mode_) {
        case kAnswer: {
            send(v4_, fullAnswer("10.77.0.1", 3333, "_other._tcp.local."));  // a stranger's answer
            Packet notAnswer = fullAnswer("10.77.0.1", 4444);
            notAnswer.b[2] = 0;  // a query, not an answer
            send(v4_, notAnswer);
            send(v4_, fullAnswer("10.77.0.2", 3128));
            break;
        }
        case kOffLink:
            send(offLink_, fullAnswer("10.88.0.1", 3128));
            break;
        case kFlood:
            floodTo = from;
            flooding = true;
            break;
        }
    }

    Mode mode_;
    int v4_ = -1;
    int v6_ = -1;
    int offLink_ = -1;
    bool ok_ = false;
    std::atomic<bool> stop_{false};
    std::mutex m_;
    std::vector<std::string> v6Senders_;
    std::thread thread_;
};

// Runs this test binary's one test again in a fresh user and network
// namespace (where inNamespace() holds) and expects it to pass there.
void rerunInNamespace(const std::string& test)
{
    netnstest::rerunUnderUnshare("-rn", "ZV_MDNS_NETNS", test);
}

bool setUpLinks()
{
    if (std::system("sysctl -q -w net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 && "
                       "ip link set lo up && ip link add v0 type veth peer name v1 && "
                       "ip addr add 10.77.0.1/24 dev v0 && ip addr add 10.77.0.2/24 dev v1 && "
                       "ip addr add 10.88.0.1/32 dev v1 && ip link set v0 up && ip link set v1 up") != 0)
        return false;
    // The links' IPv6 addresses come a moment after they are up, and can be
    // sent from a moment after they are listed (later on a busy machine); the
    // questions go out over both only once that is so.
    const int64_t until = clocks::monotonicMs() + 20000;
    while (linkLocalOf("v0").empty() || linkLocalOf("v1").empty() || !multicastSendsFrom("v0") ||
           !multicastSendsFrom("v1")) {
        if (clocks::monotonicMs() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

TEST(MdnsNamespace, QueriesInAPrivateNetwork)
{
    if (!inNamespace()) {
        rerunInNamespace("MdnsNamespace.QueriesInAPrivateNetwork");
        return;
    }
    ASSERT_TRUE(setUpLinks());
    std::vector<std::string> log;
    std::mutex logLock;
    mdns_cpp::setLogSink([&](const std::string& line) {
        std::lock_guard<std::mutex> l(logLock);
        log.push_back(line);
    });
    mDNS client;
    {
        // Answers: ours taken (twice: IPv4 and IPv6), the stranger's and the
        // question refused. The IPv6 question went out on both links.
        Responder responder(Responder::kAnswer);
        ASSERT_TRUE(responder.ok());
        CEnvironment::SetSiteValue("COMPANY", "acme");
        int handed = 0;
        const auto results = client.executeQuery(net::ProxyConfigServiceMDNS::serviceName(), 12,
                                                 [&handed](const QueryResult&) { ++handed; }, 1);
        CEnvironment::SetSiteValue("COMPANY", "");
        EXPECT_EQ(handed, int(results.size()));
        std::set<std::string> answers;
        for (const QueryResult& r : results)
            answers.insert(r.ipv4Address + ":" + std::to_string(r.srv.port));
        const auto logText = [&] {
            std::lock_guard<std::mutex> l(logLock);
            std::string text;
            for (const std::string& line : log)
                text += line + "\n";
            return text;
        };
        EXPECT_EQ(answers, (std::set<std::string>{"10.77.0.2:3128", "10.77.0.6:8086"})) << logText();
        const auto senders = responder.v6Senders();
        const std::string v0 = linkLocalOf("v0");
        EXPECT_NE(std::find(senders.begin(), senders.end(), v0), senders.end()) << "no IPv6 question from v0";
    }
    {
        Responder responder(Responder::kOffLink);
        ASSERT_TRUE(responder.ok());
        EXPECT_TRUE(client.executeQuery(kQuestion, 12, nullptr, 1).empty());
        std::lock_guard<std::mutex> l(logLock);
        EXPECT_NE(std::find_if(log.begin(), log.end(),
                               [](const std::string& s) { return s.find("off-link address 10.88.0.1") != s.npos; }),
                  log.end());
    }
    {
        // A flood of answers: the query still ends at its deadline. The
        // responder floods for 20 s; the bound is loose on purpose.
        Responder responder(Responder::kFlood);
        ASSERT_TRUE(responder.ok());
        const int64_t start = clocks::monotonicMs();
        const auto results = client.executeQuery(kQuestion, 12, nullptr, 1);
        EXPECT_LT(clocks::monotonicMs() - start, 10000);
        EXPECT_FALSE(results.empty());
    }
    mdns_cpp::setLogSink(nullptr);
}

TEST(MdnsNamespace, NoUsableInterface)
{
    if (!inNamespace()) {
        rerunInNamespace("MdnsNamespace.NoUsableInterface");
        return;
    }
    // Only loopback: no socket, the query's error, and no mDNS source.
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    mdns_cpp::setLogSink([](const std::string&) {});
    mDNS client;
    try {
        client.executeQuery(kQuestion, 12, nullptr, 1);
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to open any client sockets");
    }
    net::installMDNSProxySource();
    EXPECT_TRUE(net::createMDNSProxyConfigServices().empty());
    mdns_cpp::setLogSink(nullptr);
}
