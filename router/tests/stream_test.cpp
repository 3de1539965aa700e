// Router streams: the frame's bytes, the stream handshake against scripted
// ends, ordering, probes and the end of a stream, byte streams on top, and
// bulk transfers between two routers over TCP and TLS.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <thread>
#include <vector>

#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/tests/log_capture.h"
#include "router/CByteStream.h"
#include "router/CMailbox.h"
#include "router/CZlibByteStream.h"
#include "router/CStream.h"
#include "router/tests/router_test_util.h"

using namespace mrs;
using routertest::eventually;

namespace {

// Two routers of node 7; a's default route is b, over TCP or TLS.
struct TwoRouters {
    CMessageRouter a{0};
    std::unique_ptr<CMessageRouter> b = std::make_unique<CMessageRouter>(0);

    bool linkTcp()
    {
        a.setNodeID(7);
        b->setNodeID(7);
        return routertest::link(a, *b);
    }
    bool linkTls()
    {
        a.setNodeID(7);
        b->setNodeID(7);
        auto& certs = tlstest::Certificates::get();
        if (!certs.ok())
            return false;
        CTCPListenSocket listener(true);
        const uint16_t port = listener.listen("127.0.0.1", 0, 4);
        auto server = std::make_unique<COpenSSLSocket>(true, true, true);
        server->certificateFile = certs.pem("server");
        server->privateKeyFile = certs.key("server");
        server->setVerifyPeer(false);
        bool bOk = false;
        std::thread serverSide([&] {
            CTCPSocket accepted(true);
            if (!listener.accept(accepted, 20000))
                return;
            try {
                server->adoptConnection(accepted);
                bOk = b->connectToRouter(server.release(), 2, 2);
            } catch (const std::exception&) {
            }
        });
        auto client = std::make_unique<COpenSSLSocket>(false, true, true);
        client->trustedCertificatesFile = certs.pem("ca");
        client->setUseSystemTrust(false);
        CTCPSocket tcp(true);
        bool aOk = false;
        if (tcp.connect("127.0.0.1", port, 10000)) {
            try {
                client->adoptConnection(tcp);
                aOk = a.connectToRouter(client.release(), 1, 2);
            } catch (const std::exception&) {
            }
        }
        serverSide.join();
        return aOk && bOk;
    }
};

// A listener on b accepting one stream while a connects to it.
struct StreamPair {
    std::shared_ptr<CStream> client;
    std::shared_ptr<CStream> server;
    bool open(CMessageRouter& clientRouter, CMessageRouter& listenRouter)
    {
        auto listener = listenRouter.createStreamListener(0);
        std::thread t([&] { server = listener->accept(10000); });
        client = clientRouter.createStream(listener->getAddress(), 10000);
        t.join();
        return !client->readClosed() && !server->readClosed();
    }
};

std::string pattern(size_t n, uint32_t seed)
{
    std::string s(n, '\0');
    uint32_t x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    return s;
}

}  // namespace

