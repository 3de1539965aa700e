#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>

#include "misc/Socket/src/AddressList.h"
#include "misc/Socket/src/NetAddress.h"

namespace {

TEST(HostPortPair, SetHostStripsOnlyTheOuterBrackets)
{
    const struct {
        const char* in;
        const char* host;
    } cases[] = {{"[::1]", "::1"}, {"[", "["}, {"[]", ""}, {"[]]", "]"}, {"example.org", "example.org"}};
    for (const auto& c : cases) {
        net::HostPortPair pair;
        pair.setHost(c.in);
        EXPECT_EQ(pair.host, c.host) << c.in;
    }
    EXPECT_EQ(net::HostPortPair("fe80::1", 1).bracketedHost(), "[fe80::1]");
    EXPECT_EQ(net::HostPortPair("", 1).bracketedHost(), "");
    EXPECT_EQ(net::HostPortPair("example.org", 443).toString(), "example.org:443");
    EXPECT_EQ(net::HostPortPair("[::1]", 22).toString(), "[::1]:22");
}

TEST(HostPortPair, ParseTable)
{
    const struct {
        const char* text;
        bool ok;
        const char* host;
        int port;
    } cases[] = {
        {"example.org:8080", true, "example.org", 8080},
        {"[::1]:443", true, "::1", 443},
        {"10.0.0.1:0080", true, "10.0.0.1", 80},
        {"h:65535", true, "h", 65535},
        {"::1", false, "", 0},
        {"example.org", false, "", 0},
        {":80", false, "", 0},
        {"example.org:", false, "", 0},
        {"example.org:0", false, "", 0},
        {"example.org:00", false, "", 0},
        {"example.org:65536", false, "", 0},
        {"example.org:8o", false, "", 0},
        {"example.org:0000001", true, "example.org", 1},
        {"example.org:123456", false, "", 0},
        {"[::1", false, "", 0},
        {"[]:443", false, "", 0},
        {"", false, "", 0},
    };
    for (const auto& c : cases) {
        net::HostPortPair pair("unchanged", 7);
        EXPECT_EQ(parseHostPortPair(c.text, pair), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(pair.host, c.host) << c.text;
            EXPECT_EQ(pair.port, c.port) << c.text;
        } else {
            EXPECT_EQ(pair.host, "unchanged") << c.text;
            EXPECT_EQ(pair.port, 7) << c.text;
        }
    }
}

TEST(HostPortPair, SplitKeepsBracketsAndReportsMissingPort)
{
    std::string host;
    int port = 0;
    ASSERT_TRUE(splitHostAndPort("[::1]", host, port));
    EXPECT_EQ(host, "[::1]");
    EXPECT_EQ(port, -1);
    ASSERT_TRUE(splitHostAndPort("a:b:c", host, port));
    EXPECT_EQ(host, "a:b:c");
    EXPECT_EQ(port, -1);
    const char text[] = "  h:1 \t";
    const char* b = text;
    const char* e = text + sizeof text - 1;
    trimWhitespace(b, e);
    EXPECT_EQ(std::string(b, e), "h:1");
}

TEST(IPNumber, ParseTable)
{
    const struct {
        const char* text;
        IPTextKind kind;
        IPNumber bytes;
    } cases[] = {
        {"10.0.0.1:8080", kIPTextIPv4, {10, 0, 0, 1}},
        {"10.0.0.1", kIPTextIPv4, {10, 0, 0, 1}},
        {"[2001:db8::1]:443", kIPTextIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        {"2001:db8::1", kIPTextIPv6, {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}},
        // An IPv4-mapped IPv6 address is a valid IPv6 address, bare or bracketed.
        {"::ffff:192.0.2.1", kIPTextIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"[::ffff:192.0.2.1]:80", kIPTextIPv6, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 192, 0, 2, 1}},
        {"abcd", kIPTextSubnetId, {0xab, 0xcd}},
        {"1::1", kIPTextSubnetId, {0x01, 0x00}},
        {"300.1.1.1", kIPTextInvalid, {}},
        {"", kIPTextInvalid, {}},
        {"not an address", kIPTextInvalid, {}},
    };
    for (const auto& c : cases) {
        IPNumber number{9, 9};
        EXPECT_EQ(parseIPNumber(c.text, number), c.kind) << c.text;
        EXPECT_EQ(number, c.bytes) << c.text;
    }
}

TEST(IPNumber, EmbeddedNulIsNoAddress)
{
    IPNumber number{1};
    EXPECT_EQ(parseIPNumber(std::string("10.0.0.1\0junk", 13), number), kIPTextInvalid);
    EXPECT_TRUE(number.empty());
    EXPECT_EQ(parseIPNumber(std::string("[::ff\0x.1]:443", 14), number), kIPTextInvalid);
}

TEST(IPNumber, TextForms)
{
    EXPECT_EQ(addressBytesToString(IPNumber{0x12, 0x34}), "1234");
    EXPECT_EQ(addressBytesToString(IPNumber{192, 168, 1, 20}), "192.168.1.20");
    IPNumber v6;
    parseIPNumber("2001:db8:0:5:1a2b:3cff:fe4d:70", v6);
    EXPECT_EQ(addressBytesToString(v6), "2001:db8:0:5:1a2b:3cff:fe4d:70");
    std::string text = "kept";
    EXPECT_FALSE(addressBytesToString(IPNumber{1, 2, 3, 4, 5}, text));
    EXPECT_EQ(text, "kept");
}

TEST(HardwareAddress, ParseTable)
{
    const struct {
        const char* text;
        bool ok;
        HardwareAddress bytes;
    } cases[] = {
        {"00:1A:2b:3c:4d:5e", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {" \t00:1a:2b:3c:4d:5e\r\n", true, {0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}},
        {"1:2:3", true, {1, 2, 3}},
        {"aa:", true, {0xaa}},
        {"aa::bb", true, {0xaa, 0, 0xbb}},
        {"   ", true, {}},
        {"1:2:3:4:5:6:7", false, {}},
        {"0a1:2", false, {}},
        {"g0:11", false, {}},
    };
    for (const auto& c : cases) {
        HardwareAddress bytes{7};
        EXPECT_EQ(parseAddressBytes(c.text, bytes), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(bytes, c.bytes) << c.text;
        }
    }
    std::string text = "kept";
    EXPECT_FALSE(hardwareAddressToString(HardwareAddress{1, 2, 3, 4, 5}, text));
    EXPECT_EQ(text, "kept");
    EXPECT_EQ(hardwareAddressToString(HardwareAddress{0, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e}), "00:1a:2b:3c:4d:5e");
}

TEST(SocketAddress, Conversions)
{
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(8080);
    inet_pton(AF_INET, "10.1.2.3", &in.sin_addr);
    IPNumber number{1};
    EXPECT_FALSE(socketAddressToIPNumber(reinterpret_cast<sockaddr*>(&in), 8, number));
    EXPECT_EQ(number, IPNumber{1});
    ASSERT_TRUE(socketAddressToIPNumber(reinterpret_cast<sockaddr*>(&in), sizeof in, number));
    EXPECT_EQ(number, (IPNumber{10, 1, 2, 3}));
    EXPECT_EQ(socketAddressPort(reinterpret_cast<sockaddr*>(&in), sizeof in), 8080);
    EXPECT_EQ(socketAddressPort(reinterpret_cast<sockaddr*>(&in), 8), -1);
    const net::HostPortPair pair = hostPortPairFromSocketAddress(reinterpret_cast<sockaddr*>(&in), sizeof in);
    EXPECT_EQ(pair.toString(), "10.1.2.3:8080");

    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    ASSERT_TRUE(ipNumberToSocketAddress(IPNumber(16, 0xab), reinterpret_cast<sockaddr*>(&in6), 16));
    EXPECT_EQ(in6.sin6_addr.s6_addr[15], 0xab);
    EXPECT_FALSE(ipNumberToSocketAddress(IPNumber{1, 2}, reinterpret_cast<sockaddr*>(&in6), 2));
    EXPECT_FALSE(ipNumberToSocketAddress(IPNumber{1, 2}, reinterpret_cast<sockaddr*>(&in6), 16));
    sockaddr unknown{};
    unknown.sa_family = AF_UNIX;
    EXPECT_FALSE(socketAddressToIPNumber(&unknown, sizeof unknown, number));
}

TEST(AddressList, LookupLimitsAndLiterals)
{
    net::AddressList list;
    int error = 123;
    EXPECT_FALSE(net::lookupHost("", 0, 0, list, &error));
    EXPECT_EQ(error, 0);
    EXPECT_FALSE(net::lookupHost(std::string(4097, 'a'), 0, 0, list, &error));
    EXPECT_EQ(error, 0);
    EXPECT_EQ(list.head(), nullptr);
    EXPECT_EQ(list.port(), -1);
    list.setPort(1);  // no entries: nothing happens

    // 4096 characters reach the resolver (which refuses the name).
    EXPECT_FALSE(net::lookupHost(std::string(4096, 'a'), 0, 0, list, &error));
    EXPECT_NE(error, 0);

    ASSERT_TRUE(net::lookupHost("127.0.0.1", 1, 0, list, &error));
    ASSERT_NE(list.head(), nullptr);
    EXPECT_EQ(list.head()->ai_family, AF_INET);
    EXPECT_EQ(list.port(), 0);
    list.setPort(443);
    EXPECT_EQ(list.port(), 443);
    EXPECT_EQ(net::AddressList::entryToString(list.head()), "127.0.0.1");
    EXPECT_FALSE(net::lookupHost("127.0.0.1", 2, 0, list, &error));
}

TEST(AddressList, CopiesAreDeepAndIndependent)
{
    net::AddressList source;
    source.fromIPNumber(IPNumber{127, 0, 0, 1}, 80, true);
    // Build a three-entry chain from three single entries.
    net::AddressList b, c;
    b.fromIPNumber(IPNumber(16, 0), 81, false);
    c.fromIPNumber(IPNumber{10, 0, 0, 1}, 82, false);
    source.head()->ai_next = b.head();
    b.head()->ai_next = c.head();

    net::AddressList one, all;
    one.copyFrom(source.head(), false);
    all.copyFrom(source.head(), true);
    source.head()->ai_next = nullptr;  // b and c own their entries again
    b.head()->ai_next = nullptr;

    ASSERT_NE(one.head(), nullptr);
    EXPECT_EQ(one.head()->ai_next, nullptr);
    int count = 0;
    for (const addrinfo* e = all.head(); e != nullptr; e = e->ai_next)
        ++count;
    EXPECT_EQ(count, 3);
    EXPECT_STREQ(all.head()->ai_canonname, "127.0.0.1");
    EXPECT_NE(all.head()->ai_addr, source.head()->ai_addr);
    EXPECT_EQ(all.head()->ai_addrlen, 16u);
    EXPECT_EQ(all.head()->ai_next->ai_addrlen, 28u);

    net::AddressList shared = all;
    all.setPort(9);
    EXPECT_EQ(shared.port(), 9);  // copies share data
    all.fromIPNumber(IPNumber{1, 2}, 1, false);
    EXPECT_EQ(all.head(), nullptr);
    EXPECT_EQ(shared.port(), 9);  // the old data lives on in the other list
    all.fromIPNumber(IPNumber{1, 2, 3, 4, 5}, 1, false);
    EXPECT_EQ(all.head(), nullptr);
}

}  // namespace
