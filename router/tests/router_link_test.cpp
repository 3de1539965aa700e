// Routers joined by links: the handshake against a scripted peer, delivery,
// flow control, control messages, forged and flooding peers, dropped links,
// three routers and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>

#include <sys/socket.h>
#include <sys/time.h>
#include <thread>
#include <vector>

#include "misc/Socket/src/tests/socket_test_util.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/tests/log_capture.h"
#include "router/tests/router_test_util.h"

using namespace mrs;
using routertest::eventually;

namespace {

// Our end of a link spoken by hand, from the protocol's own words.
struct RawPeer {
    routertest::SocketPair pair;
    std::thread routerSide;
    std::atomic<int> result{-1};
    char verdict = 0;
    std::vector<std::string> linesRead;

    bool start(CMessageRouter& r, int flags = 2)
    {
        if (!pair.open())
            return false;
        // Every read of the scripted end is bounded, so a router fault fails
        // the test instead of hanging it.
        timeval limit{20, 0};
        ::setsockopt(pair.client->getHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        CTCPSocket* s = pair.server.release();
        routerSide = std::thread([this, &r, s, flags] { result = r.connectToRouter(s, flags, 2) ? 1 : 0; });
        return true;
    }
    // start, then the whole handshake as router 7:5000 with that window;
    // true when the router took the link.
    bool join(CMessageRouter& r, int window = 65536, int flags = 2)
    {
        return start(r, flags) && handshake("hello Mrs. Router\n", "7\n", "5000\n",
                                            "send_window_size=" + std::to_string(window) + "\n") == 1;
    }
    CTCPSocket& sock() { return *pair.client; }
    void send(const std::string& text)
    {
        int err = 0;
        sock().write(CTCPSocket::WaitAll, text.data(), static_cast<int>(text.size()), err);
    }
    std::string line()
    {
        char buf[256];
        int err = 0;
        buf[0] = '\0';
        if (sock().readLine(buf, sizeof buf, err) < 0 && buf[0] == '\0')
            return "<eof>";
        linesRead.push_back(buf);
        return buf;
    }
    // The whole exchange; returns the router's result.
    int handshake(const std::string& hello, const std::string& node, const std::string& router,
                  const std::string& props, const char* reply = "1")
    {
        send(hello);
        std::string sent = hello;
        while (!sent.empty() && (sent.back() == '\n' || sent.back() == '\r'))
            sent.pop_back();
        if (line() != kHelloLine || sent != kHelloLine) {
            finish();
            return result;
        }
        line();
        send(node);
        line();
        send(router);
        if (line() == "0") {  // a refused router ID: the verdict byte, then the end
            verdict = '0';
            finish();
            return result;
        }
        send(props);
        int err = 0;
        char c = 0;
        if (sock().read(CTCPSocket::WaitAll, &c, 1, err) == 1)
            verdict = c;
        if (verdict == '1' && reply != nullptr)
            send(reply);
        finish();
        return result;
    }
    void finish()
    {
        if (routerSide.joinable())
            routerSide.join();
    }
    ~RawPeer()
    {
        pair.client->close();
        finish();
    }
    void sendFrame(FrameHeader h, const std::string& payload)
    {
        const auto f = buildFrame(h, payload.data(), payload.size());
        int err = 0;
        sock().write(CTCPSocket::WaitAll, f.data(), static_cast<int>(f.size()), err);
    }
    // Reads one whole frame (bounded by the socket's blocking read).
    bool readFrame(FrameHeader& h, std::string& payload)
    {
        uint8_t head[36];
        int err = 0;
        if (sock().read(CTCPSocket::WaitAll, head, 36, err) != 36)
            return false;
        h = FrameHeader::decode(head);
        payload.assign(h.length - 36, '\0');
        return h.length == 36 ||
               sock().read(CTCPSocket::WaitAll, payload.data(), static_cast<int>(payload.size()), err) ==
                   static_cast<int>(payload.size());
    }
};

FrameHeader to(const RAddress& dst, uint32_t srcNode, uint32_t srcRouter, uint32_t key = 0)
{
    FrameHeader h;
    h.srcNodeID = srcNode;
    h.srcRouterID = srcRouter;
    h.dstNodeID = dst.nodeID;
    h.dstRouterID = dst.routerID;
    h.dstHandlerID = dst.handlerID;
    h.flowControlKey = key;
    h.flags = 1;
    h.ttl = 5;
    return h;
}

}  // namespace

TEST(RouterLink, HandshakeVariants)
{
    struct Case {
        const char* name;
        uint32_t ownNode;
        int32_t ownWindow;
        std::string hello, node, router, props;
        int result;
        char verdict;
        uint32_t nodeAfter;
        int32_t windowAfter;
    } cases[] = {
        {"plain", 7, 65536, "hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=65536\n", 1, '1', 7, 65536},
        {"crlf hello", 7, 65536, "hello Mrs. Router\r\n", "7\r\n", "5000\n", "send_window_size=65536\n", 1, '1', 7, 65536},
        {"adopts node", 0, 65536, "hello Mrs. Router\n", "12\n", "5000\n", "send_window_size=65536\n", 1, '1', 12, 65536},
        {"both node 0", 0, 65536, "hello Mrs. Router\n", "0\n", "5000\n", "send_window_size=65536\n", 1, '1', 0, 65536},
        {"peer node 0", 7, 65536, "hello Mrs. Router\n", "0\n", "5000\n", "send_window_size=65536\n", 1, '1', 7, 65536},
        {"other node", 7, 65536, "hello Mrs. Router\n", "8\n", "5000\n", "send_window_size=65536\n", 0, 0, 7, 65536},
        {"router 1023", 7, 65536, "hello Mrs. Router\n", "7\n", "1023\n", "send_window_size=65536\n", 0, '0', 7, 65536},
        {"router 1024", 7, 65536, "hello Mrs. Router\n", "7\n", "1024\n", "send_window_size=65536\n", 1, '1', 7, 65536},
        {"router junk", 7, 65536, "hello Mrs. Router\n", "7\n", "abc\n", "send_window_size=65536\n", 0, '0', 7, 65536},
        {"adopt window", 7, 65536, "hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=131072\n", 1, '1', 7, 131072},
        {"max window", 7, 65536, "hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=104857600\n", 1, '1', 7, 104857600},
        {"too big", 7, 65536, "hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=104857601\n", 0, 0, 7, 65536},
        {"no window", 7, 65536, "hello Mrs. Router\n", "7\n", "5000\n", "colour=blue\n", 0, 0, 7, 65536},
        {"both custom", 7, 200000, "hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=300000\n", 0, 0, 7, 200000},
        {"ours custom", 7, 200000, "hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=65536\n", 1, '1', 7, 200000},
        {"wrong greeting", 7, 65536, "hello Mrs Router\n", "", "", "", 0, 0, 7, 65536},
        {"greeting extra", 7, 65536, "hello Mrs. Router!\n", "", "", "", 0, 0, 7, 65536},
    };
    for (const auto& c : cases) {
        CMessageRouter r(0);
        r.setNodeID(c.ownNode);
        r.setSendWindowSize(c.ownWindow);
        RawPeer peer;
        ASSERT_TRUE(peer.start(r));
        EXPECT_EQ(peer.handshake(c.hello, c.node, c.router, c.props), c.result) << c.name;
        EXPECT_EQ(peer.verdict, c.verdict) << c.name;
        EXPECT_EQ(r.getNodeID(), c.nodeAfter) << c.name;
        EXPECT_EQ(r.getSendWindowSize(), c.windowAfter) << c.name;
        if (peer.linesRead.size() >= 4 && c.verdict != '0') {
            EXPECT_EQ(peer.linesRead[1], std::to_string(c.ownNode)) << c.name;
            EXPECT_EQ(peer.linesRead[2], std::to_string(r.getRouterID())) << c.name;
            EXPECT_EQ(peer.linesRead[3], "send_window_size=" + std::to_string(c.ownWindow)) << c.name;
        }
        const uint32_t peerId = static_cast<uint32_t>(std::atoi(c.router.c_str()));
        EXPECT_EQ(r.hasConnectionTo(peerId), c.result == 1) << c.name;
    }
}

// A peer that answers "0" leaves nothing usable: no link, no default route.
TEST(RouterLink, RefusedHandshakeLeavesNoLink)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.start(r, 1));
    EXPECT_EQ(peer.handshake("hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=65536\n", "0"), 0);
    EXPECT_EQ(peer.verdict, '1');
    EXPECT_FALSE(r.hasConnectionTo(5000));
    EXPECT_EQ(r.linkCount(), 0u);
    EXPECT_EQ(r.getDefaultRoutePeerAddress(), "");
    CMutexLocker locker;
    EXPECT_EQ(r.findRouteToRouter(5000, locker), nullptr);
    auto mb = r.createMailbox();
    EXPECT_EQ(mb->write(RAddress(7, 5000, 2048), "x", 1, 0), -1);
    // A second attempt by the same router ID is not taken for a duplicate.
    RawPeer again;
    ASSERT_TRUE(again.start(r));
    EXPECT_EQ(again.handshake("hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=65536\n"), 1);
}