TEST(StreamFrame, GoldenBytesAndDecoding)
{
    char buf[kStreamHeaderSize + 16];
    size_t n = encodeStreamFrame(buf, 0x00ff, 'I', "hello", 5);
    EXPECT_EQ(std::string(buf, n), "00ffIhello");
    n = encodeStreamFrame(buf, 0, 'O', "PING", 4);
    EXPECT_EQ(std::string(buf, n), "0000OPING");
    n = encodeStreamFrame(buf, 0xabcd, 'O', "EOF", 3);
    EXPECT_EQ(std::string(buf, n), "abcdOEOF");

    struct Case {
        const char* text;
        bool valid;
        uint16_t sequence;
        char type;
        const char* body;
    } cases[] = {
        {"00ffIhello", true, 0xff, 'I', "hello"}, {"00FFI", true, 0xff, 'I', ""},  // the check is numeric
        {"ffffOEOF", true, 0xffff, 'O', "EOF"},   {"0000", false, 0, 0, ""},
        {"", false, 0, 0, ""},                     {"00g0Ix", false, 0, 0, ""},
        {"-001I", false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        const StreamFrame f = decodeStreamFrame(c.text);
        EXPECT_EQ(f.valid, c.valid) << c.text;
        if (c.valid) {
            EXPECT_EQ(f.sequence, c.sequence) << c.text;
            EXPECT_EQ(f.type, c.type) << c.text;
            EXPECT_EQ(f.body, c.body) << c.text;
        }
    }
    EXPECT_EQ(getDelimitedField("connect|12|7:1500:2049", '|', 3), "7:1500:2049");
    EXPECT_EQ(getDelimitedField("accepted|", '|', 2), "");
    EXPECT_EQ(getDelimitedField("a|b|c", '|', 2), "b");
    EXPECT_EQ(getDelimitedField("a", '|', 2), "");
}

// The handshake's texts as the other end sees them, both roles scripted.
TEST(StreamHandshake, GoldenTexts)
{
    CMessageRouter r(0);
    r.setNodeID(3);
    auto fakeListener = r.createMailbox();
    const RAddress L = fakeListener->allocateAddress();
    std::shared_ptr<CStream> client;
    std::thread t([&] { client = r.createStream(L, 5000); });
    RMailboxMessage m;
    ASSERT_TRUE(fakeListener->read(m, 5000));
    const std::string req = m.payload;
    ASSERT_EQ(req.rfind("connect|", 0), 0u) << req;
    const std::string nonce = getDelimitedField(req, '|', 2);
    ASSERT_FALSE(nonce.empty());
    EXPECT_EQ(nonce.find_first_not_of("0123456789"), std::string::npos);
    EXPECT_LT(std::stoll(nonce), 2147483647);
    const RAddress clientAddr(getDelimitedField(req, '|', 3));
    EXPECT_EQ(req, "connect|" + nonce + "|" + clientAddr.toString());
    EXPECT_EQ(clientAddr.nodeID, 3u);
    EXPECT_EQ(clientAddr.routerID, r.getRouterID());
    EXPECT_GE(clientAddr.handlerID, 2048u);

    auto acceptBox = r.createMailbox();
    const RAddress S = acceptBox->allocateAddress();
    ASSERT_GT(acceptBox->write(clientAddr, "accepted|" + S.toString(), 1000), 0);
    ASSERT_TRUE(fakeListener->read(m, 5000));
    EXPECT_EQ(m.payload, "accepted acknowledged|" + clientAddr.toString());
    t.join();
    ASSERT_FALSE(client->readClosed());
    ASSERT_EQ(client->write("x", 1, 1000), 1);
    ASSERT_TRUE(acceptBox->read(m, 1000));
    EXPECT_EQ(m.payload, "0000Ix");

    // The listener's role against a scripted client.
    auto listener = r.createStreamListener(0);
    auto fakeClient = r.createMailbox();
    const RAddress C = fakeClient->allocateAddress();
    std::shared_ptr<CStream> server;
    std::thread lt([&] { server = listener->accept(5000); });
    ASSERT_GT(fakeClient->write(listener->getAddress(), "connect|42|" + C.toString(), 1000), 0);
    ASSERT_TRUE(fakeClient->read(m, 5000));
    ASSERT_EQ(m.payload.rfind("accepted|", 0), 0u);
    const RAddress Ma(getDelimitedField(m.payload, '|', 2));
    EXPECT_NE(Ma, listener->getAddress());
    ASSERT_GT(fakeClient->write(listener->getAddress(), "accepted acknowledged|" + C.toString(), 1000), 0);
    lt.join();
    ASSERT_FALSE(server->readClosed());
    ASSERT_EQ(server->write("yz", 2, 1000), 2);
    ASSERT_TRUE(fakeClient->read(m, 1000));
    EXPECT_EQ(m.payload, "0000Iyz");
    EXPECT_EQ(m.origin, RAddress(3, r.getRouterID(), 0));
}

// Handshake variants against a listener of router b, spoken by hand from
// router a (or a third router).
TEST(StreamHandshake, Variants)
{
    TwoRouters rs;
    ASSERT_TRUE(rs.linkTcp());
    CMessageRouter& b = *rs.b;
    auto listener = b.createStreamListener(0);
    const RAddress L = listener->getAddress();
    auto client = rs.a.createMailbox();
    const RAddress C = client->allocateAddress();
    RMailboxMessage m;

    // Duplicate connect: one reply only.
    ASSERT_GT(client->write(L, "connect|1|" + C.toString(), 1000), 0);
    ASSERT_GT(client->write(L, "connect|1|" + C.toString(), 1000), 0);
    EXPECT_TRUE(listener->accept(300)->readClosed());
    ASSERT_TRUE(client->read(m, 2000));
    EXPECT_EQ(m.payload.rfind("accepted|", 0), 0u);
    EXPECT_FALSE(client->read(m, 200)) << m.payload;
    EXPECT_EQ(listener->backlogSize(), 1u);
    EXPECT_EQ(listener->seenRequestsSize(), 1u);

    // Late acknowledgement: it waits in the mailbox for the next accept.
    ASSERT_GT(client->write(L, "accepted acknowledged|" + C.toString(), 1000), 0);
    auto late = listener->accept(2000);
    ASSERT_FALSE(late->readClosed());
    EXPECT_EQ(late->getPeerAddress(), C);
    EXPECT_EQ(listener->backlogSize(), 0u);
    // A second acknowledgement finds no backlog entry.
    {
        LogCapture cap(LogCapture::allLevels(BC_MRS_STREAM));
        ASSERT_GT(client->write(L, "accepted acknowledged|" + C.toString(), 1000), 0);
        EXPECT_TRUE(listener->accept(300)->readClosed());
        EXPECT_TRUE(cap.contains("did not find address in backlog.. ignoring"));
    }

    // Wrong addresses: zero fields, and an address on another router than
    // the request's sender (the listener would answer a third party).
    {
        LogCapture cap(LogCapture::allLevels(BC_MRS_STREAM));
        ASSERT_GT(client->write(L, "connect|2|", 1000), 0);
        ASSERT_GT(client->write(L, "connect|3|7:0:5", 1000), 0);
        const RAddress elsewhere(7, b.getRouterID(), 9999);
        ASSERT_GT(client->write(L, "connect|4|" + elsewhere.toString(), 1000), 0);
        ASSERT_GT(client->write(L, std::string("hello"), 1000), 0);
        EXPECT_TRUE(listener->accept(500)->readClosed());
        EXPECT_EQ(cap.count(BC_MRS_STREAM, BL_ERROR, "invalid address.. ignoring"), 2u);
        EXPECT_TRUE(cap.contains("names " + elsewhere.toString()));
        EXPECT_TRUE(cap.contains("error unhandled msg.. ignoring"));
        EXPECT_EQ(listener->backlogSize(), 0u);
    }

    // The client's side: replies that are no accept, or name nothing usable.
    struct Reply {
        const char* text;
        const char* logged;
    } replies[] = {
        {"acceptedX|7:1:2", "invalid accept status"},
        {"accepted|", "invalid address.. ignoring"},
        {"accepted|0:0:0", "invalid address.. ignoring"},
        {"accepted|7:1500:0", "invalid address.. ignoring"},
    };
    auto fake = b.createMailbox();
    const RAddress F = fake->allocateAddress();
    for (const Reply& r : replies) {
        LogCapture cap(LogCapture::allLevels(BC_MRS_STREAM));
        std::thread t([&] {
            RMailboxMessage req;
            if (fake->read(req, 5000))
                fake->write(RAddress(getDelimitedField(req.payload, '|', 3)), std::string(r.text), 1000);
        });
        auto s = rs.a.createStream(F, 3000);
        t.join();
        EXPECT_TRUE(s->readClosed()) << r.text;
        EXPECT_TRUE(s->writeClosed()) << r.text;
        EXPECT_TRUE(cap.contains(r.logged)) << r.text;
    }
    // An accept naming a mailbox of another router than its sender.
    {
        std::thread t([&] {
            RMailboxMessage req;
            if (fake->read(req, 5000))
                fake->write(RAddress(getDelimitedField(req.payload, '|', 3)),
                            "accepted|" + RAddress(7, 5555, 2049).toString(), 1000);
        });
        EXPECT_TRUE(rs.a.createStream(F, 3000)->readClosed());
        t.join();
    }
    // No mailbox at the listener's address on this router: -1 at once.
    EXPECT_TRUE(rs.a.createStream(RAddress(7, rs.a.getRouterID(), 4242), 5000)->readClosed());
}

// The client repeats its request each second; a listener answering only the
// third copy still yields one stream, and a short time-out becomes 500 ms.
TEST(StreamHandshake, RepeatsAndTimeouts)
{
    CMessageRouter r(0);
    auto fake = r.createMailbox();
    const RAddress F = fake->allocateAddress();
    std::atomic<int> copies{0};
    std::string first;
    std::thread t([&] {
        RMailboxMessage req;
        while (fake->read(req, 4000)) {
            if (++copies == 1)
                first = req.payload;
            EXPECT_EQ(req.payload, first);
            if (copies == 3) {
                const RAddress c(getDelimitedField(req.payload, '|', 3));
                auto acc = r.createMailbox();
                const RAddress S = acc->allocateAddress();
                acc->write(c, "accepted|" + S.toString(), 1000);
                fake->read(req, 4000);  // the acknowledgement
                return;
            }
        }
    });
    auto s = r.createStream(F, 10000);
    t.join();
    EXPECT_EQ(copies.load(), 3);
    EXPECT_FALSE(s->readClosed());

    const int64_t start = clocks::monotonicMs();
    EXPECT_TRUE(r.createStream(F, 1)->readClosed());
    const int64_t took = clocks::monotonicMs() - start;
    EXPECT_GE(took, 450);
    EXPECT_LT(took, 3000);
}

TEST(Stream, OrderLimitsAndEof)
{
    CMessageRouter r(0);
    StreamPair p;
    ASSERT_TRUE(p.open(r, r));
    std::string out;
    EXPECT_EQ(p.client->write("", 0, 1000), 0);  // a five-byte frame
    EXPECT_EQ(p.client->write("abc", 3, 1000), 3);
    EXPECT_EQ(p.server->read(out, 1000), 0);  // the empty payload reads like a time-out
    EXPECT_EQ(p.server->read(out, 1000), 3);
    EXPECT_EQ(out, "abc");
    EXPECT_EQ(p.server->read(out, 0), 0);

    const std::string max(16379, 'm');
    EXPECT_EQ(p.client->write(max.data(), max.size(), 1000), 16379);
    const std::string over(16380, 'o');
    try {
        p.client->write(over.data(), over.size(), 1000);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "send -- the given payload is bigger than 16379");
    }
    char small[100];
    int len = sizeof small;
    EXPECT_THROW(p.server->read(small, len, 1000), std::runtime_error);
    char big[16380];
    EXPECT_EQ(p.client->write("q", 1, 1000), 1);
    len = sizeof big;
    EXPECT_EQ(p.server->read(big, len, 1000), 1);
    EXPECT_EQ(len, 1);
    EXPECT_EQ(std::string(big), "q");

    // close twice sends one EOF; both ends are then closed.
    p.client->close();
    p.client->close();
    EXPECT_EQ(p.server->read(out, 1000), -1);
    EXPECT_TRUE(p.server->readClosed() && p.server->writeClosed());
    LogCapture cap(LogCapture::allLevels(BC_MRS_STREAM));
    EXPECT_EQ(p.server->write("z", 1, 100), -1);
    EXPECT_TRUE(cap.contains("write: writeEOF is true -- returning -1"));
    EXPECT_EQ(p.client->read(out, 0), -1);

    // The closed form fails at once.
    CStream closed;
    EXPECT_EQ(closed.write("a", 1, 0), -1);
    EXPECT_EQ(closed.read(out, 0), -1);
    EXPECT_EQ(closed.getRouter(), nullptr);
}

