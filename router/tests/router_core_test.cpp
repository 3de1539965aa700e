// One router in one process: identity, handler IDs, local mailboxes, limits,
// reclaiming and shutdown.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "misc/Socket/src/tests/socket_test_util.h"
#include "router/tests/router_test_util.h"

using namespace mrs;
using routertest::eventually;

TEST(RouterCore, RouterIdentity)
{
    CMessageRouter a(0);
    EXPECT_GE(a.getRouterID(), 1024u);
    EXPECT_LE(a.getRouterID(), 2147483646u);
    EXPECT_EQ(exceptionText([] { CMessageRouter bad(1023); }), "CMessageRouter -- invalid routerID supplied: 1023");
    EXPECT_EQ(exceptionText([] { CMessageRouter bad(1); }), "CMessageRouter -- invalid routerID supplied: 1");
    CMessageRouter b(1024);
    EXPECT_EQ(b.getRouterID(), 1024u);
    b.setNodeID(3);
    CMessageRouter c(1500);
    c.setNodeID(3);
    EXPECT_TRUE(c.isLocalAddress(RAddress(3, 1, 7)));
    EXPECT_TRUE(c.isLocalAddress(RAddress(3, 1500, 7)));
    EXPECT_FALSE(c.isLocalAddress(RAddress(3, 1501, 7)));
    EXPECT_FALSE(c.isLocalAddress(RAddress(4, 1, 7)));
    EXPECT_TRUE(a.isLocalAddress(RAddress(0, 1, 7)));
    EXPECT_EQ(a.getDefaultRoutePeerAddress(), "");
}

TEST(RouterCore, HandlerIDsAndHooks)
{
    CMessageRouter r(0);
    auto mb = r.createMailbox();
    EXPECT_EQ(mb->allocateAddress().handlerID, 2048u);
    EXPECT_EQ(mb->allocateAddress().handlerID, 2049u);
    EXPECT_EQ(mb->allocateAddress(5).handlerID, 5u);
    EXPECT_EQ(exceptionText([&] { mb->allocateAddress(5); }),
              "allocateHandlerID -- the requested handlerID already exists on this router: 5");
    EXPECT_EQ(mb->allocateAddress().handlerID, 2050u);
    EXPECT_EQ(r.findMailbox(4711), nullptr);
    EXPECT_EQ(r.findMailbox(5), mb);
    const RAddress a = RAddress(r.getNodeID(), r.getRouterID(), 5);
    mb->freeAddress(a);
    mb->freeAddress(a);
    EXPECT_EQ(r.findMailbox(5), nullptr);
    EXPECT_EQ(mb->handlerIDs().size(), 3u);

    EXPECT_EQ(r.attemptDirectConnection(a, 0), 0);
    EXPECT_EQ(r.removeDirectConnection(a), 0);
    struct FakeManager : P2PManager {
        std::string host;
        int port = 0;
        void setSTUNServer(const std::string& h, int p) override { host = h; port = p; }
        int attemptDirectConnection(const RAddress&, int) override { return 7; }
        int removeDirectConnection(const RAddress&) override { return 8; }
        void shutdown() override {}
    };
    int made = 0;
    r.setP2PManagerFactory([&](CMessageRouter&, int) {
        ++made;
        return std::make_unique<FakeManager>();
    });
    P2PManager* first = r.createP2PManager(1, "stun.test", 3478);
    EXPECT_EQ(r.createP2PManager(3, "other", 1), first);
    EXPECT_EQ(made, 1);
    EXPECT_EQ(static_cast<FakeManager*>(first)->host, "stun.test");
    EXPECT_EQ(r.attemptDirectConnection(a, 0), 7);
    EXPECT_EQ(r.removeDirectConnection(a), 8);
}

TEST(RouterCore, LocalDelivery)
{
    CMessageRouter r(0);
    r.setNodeID(9);
    auto sender = r.createMailbox();
    auto receiver = r.createMailbox();
    const RAddress to = receiver->allocateAddress();
    EXPECT_EQ(sender->write(RAddress(9, 1, to.handlerID), std::string("hello"), 0), 5);
    RMailboxMessage m;
    ASSERT_TRUE(receiver->read(m, 1000));
    EXPECT_EQ(m.payload, "hello");
    EXPECT_EQ(m.destination, to);  // router ID 1 replaced by the router's own
    EXPECT_EQ(m.origin, RAddress(9, r.getRouterID(), 0));
    EXPECT_FALSE(m.loggable);
    EXPECT_FALSE(receiver->read(m, 0));

    const std::string max(16384, 'm');
    EXPECT_EQ(sender->write(to, max, 0), 16384);
    EXPECT_EQ(exceptionText([&] { sender->write(to, max + "x", 0); }),
              "write_onrouter -- the given payload is bigger than 16384");
    sender->allowLargeLocal = true;
    EXPECT_EQ(sender->write(to, max + "x", 0), 16385);
    EXPECT_EQ(exceptionText([&] { sender->write(RAddress(8, 1, to.handlerID), max, 0); }),
              "write -- the given address has a different nodeID (8) than our own (9)");
    EXPECT_EQ(exceptionText([&] { sender->write(RAddress(9, 0, to.handlerID), max, 0); }),
              "write -- the given address is uninitialized");
    EXPECT_EQ(sender->write(RAddress(9, 1, 4711), "x", 1, 0), -1);
    sender->payloadLoggable = true;
    EXPECT_EQ(sender->write(to, "y", 1, 0), 1);
    std::string p;
    ASSERT_TRUE(receiver->readPayload(p, 0));
    ASSERT_TRUE(receiver->readPayload(p, 0));
    ASSERT_TRUE(receiver->read(m, 0));
    EXPECT_EQ(m.payload, "y");
    EXPECT_TRUE(m.loggable);
    EXPECT_TRUE(sender->fromSelf(RAddress(9, 1, 1)));
    EXPECT_FALSE(sender->fromSelf(RAddress(9, 77777, 1)));
}

