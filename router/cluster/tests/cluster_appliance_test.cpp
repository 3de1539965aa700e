// The router cluster against a three-node test appliance: the primary's
// login and the cluster's initialisation, traffic-node sessions with
// tokens, every receive-node chooser as a row of one table, housekeeping
// with the monotonic clock moved, the receive node reconnected in place and
// the primary dying, state publication and continuous event indices.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include <mutex>

#include "misc/util/tests/log_capture.h"
#include "router/CMailbox.h"
#include "session/COffloadGatewaySessionClient.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::eventually;
using clustertest::jsonField;

namespace {

class ClusterOnAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        client = std::make_unique<ClientSide>(settings);
    }
    void TearDown() override
    {
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        clocks::setMonotonicSkewMs(0);
        client.reset();
        appliance.reset();
        clustertest::clearSite();
    }

    // A value of the primary node's newest session as the appliance keeps it.
    std::string applianceValue(const std::string& key, int node = 1)
    {
        const std::string status = appliance->status(node);
        const size_t last = status.rfind("\"session\": ");
        return last == std::string::npos ? std::string() : jsonField(status, key, last);
    }
    std::string set(const std::string& members) { return appliance->command("\"cmd\": \"cluster_set\", " + members); }
    size_t tokenCount()
    {
        const std::string t = appliance->command("\"cmd\": \"tokens\"");
        size_t n = 0;
        for (size_t at = t.find("\"node\": "); at != std::string::npos; at = t.find("\"node\": ", at + 1))
            ++n;
        return n;
    }
    // Node n's session, made on demand; only its presence is kept.
    bool reach(uint32_t node)
    {
        CRWMutexLocker holder;
        return client->cluster.getGWS(node, holder) != nullptr;
    }

    tlstest::TempDir dir;
    zvtest::TempDir settings;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> client;
};

TEST_F(ClusterOnAppliance, BeforeInitializeNothingIsReachable)
{
    LogCapture log({{BC_MRS_CL, BL_ERROR}});
    mrs::CMessageRouterCluster& cluster = client->cluster;
    EXPECT_FALSE(cluster.createMailbox());
    EXPECT_EQ(log.count(BC_MRS_CL, BL_ERROR, "unable to get mrs for nodeID 0 -- could not create a mailbox for receiving"),
              1u);
    EXPECT_EQ(cluster.getPingAddress().toString(), "0:0:0");
    EXPECT_TRUE(cluster.isLocalAddress(mrs::RAddress(77, 1, 5))) << "router 1 is any router of the node";
    EXPECT_FALSE(cluster.isLocalAddress(mrs::RAddress(1, 4096, 5)));
    cluster.deinitialize();  // nothing to do
    EXPECT_FALSE(cluster.isInitialized());
}

TEST_F(ClusterOnAppliance, PrimaryAsReceiveNodeAndItsPublishedState)
{
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    mrs::CMessageRouterCluster& cluster = client->cluster;
    EXPECT_TRUE(cluster.isInitialized());
    EXPECT_EQ(cluster.getDefaultReceiveNodeID(), 1u);
    EXPECT_EQ(cluster.connectedNodeIDs(), std::vector<uint32_t>{1});
    EXPECT_EQ(cluster.getPingAddress(), client->master->getPingAddress());
    const RClusterInfo info = cluster.getClusterInfo();
    ASSERT_EQ(info.nodes.size(), 3u);
    EXPECT_EQ(info.nodes.at(2).port, appliance->port(2));
    EXPECT_TRUE(info.nodes.at(1).isMaster);
    EXPECT_EQ(info.idleNodeConnectionTimeout, 60u);

    // The mailbox and listener land on the primary's router.
    std::shared_ptr<mrs::CMailbox> box = cluster.createMailbox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->allocateAddress().nodeID, 1u);
    EXPECT_TRUE(cluster.createStreamListener(0));

    // Published on the primary session, the appliance's copy included.
    EXPECT_EQ(client->master->getSessionValue("connected_to_nodes"), "1");
    EXPECT_EQ(client->master->getSessionValue("default_receive_node_id"), "1");
    const StringMap details = escapedStringToMap(client->master->getSessionValue("node_info_1"));
    EXPECT_EQ(details.at("client_ip"), client->master->getHostAddress());
    EXPECT_EQ(details.at("default_receive_node"), "0") << "not chosen yet at the first publication";
    EXPECT_EQ(client->master->getSessionValue("cluster_event_start"), "0");
    EXPECT_EQ(client->master->getSessionValue("cluster_event_size"), "1");
    EXPECT_EQ(escapedStringToMap(client->master->getSessionValue("cluster_event_0")).at("message"),
              "Initializing primary connection with primary node localhost");
    EXPECT_TRUE(eventually([&] { return applianceValue("default_receive_node_id") == "1"; }));
    EXPECT_EQ(applianceValue("connected_to_nodes"), "1");

    // A second initialize without deinitialize changes nothing.
    EXPECT_EQ(zvtest::exceptionText([&] { cluster.initialize(client->master.get()); }),
              "cluster already initialized");
    EXPECT_TRUE(cluster.isInitialized());
}