TEST(Mailbox, QueuedStreamEndsAreCountedByOriginAsFramesComeAndGo)
{
    // Ends behind data and probes are counted as they are queued, by their
    // origin's node and router, and leave the count as they are read or
    // drained; other frames, an "EOF" of data and a malformed header are
    // no end.
    CMessageRouter r(0);
    auto from = r.createMailbox();
    auto to = r.createMailbox();
    from->allocateAddress();
    const RAddress T = to->allocateAddress();
    const RAddress origin(r.getNodeID(), r.getRouterID(), 0);
    for (const char* payload : {"0000Ix", "0001OPING", "0002IEOF", "zzzzOEOF", "0003OEOF", "0004OEOFx", "0005OEOF"})
        ASSERT_GT(from->write(T, std::string(payload), 1000), 0) << payload;
    EXPECT_EQ(to->queuedStreamEnds(origin), 2u);
    EXPECT_EQ(to->queuedStreamEnds(RAddress(r.getNodeID(), r.getRouterID() + 1, 0)), 0u);
    EXPECT_EQ(to->queuedStreamEnds(RAddress(r.getNodeID() + 1, r.getRouterID(), 0)), 0u);
    std::string payload;
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(to->readPayload(payload, 1000));
    EXPECT_EQ(payload, "0003OEOF");
    EXPECT_EQ(to->queuedStreamEnds(origin), 1u);
    ASSERT_TRUE(to->readPayload(payload, 1000));
    EXPECT_EQ(to->queuedStreamEnds(origin), 1u);
    ASSERT_TRUE(to->readPayload(payload, 1000));
    EXPECT_EQ(to->queuedStreamEnds(origin), 0u);
    ASSERT_GT(from->write(T, std::string("0006OEOF"), 1000), 0);
    EXPECT_EQ(to->queuedStreamEnds(origin), 1u);
    to->unregisterAllHandlerIDs();
    EXPECT_EQ(to->queuedStreamEnds(origin), 0u);
}