TEST(RouterLink, DuplicateRouterIsRefused)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    RawPeer first;
    ASSERT_TRUE(first.start(r));
    ASSERT_EQ(first.handshake("hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=65536\n"), 1);
    RawPeer second;
    ASSERT_TRUE(second.start(r));
    EXPECT_EQ(second.handshake("hello Mrs. Router\n", "7\n", "5000\n", "send_window_size=65536\n"), 0);
    EXPECT_EQ(second.verdict, '0');
    EXPECT_TRUE(r.hasConnectionTo(5000));
}

TEST(RouterLink, TwoRoutersExchangeMessages)
{
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    EXPECT_TRUE(a.hasConnectionTo(b.getRouterID()));
    EXPECT_TRUE(b.hasConnectionTo(a.getRouterID()));
    EXPECT_EQ(a.getDefaultRoutePeerAddress(), "127.0.0.1");
    EXPECT_EQ(a.getLinkHostName(), "127.0.0.1");
    EXPECT_EQ(b.getLinkHostName(), "");  // b's link is no default route
    EXPECT_EQ(a.connectionTransport(RAddress(7, b.getRouterID(), 0)), 1);  // only the default route
    EXPECT_EQ(b.connectionTransport(RAddress(7, a.getRouterID(), 0)), 2);
    auto ma = a.createMailbox();
    auto mb = b.createMailbox();
    const RAddress aAddr = ma->allocateAddress();
    const RAddress bAddr = mb->allocateAddress();
    ASSERT_EQ(ma->write(bAddr, std::string("ping from a"), 1000), 11);
    RMailboxMessage m;
    ASSERT_TRUE(mb->read(m, 5000));
    EXPECT_EQ(m.payload, "ping from a");
    EXPECT_EQ(m.origin, RAddress(7, a.getRouterID(), 0));
    EXPECT_EQ(m.destination, bAddr);
    ASSERT_EQ(mb->write(aAddr, std::string(16384, 'z'), 1000), 16384);
    ASSERT_TRUE(ma->read(m, 5000));
    EXPECT_EQ(m.payload, std::string(16384, 'z'));
    EXPECT_EQ(exceptionText([&] { ma->write(bAddr, std::string(16385, 'z'), 0); }),
              "write_offrouter -- the given payload is bigger than 16384");
}

