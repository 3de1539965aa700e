// Addresses, the frame header and handshake lines byte for byte, the
// window reconciliation, the read buffer and the write queue.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "misc/Socket/src/tests/socket_test_util.h"
#include "router/CSocketWriteQueue.h"
#include "router/LinkProtocol.h"
#include "router/RAddress.h"

using namespace mrs;

// Holds the link layer's text and byte formats and its limits to exact values, mostly through
// tables that test both sides of a boundary. The address, header, handshake and window tests call
// pure functions and share no state. The read buffer tests build frames with frameOfLength and
// pass them through feed, which repeats the cycle the buffer requires: prepare, copy, commit,
// process. The write queue test needs a real loopback connection, because it depends on a socket
// that stops taking bytes.
TEST(RAddress, ParsesAndPrints)
{
    struct Case {
        const char* text;
        // Missing or non-numeric fields read as 0 and fields after the third are dropped. Each
        // number stops at its first non-digit, so "12abc" gives 12. Too large a value saturates at
        // 4294967295, and "-1" wraps to the same number.
        RAddress want;
    } cases[] = {
        {"", {0, 0, 0}},          {"3:1:2048", {3, 1, 2048}}, {"7", {7, 0, 0}},        {"7:", {7, 0, 0}},
        {"::5", {0, 0, 5}},       {" 4:5:6", {4, 5, 6}},      {"4 :5:6", {4, 5, 6}},   {"5:7", {5, 7, 0}},
        {":7:9", {0, 7, 9}},      {"4294967296:1:1", {4294967295u, 1, 1}},         {"-1:1:1", {4294967295u, 1, 1}},
        {"a:b:c", {0, 0, 0}},     {"1:2:3:4:5", {1, 2, 3}},   {"12abc:+3:\t9", {12, 3, 9}},
    };
    for (const auto& c : cases) {
        const RAddress a(c.text);
        EXPECT_EQ(a, c.want) << c.text;
        // Printing and parsing again must give the same address, even for input that was not in
        // the normal form.
        EXPECT_EQ(RAddress(a.toString()), a) << c.text;
    }
    EXPECT_EQ(RAddress().toString(), "0:0:0");
    EXPECT_EQ(RAddress(1, 1500, 2051).toString(), "1:1500:2051");
    // Order goes by node, then router, then handler: router 0 sorts before router 2 despite its
    // larger handler. The last check needs an unsigned comparison, since 4294967295 taken as
    // signed would be -1 and sort before 5.
    EXPECT_LT(RAddress(1, 0, 9), RAddress(1, 2, 0));
    EXPECT_LT(RAddress(1, 2, 0), RAddress(2, 0, 0));
    EXPECT_LT(RAddress(1, 5, 0), RAddress(1, 4294967295u, 0));
}

// The header as the link protocol lays it out: nine 32-bit little-endian words.
TEST(LinkProtocol, FrameHeaderGoldenBytes)
{
    FrameHeader h;
    // The length counts the header as well: 36 + 2 = 38, which is the leading 0x26 in the expected
    // bytes.
    h.length = 36 + 2;
    h.srcNodeID = 3;
    h.srcRouterID = 1500;        // 0x05DC
    h.dstNodeID = 3;
    // Four different bytes make a wrong byte order visible: they must appear as 04 03 02 01.
    h.dstRouterID = 0x01020304;
    h.dstHandlerID = 2048;       // 0x0800
    h.flowControlKey = 0xAABBCCDD;
    h.flags = 1;
    h.ttl = 5;
    const std::vector<uint8_t> frame = buildFrame(h, "hi", 2);
    const uint8_t want[] = {0x26, 0, 0, 0,  3, 0, 0, 0,  0xDC, 0x05, 0, 0,  3, 0, 0, 0,
                            0x04, 0x03, 0x02, 0x01,  0x00, 0x08, 0, 0,  0xDD, 0xCC, 0xBB, 0xAA,
                            1, 0, 0, 0,  5, 0, 0, 0,  'h', 'i'};
    // Has to stop the test on a mismatch, because the memcmp below would otherwise read past a
    // shorter frame.
    ASSERT_EQ(frame.size(), sizeof want);
    EXPECT_EQ(0, std::memcmp(frame.data(), want, sizeof want));
    const FrameHeader back = FrameHeader::decode(frame.data());
    EXPECT_EQ(back.dstRouterID, 0x01020304u);
    EXPECT_EQ(back.flowControlKey, 0xAABBCCDDu);
    EXPECT_EQ(back.payloadSize(), 2u);
}