TEST(Stream, EofFromTheListenerSide)
{
    CMessageRouter r(0);
    StreamPair p;
    ASSERT_TRUE(p.open(r, r));
    p.server.reset();  // destruction closes
    std::string out;
    EXPECT_EQ(p.client->read(out, 2000), -1);
}

// A writer waiting for room in its peer's full queue, with no time limit,
// learns of the peer's close at once: the closed stream's mailbox is gone.
// Before, it waited for a reader that would never come.
TEST(Stream, WriterWaitingOnAFullPeerFailsWhenThePeerCloses)
{
    CMessageRouter r(0);
    StreamPair p;
    ASSERT_TRUE(p.open(r, r));
    const std::string block(16379, 'f');
    int written = 0;
    while (p.server->write(block.data(), block.size(), 0) > 0)
        ++written;
    EXPECT_GT(written, 600);  // the queue's 10 MiB bound, reached
    std::atomic<int> result{1};
    std::thread writer([&] { result = p.server->write(block.data(), block.size(), -1); });
    p.client->close();
    EXPECT_TRUE(eventually([&] { return result.load() != 1; }));
    writer.join();  // on failure, the router's shutdown ends the wait
    EXPECT_EQ(result.load(), -1);
    EXPECT_EQ(p.server->write("x", 1, -1), -1);
}