// 64 frames of 1000 bytes fit the default window (after 63, 268 bytes are
// left), the 65th waits; the reader's "RA" after the 16th frame reopens it.
TEST(RouterLink, WindowStallsAndReadAckReopens)
{
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    auto ma = a.createMailbox();
    auto mb = b.createMailbox();
    const RAddress bAddr = mb->allocateAddress();
    const std::string payload(1000, 'w');
    for (int i = 0; i < 64; ++i)
        ASSERT_EQ(ma->write(bAddr, payload, 0), 1000) << i;
    EXPECT_EQ(ma->write(bAddr, payload, 0), 0);
    {
        CMutexLocker l;
        EXPECT_EQ(a.findOrCreateSendFlowControl(bAddr, l)->sendWindow, 65536 - 64 * 1036);
    }
    const int64_t t0 = clocks::monotonicMs();
    EXPECT_EQ(ma->write(bAddr, payload, 200), 0);
    EXPECT_GE(clocks::monotonicMs() - t0, 190);
    std::string p;
    for (int i = 0; i < 15; ++i)
        ASSERT_TRUE(mb->readPayload(p, 5000));
    EXPECT_EQ(ma->write(bAddr, payload, 0), 0);  // 15 frames are not acknowledged yet
    ASSERT_TRUE(mb->readPayload(p, 5000));       // the 16th carries the mark: 16 * 1036 = 16576
    std::atomic<int> r{-2};
    std::thread writer([&] { r = ma->write(bAddr, payload, 10000); });
    writer.join();
    EXPECT_EQ(r.load(), 1000);
    CMutexLocker l;
    EXPECT_EQ(a.findOrCreateSendFlowControl(bAddr, l)->sendWindow, 65536 - 65 * 1036 + 16576);
}

// Frames of 16,420 bytes each carry an acknowledgement mark, and the default
// window holds four of them: a stream moves only while every "RA" gets out.
// Two streams run at once, one each way over the link, so that a reader's
// acknowledgement often finds its link busy with the other stream's writer
// or with the routing thread; the readers pause for a varying while after
// each frame, so that acknowledgements also meet the routing thread polling
// and asleep. None may be lost, held back or sent twice: both windows end
// full, not beyond.
TEST(RouterLink, AcknowledgementsKeepStreamsMovingWhateverTheLinkDoes)
{
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    constexpr int kFrames = 300;
    struct Stream {
        std::shared_ptr<CMailbox> from, to;
        RAddress toAddr;
        std::atomic<int> failedWrite{-1};
        int got = 0;
        int outOfOrder = -1;
    };
    Stream ab, ba;
    ab.from = a.createMailbox();
    ab.to = b.createMailbox();
    ba.from = b.createMailbox();
    ba.to = a.createMailbox();
    ab.toAddr = ab.to->allocateAddress();
    ba.toAddr = ba.to->allocateAddress();
    const auto write = [](Stream& st) {
        std::string payload(16384, 's');
        for (int i = 0; i < kFrames; ++i) {
            std::memcpy(payload.data(), &i, sizeof i);
            if (st.from->write(st.toAddr, payload, 20000) != 16384) {
                st.failedWrite = i;
                return;
            }
        }
    };
    const auto read = [](Stream& st) {
        std::string p;
        for (; st.got < kFrames; ++st.got) {
            if (!st.to->readPayload(p, 20000))
                return;
            int seq = -1;
            std::memcpy(&seq, p.data(), sizeof seq);
            if (seq != st.got && st.outOfOrder < 0)
                st.outOfOrder = st.got;
            const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds((st.got % 9) * 25);
            while (std::chrono::steady_clock::now() < until) {
            }
        }
    };
    std::vector<std::thread> threads;
    for (Stream* st : {&ab, &ba}) {
        threads.emplace_back(write, std::ref(*st));
        threads.emplace_back(read, std::ref(*st));
    }
    for (auto& t : threads)
        t.join();
    for (Stream* st : {&ab, &ba}) {
        EXPECT_EQ(st->got, kFrames);
        EXPECT_EQ(st->failedWrite.load(), -1);
        EXPECT_EQ(st->outOfOrder, -1);
    }
    const auto window = [](CMessageRouter& r, const RAddress& to) {
        CMutexLocker l;
        return r.findOrCreateSendFlowControl(to, l)->sendWindow;
    };
    EXPECT_TRUE(eventually([&] { return window(a, ab.toAddr) == 65536; })) << window(a, ab.toAddr);
    EXPECT_TRUE(eventually([&] { return window(b, ba.toAddr) == 65536; })) << window(b, ba.toAddr);
}