TEST_F(ClusterOnAppliance, TrafficNodeSessionWithATokenThatIsNeverLogged)
{
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    LogCapture log(LogCapture::everything());
    mrs::CMessageRouterCluster& cluster = client->cluster;
    {
        CRWMutexLocker holder;
        AGatewaySessionClient* node2 = cluster.getGWS(2, holder);
        ASSERT_NE(node2, nullptr);
        EXPECT_NE(dynamic_cast<COffloadGatewaySessionClient*>(node2), nullptr);
        EXPECT_EQ(node2->getRouter().getNodeID(), 2u);
        EXPECT_EQ(node2->getBrainAddress().toString(), "2:4097:16");
    }
    EXPECT_EQ(cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2}));
    EXPECT_EQ(client->master->getSessionValue("connected_to_nodes"), "1;2");
    EXPECT_EQ(escapedStringToMap(client->master->getSessionValue("node_info_2")).at("default_receive_node"), "0");
    // Node 2 saw the ready message on its session.
    appliance->command("\"cmd\": \"wait\", \"node\": 2, \"event\": \"phase\", \"match\": {\"phase\": \"ready\"}, "
                       "\"timeout_ms\": 20000");
    const std::string tokens = appliance->command("\"cmd\": \"tokens\"");
    EXPECT_NE(tokens.find("\"node\": 2, \"ttl\": 300, \"uses\": 1"), std::string::npos) << tokens;

    // The mailbox for an address of node 2 is on node 2's router; a stream
    // to node 3 makes that node's session first.
    std::shared_ptr<mrs::CMailbox> box = cluster.createMailbox(mrs::RAddress(2, 4097, 16));
    ASSERT_TRUE(box);
    EXPECT_EQ(box->allocateAddress().nodeID, 2u);
    ASSERT_TRUE(reach(3));
    EXPECT_EQ(cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2, 3}));
    EXPECT_TRUE(cluster.isLocalAddress(box->allocateAddress()));
    EXPECT_EQ(tokenCount(), 2u) << "one token per node, the cached one is used again";

    // The token the appliance handed out appears in no log line.
    const std::string events = appliance->command("\"cmd\": \"events\", \"event\": \"line_in\", \"node\": 2");
    const std::string key = "\"step\": \"auth_line\", \"data\": \"";
    const size_t at = events.find(key);
    ASSERT_NE(at, std::string::npos) << events;
    const std::string token = events.substr(at + key.size(), 48);
    ASSERT_EQ(token.find('\\'), std::string::npos) << token;
    EXPECT_FALSE(log.contains(token));
    EXPECT_TRUE(log.contains("Created secondary connection with traffic node 127.0.0.1:"));
}

