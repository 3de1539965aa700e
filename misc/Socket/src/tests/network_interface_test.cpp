#include <gtest/gtest.h>

#include "misc/Socket/src/NetworkInterface.h"

namespace {

net::NetworkInterface ipv4Record()
{
    net::NetworkInterface r;
    r.name = "eth0";
    parseIPNumber("192.168.1.20", r.address);
    parseIPNumber("192.168.1.255", r.broadcast);
    r.prefixLength = 24;
    extractSubnetAddress(r);
    parseAddressBytes("00:1a:2b:3c:4d:70", r.hardwareAddress);
    parseIPNumber("192.168.1.1", r.gatewayAddress);
    parseAddressBytes("00:1a:2b:3c:4d:5e", r.gatewayHardwareAddress);
    return r;
}

net::NetworkInterface ipv6Record()
{
    net::NetworkInterface r = ipv4Record();
    parseIPNumber("2001:db8:0:5:1a2b:3cff:fe4d:70", r.address);
    parseIPNumber("ff02::1", r.broadcast);
    r.prefixLength = 64;
    extractSubnetAddress(r);
    return r;
}

TEST(NetworkInterface, TextFormMatchesTheWireLayout)
{
    EXPECT_EQ(net::serializeInterface(ipv4Record()),
              "gw_hw=00:1a:2b:3c:4d:5e;gw_ip=192.168.1.1;ip_ad=192.168.1.20;ip_bc=192.168.1.255;"
              "ip_hw=00:1a:2b:3c:4d:70;ip_nm=eth0;ip_pf=24;ip_sn=192.168.1.0");
    const std::string v6 = net::serializeInterface(ipv6Record());
    EXPECT_NE(v6.find("ip_ad=2001:db8:0:5:1a2b:3cff:fe4d:70;"), std::string::npos);
    EXPECT_NE(v6.find("ip_bc=ff02::1;"), std::string::npos);
    EXPECT_NE(v6.find("ip_pf=64;"), std::string::npos);
    EXPECT_NE(v6.find("ip_sn=0005"), std::string::npos);
}

TEST(NetworkInterface, RoundTrips)
{
    for (const net::NetworkInterface& r : {ipv4Record(), ipv6Record()}) {
        net::NetworkInterface back;
        EXPECT_TRUE(net::deserializeInterface(net::serializeInterface(r), back));
        EXPECT_EQ(back, r);
    }
    net::NetworkInterfaceList list{ipv4Record(), ipv6Record()};
    const std::string text = net::serializeInterfaces(list);
    EXPECT_EQ(text.back(), ';');
    EXPECT_NE(text.find("\\;"), std::string::npos);
    net::NetworkInterfaceList back;
    EXPECT_TRUE(net::deserializeInterfaces(text, back));
    EXPECT_TRUE(net::interfaceListsEqual(back, list));
    std::swap(back[0], back[1]);
    EXPECT_FALSE(net::interfaceListsEqual(back, list));

    EXPECT_EQ(net::serializeInterfaces({}), "");
    EXPECT_TRUE(net::deserializeInterfaces("", back));
    EXPECT_TRUE(back.empty());
}

TEST(NetworkInterface, PartlyReadableRecords)
{
    net::NetworkInterface noBroadcast = ipv4Record();
    noBroadcast.broadcast.clear();
    net::NetworkInterface back;
    const std::string text = net::serializeInterface(noBroadcast);
    EXPECT_NE(text.find("ip_bc=;"), std::string::npos);
    EXPECT_FALSE(net::deserializeInterface(text, back));
    EXPECT_EQ(back, noBroadcast);  // everything else was read

    net::NetworkInterface shortHw = ipv4Record();
    shortHw.hardwareAddress.pop_back();
    net::NetworkInterface back2;
    EXPECT_TRUE(net::deserializeInterface(net::serializeInterface(shortHw), back2));
    EXPECT_TRUE(back2.hardwareAddress.empty());

    net::NetworkInterface back3;
    EXPECT_FALSE(net::deserializeInterface("ip_nm=x;ip_ad=1.2.3.4;ip_bc=1.2.3.255;ip_sn=zz;ip_hw=", back3));
    EXPECT_TRUE(back3.subnet.empty());
    EXPECT_EQ(back3.name, "x");
}

TEST(NetworkInterface, PrefixAndNetmask)
{
    const struct {
        std::vector<uint8_t> mask;
        bool ok;
        int prefix;
    } masks[] = {
        {{255, 255, 255, 128}, true, 25},
        {{255, 0, 255, 0}, true, 8},
        {{255, 255, 255, 255}, true, 32},
        {{0, 0, 0, 0}, true, 0},
        {std::vector<uint8_t>(16, 0xff), true, 128},
        {{255, 255, 255, 0, 0, 0}, false, 77},
    };
    for (const auto& m : masks) {
        uint16_t prefix = 77;
        EXPECT_EQ(prefixLengthFromNetmask(m.mask, prefix), m.ok);
        EXPECT_EQ(prefix, m.prefix);
    }
    const struct {
        int prefix;
        std::vector<uint8_t> mask;
    } prefixes[] = {{24, {255, 255, 255, 0}}, {0, {0, 0, 0, 0}}, {20, {255, 255, 240, 0}}, {32, {255, 255, 255, 255}}};
    for (const auto& p : prefixes) {
        net::NetworkInterface r;
        r.address = {10, 1, 2, 3};
        r.prefixLength = static_cast<uint16_t>(p.prefix);
        std::vector<uint8_t> mask;
        ASSERT_TRUE(netmaskFromPrefix(r, mask));
        EXPECT_EQ(mask, p.mask) << p.prefix;
    }
    net::NetworkInterface r;
    r.address = {10, 1, 2, 3};
    r.prefixLength = 20;
    extractSubnetAddress(r);
    EXPECT_EQ(r.subnet, (IPNumber{10, 1, 0, 0}));
    r.prefixLength = 40;  // only the first four mask bytes count
    extractSubnetAddress(r);
    EXPECT_EQ(r.subnet, (IPNumber{10, 1, 2, 3}));
    parseIPNumber("2001:db8:0:5::1", r.address);
    extractSubnetAddress(r);
    EXPECT_EQ(r.subnet, (IPNumber{0x00, 0x05}));
    std::vector<uint8_t> mask;
    EXPECT_FALSE(netmaskFromPrefix(r, mask));
    r.address = {1, 2};
    extractSubnetAddress(r);
    EXPECT_TRUE(r.subnet.empty());
}

}  // namespace