// The receiver acknowledges the 16th frame of 1,036 bytes of a window with one
// "RA", whether the application reads it or its mailbox is freed unread; the
// acknowledgements made in one pass of the routing thread leave in one write.
TEST(RouterLink, ReceivedAcksOnTheWire)
{
    CMessageRouter r(7000);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    // Length 47; from 7:7000; to 7:5000:1; key 0; flags 1; TTL 5; the text.
    const auto golden = [](const std::string& key) {
        const uint8_t head[36] = {0x2f, 0, 0, 0, 7, 0, 0, 0, 0x58, 0x1b, 0, 0, 7, 0, 0, 0, 0x88, 0x13,
                                  0,    0, 1, 0, 0, 0, 0, 0, 0,    0,    1, 0, 0, 0, 5, 0, 0, 0};
        return std::string(reinterpret_cast<const char*>(head), 36) + "RA|16576|" + key;
    };
    const auto nextFrame = [&] {
        FrameHeader h;
        std::string payload;
        if (!peer.readFrame(h, payload))
            return std::string("<none>");
        uint8_t head[36];
        h.encode(head);
        return std::string(reinterpret_cast<const char*>(head), 36) + payload;
    };
    const std::string payload(1000, 'f');

    auto read = r.createMailbox();
    const RAddress readAt = read->allocateAddress();
    for (int i = 0; i < 16; ++i)
        peer.sendFrame(to(readAt, 7, 5000, 77), payload);
    std::string p;
    for (int i = 0; i < 16; ++i)
        ASSERT_TRUE(read->readPayload(p, 5000)) << i;
    EXPECT_EQ(nextFrame(), golden("77"));

    auto unread = r.createMailbox();
    const RAddress unreadAt = unread->allocateAddress();
    for (const uint32_t key : {78u, 79u})
        for (int i = 0; i < 16; ++i)
            peer.sendFrame(to(unreadAt, 7, 5000, key), payload);
    ASSERT_TRUE(eventually([&] { return unread->queuedFrames() == 32; }));
    const auto writes = [&] {
        CMutexLocker l;
        const auto link = r.findRouteToRouter(5000, l);
        return link ? link->q.socketWrites() : 0;
    };
    const uint64_t before = writes();
    unread.reset();
    r.requestCleanup();
    EXPECT_EQ(nextFrame(), golden("78"));
    EXPECT_EQ(nextFrame(), golden("79"));
    EXPECT_EQ(writes() - before, 1u) << "both acknowledgements of the pass share one send";
}

// With a wide window a reader's acknowledgements are held until they open
// half of it; those still held when the link falls quiet leave by
// themselves, in order and byte for byte.
TEST(RouterLink, HeldAcksReachAQuietLink)
{
    CMessageRouter r(7000);
    r.setNodeID(7);
    r.setSendWindowSize(1048576);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r, 1048576));
    auto read = r.createMailbox();
    const RAddress readAt = read->allocateAddress();
    const std::string payload(16384, 'f');
    std::string p;
    for (int i = 0; i < 3; ++i) {
        peer.sendFrame(to(readAt, 7, 5000, 77), payload);
        ASSERT_TRUE(read->readPayload(p, 5000)) << i;
    }
    // Length 47; from 7:7000; to 7:5000:1; key 0; flags 1; TTL 5.
    const uint8_t head[36] = {0x2f, 0, 0, 0, 7, 0, 0, 0, 0x58, 0x1b, 0, 0, 7, 0, 0, 0, 0x88, 0x13,
                              0,    0, 1, 0, 0, 0, 0, 0, 0,    0,    1, 0, 0, 0, 5, 0, 0, 0};
    const std::string golden = std::string(reinterpret_cast<const char*>(head), 36) + "RA|16420|77";
    for (int i = 0; i < 3; ++i) {
        FrameHeader h;
        std::string got;
        ASSERT_TRUE(peer.readFrame(h, got)) << i;
        uint8_t bytes[36];
        h.encode(bytes);
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(bytes), 36) + got, golden) << i;
    }
}

// A plain link is read beside a writer: acknowledgements open their window
// while another thread holds the link (as a writer does for its send).
TEST(RouterLink, AcksArriveWhileAWriterHoldsThePlainLink)
{
    CMessageRouter r(7000);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    const RAddress remote(7, 5000, 2048);
    std::shared_ptr<CSendFlowControl> window;
    {
        CMutexLocker l;
        window = r.findOrCreateSendFlowControl(remote, l);
        window->sendWindow = 0;
    }
    const auto windowNow = [&] {
        CMutexLocker l(window->mutex);
        return window->sendWindow;
    };
    CMutexLocker linkHeld;
    ASSERT_TRUE(r.findRouteToRouter(5000, linkHeld));
    peer.sendFrame(to(RAddress(7, 7000, 1), 7, 5000), "RA|16420|" + std::to_string(window->flowControlKey));
    EXPECT_TRUE(eventually([&] { return windowNow() == 16420; })) << windowNow();
    linkHeld.unlock();
    // The link still works both ways once it is let go.
    peer.sendFrame(to(RAddress(7, 7000, 1), 7, 5000), "PING");
    FrameHeader h;
    std::string payload;
    ASSERT_TRUE(peer.readFrame(h, payload));
    EXPECT_EQ(payload, "PONG");
}

// Writers that wait on one window one after another ask whether its address
// is alive once per period, not after every wait: a bulk transfer through a
// narrow window sends no "QA" per refill.
TEST(RouterLink, WaitsOnOneWindowShareTheirQuery)
{
    CMessageRouter r(7000);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    auto m = r.createMailbox();
    const RAddress dest(7, 5000, 5001);
    const std::string payload(16384, 'q');
    for (int i = 0; i < 4; ++i)
        ASSERT_EQ(m->write(dest, payload, 0), 16384) << i;
    std::shared_ptr<CSendFlowControl> window;
    {
        CMutexLocker l;
        window = r.findOrCreateSendFlowControl(dest, l);
    }
    {
        CMutexLocker l(window->mutex);
        ASSERT_LT(window->sendWindow, 1);
    }
    FrameHeader h;
    std::string got;
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(peer.readFrame(h, got)) << i;
    int queries = 0;
    for (int round = 0; round < 3; ++round) {
        std::atomic<int> written{-2};
        std::thread writer([&] { written = m->write(dest, payload, 20000); });
        ASSERT_TRUE(eventually([&] { return window->writers.load() == 1; }));
        peer.sendFrame(to(RAddress(7, 7000, 1), 7, 5000), "RA|16420|" + std::to_string(window->flowControlKey));
        for (;;) {
            ASSERT_TRUE(peer.readFrame(h, got)) << round;
            if (got.rfind("QA|", 0) != 0)
                break;
            EXPECT_EQ(got, "QA|" + dest.toString());
            ++queries;
        }
        EXPECT_EQ(got.size(), payload.size()) << round;
        writer.join();
        EXPECT_EQ(written.load(), 16384) << round;
    }
    EXPECT_LE(queries, 1);
}