TEST_F(ClusterOnAppliance, TokensFollowTheirTtlAndThePrimaryKey)
{
    int64_t now = 1000;
    client->cluster.setMonotonicClock([&] { return now; });
    set("\"ttl\": 30, \"idleNodeConnectionTimeout\": 0");
    // Every pass is the test's own: a periodic one would tear node 2 down
    // between a reach and what the test counts.
    client->cluster.houseKeepingIntervalMs = 0;
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    ASSERT_TRUE(reach(2));
    EXPECT_EQ(tokenCount(), 1u);
    // Idle limit 0: every pass tears node 2 down; the next reach makes it anew.
    EXPECT_TRUE(client->cluster.houseKeeping());
    EXPECT_EQ(client->cluster.connectedNodeIDs(), std::vector<uint32_t>{1});
    now = 1029;
    ASSERT_TRUE(reach(2));
    EXPECT_EQ(tokenCount(), 1u) << "still within the ttl";
    client->cluster.houseKeeping();
    now = 1030;
    ASSERT_TRUE(reach(2));
    EXPECT_EQ(tokenCount(), 2u) << "the ttl has run out";

    // A reply without a ttl expires at once.
    set("\"ttl\": null");
    now = 1100;
    client->cluster.houseKeeping();
    ASSERT_TRUE(reach(2));
    client->cluster.houseKeeping();
    ASSERT_TRUE(reach(2));
    EXPECT_EQ(tokenCount(), 4u);

    // A new primary session (a new key) drops even a token still valid.
    set("\"ttl\": 300");
    client->cluster.houseKeeping();
    ASSERT_TRUE(reach(2));
    EXPECT_EQ(tokenCount(), 5u);
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    ASSERT_TRUE(reach(2));
    EXPECT_EQ(tokenCount(), 6u);

    // No answer, or a token that is not one line: no session, no exception.
    client->cluster.houseKeeping();
    set("\"refuse_tokens\": true");
    now += 1000;
    LogCapture log({{BC_MRS_CL, BL_ERROR}});
    EXPECT_FALSE(reach(3));
    set("\"refuse_tokens\": false, \"token_reply\": {\"authToken\": \"line\\nbreak\"}");
    EXPECT_FALSE(reach(3));
    EXPECT_EQ(log.count(BC_MRS_CL, BL_ERROR, "request for auth token failed"), 2u);
}