// Frames are checked against the sequence; 65536 frames wrap to "0000".
TEST(Stream, SequenceWrapAndGap)
{
    CMessageRouter r(0);
    auto a = r.createMailbox();
    auto b = r.createMailbox();
    const RAddress aAddr = a->allocateAddress();
    const RAddress bAddr = b->allocateAddress();
    CStream s(a, bAddr);
    RMailboxMessage m;
    for (int i = 0; i < 65537; ++i) {
        ASSERT_EQ(s.write("w", 1, 1000), 1);
        ASSERT_TRUE(b->read(m, 1000));
        if (i == 255) {
            EXPECT_EQ(m.payload, "00ffIw");
        }
    }
    EXPECT_EQ(m.payload, "0000Iw");

    CStream reader(b, aAddr);
    std::string out;
    for (int i = 0; i < 65536; ++i) {
        char f[8];
        const size_t n = encodeStreamFrame(f, static_cast<uint16_t>(i), 'I', "r", 1);
        ASSERT_GT(a->write(bAddr, f, n, 1000), 0);
        ASSERT_EQ(reader.read(out, 1000), 1) << i;
    }
    char f[8];
    ASSERT_GT(a->write(bAddr, f, encodeStreamFrame(f, 0, 'I', "r", 1), 1000), 0);
    EXPECT_EQ(reader.read(out, 1000), 1);
    LogCapture cap(LogCapture::allLevels(BC_MRS_STREAM));
    ASSERT_GT(a->write(bAddr, f, encodeStreamFrame(f, 2, 'I', "r", 1), 1000), 0);  // one ahead
    EXPECT_EQ(reader.read(out, 1000), -1);
    EXPECT_TRUE(cap.contains("read: payload came out of order (0002 != 0001)"));
    EXPECT_TRUE(reader.readClosed() && reader.writeClosed());
}

TEST(Stream, MalformedAndUnknownControlFrames)
{
    CMessageRouter r(0);
    auto a = r.createMailbox();
    auto b = r.createMailbox();
    const RAddress aAddr = a->allocateAddress();
    const RAddress bAddr = b->allocateAddress();
    std::string out;
    {
        CStream reader(b, aAddr);
        ASSERT_GT(a->write(bAddr, std::string("0000OWHAT"), 1000), 0);
        EXPECT_THROW(reader.read(out, 1000), std::runtime_error);
    }
    for (const char* bad : {"00", "zzzzI", ""}) {
        auto c = r.createMailbox();
        const RAddress cAddr = c->allocateAddress();
        CStream reader(c, aAddr);
        ASSERT_GT(a->write(cAddr, std::string(bad), 1000), -1);
        EXPECT_EQ(reader.read(out, 1000), -1) << bad;
    }
}