TEST(RouterLink, NakQueryAliveAndUnnak)
{
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    auto ma = a.createMailbox();
    const RAddress missing(7, b.getRouterID(), 3000);
    EXPECT_EQ(ma->write(missing, "lost", 4, 1000), 4);  // handed to the link
    int64_t last = 0;
    ASSERT_TRUE(eventually([&] { return a.isNAKCached(missing, false, last); }));
    EXPECT_EQ(ma->write(missing, "again", 5, 1000), -1);
    // The NAK refills the window; the routing thread does that just after
    // caching the NAK, so watch for it.
    EXPECT_TRUE(eventually([&] {
        CMutexLocker l;
        auto w = a.findOrCreateSendFlowControl(missing, l);
        return w->sendWindow == w->windowSize;
    }));
    // The address comes alive; a query after 3 s is answered with "UNNAK".
    auto mb = b.createMailbox();
    ASSERT_EQ(mb->allocateAddress(3000), missing);
    ASSERT_TRUE(eventually([&] { return !a.isNAKCached(missing, true, last); }, 15000));
    EXPECT_EQ(ma->write(missing, "found", 5, 1000), 5);
    std::string p;
    ASSERT_TRUE(mb->readPayload(p, 5000));
    EXPECT_EQ(p, "found");
}

TEST(RouterLink, ControlMessagesFromPeer)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    const RAddress self(7, r.getRouterID(), 1);
    peer.sendFrame(to(self, 7, 5000), "PING");
    FrameHeader h;
    std::string payload;
    ASSERT_TRUE(peer.readFrame(h, payload));
    EXPECT_EQ(payload, "PONG");
    uint8_t bytes[36];
    h.encode(bytes);
    uint8_t want[36] = {40, 0, 0, 0, 7, 0, 0, 0};
    writeLE32(want + 8, r.getRouterID());
    const uint8_t rest[] = {7, 0, 0, 0, 0x88, 0x13, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 5, 0, 0, 0};
    std::memcpy(want + 12, rest, sizeof rest);
    EXPECT_EQ(0, std::memcmp(bytes, want, 36));

    // Query-alive for a live and a missing mailbox.
    auto mb = r.createMailbox();
    const RAddress live = mb->allocateAddress();
    peer.sendFrame(to(self, 7, 5000), "QA|" + live.toString());
    ASSERT_TRUE(peer.readFrame(h, payload));
    EXPECT_EQ(payload, "UNNAK|" + live.toString());
    peer.sendFrame(to(self, 7, 5000), "QA|7:" + std::to_string(r.getRouterID()) + ":9999");
    ASSERT_TRUE(peer.readFrame(h, payload));
    EXPECT_EQ(payload, "NAK|7:" + std::to_string(r.getRouterID()) + ":9999");
    // A frame for a handler nobody holds is answered with "NAK".
    peer.sendFrame(to(RAddress(7, r.getRouterID(), 4242), 7, 5000), "nobody");
    ASSERT_TRUE(peer.readFrame(h, payload));
    EXPECT_EQ(payload, "NAK|7:" + std::to_string(r.getRouterID()) + ":4242");
    EXPECT_EQ(h.dstRouterID, 5000u);

    // "RA" opens only a window whose address belongs to the sender; a
    // non-numeric byte count adds nothing.
    auto sender = r.createMailbox();
    const RAddress remote(7, 5000, 2048);
    uint32_t key = 0;
    {
        CMutexLocker l;
        auto w = r.findOrCreateSendFlowControl(remote, l);
        w->sendWindow = 0;
        key = w->flowControlKey;
    }
    // A window on another router stays shut whatever this peer says of it.
    const RAddress elsewhere(7, 6000, 2048);
    uint32_t otherKey = 0;
    {
        CMutexLocker l;
        auto w = r.findOrCreateSendFlowControl(elsewhere, l);
        w->sendWindow = 0;
        otherKey = w->flowControlKey;
    }
    peer.sendFrame(to(self, 7, 5000), "RA|abc|" + std::to_string(key));
    peer.sendFrame(to(self, 7, 5000), "RA|100|" + std::to_string(key));
    peer.sendFrame(to(self, 7, 5000), "RA|100|" + std::to_string(otherKey));
    peer.sendFrame(to(self, 7, 5000), "PING");
    ASSERT_TRUE(peer.readFrame(h, payload));  // the PONG shows the RAs were handled
    {
        CMutexLocker l;
        EXPECT_EQ(r.findOrCreateSendFlowControl(remote, l)->sendWindow, 100);
    }
    CMutexLocker l;
    EXPECT_EQ(r.findOrCreateSendFlowControl(elsewhere, l)->sendWindow, 0);
}