TEST_F(ClusterOnAppliance, ReceiveNodeChoosersAsOneTable)
{
    struct Row {
        const char* name;
        std::string members;   // cluster_set members
        const char* okayMaster;  // the appliance's "allowed"
        std::vector<uint32_t> chosen;  // any of these; empty: an exception
        std::string error;
        std::string deviation = {};  // a deviation installed for the row
        uint32_t unprobed = 0;       // a node that must see no "/node_info" request
    };
    const std::string p2 = std::to_string(appliance->port(2));
    const std::string p3 = std::to_string(appliance->port(3));
    const std::string p1 = std::to_string(appliance->port(1));
    const std::vector<Row> rows = {
        {"forced primary, not asked", "\"defaultReceiveNodeChooseMethod\": 1, \"defaultReceiveNodeID\": 1", "0", {1}, ""},
        {"forced traffic node", "\"defaultReceiveNodeChooseMethod\": 1, \"defaultReceiveNodeID\": 3", "0", {3}, ""},
        {"method 7 asks for the primary", "\"defaultReceiveNodeChooseMethod\": 7, \"defaultReceiveNodeID\": 1", "0", {},
         "Failed to select receive node and primary is already at capacity. (3mrc)"},
        {"method 7 allowed", "\"defaultReceiveNodeChooseMethod\": 7, \"defaultReceiveNodeID\": 1", "1", {1}, ""},
        {"method 7 allowed in another session's reply", "\"defaultReceiveNodeChooseMethod\": 7, \"defaultReceiveNodeID\": 1",
         "1", {}, "Failed to select receive node and primary is already at capacity. (3mrc)",
         "\"step\": \"okay_master\", \"action\": \"values\", \"values\": {\"gskey\": \"someone-else\"}"},
        {"suggested node verified", "\"defaultReceiveNodeChooseMethod\": 2, \"defaultReceiveNodeID\": 2", "0", {2}, ""},
        {"suggested master without probe", "\"defaultReceiveNodeChooseMethod\": 2, \"defaultReceiveNodeID\": 1", "1", {1}, ""},
        {"suggested disabled, random", "\"defaultReceiveNodeChooseMethod\": 2, \"defaultReceiveNodeID\": 3, "
         "\"node_fields\": {\"3\": {\"isEnabled\": 0}}", "0", {2}, "", "", 3},
        {"suggested with another version, random", "\"defaultReceiveNodeChooseMethod\": 2, \"defaultReceiveNodeID\": 2, "
         "\"node_info\": {\"2\": {\"version\": \"other\"}}", "0", {3}, ""},
        {"suggested answers another ID", "\"defaultReceiveNodeChooseMethod\": 2, \"defaultReceiveNodeID\": 3, "
         "\"node_info\": {\"3\": {\"nodeID\": \"2\"}}", "0", {2}, ""},
        {"random", "\"defaultReceiveNodeChooseMethod\": 3", "0", {2, 3}, ""},
        {"random without traffic nodes", "\"defaultReceiveNodeChooseMethod\": 3, "
         "\"node_fields\": {\"2\": {\"isEnabled\": 0}, \"3\": {\"isEnabled\": 0}}", "1", {1}, ""},
        {"random without traffic nodes, primary full", "\"defaultReceiveNodeChooseMethod\": 3, "
         "\"node_fields\": {\"2\": {\"isEnabled\": 0}, \"3\": {\"isEnabled\": 0}}", "0", {},
         "Failed to select receive node and primary is already at capacity. (3mrc)"},
        {"A record", "\"defaultReceiveNodeChooseMethod\": 4, \"defaultReceiveNodeChooserAddress\": \"localhost\", "
         "\"defaultReceiveNodeChooserPort\": " + p3, "0", {3}, ""},
        {"A record at the primary, random", "\"defaultReceiveNodeChooseMethod\": 4, "
         "\"defaultReceiveNodeChooserAddress\": \"localhost\", \"defaultReceiveNodeChooserPort\": " + p1, "0", {2, 3}, ""},
        {"A record without a port", "\"defaultReceiveNodeChooseMethod\": 4, "
         "\"defaultReceiveNodeChooserAddress\": \"localhost\"", "0", {}, "Error selecting receive node (5mrc)"},
        {"A record without a host", "\"defaultReceiveNodeChooseMethod\": 4, \"defaultReceiveNodeChooserPort\": 0",
         "0", {}, "Error selecting receive node (4mrc)"},
        {"anycast", "\"defaultReceiveNodeChooseMethod\": 6, \"defaultReceiveNodeChooserAddress\": \"127.0.0.1\", "
         "\"defaultReceiveNodeChooserPort\": " + p2, "0", {2}, ""},
        {"anycast without an address", "\"defaultReceiveNodeChooseMethod\": 6, \"defaultReceiveNodeChooserPort\": 9",
         "0", {}, "Error selecting receive node (7mrc)"},
        {"anycast without a port", "\"defaultReceiveNodeChooseMethod\": 6, "
         "\"defaultReceiveNodeChooserAddress\": \"127.0.0.1\"", "0", {}, "Error selecting receive node (8mrc)"},
        {"SRV without a name", "\"defaultReceiveNodeChooseMethod\": 5", "0", {}, "Error selecting receive node (9mrc)"},
        {"SRV: a disabled node skipped, an unknown host probed", "\"defaultReceiveNodeChooseMethod\": 5, "
         "\"defaultReceiveNodeChooserAddress\": \"_zv._tcp.example.test\", "
         "\"node_fields\": {\"2\": {\"isEnabled\": 0, \"canonicalHostname\": \"two.example.test\"}}", "0", {3}, ""},
        {"method 0", "\"defaultReceiveNodeChooseMethod\": 0", "0", {}, "Error selecting receive node (6mrc) -- 0"},
        {"method 8", "\"defaultReceiveNodeChooseMethod\": 8", "0", {}, "Error selecting receive node (6mrc) -- 8"},
        {"method -1", "\"defaultReceiveNodeChooseMethod\": -1", "0", {},
         "Error selecting receive node (6mrc) -- 4294967295"},
        {"forced to a node nobody knows", "\"defaultReceiveNodeChooseMethod\": 1, \"defaultReceiveNodeID\": 9", "0", {},
         "Failed to connect to receive node (10mrc)"},
        {"two masters", "\"node_fields\": {\"2\": {\"isMaster\": 1}}", "0", {}, "Error while fetching node list (2mrc)"},
        {"master ID differs", "\"masterNodeID\": 5", "0", {}, "Error while fetching node list (2.1mrc)"},
    };
    // SRV targets through the resolver seam: the disabled node's name first.
    std::vector<std::string> srvAsked;
    client->cluster.setSrvResolver([&](const std::string& name) {
        srvAsked.push_back(name);
        SrvTargets targets;
        targets[10].push_back(CHostnameAndPort(CHostname("two.example.test"), appliance->port(2)));
        targets[20].push_back(CHostnameAndPort(CHostname("localhost"), appliance->port(3)));
        return targets;
    });
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        client->cluster.deinitialize();
        set("\"reset\": true");
        set("\"node_info\": {}, " + row.members);
        appliance->command(std::string("\"cmd\": \"set\", \"master_as_slave\": \"") + row.okayMaster + "\"");
        appliance->command("\"cmd\": \"clear_deviations\"");
        if (!row.deviation.empty())
            appliance->command("\"cmd\": \"deviate\", " + row.deviation);
        const auto probesOf = [&](uint32_t node) {
            const std::string events = appliance->command("\"cmd\": \"events\", \"event\": \"http_request\", \"node\": " +
                                                          std::to_string(node));
            size_t n = 0;
            for (size_t at = events.find("\"path\": \"/node_info\""); at != std::string::npos;
                 at = events.find("\"path\": \"/node_info\"", at + 1))
                ++n;
            return n;
        };
        const size_t probesBefore = row.unprobed ? probesOf(row.unprobed) : 0;
        const std::string error = zvtest::exceptionText([&] { client->cluster.initialize(client->master.get()); });
        if (row.unprobed) {
            EXPECT_EQ(probesOf(row.unprobed), probesBefore) << "node " << row.unprobed << " was probed";
        }
        if (row.chosen.empty()) {
            EXPECT_EQ(error, row.error);
            continue;
        }
        ASSERT_EQ(error, "<no exception>");
        const uint32_t chosen = client->cluster.getDefaultReceiveNodeID();
        EXPECT_NE(std::find(row.chosen.begin(), row.chosen.end(), chosen), row.chosen.end()) << chosen;
        EXPECT_EQ(client->master->getSessionValue("default_receive_node_id"), std::to_string(chosen));
        if (chosen != 1) {
            // A traffic node is published as the receive node once its session is made.
            EXPECT_EQ(escapedStringToMap(client->master->getSessionValue("node_info_" + std::to_string(chosen)))
                          .at("default_receive_node"),
                      "1");
        }
    }
    EXPECT_EQ(srvAsked, std::vector<std::string>{"_zv._tcp.example.test"});
    // "forced to a node nobody knows" left the cluster deinitialized.
    const std::string probes = appliance->command("\"cmd\": \"events\", \"event\": \"http_request\", \"node\": 2");
    EXPECT_NE(probes.find("\"path\": \"/node_info\""), std::string::npos);
}