// An idle reader probes its peer every 5 s; the probes are consumed
// silently and advance the sequence.
TEST(Stream, IdleReaderSendsPing)
{
    CMessageRouter r(0);
    StreamPair p;
    ASSERT_TRUE(p.open(r, r));
    std::string out;
    EXPECT_EQ(p.client->read(out, 5600), 0);
    ASSERT_EQ(p.client->write("after", 5, 1000), 5);  // sequence 0001 after the PING
    EXPECT_EQ(p.server->read(out, 1000), 5);
    EXPECT_EQ(out, "after");
}

// A peer whose mailbox is gone makes the probe fail.
TEST(Stream, PingToVanishedLocalPeerEnds)
{
    CMessageRouter r(0);
    auto a = r.createMailbox();
    a->allocateAddress();
    CStream s(a, RAddress(0, r.getRouterID(), 7777));
    std::string out;
    const int64_t start = clocks::monotonicMs();
    EXPECT_EQ(s.read(out, -1), -1);
    EXPECT_LT(clocks::monotonicMs() - start, 8000);
    EXPECT_TRUE(s.readClosed() && s.writeClosed());
}

// Whether the peer's end is queued is seen without reading: probes before
// it are passed over, data before it means no end yet, and nothing the
// check looked at is taken from a later read.
TEST(Stream, AQueuedEndIsSeenWithoutTakingData)
{
    CMessageRouter r(0);
    auto peer = r.createMailbox();
    const RAddress peerAddr = peer->allocateAddress();
    struct Case {
        std::vector<std::string> frames;
        bool ended;
        std::vector<int> reads;  // what read() then gives, in order
    };
    const std::vector<Case> cases{
        {{}, false, {0}},
        {{"0000OPING"}, false, {0}},
        {{"0000OEOF"}, true, {-1}},
        {{"0000OPING", "0001OPING", "0002OEOF"}, true, {-1}},
        {{"0000Ilines", "0001OEOF"}, false, {5, -1}},
        {{"0000OPING", "0001Ilines", "0002OEOF"}, false, {5, -1}},
        {{"zzzzOEOF"}, false, {-1}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.frames.empty() ? std::string("(none)") : c.frames.back());
        auto box = r.createMailbox();
        const RAddress boxAddr = box->allocateAddress();
        CStream s(box, peerAddr);
        for (const std::string& f : c.frames)
            ASSERT_GT(peer->write(boxAddr, f, 1000), 0);
        EXPECT_EQ(s.endQueued(), c.ended);
        EXPECT_EQ(s.endQueued(), c.ended) << "asking twice changes nothing";
        EXPECT_EQ(box->queuedFrames(), c.frames.size());
        for (int expected : c.reads) {
            std::string out;
            EXPECT_EQ(s.read(out, expected == 0 ? 0 : 1000), expected);
            if (expected == 5) {
                EXPECT_EQ(out, "lines");
            }
        }
    }
    // A frame from another router is no end of this stream; a closed stream has ended.
    CMessageRouter other(0);
    auto box = r.createMailbox();
    const RAddress boxAddr = box->allocateAddress();
    CStream s(box, RAddress(0, other.getRouterID(), 5));
    ASSERT_GT(peer->write(boxAddr, std::string("0000OEOF"), 1000), 0);
    EXPECT_FALSE(s.endQueued());
    s.close();
    EXPECT_TRUE(s.endQueued());
}