// A link carries only frames of its own router or of routers whose route
// runs over it; control messages act only on routes over that link.
TEST(RouterLink, ForgedSourcesAreDropped)
{
    CMessageRouter r(0), b(0);
    r.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(r, b));  // r's default route leads to b
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    auto mb = r.createMailbox();
    const RAddress local = mb->allocateAddress();
    peer.sendFrame(to(local, 7, b.getRouterID()), "forged as b");
    peer.sendFrame(to(local, 7, 6000), "forged as 6000");
    peer.sendFrame(to(local, 7, 100), "below 1024");
    peer.sendFrame(to(local, 7, r.getRouterID()), "as r itself");
    const RAddress bAddr(7, b.getRouterID(), 2048);
    peer.sendFrame(to(RAddress(7, r.getRouterID(), 1), 7, 5000), "NAK|" + bAddr.toString());
    peer.sendFrame(to(local, 7, 5000), "genuine");
    std::string p;
    ASSERT_TRUE(mb->readPayload(p, 5000));
    EXPECT_EQ(p, "genuine");
    EXPECT_FALSE(mb->readPayload(p, 0));
    int64_t last = 0;
    EXPECT_FALSE(r.isNAKCached(bAddr, false, last));
    EXPECT_TRUE(r.hasConnectionTo(5000));
}

// The default route relays any router, but never one whose ID is below the
// first ever allocated.
TEST(RouterLink, DefaultRouteDropsUnallocatedSources)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r, 65536, 3));  // the raw peer is r's default route
    auto mb = r.createMailbox();
    const RAddress local = mb->allocateAddress();
    peer.sendFrame(to(local, 7, 100), "below 1024");
    peer.sendFrame(to(local, 7, 6000), "relayed from 6000");
    std::string p;
    ASSERT_TRUE(mb->readPayload(p, 5000));
    EXPECT_EQ(p, "relayed from 6000");
    EXPECT_FALSE(mb->readPayload(p, 0));
}

// A peer that ignores its window cannot grow a mailbox queue past its bound:
// the excess is dropped and answered with "NAK".
TEST(RouterLink, FloodBeyondWindowIsBounded)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    auto mb = r.createMailbox();
    const RAddress local = mb->allocateAddress();
    const std::string chunk(16384, 'f');
    std::thread flood([&] {
        for (int i = 0; i < 700; ++i)
            peer.sendFrame(to(local, 7, 5000, 77), chunk);
    });
    int naks = 0;
    FrameHeader h;
    std::string payload;
    while (naks < 700 - 640 && peer.readFrame(h, payload)) {
        if (payload == "NAK|" + local.toString())
            ++naks;
    }
    flood.join();
    EXPECT_EQ(naks, 60);
    EXPECT_EQ(mb->queuedFrames(), 640u);
    EXPECT_TRUE(r.hasConnectionTo(5000));
}

// The largest legal frame is delivered and keeps the link; a frame one byte
// longer removes it.
TEST(RouterLink, LargestFrameKeepsLink)
{
    CMessageRouter r(0);
    r.setNodeID(7);
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    auto mb = r.createMailbox();
    const RAddress local = mb->allocateAddress();
    peer.sendFrame(to(local, 7, 5000), std::string(kMaxFramePayload, 'L'));
    std::string p;
    ASSERT_TRUE(mb->readPayload(p, 10000));
    EXPECT_EQ(p.size(), kMaxFramePayload);
    EXPECT_TRUE(r.hasConnectionTo(5000));
    uint8_t bad[36] = {};
    writeLE32(bad, kMaxFrameLength + 1);
    int err = 0;
    peer.sock().write(CTCPSocket::WaitAll, bad, 36, err);
    ASSERT_TRUE(eventually([&] { return !r.hasConnectionTo(5000); }));
    EXPECT_EQ(r.linkCount(), 0u);
}

TEST(RouterLink, TransitTimeToLive)
{
    CMessageRouter r(0), b(0);
    r.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(b, r, true, 0));  // b's default route is r; r links b directly
    RawPeer peer;
    ASSERT_TRUE(peer.join(r));
    auto mb = b.createMailbox();
    const RAddress far = mb->allocateAddress();
    FrameHeader h = to(far, 7, 5000);
    h.ttl = 1;
    peer.sendFrame(h, "expired");
    h.ttl = 2;
    peer.sendFrame(h, "last hop");
    RMailboxMessage m;
    ASSERT_TRUE(mb->read(m, 5000));
    EXPECT_EQ(m.payload, "last hop");
    EXPECT_EQ(m.origin, RAddress(7, 5000, 0));
    EXPECT_FALSE(mb->read(m, 0));
    // No route onwards: "NAK" for the address goes back to the sender.
    peer.sendFrame(to(RAddress(7, 9999, 2048), 7, 5000), "nowhere");
    std::string payload;
    FrameHeader back;
    ASSERT_TRUE(peer.readFrame(back, payload));
    EXPECT_EQ(payload, "NAK|7:9999:2048");
}

TEST(RouterLink, ThreeRoutersThroughAHub)
{
    CMessageRouter a(0), hub(0), c(0);
    for (CMessageRouter* r : {&a, &hub, &c})
        r->setNodeID(7);
    ASSERT_TRUE(routertest::link(a, hub));
    ASSERT_TRUE(routertest::link(c, hub));
    auto ma = a.createMailbox();
    auto mc = c.createMailbox();
    const RAddress aAddr = ma->allocateAddress();
    const RAddress cAddr = mc->allocateAddress();
    for (int i = 0; i < 100; ++i)
        ASSERT_EQ(ma->write(cAddr, "n" + std::to_string(i), 5000), static_cast<int>(("n" + std::to_string(i)).size()));
    RMailboxMessage m;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(mc->read(m, 5000));
        EXPECT_EQ(m.payload, "n" + std::to_string(i));
    }
    EXPECT_EQ(m.origin, RAddress(7, a.getRouterID(), 0));
    ASSERT_EQ(mc->write(aAddr, std::string("back"), 5000), 4);
    ASSERT_TRUE(ma->read(m, 5000));
    EXPECT_EQ(m.payload, "back");
}

