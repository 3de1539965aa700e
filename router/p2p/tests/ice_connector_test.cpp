// Two ICE connectors, one per router, on host candidates of 127.0.0.1: the
// thread of each gathers, negotiates and runs the stream; connect makes the
// link over it.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <thread>

#include "misc/util/tests/temp_dir.h"
#include "router/CMailbox.h"
#include "router/tests/router_test_util.h"
#include "router/p2p/P2PConnectorIceLink.h"
#include "router/p2p/tests/p2p_test_util.h"

namespace {

const std::string kIdentity = "aWRlbnRpdHlpZGVudGl0eWlkZW50aXR5";
const std::string kKey(64, '\x33');
const std::vector<std::string> kLoopback{"127.0.0.1"};

TEST(P2PIceConnector, TwoConnectorsMakeARouterLink)
{
    // Over a hub until the ICE link is made; traffic both ways stays in order
    // across the switch.
    p2ptest::Hub h;
    ASSERT_TRUE(h.open());
    mrs::CMessageRouter &ra = h.a, &ro = h.b;
    p2ptest::BothWays traffic(h);
    mrs::P2PConnectorIceLink a(&ra, nullptr, 'a', kIdentity, kKey, "", 0, kLoopback);
    mrs::P2PConnectorIceLink o(&ro, nullptr, 'o', kIdentity, kKey, "", 0, kLoopback);
    const std::string aText = a.getLocalConfig();
    const std::string oText = o.getLocalConfig();
    EXPECT_NE(aText.find("127.0.0.1:"), std::string::npos);
    a.setRemoteConfig(oText);
    o.setRemoteConfig(aText);
    bool aOk = false;
    std::thread t([&] { aOk = a.connect(); });
    const bool oOk = o.connect();
    t.join();
    ASSERT_TRUE(aOk);
    ASSERT_TRUE(oOk);
    EXPECT_NO_THROW(a.raiseRecordedError(false));
    EXPECT_TRUE(traffic.done());
    // Once the markers have gone round, both route over the ICE link.
    EXPECT_EQ(ra.connectionTransport(mrs::RAddress(ro.getNodeID(), ro.getRouterID(), 0)), 3);
    EXPECT_EQ(ro.connectionTransport(mrs::RAddress(ra.getNodeID(), ra.getRouterID(), 0)), 3);

    // Messages larger than the stream's buffers travel the ICE link both ways.
    EXPECT_TRUE(p2ptest::delivers(ro, ra, std::string(16000, 'p')));
    EXPECT_TRUE(p2ptest::delivers(ra, ro, std::string(16000, 'q')));
}

TEST(P2PIceConnector, BadPeerTextsFailCleanly)
{
    mrs::CMessageRouter ra;
    {
        mrs::P2PConnectorIceLink a(&ra, nullptr, 'a', kIdentity, kKey, "", 0, kLoopback);
        EXPECT_FALSE(a.connect());  // no peer text yet
        a.getLocalConfig();
        a.setRemoteConfig("u;p;not a candidate;");
        try {
            a.connect();
            FAIL();
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "Import decode failed.");
        }
        EXPECT_EQ(a.state(), mrs::P2PConnectorIceLink::kFailed);
    }
    EXPECT_EQ(ra.linkCount(), 0u);
}

}  // namespace

// The same over a STUN server of our own: coturn in STUN-only mode on
// loopback, started and stopped here.
namespace {

// A free UDP port below the kernel's range of ephemeral ports: a socket
// another test binds to port 0 cannot take it before the server binds it.
uint16_t stunServerPort()
{
    int low = 32768, high = 60999;
    if (FILE* f = std::fopen("/proc/sys/net/ipv4/ip_local_port_range", "r")) {
        if (std::fscanf(f, "%d %d", &low, &high) != 2)
            low = 32768;
        std::fclose(f);
    }
    const int top = std::min(low, 65536) - 1;
    if (top < 1024)
        return 0;
    std::mt19937 gen(std::random_device{}());
    std::uniform_int_distribution<int> pick(std::min(10000, top), top);
    for (int i = 0; i < 1000; ++i) {
        const auto port = static_cast<uint16_t>(pick(gen));
        const int s = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        const bool free = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        close(s);
        if (free)
            return port;
    }
    return 0;
}

std::string readFile(const std::string& path)
{
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A STUN binding request answered within a bounded wait (a loaded machine
// can take many seconds to start the server); false at once if it ended.
bool stunAnswers(uint16_t port, pid_t server)
{
    const int s = socket(AF_INET, SOCK_DGRAM, 0);
    timeval tv{0, 200000};
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    const unsigned char request[20] = {0, 1, 0, 0, 0x21, 0x12, 0xa4, 0x42, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12};
    bool ok = false;
    for (int i = 0; i < 300 && !ok && ::waitpid(server, nullptr, WNOHANG) == 0; ++i) {
        sendto(s, request, sizeof request, 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
        unsigned char reply[512];
        ok = recv(s, reply, sizeof reply, 0) >= 20 && reply[0] == 1 && reply[1] == 1;
    }
    close(s);
    return ok;
}

TEST(P2PIceConnector, LinksWithAStunServerOnLoopback)
{
    if (access("/usr/bin/turnserver", X_OK) != 0)
        GTEST_SKIP() << "coturn is not installed";
    const uint16_t port = stunServerPort();
    ASSERT_NE(port, 0);
    const std::string portText = std::to_string(port);
    zvtest::TempDir logDir("zv-turnserver");
    const std::string logPath = logDir.file("turnserver.log");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(log, 1);
        dup2(log, 2);
        execl("/usr/bin/turnserver", "turnserver", "--stun-only", "--listening-ip", "127.0.0.1", "--listening-port",
              portText.c_str(), "--no-cli", "--no-tls", "--no-dtls", "-n", "--log-file", "stdout", nullptr);
        _exit(127);
    }
    struct Stop {
        pid_t pid;
        ~Stop()
        {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    } stop{child};
    ASSERT_TRUE(stunAnswers(port, child)) << "port " << port << "; the server's log:\n" << readFile(logPath);

    mrs::CMessageRouter ra, ro;
    mrs::P2PConnectorIceLink a(&ra, nullptr, 'a', kIdentity, kKey, "127.0.0.1", port, kLoopback);
    mrs::P2PConnectorIceLink o(&ro, nullptr, 'o', kIdentity, kKey, "127.0.0.1", port, kLoopback);
    a.setRemoteConfig(o.getLocalConfig());
    o.setRemoteConfig(a.getLocalConfig());
    bool aOk = false;
    std::thread t([&] { aOk = a.connect(); });
    const bool oOk = o.connect();
    t.join();
    EXPECT_TRUE(aOk);
    EXPECT_TRUE(oOk);
    EXPECT_EQ(ra.linkCount(), 1u);
}

}  // namespace