TEST(LinkProtocol, HandshakeLinesGolden)
{
    EXPECT_EQ(std::string(kHelloLine) + "\n", "hello Mrs. Router\n");
    EXPECT_EQ((std::string(kHelloLine) + "\n").size(), 18u);
    EXPECT_EQ(propertiesLine(65536), "send_window_size=65536\n");
    EXPECT_EQ(parsePeerWindow("send_window_size=131072"), 131072);
    // An unknown property and an unreadable number both give 0, which reconcileWindows refuses as
    // a peer window.
    EXPECT_EQ(parsePeerWindow("other=1"), 0);
    EXPECT_EQ(parsePeerWindow("send_window_size=abc"), 0);
    EXPECT_EQ(parseHandshakeNumber("1024"), 1024u);
    EXPECT_EQ(parseHandshakeNumber(""), 0u);
    EXPECT_EQ(parseHandshakeNumber("x"), 0u);
}

TEST(LinkProtocol, WindowReconciliation)
{
    struct Case {
        int32_t own, peer;
        bool ok;
        // On success this is the window to use; on refusal it is the side's own value unchanged.
        // 65536 gives way to the other side's size, so 65536 with 131072 yields 131072, but two
        // other sizes that differ, 200000 and 300000, are refused. 104857600 is the largest size
        // accepted, on either side.
        int32_t window;
    } cases[] = {
        {65536, 65536, true, 65536},        {65536, 131072, true, 131072},   {200000, 65536, true, 200000},
        {200000, 300000, false, 200000},    {65536, 104857600, true, 104857600},
        {65536, 104857601, false, 65536},   {65536, 0, false, 65536},         {0, 0, false, 0},
        {104857601, 65536, false, 104857601},
    };
    for (const auto& c : cases) {
        const WindowVerdict v = reconcileWindows(c.own, c.peer, "line");
        EXPECT_EQ(v.ok, c.ok) << c.own << " " << c.peer << " " << v.message;
        EXPECT_EQ(v.window, c.window) << c.own << " " << c.peer;
    }
    EXPECT_EQ(reconcileWindows(65536, 0, "x=1").message, "The peer sent an invalid send window in its properties [x=1]");
}

namespace {
// length is the whole frame and must be at least 36; with 35 the unsigned subtraction would wrap
// and ask for about 4 GiB. The header's length field is left to buildFrame.
std::vector<uint8_t> frameOfLength(uint32_t length)
{
    FrameHeader h;
    std::vector<uint8_t> payload(length - 36, 'p');
    return buildFrame(h, payload.data(), payload.size());
}

// Appends the length of each completed frame to seen, which is not cleared between calls. Bytes of
// an unfinished frame stay in b, so a later call can complete it.
LinkReadBuffer::Result feed(LinkReadBuffer& b, const std::vector<uint8_t>& bytes, std::vector<uint32_t>& seen)
{
    size_t pos = 0;
    while (pos < bytes.size()) {
        if (b.prepare() != LinkReadBuffer::Result::Ok)
            return LinkReadBuffer::Result::BufferLimit;
        // A frame may be larger than the space free at the moment, so it goes in over several
        // rounds. Processing after each commit lets finished frames make room for the next piece.
        const size_t n = std::min(b.freeSize(), bytes.size() - pos);
        std::memcpy(b.freeSpace(), bytes.data() + pos, n);
        b.commit(n);
        pos += n;
        const auto r = b.process([&](uint8_t*, uint32_t len) { seen.push_back(len); });
        if (r != LinkReadBuffer::Result::Ok)
            return r;
    }
    return LinkReadBuffer::Result::Ok;
}
}  // namespace