TEST_F(ClusterOnAppliance, NodeOnlyInAFreshDescriptionIsAddedAlone)
{
    // The first description lacks node 3 and calls node 2 "old-name".
    auto nodeText = [&](uint32_t id, bool master, const std::string& host) {
        RClusterNodeInfo n;
        n.nodeID = id;
        n.isEnabled = true;
        n.isMaster = master;
        n.canonicalHostname = host;
        n.port = appliance->port(static_cast<int>(id));
        return n.serialize();
    };
    const std::string raw = mapToEscapedString(
        {{"defaultReceiveNodeChooseMethod", "1"}, {"defaultReceiveNodeID", "1"}, {"masterNodeID", "1"},
         {"idleNodeConnectionTimeout", "60"},
         {"nodes", joinEscaped({nodeText(1, true, "127.0.0.1"), nodeText(2, false, "old-name")}, ';')}});
    set("\"raw\": " + clustertest::jsonQuote(raw));
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    EXPECT_EQ(client->cluster.getClusterInfo().nodes.size(), 2u);
    set("\"reset\": true");
    LogCapture log({{BC_MRS_CL, BL_WARNING}});
    ASSERT_TRUE(reach(3));
    EXPECT_EQ(log.count(BC_MRS_CL, BL_WARNING, "nodeID not found in node list 3.. reenumerate from primary node"), 1u);
    const RClusterInfo info = client->cluster.getClusterInfo();
    ASSERT_EQ(info.nodes.size(), 3u);
    EXPECT_EQ(info.nodes.at(2).canonicalHostname, "old-name") << "the rest of the fresh description is ignored";
    EXPECT_EQ(info.nodes.at(3).port, appliance->port(3));
    EXPECT_FALSE(reach(9)) << "absent even after asking again";
}