// Losing a router mid-traffic: writes end with -1 once no route is left, and
// losing the default route takes the router's other links down too.
TEST(RouterLink, LinkDroppedMidTraffic)
{
    CMessageRouter a(0), c(0);
    auto b = std::make_unique<CMessageRouter>(0);
    for (CMessageRouter* r : {&a, b.get(), &c})
        r->setNodeID(7);
    ASSERT_TRUE(routertest::link(a, *b));        // a's default route: b
    ASSERT_TRUE(routertest::link(a, c, false));  // and a direct link to c
    auto ma = a.createMailbox();
    auto mb = b->createMailbox();
    const RAddress bAddr = mb->allocateAddress();
    std::atomic<bool> done{false};
    std::atomic<int> lastResult{0};
    std::thread writer([&] {
        while (!done) {
            lastResult = ma->write(bAddr, std::string(512, 'd'), 200);
            if (lastResult == -1)
                break;
        }
    });
    std::string p;
    ASSERT_TRUE(mb->readPayload(p, 5000));
    b.reset();
    ASSERT_TRUE(eventually([&] { return lastResult == -1; }));
    done = true;
    writer.join();
    ASSERT_TRUE(eventually([&] { return a.linkCount() == 0 && c.linkCount() == 0; }));
    EXPECT_FALSE(a.hasConnectionTo(c.getRouterID()));
}

TEST(RouterLink, ShutdownRouterConnection)
{
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b, false));
    EXPECT_FALSE(a.shutdownRouterConnection(RAddress(8, b.getRouterID(), 0), false));
    EXPECT_TRUE(a.shutdownRouterConnection(RAddress(7, b.getRouterID(), 0), true));
    ASSERT_TRUE(eventually([&] { return a.linkCount() == 0 && b.linkCount() == 0; }));
}

TEST(RouterLink, AcceptsRoutersOnAListener)
{
    CMessageRouter server(0), client(0);
    server.setNodeID(7);
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    server.listenForRouters(&listener);
    auto s = std::make_unique<CTCPSocket>(true);
    ASSERT_TRUE(s->connect("127.0.0.1", port, 5000));
    ASSERT_TRUE(client.connectToRouter(s.release(), 1, 2));
    EXPECT_EQ(client.getNodeID(), 7u);
    ASSERT_TRUE(eventually([&] { return server.hasConnectionTo(client.getRouterID()); }));
    auto mc = client.createMailbox();
    auto ms = server.createMailbox();
    const RAddress sAddr = ms->allocateAddress();
    ASSERT_EQ(mc->write(sAddr, "via accept", 10, 5000), 10);
    std::string p;
    ASSERT_TRUE(ms->readPayload(p, 5000));
    EXPECT_EQ(p, "via accept");
    // A peer that connects and never answers does not hold up the shutdown.
    CTCPSocket silent(true);
    ASSERT_TRUE(silent.connect("127.0.0.1", port, 5000));
    char hello[256];
    int err = 0;
    ASSERT_GT(silent.readLine(hello, sizeof hello, err), 0);
    EXPECT_STREQ(hello, kHelloLine);
    server.shutdown();
    EXPECT_LT(silent.readLine(hello, sizeof hello, err), 0);
}

TEST(RouterLink, TwoRoutersOverTls)
{
    auto& certs = tlstest::Certificates::get();
    ASSERT_TRUE(certs.ok());
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    auto server = std::make_unique<COpenSSLSocket>(true, true, true);
    server->certificateFile = certs.pem("server");
    server->privateKeyFile = certs.key("server");
    server->setVerifyPeer(false);
    std::string serverError;
    bool bOk = false;
    std::thread serverSide([&] {
        CTCPSocket accepted(true);
        if (!listener.accept(accepted, 20000))
            return;
        try {
            server->adoptConnection(accepted);
            bOk = b.connectToRouter(server.release(), 2, 2);
        } catch (const std::exception& e) {
            serverError = e.what();
        }
    });
    auto client = std::make_unique<COpenSSLSocket>(false, true, true);
    client->trustedCertificatesFile = certs.pem("ca");
    client->setUseSystemTrust(false);
    CTCPSocket tcp(true);
    ASSERT_TRUE(tcp.connect("127.0.0.1", port, 10000));
    client->adoptConnection(tcp);
    EXPECT_TRUE(client->isVerified());
    const bool aOk = a.connectToRouter(client.release(), 1, 2);
    serverSide.join();
    ASSERT_EQ(serverError, "");
    ASSERT_TRUE(aOk && bOk);
    auto ma = a.createMailbox();
    auto mb = b.createMailbox();
    const RAddress aAddr = ma->allocateAddress();
    const RAddress bAddr = mb->allocateAddress();
    const std::string big(16384, 't');
    std::atomic<int> readOk{0};
    std::thread reader([&] {
        std::string got;
        for (int i = 0; i < 200 && mb->readPayload(got, 10000) && got == big; ++i)
            ++readOk;
    });
    for (int i = 0; i < 200; ++i)
        ASSERT_EQ(ma->write(bAddr, big, 10000), 16384) << i;
    reader.join();
    EXPECT_EQ(readOk.load(), 200);
    std::string p;
    ASSERT_EQ(mb->write(aAddr, "tls back", 8, 5000), 8);
    ASSERT_TRUE(ma->readPayload(p, 5000));
    EXPECT_EQ(p, "tls back");
}