TEST(LinkProtocol, ReadBufferCutsFrames)
{
    LinkReadBuffer b;
    std::vector<uint32_t> seen;
    std::vector<uint8_t> bytes = frameOfLength(40);
    // One byte short of the 36-byte header, so no frame can be cut yet and all 35 bytes must stay
    // buffered. The 5 bytes that follow complete the frame of 40.
    bytes.resize(35);
    EXPECT_EQ(feed(b, bytes, seen), LinkReadBuffer::Result::Ok);
    EXPECT_TRUE(seen.empty());
    EXPECT_EQ(b.used(), 35u);
    const std::vector<uint8_t> whole = frameOfLength(40);
    EXPECT_EQ(feed(b, std::vector<uint8_t>(whole.begin() + 35, whole.end()), seen), LinkReadBuffer::Result::Ok);
    EXPECT_EQ(seen, std::vector<uint32_t>{40});
    EXPECT_EQ(b.used(), 0u);
}

// Every length the header check accepts fits the buffer, so a legal frame
// never ends a link; the lengths either side of the limits do.
TEST(LinkProtocol, OneFrameLengthLimitForHeaderAndBuffer)
{
    for (uint32_t length : {36u, 149760u, 149761u, 164132u}) {
        LinkReadBuffer b;
        std::vector<uint32_t> seen;
        EXPECT_EQ(feed(b, frameOfLength(length), seen), LinkReadBuffer::Result::Ok) << length;
        EXPECT_EQ(seen, std::vector<uint32_t>{length});
    }
    for (uint32_t length : {35u, 164133u, 0u, 0xFFFFFFFFu}) {
        LinkReadBuffer b;
        // Only a header is fed, so BadLength has to come from the length field itself, before a
        // payload arrives. 35 is one below the smallest frame and 164133 one above the largest.
        std::vector<uint8_t> bytes(36, 0);
        writeLE32(bytes.data(), length);
        std::vector<uint32_t> seen;
        EXPECT_EQ(feed(b, bytes, seen), LinkReadBuffer::Result::BadLength) << length;
    }
}

TEST(WriteQueue, QueuesWhatTheSocketDoesNotTake)
{
    LoopbackConnection c;
    ASSERT_TRUE(c.open());
    CSocketWriteQueue q(c.client.get(), false);
    // Starts as true so that the check below proves write clears it.
    bool eof = true;
    EXPECT_FALSE(q.write("abc", 3, eof));
    EXPECT_FALSE(eof);
    EXPECT_EQ(q.getAmountQueued(), 0);
    // Fill the socket until it refuses bytes, then the rest queues.
    std::vector<uint8_t> big(1 << 20, 'x');
    bool queued = false;
    // The server never reads, so the socket buffers fill up. The loop ends after 64 MiB at the
    // latest, and the assertion then fails instead of the test hanging.
    for (int i = 0; i < 64 && !queued; ++i)
        queued = q.write(big.data(), static_cast<int>(big.size()), eof);
    ASSERT_TRUE(queued);
    const int before = q.getAmountQueued();
    EXPECT_GT(before, 0);
    // Returns false although the byte is queued: true came from the write that first left bytes
    // behind, not from one that adds to a queue already holding some.
    EXPECT_FALSE(q.write("z", 1, eof));  // appended behind, never written ahead
    EXPECT_EQ(q.getAmountQueued(), before + 1);
    EXPECT_FALSE(q.write("z", 0, eof));
    EXPECT_EQ(q.getAmountQueued(), before + 1);
    EXPECT_GE(q.bufferSize(), static_cast<size_t>(q.end()));
    c.server->close();
    c.client->shutdown(2);
    // With both directions shut down the queued bytes can no longer be sent, and the queue must
    // report that as -1.
    EXPECT_EQ(q.dumpDataToSocket(), -1);
}
