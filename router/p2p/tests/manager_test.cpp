// The P2P manager: requests, the attempt log, the pool's alarm, the
// negotiation reads, and two routers behind a third making a direct link.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <fcntl.h>
#include <unistd.h>

#include <deque>
#include <mutex>
#include <string>

#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/tests/router_test_util.h"
#include "router/p2p/P2PErrors.h"
#include "router/p2p/P2PManager.h"
#include "router/p2p/tests/p2p_test_util.h"

namespace {

using mrs::RAddress;

// Checks the P2P manager from its text parsing up to a real direct link. The early tests call the
// pure request and direction functions, the attempt log and the thread pool on their own.
// FakeChannel then lets a negotiation task run without a second router, and ManagerFixture
// supplies the router and manager such a task needs. The last two tests use three linked routers:
// one router's manager starts an attempt, the request reaches the other side through the hub, and
// the link counts show whether a second link was made.
TEST(P2PRequests, ParseAsTheManagerTakesThem)
{
    struct Case {
        const char* text;
        bool ok;
        // A null error means only the refusal is checked, not its text. The table fixes the
        // accepted range: direction 1 to 3, with "-1" read as unsigned 4294967295 and so refused,
        // and a non-zero router ID and handler ID. Node ID 0 passes, as "0:2:3" shows.
        const char* error;
    } cases[] = {
        {"nodots", false, "Ignoring invalid message received: header=[nodots] msg remaining=[]"},
        {"p2p", false, "Ignoring invalid request type: request=[] msg remaining=[]"},
        {"p2p.remote.0.1:2:3", false, "Ignoring invalid connection direction. Direction=[0], msg remaining=[1:2:3]"},
        {"p2p.remote.4.1:2:3", false, nullptr},
        {"p2p.remote.-1.1:2:3", false, "Ignoring invalid connection direction. Direction=[4294967295], msg remaining=[1:2:3]"},
        {"p2p.remote.3.1:0:3", false, "Ignoring invalid remote address: request=[remote] msg remaining=[1:0:3]"},
        {"p2p.remote.3.1:2:0", false, nullptr},
        {"p2p.remote.3.0:2:3", true, nullptr},
        {"p2p.local.1.1:2048:17", true, nullptr},
    };
    for (const Case& c : cases) {
        mrs::P2PRequest r;
        std::string error;
        EXPECT_EQ(mrs::parseP2PRequest(c.text, r, error), c.ok) << c.text;
        if (c.error != nullptr) {
            EXPECT_EQ(error, c.error);
        }
    }
    mrs::P2PRequest r;
    std::string error;
    // Formatting and parsing must stay inverse, because one router writes this text and another
    // reads it. The first argument false has to come back as a request that is not local.
    ASSERT_TRUE(mrs::parseP2PRequest(mrs::formatP2PRequest(false, 3, RAddress(1, 2048, 17)), r, error));
    EXPECT_FALSE(r.local);
    EXPECT_EQ(r.direction, 3);
    EXPECT_EQ(r.address, RAddress(1, 2048, 17));
}

TEST(P2PRequests, DirectionsDecideWhoAccepts)
{
    // When both sides allow both directions, the router IDs break the tie: the side whose own ID
    // (third argument) is lower accepts. With 1500 against 1600 this side accepts, and the peer,
    // calling with the two swapped, offers, so exactly one side listens.
    EXPECT_TRUE(mrs::p2pThisSideAccepts(3, 3, 1500, 1600));
    EXPECT_FALSE(mrs::p2pThisSideAccepts(3, 3, 1600, 1500));
    EXPECT_FALSE(mrs::p2pThisSideAccepts(3, 3, 1500, 1500));  // both offer; their reads time out
    // Direction 1 means a side offers and 2 means it accepts. A peer limited to 1 makes this side
    // accept, and a peer limited to 2 makes it offer, even where the router IDs alone would have
    // decided otherwise.
    EXPECT_TRUE(mrs::p2pThisSideAccepts(3, 1, 1, 2));
    EXPECT_FALSE(mrs::p2pThisSideAccepts(3, 2, 1, 2));
    EXPECT_TRUE(mrs::p2pThisSideAccepts(2, 1, 1, 2));
    EXPECT_FALSE(mrs::p2pThisSideAccepts(1, 2, 1, 2));
    struct Bad {
        int ours, theirs;
        const char* text;
    } bad[] = {
        {0, 3, "Our side does not allow any connection direction"},
        {3, 0, "The remote side does not allow any connection direction"},
        {1, 1, "Both sides requested the same connection direction (1)"},
        {2, 2, "Both sides requested the same connection direction (2)"},
        {3, 7, "The remote side sent an invalid connection direction (7)"},
    };
    for (const Bad& b : bad) {
        try {
            mrs::p2pThisSideAccepts(b.ours, b.theirs, 1, 2);
            // Reached only when nothing was thrown. ADD_FAILURE records the miss without leaving
            // the loop, so the remaining rows still run.
            ADD_FAILURE() << b.text;
        } catch (const mrs::p2p_exception& e) {
            EXPECT_STREQ(e.what(), b.text);
        }
    }
    // Text that is no valid port comes back as 0, the same result for overflow, a sign or letters.
    // Callers therefore cannot tell a bad value from a literal "0" and have to treat both as no
    // port.
    EXPECT_EQ(mrs::parseP2PPort("65535"), 65535);
    EXPECT_EQ(mrs::parseP2PPort("65536"), 0);
    EXPECT_EQ(mrs::parseP2PPort("-1"), 0);
    EXPECT_EQ(mrs::parseP2PInt("x"), 0);
    EXPECT_EQ(mrs::parseP2PInt("99999999999"), 0);
}

TEST(P2PConnectionLog, AttemptsExpireAndShareTheirRouter)
{
    mrs::P2PConnectionLog log;
    EXPECT_TRUE(log.addAttempt(RAddress(1, 2000, 5), 60));
    // The log compares node and router and ignores the handler ID, so 1:2000:9 counts as the
    // attempt already held for 1:2000:5. The lookup with handler 0 and the removal with handler 77
    // rest on the same rule.
    EXPECT_FALSE(log.addAttempt(RAddress(1, 2000, 9), 60));
    EXPECT_TRUE(log.isAttemptPresent(RAddress(1, 2000, 0)));
    log.removeAttempt(RAddress(1, 2000, 77));
    EXPECT_FALSE(log.isAttemptPresent(RAddress(1, 2000, 5)));
    EXPECT_TRUE(log.addAttempt(RAddress(1, 3000, 5), 0));  // expires at once
    EXPECT_FALSE(log.isAttemptPresent(RAddress(1, 3000, 5)));
    EXPECT_TRUE(log.getEstablishedConnections().empty());
    log.addEstablishedConnection(RAddress(2, 4000, 8));
    log.addEstablishedConnection(RAddress(2, 4000, 9));
    const auto est = log.getEstablishedConnections();
    // Established connections are stored with the handler ID cleared, so 2:4000:8 and 2:4000:9
    // collapse into the single entry 2:4000:0.
    ASSERT_EQ(est.size(), 1u);
    EXPECT_EQ(*est.begin(), RAddress(2, 4000, 0));
}

TEST(P2PThreadPool, TheAlarmShutsTheSocketDownWithoutClosingIt)
{
    int fds[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    mrs::P2PThreadPool pool(1);
    mrs::P2PDirectConnectTaskContext context;
    context.socketHandle = fds[0];
    pool.onTaskAlarm(&context);
    // fcntl fails with -1 on a closed descriptor. If the alarm closed it, the number could be
    // reused by another thread's socket while the task still held it.
    EXPECT_NE(fcntl(fds[0], F_GETFD), -1) << "the descriptor stays with its socket";
    char c;
    // The other end is still open and has sent nothing, so a live socket would return -1 here. A
    // result of 0 means end of stream, which only the shutdown can have caused.
    EXPECT_EQ(recv(fds[0], &c, 1, MSG_DONTWAIT), 0) << "but it is shut down";
    EXPECT_EQ(context.socketHandle.load(), fds[0]);
    close(fds[0]);
    close(fds[1]);
    mrs::P2PDirectConnectTaskContext idle;
    pool.onTaskAlarm(&idle);  // nothing registered: nothing touched
    AThread::currentThread()->setStop(false);  // the alarm stopped this thread too
}

// Negotiation values over an in-process channel.
class FakeChannel : public mrs::P2PNegotiationChannel {
public:
    explicit FakeChannel(RAddress self) : self_(self) {}
    RAddress address() const override { return self_; }
    // Records the value and reports it as sent in full; destination and timeout are ignored, so a
    // send through this channel cannot fail.
    int send(const RAddress&, const std::string& value, int) override
    {
        sent.push_back(value);
        return static_cast<int>(value.size());
    }
    // Never waits: an empty inbox returns false at once whatever the timeout, which lets the
    // timeout cases finish immediately. A value is removed when it is handed out, even if the task
    // then refuses its sender.
    bool receive(std::string& value, RAddress& origin, int) override
    {
        std::lock_guard<std::mutex> hold(m);
        if (inbox.empty())
            return false;
        value = inbox.front().first;
        origin = inbox.front().second;
        inbox.pop_front();
        return true;
    }
    void deliver(const std::string& v, RAddress from)
    {
        std::lock_guard<std::mutex> hold(m);
        inbox.emplace_back(v, from);
    }
    // Guards inbox only. sent is changed without it, so a test should read sent on the thread that
    // does the sending.
    std::mutex m;
    std::deque<std::pair<std::string, RAddress>> inbox;
    std::vector<std::string> sent;

private:
    RAddress self_;
};

struct ManagerFixture : ::testing::Test {
    // The router has to be declared before the manager, which is constructed from it and has to be
    // destroyed first.
    mrs::CMessageRouter router;
    mrs::P2PLinkManager manager{router, 3, mrs::P2PManagerOptions{}};
};

TEST_F(ManagerFixture, ValuesComeOnlyFromThePeerAndInStep)
{
    auto channel = std::make_shared<FakeChannel>(RAddress(1, 2000, 30));
    mrs::P2PDirectConnectTask task(&manager, channel, RAddress(5, 3000, 7), false, 3);
    // An empty value is dropped before it reaches the channel.
    task.mbWrite("", "nothing", 1000);
    EXPECT_TRUE(channel->sent.empty());
    // Before the peer is known any sender passes.
    channel->deliver("a", RAddress(9, 9999, 0));
    EXPECT_EQ(task.mbRead("first", 10), "a");
    // From here on a sender must match in node and router. The handler ID is not compared, so
    // 5:3000:0 passes for the peer 5:3000:7 further down.
    task.peerAddress = RAddress(5, 3000, 7);
    channel->deliver("b", RAddress(6, 3000, 0));  // right router ID, wrong node
    EXPECT_THROW(task.mbRead("second", 10), mrs::p2p_exception);
    channel->deliver("b", RAddress(5, 3001, 0));  // right node, another router on it
    EXPECT_THROW(task.mbRead("second", 10), mrs::p2p_exception);
    channel->deliver("c", RAddress(5, 3000, 0));
    EXPECT_EQ(task.mbRead("third", 10), "c");
    // A value that comes after its read timed out is not the next value.
    EXPECT_THROW(task.mbRead("port", 10), mrs::p2p_timeout);
    channel->deliver("4711", RAddress(5, 3000, 0));
    try {
        // The late "4711" answers the port read that already timed out. Returning it here would
        // shift each later value by one place, so the read has to refuse it with an error that is
        // distinct from a timeout.
        task.mbRead("interfaces", 10);
        FAIL();
    } catch (const mrs::p2p_timeout&) {
        FAIL() << "a timeout is not the refusal";
    } catch (const mrs::p2p_exception& e) {
        EXPECT_NE(std::string(e.what()).find("out of step"), std::string::npos);
    }
}

TEST_F(ManagerFixture, NegotiationValuesAreNeverLoggable)
{
    // Uses the manager's own channel, because the loggable flag belongs to a real mailbox message
    // and FakeChannel carries none.
    std::unique_ptr<mrs::P2PNegotiationChannel> channel = manager.makeChannel();
    auto receiver = router.createMailbox();
    const RAddress at = receiver->allocateAddress(0);
    const std::string key(64, '\x01');
    ASSERT_EQ(channel->send(at, key, 1000), 64);
    mrs::RMailboxMessage m;
    ASSERT_TRUE(receiver->read(m, 1000));
    EXPECT_EQ(m.payload, key);
    EXPECT_FALSE(m.loggable);
}

TEST_F(ManagerFixture, StunDefaultsAndDirections)
{
    EXPECT_EQ(manager.getSTUNServerHost(), "");  // no appliance link yet
    // 3478 is the standard STUN port, used until setSTUNServer replaces both host and port.
    EXPECT_EQ(manager.getSTUNPort(), 3478);
    manager.setSTUNServer("stun.example", 1234);
    EXPECT_EQ(manager.getSTUNServerHost(), "stun.example");
    EXPECT_EQ(manager.getSTUNPort(), 1234);
    mrs::CMessageRouter other, third;
    mrs::P2PLinkManager offerOnly(other, 1);
    // A return of 1 means an attempt was started, 0 that none was. The requested direction has to
    // overlap the manager's own: 1 and 2 share nothing, while 1 and 1 do. The refused first call
    // must leave no log entry, or the second call would be turned away as a duplicate.
    EXPECT_EQ(offerOnly.attemptDirectConnection(RAddress(0, 4000, 0), 2), 0);
    EXPECT_EQ(offerOnly.attemptDirectConnection(RAddress(0, 4000, 0), 1), 1);
    EXPECT_EQ(offerOnly.attemptDirectConnection(RAddress(0, 4000, 0), 3), 0);  // already attempting
    mrs::P2PLinkManager none(third, 0);
    EXPECT_EQ(none.attemptDirectConnection(RAddress(0, 4001, 0), 3), 0);
}

TEST_F(ManagerFixture, RemoteRequestsNeedAVouchedMatchingSender)
{
    const std::string request = mrs::formatP2PRequest(false, 3, RAddress(0, 5000, 44));
    manager.handleRequest(request, RAddress(0, 5000, 0));  // no vouching installed
    EXPECT_FALSE(manager.connectionLog().isAttemptPresent(RAddress(0, 5000, 0)));

    mrs::CMessageRouter other;
    mrs::P2PManagerOptions options;
    // Vouches by router ID alone, so router 6000 is refused below even though it names itself
    // correctly.
    options.vouchesFor = [](const RAddress& r) { return r.routerID == 5000; };
    mrs::P2PLinkManager vouching(other, 3, options);
    vouching.handleRequest(mrs::formatP2PRequest(false, 3, RAddress(0, 6000, 44)), RAddress(0, 6000, 0));
    EXPECT_FALSE(vouching.connectionLog().isAttemptPresent(RAddress(0, 6000, 0)));
    // Named router 5000, sent by router 6000: a third party may not ask.
    vouching.handleRequest(request, RAddress(0, 6000, 0));
    EXPECT_FALSE(vouching.connectionLog().isAttemptPresent(RAddress(0, 5000, 0)));
    // Sender and named router now agree and are vouched for. This is the last step because the
    // earlier checks need a log that is still empty.
    vouching.handleRequest(request, RAddress(0, 5000, 0));
    EXPECT_TRUE(vouching.connectionLog().isAttemptPresent(RAddress(0, 5000, 0)));
}

// Two routers behind a third (the appliance's) negotiate over it.
struct Triangle : ::testing::Test {
    mrs::CMessageRouter hub, a, b;
    void SetUp() override
    {
        // All three share node 7, so only the router ID tells their addresses apart.
        for (mrs::CMessageRouter* r : {&hub, &a, &b})
            r->setNodeID(7);
        ASSERT_TRUE(routertest::link(a, hub, true));
        ASSERT_TRUE(routertest::link(b, hub, true));
    }
    // Static so that the P2PHub test, which does not use this fixture, can call it too. The
    // vouching answer is the same for whatever address is asked about.
    static mrs::P2PManagerOptions options(bool vouch)
    {
        mrs::P2PManagerOptions o;
        o.vouchesFor = [vouch](const RAddress&) { return vouch; };
        o.loopbackForTests = true;
        return o;
    }
    RAddress addressOf(mrs::CMessageRouter& r) { return RAddress(r.getNodeID(), r.getRouterID(), 2); }
    // A payload from a to a new mailbox on b arrives (over whatever route).
    bool delivers() { return deliversFrom(a, b); }
    // Uses fresh mailboxes on each call, so a message left over from an earlier call cannot be
    // mistaken for this one.
    bool deliversFrom(mrs::CMessageRouter& x, mrs::CMessageRouter& y)
    {
        auto from = x.createMailbox();
        auto to = y.createMailbox();
        const RAddress dest = to->allocateAddress(0);
        if (from->write(dest, std::string("over the route"), 5000) <= 0)
            return false;
        std::string got;
        return to->readPayload(got, 5000) && got == "over the route";
    }
};

TEST(P2PHub, ManagersMakeADirectLinkThatCarriesTrafficBothWaysInOrder)
{
    p2ptest::Hub h;
    ASSERT_TRUE(h.open());
    mrs::P2PLinkManager::install(h.a, Triangle::options(true));
    mrs::P2PLinkManager::install(h.b, Triangle::options(true));
    // install comes first on each router, then createP2PManager. The second call on h.a must also
    // succeed and leave the pointer from the first usable, since ma is what starts the attempt.
    mrs::P2PManager* ma = h.a.createP2PManager(3, "", 0);
    ASSERT_NE(h.a.createP2PManager(3, "", 0), nullptr);
    ASSERT_NE(h.b.createP2PManager(3, "", 0), nullptr);
    ASSERT_NE(ma, nullptr);
    // Traffic starts before the attempt so that messages are under way when the route changes.
    // Declared after h, it is destroyed first and joins its threads before the routers shut down.
    p2ptest::BothWays traffic(h);
    EXPECT_EQ(ma->attemptDirectConnection(RAddress(h.b.getNodeID(), h.b.getRouterID(), 2), 3), 1);
    // Two links on each side are the one to the hub plus the new direct one. Only the first router
    // asks; the second has to react to the request.
    EXPECT_TRUE(routertest::eventually([&] { return h.a.linkCount() == 2 && h.b.linkCount() == 2; }, 40000));
    // Polled separately, because the log entry need not exist yet at the moment the link counts
    // reach two.
    EXPECT_TRUE(routertest::eventually([&] {
        return !static_cast<mrs::P2PLinkManager*>(ma)->connectionLog().getEstablishedConnections().empty();
    }));
    // Both sides route over the new link once the route markers have gone
    // round, whichever side offered.
    EXPECT_TRUE(traffic.done());
}

TEST_F(Triangle, TrafficKeepsTheApplianceRouteWhenP2PIsRefused)
{
    // Proves the hub route works beforehand, so a failed delivery later points to the refused
    // attempt.
    ASSERT_TRUE(delivers());
    mrs::P2PLinkManager::install(a, options(true));
    mrs::P2PLinkManager::install(b, options(false));
    mrs::P2PManager* ma = a.createP2PManager(3, "", 0);
    ASSERT_NE(b.createP2PManager(3, "", 0), nullptr);
    // Still 1, because the result only says that this side started an attempt. The refusal happens
    // on the other router, whose options vouch for nobody.
    EXPECT_EQ(ma->attemptDirectConnection(addressOf(b), 3), 1);
    EXPECT_TRUE(delivers());
    EXPECT_EQ(a.linkCount(), 1u);
    EXPECT_EQ(b.linkCount(), 1u);
    // Triangle has no teardown of its own, so the test shuts the routers down itself, the outer
    // two before the hub they route through.
    a.shutdown();
    b.shutdown();
    hub.shutdown();
}

}  // namespace