// A frame of a third router addressed to a stream's mailbox is dropped.
TEST(Stream, FrameFromThirdRouterIsDropped)
{
    CMessageRouter a(0), hub(0), c(0);
    for (CMessageRouter* r : {&a, &hub, &c})
        r->setNodeID(7);
    ASSERT_TRUE(routertest::link(a, hub));
    ASSERT_TRUE(routertest::link(c, hub));
    StreamPair p;
    ASSERT_TRUE(p.open(a, hub));
    // The client's mailbox address, as the server's peer.
    const RAddress target = p.server->getPeerAddress();
    auto intruder = c.createMailbox();
    intruder->allocateAddress();
    LogCapture cap(LogCapture::allLevels(BC_MRS_STREAM));
    ASSERT_GT(intruder->write(target, std::string("0000Iforged"), 2000), 0);
    ASSERT_TRUE(eventually([&] { return p.client->getMailbox()->queuedFrames() == 1; }));
    ASSERT_EQ(p.server->write("real", 4, 2000), 4);
    std::string out;
    ASSERT_EQ(p.client->read(out, 3000), 4);
    EXPECT_EQ(out, "real");
    EXPECT_TRUE(cap.contains("that is not the stream's peer"));
}

TEST(ByteStream, ReadsWritesAndLines)
{
    CMessageRouter r(0);
    StreamPair p;
    ASSERT_TRUE(p.open(r, r));
    CByteStream w(p.client, true);
    CByteStream rd(p.server, true);
    EXPECT_EQ(w.getPayloadSize(), 16379u);
    char buf[100000];
    ASSERT_TRUE(w.write("abc", 3));
    EXPECT_EQ(rd.read(buf, 10), 3);  // not fully: what is there
    const std::string big = pattern(100000, 1);
    ASSERT_TRUE(w.write(big.data(), big.size()));
    EXPECT_EQ(rd.read(buf, sizeof buf, nullptr, true), 100000);
    EXPECT_EQ(std::memcmp(buf, big.data(), big.size()), 0);

    // 40000 bytes leave as 16379, 16379 and 7242.
    auto raw = r.createMailbox();
    const RAddress rawAddr = raw->allocateAddress();
    auto own = r.createMailbox();
    own->allocateAddress();
    {
        CByteStream cut(std::make_shared<CStream>(own, rawAddr), true);
        ASSERT_TRUE(cut.write(big.data(), 40000));
        std::string m;
        for (size_t expect : {16379u, 16379u, 7242u}) {
            ASSERT_TRUE(raw->readPayload(m, 1000));
            EXPECT_EQ(m.size(), expect + 5u);
        }
    }

    ASSERT_TRUE(w.write("ab", 2));
    ASSERT_TRUE(w.write("c\r\nrest", 7));
    std::string line;
    EXPECT_TRUE(rd.readLine(line, 4096));
    EXPECT_EQ(line, "abc\r");
    EXPECT_FALSE(rd.readLine(line, 4));
    EXPECT_EQ(line, "rest");
    const std::string noNewline(5000, 'n');
    ASSERT_TRUE(w.write(noNewline.data(), noNewline.size()));
    EXPECT_FALSE(rd.readLine(line, 4096));
    EXPECT_EQ(line.size(), 4096u);
    EXPECT_EQ(rd.read(buf, sizeof buf), 904);

    // Buffered writes go out on flush.
    w.setBufferSize(1000);
    ASSERT_TRUE(w.write("buffered", 8));
    EXPECT_EQ(rd.getStream()->read(line, 0), 0);
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(rd.read(buf, 100), 8);

    // A cancel flag set by another thread ends a blocked read.
    bool cancel = false;
    std::thread setter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        __atomic_store_n(&cancel, true, __ATOMIC_RELAXED);
    });
    const int64_t start = clocks::monotonicMs();
    EXPECT_EQ(rd.read(buf, 10, &cancel), 0);
    EXPECT_LT(clocks::monotonicMs() - start, 3000);
    setter.join();

    // flush on a closed stream with bytes pending reports the failure.
    ASSERT_TRUE(w.write("lost?", 5));
    w.close();
    EXPECT_FALSE(w.isOpen());
    EXPECT_FALSE(w.flush());
    EXPECT_FALSE(w.write(big.data(), 2000));
    EXPECT_EQ(rd.read(buf, 10), 0);  // the EOF: nothing more
}

TEST(ByteStream, OverAClosedStream)
{
    CByteStream b(std::make_shared<CStream>(), true);
    EXPECT_EQ(b.getPayloadSize(), 1u);
    EXPECT_FALSE(b.isOpen());
    EXPECT_FALSE(b.flush());
    char c;
    EXPECT_EQ(b.read(&c, 1), 0);
}

// 10 MiB through a byte stream between two routers, plain or compressed,
// with a reader slower than the writer so that the send window stalls.
class StreamTransfer : public ::testing::TestWithParam<std::tuple<bool, bool>> {};

