// A representative's side and a customer's side, each a logged-in gateway
// session with its own router, both linked to the test appliance, which
// relays between them (the hub). The representative starts an attempt; the
// customer's manager takes it only when the Director names a listed
// representative behind the sending router. The direct link then carries
// the traffic both ways, and when it is cut the traffic goes back through
// the hub.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/P2PVouching.h"
#include "misc/util/tests/log_capture.h"
#include "router/CMailbox.h"
#include "router/cluster/tests/cluster_test_util.h"
#include "router/p2p/P2PManager.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::eventually;

namespace {

class P2PThroughTheHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        customer = std::make_unique<ClientSide>(customerDir);
        rep = std::make_unique<ClientSide>(repDir);
        ASSERT_EQ(customer->login(appliance->port(1)), "<no exception>");
        ASSERT_EQ(rep->login(appliance->port(1)), "<no exception>");
        ASSERT_NE(customerRouter().getRouterID(), repRouter().getRouterID());
    }
    void TearDown() override
    {
        if (vouching)
            vouching->close();
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        rep.reset();
        customer.reset();
        appliance.reset();
        clustertest::clearSite();
    }

    mrs::CMessageRouter& customerRouter() { return customer->master->getRouter(); }
    mrs::CMessageRouter& repRouter() { return rep->master->getRouter(); }

    // The customer's manager (offers only, as the client's) with the
    // client's vouching; the representative's takes either side.
    void startManagers(int64_t holdMs)
    {
        sessiontest::TestMaster* session = customer->master.get();
        vouching = std::make_shared<P2PMemberVouching>(
            [session](const mrs::RAddress& router) { return P2PMemberVouching::askDirector(*session, router); },
            holdMs);
        mrs::P2PManagerOptions c;
        c.vouchesFor = [v = vouching](const mrs::RAddress& router) { return v->vouchesFor(router); };
        c.loopbackForTests = true;
        mrs::P2PLinkManager::install(customerRouter(), c);
        customer->cluster.createP2PManager(1, "", 0);
        mrs::P2PManagerOptions r;
        r.loopbackForTests = true;
        mrs::P2PLinkManager::install(repRouter(), r);
        rep->cluster.createP2PManager(3, "", 0);
    }

    void attempt()
    {
        const mrs::RAddress target(customerRouter().getNodeID(), customerRouter().getRouterID(),
                                   mrs::P2PLinkManager::kManagerHandler);
        ASSERT_EQ(repRouter().attemptDirectConnection(target, 3), 1);
    }

    bool linked()
    {
        return customerRouter().hasConnectionTo(repRouter().getRouterID()) &&
               repRouter().hasConnectionTo(customerRouter().getRouterID());
    }

    // Both routers send over the direct link: a link is there before its
    // route markers have gone both ways, and until then a router keeps
    // sending through the hub (1 is the default route's transport).
    bool routedDirectly()
    {
        return customerRouter().connectionTransport(mrs::RAddress(0, repRouter().getRouterID(), 0)) != 1 &&
               repRouter().connectionTransport(mrs::RAddress(0, customerRouter().getRouterID(), 0)) != 1;
    }

    // The frames the hub relayed to these mailboxes: the data, not the
    // routers' own traffic, which grows with the time the data takes.
    // Counted by the appliance: the list would be one long line per frame.
    size_t hubFramesTo(const std::vector<std::string>& mailboxes)
    {
        size_t n = 0;
        for (const std::string& mailbox : mailboxes) {
            const std::string answer = appliance->command(
                "\"cmd\": \"events\", \"event\": \"hub\", \"count\": true, \"match\": {\"dst\": \"" + mailbox +
                "\"}");
            const size_t at = answer.find("\"count\": ");
            if (at == std::string::npos) {
                ADD_FAILURE() << "no count in " << answer;
                return 0;
            }
            n += std::stoul(answer.substr(at + 9));
        }
        return n;
    }

    // Numbered messages one way, to a new mailbox (its address in
    // mailbox); true when all arrive in order.
    static bool carry(mrs::CMessageRouter& from, mrs::CMessageRouter& to, int count, const std::string& tag,
                      std::vector<std::string>& mailboxes)
    {
        auto out = from.createMailbox();
        auto in = to.createMailbox();
        const mrs::RAddress address = in->allocateAddress(0);
        mailboxes.push_back(address.toString());
        out->allocateAddress(0);
        // Read while writing: the send window closes long before the end.
        bool inOrder = true;
        std::thread reader([&] {
            for (int i = 0; i < count && inOrder; ++i) {
                mrs::RMailboxMessage m;
                inOrder = in->read(m, 30000) && m.payload.rfind(tag + std::to_string(i) + "x", 0) == 0;
            }
        });
        bool written = true;
        for (int i = 0; i < count && written; ++i)
            written = out->write(address, tag + std::to_string(i) + std::string(3000, 'x'), 30000) > 0;
        reader.join();
        return written && inOrder;
    }

    tlstest::TempDir dir;
    zvtest::TempDir customerDir;
    zvtest::TempDir repDir;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> customer;
    std::unique_ptr<ClientSide> rep;
    std::shared_ptr<P2PMemberVouching> vouching;
};

}  // namespace

TEST_F(P2PThroughTheHub, ADirectLinkCarriesTrafficAndFallsBackWhenCut)
{
    startManagers(P2PMemberVouching::kHoldMs);
    // Listed after the request came: it waits for the update.
    attempt();
    ASSERT_TRUE(eventually([&] { return vouching->heldCount() == 1; }));
    vouching->setRepresentatives({rep->master->getSessionNumber()});
    ASSERT_TRUE(eventually([&] { return linked() && routedDirectly(); }, 60000));

    std::vector<std::string> direct;
    EXPECT_TRUE(carry(repRouter(), customerRouter(), 200, "r", direct));
    EXPECT_TRUE(carry(customerRouter(), repRouter(), 200, "c", direct));
    // The data went over the direct link: not one of the 400 messages
    // through the hub, however long they took.
    EXPECT_EQ(hubFramesTo(direct), 0u);

    customerRouter().removeDirectConnection(mrs::RAddress(repRouter().getNodeID(), repRouter().getRouterID(), 0));
    // Both sides have seen the cut: until the representative's router
    // reads the end of the link, what it writes there is lost.
    ASSERT_TRUE(eventually([&] {
        return !customerRouter().hasConnectionTo(repRouter().getRouterID()) &&
               !repRouter().hasConnectionTo(customerRouter().getRouterID());
    }));
    std::vector<std::string> hub;
    EXPECT_TRUE(carry(repRouter(), customerRouter(), 50, "R", hub));
    EXPECT_TRUE(carry(customerRouter(), repRouter(), 50, "C", hub));
    // Each message is at least one frame through the hub.
    EXPECT_GE(hubFramesTo(hub), 100u);
}

TEST_F(P2PThroughTheHub, ARouterWithoutAListedRepresentativeIsRefused)
{
    LogCapture log({{BC_MRS_P2P, BL_ERROR}});
    startManagers(1);
    // The Director names the representative's session, but the conference
    // lists a customer member only.
    vouching->setRepresentatives({"999"});
    attempt();
    const std::string line = "Ignoring p2p request from an unvouched or mismatched router [" +
                             mrs::RAddress(repRouter().getNodeID(), repRouter().getRouterID(), 0).toString() + "]";
    ASSERT_TRUE(eventually([&] { return log.count(BC_MRS_P2P, BL_ERROR, line) == 1; }));
    EXPECT_EQ(log.count(BC_MRS_P2P, BL_ERROR, "is not a representative of the conference"), 1u);
    EXPECT_FALSE(linked());
}
