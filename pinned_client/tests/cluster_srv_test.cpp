// The "srv_record" address list against a real name server: the test runs
// itself again in a private network and mount namespace, where dnsmasq on
// 127.0.0.1 answers the SRV records with the test appliance's port.
#include "pinned_client/PinnedClientLogic.h"

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/Socket/src/tests/netns_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/tests/temp_dir.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/PinnedClusterNodes.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <gtest/gtest.h>

#include <fstream>
#include <resolv.h>
#include <signal.h>
#include <sys/mount.h>
#include <unistd.h>

namespace {

class NoHost : public pinned::PinnedClientProcessInterface {
public:
    explicit NoHost(COmniraConnectionFactory& f) : factory(f) {}
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return false; }
    bool isDrone() override { return false; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory; }
    ev::Context& getEventContext() override { return context; }
    bool hasSpawnedSession() override { return false; }
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails&) override { return false; }
    void launchEndpointJob(const std::string&) override {}
    void respawn() override {}
    void unpin(const std::string&) override {}
    void onCheckInFinished(int) override {}
    void signalDroneManager() override {}
    void prepareForAutoUpdate(const OmniraVersion&) override {}
    void terminateProcess() override {}
    void onConnectionStatusChanged(int) override {}
    void onConfigChangedHook() override {}
    COmniraConnectionFactory& factory;
    ev::RunnableContext context;
};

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

RClusterNodeInfo node(uint32_t id, const std::string& host, uint32_t port)
{
    RClusterNodeInfo n;
    n.nodeID = id;
    n.isEnabled = true;
    n.canonicalHostname = host;
    n.port = port;
    return n;
}

void inNamespace()
{
    ASSERT_TRUE(netnstest::sh("ip link set lo up && ip link add zv0 type veth peer name zv1 "
                              "&& ip addr add 10.231.0.1/24 dev zv0 && ip link set zv0 up && ip link set zv1 up"));
    ASSERT_EQ(mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
    zvtest::TempDir dir{"pinned-srv"};
    const std::string resolv = dir.file("resolv.conf");
    std::ofstream(resolv) << "nameserver 127.0.0.1\noptions attempts:1 timeout:2\n";
    ASSERT_EQ(mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr), 0);

    zvtest::TempDir applianceDir{"pinned-srv-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "120"})) << appliance.output();
    const std::string port = std::to_string(appliance.port());
    const std::string pidFile = dir.file("dnsmasq.pid");
    ASSERT_TRUE(netnstest::sh("/usr/sbin/dnsmasq --port=53 --listen-address=127.0.0.1 --bind-interfaces --no-resolv "
                              "--no-hosts --user=root --pid-file=" + pidFile
                              + " --srv-host=_zvnode._tcp.zv.test,node2.zv.test," + port + ",10,0"
                              + " --srv-host=_zvnode._tcp.zv.test,node3.zv.test,4443,20,0"));
    ASSERT_TRUE(nameServerUp());
    res_init();

    CEnvironment::setArgs(std::vector<std::string>{dir.file("zvclient")});
    CEnvironment::setDataDir(dir.path() + "/");
    CINIFileConfigDB settings{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    CINIFileConfigDB proxyDb{dir.file("proxy.ini")};
    COmniraConnectionFactory factory{&proxyDb, nullptr, 'n'};
    NoHost host{factory};
    pinned::writeClusterNodes(pinnedStore, {node(1, "node1.zv.test", 443), node(3, "node3.zv.test", 4443)});
    pinnedStore.writeValue("cluster_nodes_choose_method", "srv_record");
    pinnedStore.writeValue("cluster_nodes_options", mapToEscapedString({{"hostname", "_zvnode._tcp.zv.test"}}));
    {
        pinned::PinnedClientLogic logic(&host, &settings, &pinnedStore);
        const auto list = logic.copyListLocked();
        ASSERT_EQ(list.size(), 3u);
        // Priority order first, then the remaining node.
        EXPECT_EQ(list[0], "node2.zv.test:" + port);
        EXPECT_EQ(list[1], "node3.zv.test:4443");
        EXPECT_EQ(list[2], "node1.zv.test:443");
    }
    std::ifstream pidIn(pidFile);
    pid_t dns = 0;
    pidIn >> dns;
    if (dns > 0)
        kill(dns, SIGTERM);
    umount("/etc/resolv.conf");
}

TEST(PinnedClusterSrv, AddressesFromALocalNameServer)
{
    if (std::getenv("ZV_PINNED_SRV_NETNS") != nullptr) {
        inNamespace();
        return;
    }
    if (access("/usr/sbin/dnsmasq", X_OK) != 0)
        FAIL() << "dnsmasq is missing";
    // As root no user namespace: dnsmasq could not drop its group there.
    netnstest::rerunUnderUnshare(geteuid() == 0 ? "-nm" : "-rnm", "ZV_PINNED_SRV_NETNS",
                                 "PinnedClusterSrv.AddressesFromALocalNameServer", "timeout 240 ");
}

} // namespace
