// The SRV chooser against a real name server: this test runs itself again
// in a private user, network and mount namespace, where dnsmasq on
// 127.0.0.1 answers the SRV records and the node names, and the test
// appliance's certificate carries those names.
#include "router/cluster/tests/cluster_test_util.h"

#include "misc/Socket/src/tests/netns_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <resolv.h>

using clustertest::ClientSide;
using clustertest::ClusterAppliance;

namespace {

bool sh(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()) == 0; }

// Ready once a UDP socket on 127.0.0.1:53 is bound (bounded).
bool nameServerUp()
{
    for (int i = 0; i < 3000; ++i) {
        std::ifstream udp("/proc/net/udp");
        for (std::string line; std::getline(udp, line);)
            if (line.find(" 0100007F:0035 ") != std::string::npos)
                return true;
        usleep(10000);
    }
    return false;
}

void inNamespace()
{
    // An address besides loopback: name lookups with AI_ADDRCONFIG find
    // nothing on a host with loopback alone.
    ASSERT_TRUE(sh("ip link set lo up && ip link add zv0 type veth peer name zv1 && ip addr add 10.231.0.1/24 dev zv0 "
                   "&& ip link set zv0 up && ip link set zv1 up"));
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    tlstest::TempDir dir;
    zvtest::TempDir settings;
    const std::string resolv = settings.file("resolv.conf");
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

    ClusterAppliance appliance(dir.path(), {"--cert-name", "node2.zv.test", "--cert-name", "node3.zv.test"});
    ASSERT_TRUE(appliance.ok()) << appliance.child->output();
    const std::string pidFile = settings.file("dnsmasq.pid");
    const std::string p2 = std::to_string(appliance.port(2));
    const std::string p3 = std::to_string(appliance.port(3));
    ASSERT_TRUE(sh("/usr/sbin/dnsmasq --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv --no-hosts "
                   "--user=root --pid-file=" + pidFile
                   + " --srv-host=_zvnode._tcp.zv.test,node2.zv.test," + p2 + ",10,0"
                   + " --srv-host=_zvnode._tcp.zv.test,node3.zv.test," + p3 + ",20,0"
                   + " --host-record=node2.zv.test,127.0.0.1 --host-record=node3.zv.test,127.0.0.1"));
    ASSERT_TRUE(nameServerUp());
    res_init();

    clustertest::installSite(appliance.cacertDer);
    {
        ClientSide client(settings);
        // Node 2 is first in the SRV answer but disabled: skipped unprobed.
        appliance.command("\"cmd\": \"cluster_set\", \"defaultReceiveNodeChooseMethod\": 5, "
                          "\"defaultReceiveNodeChooserAddress\": \"_zvnode._tcp.zv.test\", \"node_fields\": "
                          "{\"2\": {\"canonicalHostname\": \"node2.zv.test\", \"isEnabled\": 0}, "
                          "\"3\": {\"canonicalHostname\": \"node3.zv.test\"}}");
        ASSERT_EQ(client.login(appliance.port(1)), "<no exception>");
        EXPECT_EQ(client.cluster.getDefaultReceiveNodeID(), 3u);
        EXPECT_EQ(client.cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 3}));
        const std::string probes2 = appliance.command("\"cmd\": \"events\", \"event\": \"http_request\", \"node\": 2");
        EXPECT_EQ(probes2.find("/node_info"), std::string::npos) << probes2;
        const std::string probes3 = appliance.command("\"cmd\": \"events\", \"event\": \"http_request\", \"node\": 3");
        EXPECT_NE(probes3.find("\"path\": \"/node_info\", \"version\": \"HTTP/1.0\""), std::string::npos) << probes3;
        EXPECT_NE(probes3.find("\"host\": \"node3.zv.test\""), std::string::npos) << probes3;
        client.cluster.deinitialize();
    }
    EXPECT_TRUE(appliance.failures.empty()) << appliance.failures.front();
    clustertest::clearSite();
    std::ifstream pidIn(pidFile);
    pid_t dns = 0;
    pidIn >> dns;
    if (dns > 0)
        kill(dns, SIGTERM);
    umount("/etc/resolv.conf");
}

TEST(ClusterSrv, ChoiceThroughALocalNameServer)
{
    if (std::getenv("ZV_CLUSTER_NETNS") != nullptr) {
        inNamespace();
        return;
    }
    if (access("/usr/sbin/dnsmasq", X_OK) != 0)
        FAIL() << "dnsmasq is missing";
    // As root no user namespace: dnsmasq could not drop its group there.
    netnstest::rerunUnderUnshare(geteuid() == 0 ? "-nm" : "-rnm", "ZV_CLUSTER_NETNS",
                                 "ClusterSrv.ChoiceThroughALocalNameServer", "timeout 240 ");
}

}  // namespace
