#include <gtest/gtest.h>

#include "misc/Socket/src/ServiceName.h"
#include "misc/Socket/src/tests/srv_fixture.h"

namespace {

TEST(ServiceName, ParseTable)
{
    const struct {
        const char* text;
        bool ok;
        const char* service;
        int protocol;
        const char* domain;
    } cases[] = {
        {"_ldap._tcp.example.org", true, "ldap", CNetworkServiceName::TCP, "example.org"},
        {" \t_sip._udp.a.b.c\n", true, "sip", CNetworkServiceName::UDP, "a.b.c"},
        {"ldap._tcp.example.org", false, "", 0, ""},
        {"_ldap._sctp.example.org", false, "", 0, ""},
        {"_ldap._tcp", false, "", 0, ""},
        {"_ldap._tcp.", false, "", 0, ""},
        {"_x._TCP.example.org", false, "", 0, ""},
        {"_._tcp.example.org", false, "", 0, ""},
        {"", false, "", 0, ""},
    };
    for (const auto& c : cases) {
        if (!c.ok) {
            try {
                CNetworkServiceName name(c.text);
                ADD_FAILURE() << c.text;
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()),
                          std::string("CNetworkServiceName -- invalid service hostname: '") + c.text + "'");
            }
            continue;
        }
        CNetworkServiceName name(c.text);
        EXPECT_EQ(name.getService(), c.service);
        EXPECT_EQ(name.getProtocol(), c.protocol);
        EXPECT_EQ(name.getDomain(), c.domain);
    }
    EXPECT_EQ(CNetworkServiceName("  _ldap._tcp.example.org ").toString(), "_ldap._tcp.example.org");
    EXPECT_EQ(CNetworkServiceName("_sip._udp.x").toString(), "_sip._udp.x");
}

const char kQuery[] = "_zv._tcp.example.org";

SrvTargets parse(const DnsMessage& m)
{
    return parseSrvAnswer(kQuery, m.bytes.data(), static_cast<int>(m.bytes.size()), m.bytes.size());
}

TEST(SrvAnswer, PrioritiesAndWeights)
{
    DnsMessage m(kQuery, 4);
    m.srv(20, 1, 443, "c.example.org");
    m.srv(10, 0, 80, "zero.example.org");
    m.record(5, 1, {0});  // a CNAME among the answers is skipped
    m.srv(10, 5, 81, "heavy.example.org");
    const SrvTargets result = parse(m);
    ASSERT_EQ(result.size(), 2u);
    ASSERT_EQ(result.at(10).size(), 2u);
    EXPECT_EQ(result.at(10)[0].getHost().getName(), "heavy.example.org");
    EXPECT_EQ(result.at(10)[0].getPort(), 81);
    EXPECT_EQ(result.at(10)[1].getHost().getName(), "zero.example.org");
    ASSERT_EQ(result.at(20).size(), 1u);
    EXPECT_EQ(result.at(20)[0].getPort(), 443);
}

TEST(SrvAnswer, TwoWeightZeroTargetsKeepOnlyTheFirst)
{
    DnsMessage m(kQuery, 2);
    m.srv(1, 0, 1, "first.example.org");
    m.srv(1, 0, 2, "second.example.org");
    const SrvTargets result = parse(m);
    ASSERT_EQ(result.at(1).size(), 1u);
    EXPECT_EQ(result.at(1)[0].getHost().getName(), "first.example.org");
}

TEST(SrvAnswer, LargeWeightsKeepTheirAdvantage)
{
    int heavyFirst = 0;
    for (int i = 0; i < 200; ++i) {
        DnsMessage m(kQuery, 2);
        m.srv(1, 65535, 1, "heavy.example.org");
        m.srv(1, 32787, 2, "light.example.org");
        const SrvTargets result = parse(m);
        ASSERT_EQ(result.at(1).size(), 2u);
        heavyFirst += result.at(1)[0].getPort() == 1 ? 1 : 0;
    }
    EXPECT_GT(heavyFirst, 100);  // about two in three
}

TEST(SrvAnswer, MalformedOrShortAnswersGiveNothing)
{
    DnsMessage header(kQuery, 0);
    std::vector<uint8_t> twelve(header.bytes.begin(), header.bytes.begin() + 12);
    twelve[5] = 0;  // no question either
    EXPECT_TRUE(parseSrvAnswer(kQuery, twelve.data(), 12, 12).empty());
    EXPECT_TRUE(parseSrvAnswer(kQuery, twelve.data(), 11, 12).empty());
    EXPECT_TRUE(parseSrvAnswer(kQuery, twelve.data(), -1, 12).empty());

    DnsMessage badTarget(kQuery, 2);
    badTarget.srv(1, 1, 1, "good.example.org");
    badTarget.record(33, 1, {0, 1, 0, 1, 0, 1, 0xC0, 0xFF});  // pointer out of the message
    EXPECT_TRUE(parse(badTarget).empty());

    DnsMessage otherClass(kQuery, 1);
    otherClass.record(33, 3, {0, 1, 0, 1, 0, 1, 0});
    EXPECT_TRUE(parse(otherClass).empty());
}

// The resolver reports the full length of an answer that did not fit; the
// parser must stop at the bytes it actually holds.
TEST(SrvAnswer, NeverReadsPastTheBytesReceived)
{
    DnsMessage m(kQuery, 3);
    m.srv(1, 1, 1, "one.example.org");
    m.srv(1, 1, 2, "two.example.org");
    m.srv(1, 1, 3, "three.example.org");
    for (size_t cut = 0; cut <= m.bytes.size(); ++cut) {
        // An exact-size heap copy lets the address checker catch any overread.
        std::vector<uint8_t> held(m.bytes.begin(), m.bytes.begin() + static_cast<long>(cut));
        held.shrink_to_fit();
        const SrvTargets r = parseSrvAnswer(kQuery, held.empty() ? nullptr : held.data(), 4096, held.size());
        size_t count = 0;
        for (const auto& [p, v] : r)
            count += v.size();
        EXPECT_LE(count, 3u);
        if (cut == m.bytes.size()) {
            EXPECT_EQ(count, 3u);
        }
    }
    // A record whose declared data runs past the end is refused.
    DnsMessage longData(kQuery, 1);
    longData.srv(1, 1, 1, "x.example.org");
    longData.bytes[longData.bytes.size() - 15 - 6 - 1] = 0xFF;  // data length low byte
    EXPECT_TRUE(parse(longData).empty());
}

}  // namespace