TEST_F(ClusterOnAppliance, HousekeepingTearsDownIdleSessionsAtTheirLimit)
{
    // The description says nothing of the idle limit: 60 s, never 0.
    set("\"omit\": [\"idleNodeConnectionTimeout\"]");
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    EXPECT_EQ(client->cluster.getClusterInfo().idleNodeConnectionTimeout, 60u);
    ASSERT_TRUE(reach(2));
    ASSERT_TRUE(reach(3));
    EXPECT_TRUE(client->cluster.houseKeeping());
    EXPECT_EQ(client->cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2, 3})) << "an idle limit of 0 would go";

    // Node 3 carries traffic now; node 2 idles. The clock moves to the limit.
    LogCapture log({{BC_MRS_CL, BL_NOTICE}});
    clocks::setMonotonicSkewMs(58000);
    {
        CRWMutexLocker holder;
        AGatewaySessionClient* node3 = client->cluster.getGWS(3, holder);
        ASSERT_NE(node3, nullptr);
        ASSERT_TRUE(node3->sendMessageToBrain("Director", {{"action", "Touch"}, {"gskey", node3->getSessionKey()}},
                                              5000, true));
    }
    client->cluster.houseKeeping();
    EXPECT_EQ(client->cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2, 3})) << "below the limit";
    clocks::setMonotonicSkewMs(61000);
    client->cluster.houseKeeping();
    EXPECT_EQ(client->cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 3}));
    EXPECT_EQ(log.count(BC_MRS_CL, BL_NOTICE, "tearing down unused traffic node connection 2 after not being used for"),
              1u);
    EXPECT_EQ(client->master->getSessionValue("connected_to_nodes"), "1;3");
    EXPECT_EQ(client->master->getSessionValue("node_info_2"), "");
    EXPECT_TRUE(eventually([&] { return applianceValue("connected_to_nodes") == "1;3"; }));
    const std::vector<std::string> events = client->cluster.eventTexts();
    EXPECT_EQ(escapedStringToMap(events.back()).at("message"),
              "Closing down traffic node connection with 127.0.0.1:" + std::to_string(appliance->port(2)));

    // A dead traffic session goes at the next pass whatever its idle time.
    appliance->command("\"cmd\": \"restart\", \"node\": 3");
    EXPECT_TRUE(eventually([&] {
        client->cluster.houseKeeping();
        return client->cluster.connectedNodeIDs() == std::vector<uint32_t>{1};
    }));
    EXPECT_EQ(log.count(BC_MRS_CL, BL_NOTICE, "tearing down dead traffic node connection 3"), 1u);
}

TEST_F(ClusterOnAppliance, PeriodicPassOfItsOwnClusterOnly)
{
    set("\"idleNodeConnectionTimeout\": 0");
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    ASSERT_TRUE(reach(2));
    // Another cluster's housekeeping message ("this" differs) does nothing.
    message_dispatcher::CDispatcher& dispatcher = client->dispatcher;
    ASSERT_TRUE(dispatcher.asyncDispatch("MRS", {{"action", "MRSClusterHouseKeeping"},
                                                 {"gskey", client->master->getSessionKey()},
                                                 {"this", "12345"}},
                                         5000));
    AThread::sleep(0, 500);
    EXPECT_EQ(client->cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2}));
    // The dispatcher's own pass comes within 5 s and tears node 2 down.
    EXPECT_TRUE(eventually([&] { return client->cluster.connectedNodeIDs() == std::vector<uint32_t>{1}; }, 15000));
    client->cluster.deinitialize();
    EXPECT_FALSE(client->cluster.houseKeeping()) << "a pass after deinitialize does nothing";
}