// Payloads reach log lines only when their sender allows it; link events
// mark a link's life.
TEST(RouterLink, PayloadsStayOutOfLogsUnlessLoggable)
{
    std::vector<std::pair<int, int>> enabled;
    for (int c : {BC_MRS_MB, BC_MRS_XPORT, BC_MRS_RC, BC_MRS_RT, BC_MRS_FC, BC_MRS_NAK})
        for (int l : {BL_WARNING, BL_INFO, BL_DBG1, BL_DBG2, BL_DBG3})
            enabled.emplace_back(c, l);
    LogCapture capture(enabled);
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    auto ma = a.createMailbox();
    auto mb = b.createMailbox();
    const RAddress bAddr = mb->allocateAddress();
    ASSERT_EQ(ma->write(bAddr, std::string("secret-payload-XYZ"), 5000), 18);
    ASSERT_EQ(ma->write(RAddress(7, b.getRouterID(), 4242), std::string("secret-to-nobody"), 5000), 16);
    RMailboxMessage m;
    ASSERT_TRUE(mb->read(m, 5000));
    EXPECT_FALSE(m.loggable);
    ma->payloadLoggable = true;
    ASSERT_EQ(ma->write(bAddr, std::string("open-payload"), 5000), 12);
    ASSERT_TRUE(mb->read(m, 5000));
    EXPECT_TRUE(m.loggable);
    int64_t last = 0;
    ASSERT_TRUE(eventually([&] { return a.isNAKCached(RAddress(7, b.getRouterID(), 4242), false, last); }));
    EXPECT_FALSE(capture.contains("secret-payload-XYZ"));
    EXPECT_FALSE(capture.contains("secret-to-nobody"));
    EXPECT_TRUE(capture.contains("open-payload"));
    EXPECT_TRUE(capture.contains("***"));
    EXPECT_EQ(capture.countEvents("orc-add"), 2u);
    ASSERT_TRUE(a.shutdownRouterConnection(RAddress(7, b.getRouterID(), 0), false) ||
                b.shutdownRouterConnection(RAddress(7, a.getRouterID(), 0), false));
    ASSERT_TRUE(eventually([&] { return capture.countEvents("orc-remove") == 2; }));
}

// Writers to a router whose route is changing wait on its destination lock
// and resolve the route afresh once it is released.
TEST(RouterLink, WritersWaitOnDestinationLocks)
{
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    auto ma = a.createMailbox();
    auto mb = b.createMailbox();
    const RAddress bAddr = mb->allocateAddress();
    ASSERT_TRUE(a.destLocker().lock(b.getRouterID(), 0));
    const int64_t t0 = clocks::monotonicMs();
    EXPECT_EQ(ma->write(bAddr, "held", 4, 300), 0);  // not sent within the time-out
    EXPECT_GE(clocks::monotonicMs() - t0, 290);
    {
        CMutexLocker locker;
        int timeout = 200;
        bool timedOut = false;
        EXPECT_EQ(a.destLocker().findOtherRouterConnectionOrdered(b.getRouterID(), locker, timeout, timedOut), nullptr);
        EXPECT_TRUE(timedOut);
        EXPECT_EQ(timeout, 0);
    }
    std::atomic<int> result{-2};
    std::thread writer([&] { result = ma->write(bAddr, "released", 8, -1); });
    std::string p;
    EXPECT_FALSE(mb->readPayload(p, 100));
    EXPECT_TRUE(a.destLocker().unlock(b.getRouterID(), 0));
    writer.join();
    EXPECT_EQ(result.load(), 8);
    ASSERT_TRUE(mb->readPayload(p, 5000));
    EXPECT_EQ(p, "released");
}

namespace {

// A payload written in two pieces arrives as the one payload of head and
// body, on the router and over a link, under the same size limit; its log
// text is that of the joined bytes.
TEST(RouterLink, TwoPieceWritesArriveAsOnePayload)
{
    LogCapture capture({{BC_MRS_MB, BL_DBG2}, {BC_MRS_XPORT, BL_DBG3}});
    CMessageRouter a(0), b(0);
    a.setNodeID(7);
    b.setNodeID(7);
    ASSERT_TRUE(routertest::link(a, b));
    auto sender = a.createMailbox();
    auto local = a.createMailbox();
    auto remote = b.createMailbox();
    const std::string body(8192, 'o');
    struct Case {
        std::string head, body;
    };
    const std::vector<Case> cases = {{"D", body}, {"", "only-body"}, {"only-head", ""}, {"W", "columns=80;lines=25"}};
    for (auto* to : {local.get(), remote.get()}) {
        const RAddress address = to->allocateAddress();
        for (const auto& c : cases) {
            const std::string whole = c.head + c.body;
            EXPECT_EQ(sender->write(address, c.head.data(), c.head.size(), c.body.data(), c.body.size(), 5000),
                      static_cast<int>(whole.size()));
            RMailboxMessage m;
            ASSERT_TRUE(to->read(m, 5000));
            EXPECT_EQ(m.payload, whole) << whole.substr(0, 20);
        }
        const std::string half(8192, 'h');
        EXPECT_EQ(sender->write(address, half.data(), half.size(), half.data(), half.size(), 5000), 16384);
        RMailboxMessage m;
        ASSERT_TRUE(to->read(m, 5000));
        EXPECT_EQ(m.payload, half + half);
        EXPECT_NE(exceptionText([&] { sender->write(address, "x", 1, half.data(), 16384, 0); }).find("bigger than 16384"),
                  std::string::npos);
    }
    const RAddress address = remote->allocateAddress();
    ASSERT_EQ(sender->write(address, "hidden-", 7, "piece", 5, 5000), 12);
    sender->payloadLoggable = true;
    ASSERT_EQ(sender->write(address, "shown-", 6, "joined", 6, 5000), 12);
    RMailboxMessage m;
    ASSERT_TRUE(remote->read(m, 5000));
    ASSERT_TRUE(remote->read(m, 5000));
    EXPECT_FALSE(capture.contains("hidden-"));
    EXPECT_FALSE(capture.contains("piece"));
    EXPECT_TRUE(capture.contains("shown-joined"));
}

}  // namespace