TEST(RouterCore, ReceiveQueueBound)
{
    CMessageRouter r(0);
    auto sender = r.createMailbox();
    auto receiver = r.createMailbox();
    const RAddress to = receiver->allocateAddress();
    const std::string chunk(16384, 'q');
    int sent = 0;
    while (sender->write(to, chunk, 0) == 16384)
        ++sent;
    // 640 frames: 640 * (16 + 16384) = 10496000 >= 10485760.
    EXPECT_EQ(sent, 640);
    EXPECT_EQ(sender->write(to, "x", 1, 0), 0);
    std::atomic<int> result{-2};
    std::thread blocked([&] { result = sender->write(to, "late", 4, 5000); });
    std::string p;
    ASSERT_TRUE(receiver->readPayload(p, 0));  // makes room and wakes the writer
    blocked.join();
    EXPECT_EQ(result.load(), 4);
    sender->setRespectLimits(false);
    EXPECT_EQ(sender->write(to, chunk, 0), 16384);
    EXPECT_EQ(receiver->queuedFrames(), 641u);
}

TEST(RouterCore, ShutdownEndsWaitsAndKeepsQueuedFrames)
{
    auto r = std::make_unique<CMessageRouter>(0);
    auto mb = r->createMailbox();
    auto waiting = r->createMailbox();
    const RAddress a = mb->allocateAddress();
    waiting->allocateAddress();
    EXPECT_EQ(mb->write(a, "kept", 4, 0), 4);
    std::string error;
    std::atomic<bool> started{false};
    std::thread reader([&] {
        started = true;
        error = exceptionText([&] {
            RMailboxMessage m;
            waiting->read(m, 1500);
        });
    });
    ASSERT_TRUE(eventually([&] { return started.load(); }));
    r->shutdown();
    reader.join();
    EXPECT_EQ(error, "prv_read -- router has been shut down");
    std::string p;
    ASSERT_TRUE(mb->readPayload(p, 0));
    EXPECT_EQ(p, "kept");
    EXPECT_EQ(exceptionText([&] { mb->readPayload(p, 0); }), "prv_read -- router has been shut down");
    EXPECT_EQ(exceptionText([&] { mb->write(a, "x", 1, 0); }), "write -- router has been shut down");
    EXPECT_EQ(exceptionText([&] { mb->allocateAddress(); }), "allocateAddress -- router has been shut down");
    mb->freeAddress(a);  // never throws
    r->shutdownRemoteConnections(2);
    r.reset();
    EXPECT_FALSE(mb->hasRouter());
}

TEST(RouterCore, UnusedMailboxIsReclaimed)
{
    CMessageRouter r(0);
    auto sender = r.createMailbox();
    auto dropped = r.createMailbox();
    const RAddress a = dropped->allocateAddress();
    dropped->allocateAddress();
    EXPECT_EQ(sender->write(a, "queued", 6, 0), 6);
    EXPECT_EQ(r.mailboxCount(), 2u);
    dropped.reset();
    r.requestCleanup();
    ASSERT_TRUE(eventually([&] { return r.mailboxCount() == 1; }));
    EXPECT_EQ(r.findMailbox(a.handlerID), nullptr);
    EXPECT_EQ(sender->write(a, "x", 1, 0), -1);
}

TEST(DestLocker, LocksAndOrderedLookup)
{
    CMessageRouter r(0);
    CDestLocker& d = r.destLocker();
    EXPECT_TRUE(d.lock(5000, 0));
    EXPECT_FALSE(d.lock(5000, 1));
    EXPECT_EQ(d.lockedDirection(5000), 0);
    EXPECT_FALSE(d.unlock(5000, 1));
    EXPECT_EQ(d.lockedDirection(5000), 0);
    EXPECT_TRUE(d.unlock(5000, 0));
    EXPECT_FALSE(d.unlock(5000, 0));
    EXPECT_TRUE(d.lock(5000, 1));
    d.clean(false);
    EXPECT_EQ(d.lockedDirection(5000), 1);  // young locks stay
    d.clean(true);
    EXPECT_EQ(d.lockedDirection(5000), -1);
    CMutexLocker locker;
    int timeout = 100;
    bool timedOut = true;
    EXPECT_EQ(d.findOtherRouterConnectionOrdered(0, locker, timeout, timedOut), nullptr);
    EXPECT_FALSE(timedOut);
}

// Mailbox users that race the router's destruction end with the shut-down
// error, never on freed memory.
TEST(RouterCore, MailboxesOutliveTheirRouterUnderLoad)
{
    auto r = std::make_unique<CMessageRouter>(0);
    auto sender = r->createMailbox();
    auto receiver = r->createMailbox();
    const RAddress to = receiver->allocateAddress();
    std::atomic<int> moved{0};
    std::atomic<int> ended{0};
    std::vector<std::thread> users;
    for (int i = 0; i < 4; ++i) {
        users.emplace_back([&, i] {
            std::string p;
            try {
                for (;;) {
                    if (i % 2 == 0 ? sender->write(to, "x", 1, 50) > 0 : receiver->readPayload(p, 50))
                        ++moved;
                    sender->handlerIDs();
                }
            } catch (const std::runtime_error& e) {
                if (std::string(e.what()).find(" -- router has been shut down") != std::string::npos)
                    ++ended;
            }
        });
    }
    ASSERT_TRUE(eventually([&] { return moved.load() > 200; }));
    r.reset();
    for (auto& t : users)
        t.join();
    EXPECT_EQ(ended.load(), 4);
}