TEST_F(ClusterOnAppliance, ReceiveNodeReconnectedInPlaceThenThePrimaryDies)
{
    set("\"defaultReceiveNodeChooseMethod\": 1, \"defaultReceiveNodeID\": 2");
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    mrs::CMessageRouterCluster& cluster = client->cluster;
    ASSERT_EQ(cluster.getDefaultReceiveNodeID(), 2u);
    EXPECT_EQ(cluster.getPingAddress().nodeID, 2u) << "the client is reached through node 2";
    std::shared_ptr<mrs::CMailbox> box = cluster.createMailbox();
    ASSERT_TRUE(box);
    EXPECT_EQ(box->allocateAddress().nodeID, 2u);
    AGatewaySessionClient* receive = nullptr;
    {
        CRWMutexLocker holder;
        receive = cluster.getGWS(2, holder);
    }
    ASSERT_NE(receive, nullptr);

    // Node 2 drops its connection: the receive node's session is made
    // again in place (never torn down) at the next pass.
    LogCapture log({{BC_MRS_CL, BL_NOTICE}, {BC_MRS_CL, BL_WARNING}});
    appliance->command("\"cmd\": \"restart\", \"node\": 2");
    ASSERT_TRUE(eventually([&] { return receive->checkHeartbeat(nullptr); }));
    EXPECT_TRUE(cluster.houseKeeping());
    EXPECT_EQ(log.count(BC_MRS_CL, BL_NOTICE, "discovered that default receive node ID connection has died."), 1u);
    {
        CRWMutexLocker holder;
        EXPECT_EQ(cluster.getGWS(2, holder), receive) << "the same session object, connected again";
    }
    EXPECT_EQ(cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2}));

    // The primary dies: the pass deinitializes the whole cluster.
    const size_t eventsBefore = cluster.eventCount();
    const int64_t startBefore = std::stoll(client->master->getSessionValue("cluster_event_start"));
    appliance->command("\"cmd\": \"node_down\", \"node\": 1, \"down_ms\": 600000");
    ASSERT_TRUE(eventually([&] { return client->master->checkHeartbeat(nullptr); }));
    cluster.houseKeeping();  // unless the periodic pass came first
    EXPECT_EQ(log.count(BC_MRS_CL, BL_WARNING, "the primary node's connection has died -- shutting down all connections"),
              1u);
    EXPECT_FALSE(cluster.isInitialized());
    EXPECT_TRUE(cluster.connectedNodeIDs().empty());
    EXPECT_FALSE(cluster.createMailbox());

    // The primary comes back: a new handshake (a new appliance session,
    // without values) and the receive node is node 2 again. The event log
    // kept its events and its indices run on.
    appliance->command("\"cmd\": \"node_up\", \"node\": 1");
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    EXPECT_EQ(cluster.getDefaultReceiveNodeID(), 2u);
    const size_t held = cluster.eventCount();
    EXPECT_GT(held, eventsBefore);
    const int64_t start = std::stoll(client->master->getSessionValue("cluster_event_start"));
    EXPECT_EQ(start, startBefore);
    EXPECT_EQ(client->master->getSessionValue("cluster_event_size"), std::to_string(held));
    const std::vector<std::string> texts = cluster.eventTexts();
    for (size_t i = 0; i < held; ++i)
        EXPECT_EQ(client->master->getSessionValue("cluster_event_" + std::to_string(start + static_cast<int64_t>(i))),
                  texts[i])
            << i;
    EXPECT_TRUE(eventually([&] {
        return applianceValue("cluster_event_" + std::to_string(start + static_cast<int64_t>(held) - 1)) != "";
    }));
    EXPECT_NE(applianceValue("cluster_event_" + std::to_string(start)), "") << "the new session got the held events";
}