TEST_P(StreamTransfer, TenMiBInOrder)
{
    const auto [tls, compressed] = GetParam();
    TwoRouters rs;
    ASSERT_TRUE(tls ? rs.linkTls() : rs.linkTcp());
    StreamPair p;
    ASSERT_TRUE(p.open(rs.a, *rs.b));
    const std::string data = pattern(10 * 1024 * 1024, 7);
    std::atomic<bool> writeOk{false};
    std::thread writer([&, compressed = compressed] {
        std::unique_ptr<CByteStream> w = compressed ? std::make_unique<CZlibByteStream>(p.client, false, true)
                                                    : std::make_unique<CByteStream>(p.client, false);
        bool ok = true;
        for (size_t at = 0; ok && at < data.size(); at += 100000)
            ok = w->write(data.data() + at, std::min<size_t>(100000, data.size() - at));
        writeOk = ok && w->flush();
    });
    std::unique_ptr<CByteStream> rd = compressed ? std::make_unique<CZlibByteStream>(p.server, true, false)
                                                 : std::make_unique<CByteStream>(p.server, false);
    std::string got;
    got.reserve(data.size());
    std::vector<char> buf(70000);
    int slow = 0;
    while (got.size() < data.size()) {
        const int n = rd->read(buf.data(), buf.size());
        if (n <= 0)
            break;
        got.append(buf.data(), static_cast<size_t>(n));
        if (++slow < 40)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));  // lets the window fill
    }
    writer.join();
    EXPECT_TRUE(writeOk);
    ASSERT_EQ(got.size(), data.size());
    EXPECT_TRUE(got == data);
}

INSTANTIATE_TEST_SUITE_P(Links, StreamTransfer, ::testing::Combine(::testing::Bool(), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param) ? "Tls" : "Tcp") +
                                    (std::get<1>(info.param) ? "Compressed" : "Plain");
                         });

// A link dropped mid-stream: the writer sees the failure, the reader gets
// an in-order prefix and then the end, within the probe window.
TEST(StreamTransferFailure, LinkDroppedMidStream)
{
    TwoRouters rs;
    ASSERT_TRUE(rs.linkTcp());
    StreamPair p;
    ASSERT_TRUE(p.open(rs.a, *rs.b));
    const std::string data = pattern(4 * 1024 * 1024, 9);
    std::atomic<bool> writeOk{true};
    std::thread writer([&] {
        CByteStream w(p.client, false);
        writeOk = w.write(data.data(), data.size());
    });
    std::string got;
    {
        CByteStream rd(p.server, false);
        std::vector<char> buf(20000);
        bool dropped = false;
        const int64_t start = clocks::monotonicMs();
        for (;;) {
            const int n = rd.read(buf.data(), buf.size());
            if (n <= 0)
                break;
            got.append(buf.data(), static_cast<size_t>(n));
            if (!dropped && got.size() > 200000) {
                rs.b->shutdownRouterConnection(RAddress(7, rs.a.getRouterID(), 0), false);
                dropped = true;
            }
        }
        EXPECT_LT(clocks::monotonicMs() - start, 30000);
    }
    writer.join();
    EXPECT_FALSE(writeOk);
    EXPECT_LT(got.size(), data.size());
    EXPECT_EQ(got, data.substr(0, got.size()));
}

// A reader whose window toward its peer is exhausted cannot send probes;
// once the link to the peer is gone its read still ends.
TEST(StreamTransferFailure, VanishedPeerBehindFullWindowEndsTheReader)
{
    TwoRouters rs;
    ASSERT_TRUE(rs.linkTcp());
    StreamPair p;
    ASSERT_TRUE(p.open(rs.a, *rs.b));
    const std::string chunk(16000, 'f');
    int sent = 0;
    while (p.client->write(chunk.data(), chunk.size(), 0) > 0)
        ++sent;
    ASSERT_GT(sent, 0);
    ASSERT_TRUE(rs.b->shutdownRouterConnection(RAddress(7, rs.a.getRouterID(), 0), false));
    ASSERT_TRUE(eventually([&] { return rs.a.linkCount() == 0; }));
    std::string out;
    const int64_t start = clocks::monotonicMs();
    EXPECT_EQ(p.client->read(out, -1), -1);
    EXPECT_LT(clocks::monotonicMs() - start, 12000);
}
