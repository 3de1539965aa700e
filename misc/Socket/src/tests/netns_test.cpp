// Interface enumeration, the default gateway, ARP lookups, Wake-on-LAN and
// SRV lookups against a local name server: each runs in a child process
// inside a fresh network namespace, so nothing ever leaves the machine.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <functional>
#include <gtest/gtest.h>
#include <resolv.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/Socket/src/ServiceName.h"
#include "misc/Socket/src/Socket.h"
#include "misc/Socket/src/UDPSocket.h"
#include "misc/Socket/src/WakeOnLan.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "misc/util/CEnvironment.h"

namespace {

using netnstest::sh;

// Runs body in a child inside a new network namespace with its loopback up.
void inNetns(const std::function<void(std::string& failures)>& body, bool withMounts = false)
{
    netnstest::inNetns(
        withMounts,
        [withMounts] {
            if (!sh("ip link set lo up"))
                return false;
            if (withMounts && mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
                return false;
            resetIPv6SiteSwitch();
            return true;
        },
        body);
}

#define CHECK(cond)                                                              \
    do {                                                                         \
        if (!(cond))                                                             \
            failures += std::string(__FILE__ ":") + std::to_string(__LINE__) + ": " #cond "\n"; \
    } while (0)

const net::NetworkInterface* findRecord(const net::NetworkInterfaceList& list, const std::string& address)
{
    for (const auto& r : list)
        if (addressBytesToString(r.address) == address)
            return &r;
    return nullptr;
}

TEST(Netns, EnumerationGatewayAndArp)
{
    inNetns([](std::string& failures) {
        CEnvironment::SetSiteValue("IPV6", "1");
        CHECK(sh("ip link add d0 address 02:00:00:00:00:01 type veth peer name d0p"));
        CHECK(sh("ip link set d0 up && ip link set d0p up"));
        CHECK(sh("ip addr add 10.9.0.2/24 brd 10.9.0.255 dev d0"));
        CHECK(sh("ip addr add 10.9.1.2/24 dev d0 label d0:1"));
        CHECK(sh("ip addr add 2001:db8:0:5::2/64 dev d0 nodad"));
        CHECK(sh("ip addr add 127.0.0.1/8 dev d0"));
        CHECK(sh("ip link add down0 type veth peer name down0p"));
        CHECK(sh("ip addr add 10.8.0.2/24 dev down0"));
        CHECK(sh("ip route add default via 10.9.0.1"));
        CHECK(sh("ip neigh add 10.9.0.1 lladdr 02:00:00:00:00:99 dev d0 nud permanent"));

        IPNumber gateway;
        getDefaultGatewayIp(gateway);
        CHECK(addressBytesToString(gateway) == "10.9.0.1");
        HardwareAddress gwHw;
        CHECK(getMacAddress(gateway, "d0", gwHw));
        CHECK(hardwareAddressToString(gwHw) == "02:00:00:00:00:99");
        HardwareAddress none;
        CHECK(!getMacAddress(IPNumber{10, 9, 0, 77}, "d0", none));
        CHECK(!getMacAddress(IPNumber(16, 1), "d0", none));

        net::NetworkInterfaceList list;
        CHECK(EnumerateNetworkInterfaces(list));
        CHECK(list.size() == 3);  // 10.9.0.2, 10.9.1.2 (label), 2001:db8:0:5::2
        const net::NetworkInterface* v4 = findRecord(list, "10.9.0.2");
        const net::NetworkInterface* label = findRecord(list, "10.9.1.2");
        const net::NetworkInterface* v6 = findRecord(list, "2001:db8:0:5::2");
        CHECK(v4 != nullptr && label != nullptr && v6 != nullptr);
        CHECK(findRecord(list, "127.0.0.1") == nullptr);
        CHECK(findRecord(list, "10.8.0.2") == nullptr);
        if (v4 != nullptr && label != nullptr && v6 != nullptr) {
            CHECK(v4->name == "d0");
            CHECK(v4->prefixLength == 24);
            CHECK(addressBytesToString(v4->broadcast) == "10.9.0.255");
            CHECK(addressBytesToString(v4->subnet) == "10.9.0.0");
            CHECK(hardwareAddressToString(v4->hardwareAddress) == "02:00:00:00:00:01");
            CHECK(addressBytesToString(v4->gatewayAddress) == "10.9.0.1");
            CHECK(hardwareAddressToString(v4->gatewayHardwareAddress) == "02:00:00:00:00:99");
            CHECK(label->name == "d0:1");
            CHECK(label->hardwareAddress.empty());
            CHECK(v6->prefixLength == 64);
            CHECK(addressBytesToString(v6->broadcast) == "ff02::1");
            CHECK(addressBytesToString(v6->subnet) == "0005");
            CHECK(v6->gatewayAddress == v4->gatewayAddress);
        }
    });
}

TEST(Netns, IPv6IsListedOnlyWhenTheSiteEnablesIt)
{
    inNetns([](std::string& failures) {
        CHECK(sh("ip link add d0 type veth peer name d0p && ip link set d0 up && ip link set d0p up"));
        CHECK(sh("ip addr add 10.9.0.2/24 dev d0 && ip addr add 2001:db8::2/64 dev d0 nodad"));
        net::NetworkInterfaceList list;
        CHECK(EnumerateNetworkInterfaces(list));
        CHECK(list.size() == 1);
        CHECK(list.size() == 1 && list[0].gatewayAddress.empty());  // no default route
    });
}

// Far more routes than any fixed receive buffer holds; the default route
// comes last in the dump (IPv6 routes follow all IPv4 ones).
TEST(Netns, DefaultGatewayFromAHugeRoutingTable)
{
    inNetns([](std::string& failures) {
        CHECK(sh("ip link add d0 type veth peer name d0p && ip link set d0 up && ip link set d0p up"));
        CHECK(sh("ip addr add 10.9.0.2/16 dev d0 && ip -6 addr add 2001:db8::2/64 dev d0 nodad"));
        const std::string batch = "/tmp/zv-routes-" + std::to_string(getpid());
        {
            std::ofstream out(batch);
            for (int i = 0; i < 12000; ++i)
                out << "route add 172." << (16 + i / 65536 % 16) << "." << (i / 256 % 256) << "." << (i % 256)
                    << "/32 dev d0\n";
        }
        CHECK(sh("ip -batch " + batch));
        unlink(batch.c_str());
        CHECK(sh("ip -6 route add default via 2001:db8::1 dev d0"));
        IPNumber gateway;
        getDefaultGatewayIp(gateway);
        CHECK(addressBytesToString(gateway) == "2001:db8::1");
    });
}

TEST(Netns, WakeOnLanReachesEveryBroadcastAddress)
{
    inNetns([](std::string& failures) {
        CHECK(sh("ip link add d0 type veth peer name d0p && ip link set d0 up && ip link set d0p up && ip addr add 10.9.0.2/24 brd + dev d0"));
        CHECK(sh("ip link add d1 type veth peer name d1p && ip link set d1 up && ip link set d1p up && ip addr add 10.7.0.2/24 brd + dev d1"));
        CUDPSocket receiver(7, "");
        const HardwareAddress a{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
        const HardwareAddress b{0x02, 0, 0, 0, 0, 0x07};
        const int sent = sendWakeupMessage({a, HardwareAddress(), b, HardwareAddress{1, 2, 3}}, "secret");
        // Two usable hardware addresses to two broadcast addresses.
        CHECK(sent == 4);
        if (sent != 4)
            failures += "sent " + std::to_string(sent) + "\n";
        int received = 0;
        char buffer[256];
        std::string host;
        uint16_t port = 0;
        int n;
        while ((n = receiver.readUDP(buffer, sizeof buffer, host, port, false, false)) > 0) {
            ++received;
            CHECK(n == 108);
            CHECK(std::string(buffer + 102, 6) == "secret");
        }
        CHECK(received == 4);
        if (received != 4)
            failures += "received " + std::to_string(received) + "\n";
        CHECK(sendWakeupMessage({}, "") == 0);
    });
}

TEST(WakeOnLan, MagicPacketLayout)
{
    const HardwareAddress hw{0x00, 0x1a, 0x2b, 0x3c, 0x4d, 0x5e};
    const std::string packet = generateMagicPacket(hw, "");
    ASSERT_EQ(packet.size(), 102u);
    EXPECT_EQ(packet.substr(0, 6), std::string(6, '\xff'));
    for (int i = 0; i < 16; ++i)
        EXPECT_EQ(packet.substr(6 + 6 * static_cast<size_t>(i), 6), std::string(hw.begin(), hw.end()));
    EXPECT_EQ(generateMagicPacket(hw, "pass12").size(), 108u);
    EXPECT_EQ(generateMagicPacket(hw, "pass12").substr(102), "pass12");
    EXPECT_EQ(generateMagicPacket({}, "x"), "");
    EXPECT_EQ(generateMagicPacket({1, 2, 3}, "x"), "");  // never read past a short address
    HardwareAddress longer = hw;
    longer.push_back(0x77);
    EXPECT_EQ(generateMagicPacket(longer, ""), packet);
}

// Waits (up to 30 s) until /proc/net/udp lists a socket bound to the local
// address in its own hex form.
bool boundUdp(const std::string& local)
{
    for (int i = 0; i < 3000; ++i) {
        std::ifstream udp("/proc/net/udp");
        for (std::string line; std::getline(udp, line);)
            if (line.find(" " + local + " ") != std::string::npos)
                return true;
        usleep(10000);
    }
    return false;
}

TEST(Netns, SrvLookupAgainstALocalNameServer)
{
    if (access("/usr/sbin/dnsmasq", X_OK) != 0)
        FAIL() << "dnsmasq is missing";
    inNetns(
        [](std::string& failures) {
            char dir[] = "/tmp/zv-srv-XXXXXX";
            CHECK(mkdtemp(dir) != nullptr);
            const std::string resolv = std::string(dir) + "/resolv.conf";
            std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
            CHECK(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) == 0);
            const std::string pidFile = std::string(dir) + "/dnsmasq.pid";
            CHECK(sh("/usr/sbin/dnsmasq --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv "
                     "--no-hosts --user=root --pid-file="
                     + pidFile
                     + " --srv-host=_zv._tcp.example.test,one.example.test,443,10,5"
                       " --srv-host=_zv._tcp.example.test,two.example.test,444,10,0"
                       " --srv-host=_zv._tcp.example.test,three.example.test,445,20,1"));
            // Ready once its UDP socket on 127.0.0.1:53 is bound.
            CHECK(boundUdp("0100007F:0035"));
            res_init();
            const SrvTargets targets = CNetworkServiceName("_zv._tcp.example.test").resolve();
            CHECK(targets.size() == 2);
            if (targets.size() == 2) {
                CHECK(targets.at(10).size() == 2);
                CHECK(targets.at(10).size() == 2 && targets.at(10)[0].getHost().getName() == "one.example.test");
                CHECK(targets.at(10).size() == 2 && targets.at(10)[1].getPort() == 444);
                CHECK(targets.at(20).size() == 1 && targets.at(20)[0].getPort() == 445);
            }
            CHECK(CNetworkServiceName("_none._tcp.example.test").resolve().empty());
            std::ifstream pidIn(pidFile);
            pid_t dns = 0;
            pidIn >> dns;
            if (dns > 0)
                kill(dns, SIGTERM);
            umount("/etc/resolv.conf");
            unlink(resolv.c_str());
            unlink(pidFile.c_str());
            rmdir(dir);
        },
        true);
}

}  // namespace