TEST_F(ClusterOnAppliance, EventLogKeepsTwentyAndMovesItsStart)
{
    set("\"idleNodeConnectionTimeout\": 0");
    client->cluster.houseKeepingIntervalMs = 0;  // only the test's own passes
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    // Each round makes and closes node 2's session: two events.
    for (int i = 0; i < 12; ++i) {
        ASSERT_TRUE(reach(2));
        client->cluster.houseKeeping();
    }
    EXPECT_EQ(client->cluster.eventCount(), 20u);
    const int64_t start = std::stoll(client->master->getSessionValue("cluster_event_start"));
    EXPECT_EQ(start, 25 - 20);
    EXPECT_EQ(client->master->getSessionValue("cluster_event_size"), "20");
    EXPECT_EQ(client->master->getSessionValue("cluster_event_" + std::to_string(start - 1)), "") << "dropped";
    EXPECT_NE(client->master->getSessionValue("cluster_event_" + std::to_string(start + 19)), "");
    EXPECT_EQ(client->master->getSessionValue("cluster_event_" + std::to_string(start + 20)), "");
}

TEST_F(ClusterOnAppliance, ForeignKeyInTheDescriptionReply)
{
    appliance->command("\"cmd\": \"deviate\", \"step\": \"cluster_info\", \"action\": \"values\", "
                       "\"values\": {\"gskey\": \"someone-else\"}");
    EXPECT_EQ(client->login(appliance->port(1)), "Error while fetching cluster info (1mrc)");
    // The failed initialize kept the primary; the next login starts over.
    EXPECT_TRUE(client->cluster.isInitialized());
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
}

// A P2P manager that only records how it was made.
struct MadeManager {
    uint32_t node;
    int bits;
    std::string stunHost;
    int stunPort;
};
class RecordingManager : public mrs::P2PManager {
public:
    RecordingManager(std::vector<MadeManager>& made, uint32_t node, int bits) : made_(made), node_(node), bits_(bits) {}
    void setSTUNServer(const std::string& host, int port) override { made_.push_back({node_, bits_, host, port}); }
    int attemptDirectConnection(const mrs::RAddress&, int) override { return 7; }
    int removeDirectConnection(const mrs::RAddress&) override { return 8; }
    void shutdown() override {}

private:
    std::vector<MadeManager>& made_;
    uint32_t node_;
    int bits_;
};

TEST_F(ClusterOnAppliance, P2PManagersOnEveryNodeRouter)
{
    ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    std::vector<MadeManager> made;
    std::mutex lock;
    client->master->getRouter().setP2PManagerFactory([&](mrs::CMessageRouter& router, int bits) {
        std::lock_guard<std::mutex> hold(lock);
        return std::make_unique<RecordingManager>(made, router.getNodeID(), bits);
    });
    ASSERT_TRUE(reach(2));
    client->cluster.createP2PManager(3, "stun.example", 0);
    ASSERT_EQ(made.size(), 2u) << "the primary's and node 2's, which took the primary's factory";
    EXPECT_EQ(made[0].node, 1u);
    EXPECT_EQ(made[1].node, 2u);
    EXPECT_EQ(made[1].bits, 3);
    EXPECT_EQ(made[1].stunHost, "stun.example");
    client->cluster.createP2PManager(0, "other", 1);
    EXPECT_EQ(made.size(), 2u) << "a router keeps the manager it has";
    // A node session made afterwards gets one made the primary's way.
    ASSERT_TRUE(reach(3));
    ASSERT_EQ(made.size(), 3u);
    EXPECT_EQ(made[2].node, 3u);
    EXPECT_EQ(made[2].bits, 3);
    EXPECT_EQ(made[2].stunHost, "stun.example");
    EXPECT_EQ(client->cluster.attemptDirectConnection(mrs::RAddress(3, 4098, 5), 1), 7);
    EXPECT_EQ(client->cluster.removeDirectConnection(mrs::RAddress(3, 4098, 5)), 8);
    EXPECT_EQ(client->cluster.attemptDirectConnection(mrs::RAddress(8, 4098, 5), 1), 0) << "no session, none made";
    EXPECT_EQ(client->cluster.connectedNodeIDs(), (std::vector<uint32_t>{1, 2, 3}));
}

}  // namespace
