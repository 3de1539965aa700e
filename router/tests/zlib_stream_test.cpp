// The compressed byte stream: the level trial, round trips through level
// switches, the end of the deflate stream, misuse and the inflate bound.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>
#include <vector>

#include <zlib.h>

#include "router/CZlibByteStream.h"
#include "router/tests/router_test_util.h"

using namespace mrs;

namespace {

struct LocalPair {
    CMessageRouter r{0};
    std::shared_ptr<CStream> client, server;
    LocalPair()
    {
        auto listener = r.createStreamListener(0);
        std::thread t([&] { server = listener->accept(10000); });
        client = r.createStream(listener->getAddress(), 10000);
        t.join();
    }
};

// Text-like data that deflates well, with stretches of noise that do not.
std::string mixed(size_t n)
{
    std::string s;
    s.reserve(n);
    uint32_t x = 99;
    while (s.size() < n) {
        s += "line " + std::to_string(s.size()) + " of some compressible text\n";
        for (int i = 0; i < 40; ++i) {
            x = x * 1103515245u + 12345u;
            s.push_back(static_cast<char>(x >> 24));
        }
    }
    s.resize(n);
    return s;
}

// Reads n inflated bytes, filling; a throw is a failure and closes the
// stream, so that the writer's thread ends too.
std::string readWhole(CZlibByteStream& rd, LocalPair& p, size_t n)
{
    std::string got(n, '\0');
    try {
        EXPECT_EQ(rd.read(got.data(), got.size(), nullptr, true), static_cast<int>(n));
    } catch (const std::exception& e) {
        ADD_FAILURE() << e.what();
        p.server->close();
    }
    return got;
}

}  // namespace

TEST(CompressionTrial, Phases)
{
    CompressionTrial t(65536);
    EXPECT_EQ(t.update(65535, 100), -1);
    EXPECT_EQ(t.phase, 0);
    EXPECT_EQ(t.update(1, 1), -1);  // warm-up done, nothing measured
    EXPECT_EQ(t.phase, 1);
    EXPECT_EQ(t.update(1048575, 1000), -1);
    EXPECT_EQ(t.update(1, 0), 0);  // baseline done: compression off for the trial
    EXPECT_FALSE(t.compressionOn);
    EXPECT_FLOAT_EQ(t.baselineRate, 1048576.0f / 1000.0f);

    struct Case {
        uint64_t baseBytes, baseMicros, trialBytes, trialMicros;
        bool stays;
    } cases[] = {
        {2 * 1048576, 1048576, 3 * 51200, 51200, true},   // 2 against 3 bytes/us: 1.5
        {2 * 1048576, 1048576, 2 * 51200, 51200, false},  // 1.0: back
        {1048576, 2 * 1048576, 51200, 73143, true},       // 0.5 against 0.7 bytes/us
        {1048576, 4 * 1048576, 51200, 4 * 51200, false},  // equal sub-byte rates
        {0 + 1048576, 0, 51200, 51200, false},            // no time: a finite rate
    };
    for (const Case& c : cases) {
        CompressionTrial u(1);
        u.update(1, 0);
        ASSERT_EQ(u.update(c.baseBytes, c.baseMicros), 0);
        const int r = u.update(c.trialBytes, c.trialMicros);
        if (c.stays) {
            EXPECT_EQ(r, -1) << c.trialBytes << "/" << c.trialMicros;
            EXPECT_FALSE(u.compressionOn);
        } else {
            EXPECT_EQ(r, 6) << c.trialBytes << "/" << c.trialMicros;
            EXPECT_TRUE(u.compressionOn);
        }
        EXPECT_EQ(u.phase, 1);
    }
    // A baseline of nothing against a trial that moved bytes counts as improved.
    CompressionTrial z(1);
    z.update(1, 0);
    z.baselineWindow = 0;
    ASSERT_EQ(z.update(0, 1000), 0);
    EXPECT_EQ(z.update(51200, 1), -1);
}

// Every trial lost in a row doubles the next baseline (up to 32 MiB); a won
// trial starts over at 1 MiB.
TEST(CompressionTrial, LostTrialsLengthenTheBaseline)
{
    CompressionTrial t(1);
    t.update(1, 0);
    uint64_t expected = 1048576;
    for (int trial = 0; trial < 8; ++trial) {
        ASSERT_EQ(t.update(expected - 1, expected), -1) << trial;
        ASSERT_EQ(t.update(1, 1), 0) << trial;  // the baseline ends: level 0 on trial
        ASSERT_EQ(t.update(51200, 51200 * 4), 6) << trial;  // lost: back to 6
        expected = std::min<uint64_t>(expected * 2, 32 * 1048576);
    }
    EXPECT_EQ(t.lostTrials, CompressionTrial::kMaxBackOff);
    ASSERT_EQ(t.update(expected, expected), 0);
    EXPECT_EQ(t.update(51200, 51200 / 2), -1);  // won: twice the rate
    EXPECT_EQ(t.lostTrials, 0u);
    EXPECT_EQ(t.update(1048575, 1048575), -1);
    EXPECT_GE(t.update(1, 1), 0);
}

TEST(ZlibByteStream, RoundTripThroughLevelSwitches)
{
    LocalPair p;
    const std::string data = mixed(3 * 1024 * 1024);
    int levelsSeen = 0;
    std::thread writer([&] {
        CZlibByteStream w(p.client, false, true);
        int last = w.level();
        for (size_t at = 0; at < data.size(); at += 10000) {
            ASSERT_TRUE(w.write(data.data() + at, std::min<size_t>(10000, data.size() - at)));
            if (w.level() != last) {
                ++levelsSeen;
                last = w.level();
            }
        }
        ASSERT_TRUE(w.flush());
    });
    CZlibByteStream rd(p.server, true, false);
    const std::string got = readWhole(rd, p, data.size());
    writer.join();
    EXPECT_TRUE(got == data);
    EXPECT_GE(levelsSeen, 1);
    p.client->close();
    char c;
    EXPECT_EQ(rd.read(&c, 1), 0);  // the writer's end: final block, then the stream's EOF
}

// The bytes arrive unchanged however the writer cuts them, while short
// trial windows switch the level (and lengthen the baselines) at many
// places inside the cuts.
TEST(ZlibByteStream, BytesUnchangedUnderEveryCut)
{
    const std::string data = mixed(1024 * 1024);
    for (const size_t cut : {size_t{1}, size_t{100}, size_t{8191}, size_t{8192}, size_t{8193}, size_t{16379},
                             size_t{16380}, size_t{65536}, data.size()}) {
        SCOPED_TRACE(cut);
        LocalPair p;
        int switches = 0;
        std::thread writer([&] {
            CZlibByteStream w(p.client, false, true);
            w.trial().warmUpWindow = 1;
            w.trial().baselineWindow = 4096;
            w.trial().trialWindow = 1024;
            int last = w.level();
            for (size_t at = 0; at < data.size(); at += cut) {
                ASSERT_TRUE(w.write(data.data() + at, std::min(cut, data.size() - at)));
                switches += w.level() != last ? 1 : 0;
                last = w.level();
            }
            ASSERT_TRUE(w.flush());
        });
        CZlibByteStream rd(p.server, true, false);
        const std::string got = readWhole(rd, p, data.size());
        writer.join();
        EXPECT_TRUE(got == data);
        if (cut < data.size()) {
            EXPECT_GE(switches, 1);  // a level is chosen between writes
        }
    }
}

// A writer that flushes after every small piece (as a tree's files are
// sent) gets nearly all its output from the flushes; the trial must count
// them, or it never leaves its warm-up and level 6 stays on noise for good.
TEST(ZlibByteStream, FlushedPiecesReachTheTrial)
{
    std::string data(2u << 20, '\0');
    uint32_t x = 5;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    LocalPair p;
    std::vector<int> levels;
    std::thread writer([&] {
        CZlibByteStream w(p.client, false, true);
        for (size_t at = 0, piece = 1024; at < data.size(); at += piece, piece = piece % 16384 + 1500) {
            ASSERT_TRUE(w.write(data.data() + at, std::min(piece, data.size() - at)));
            ASSERT_TRUE(w.flush());
            if (levels.empty() || levels.back() != w.level())
                levels.push_back(w.level());
        }
    });
    CZlibByteStream rd(p.server, true, false);
    const std::string got = readWhole(rd, p, data.size());
    writer.join();
    EXPECT_TRUE(got == data);
    // Warm-up and a 1 MiB baseline at 6, then a trial at 0.
    ASSERT_GE(levels.size(), 2u);
    EXPECT_EQ(levels[0], 6);
    EXPECT_EQ(levels[1], 0);
}

TEST(ZlibByteStream, ReadsAndMisuse)
{
    LocalPair p;
    CZlibByteStream w(p.client, false, true);
    CZlibByteStream rd(p.server, true, false);
    char buf[1000];
    EXPECT_EQ(rd.read(buf, 0), 0);
    ASSERT_TRUE(w.write("hello", 5));
    ASSERT_TRUE(w.flush());
    EXPECT_EQ(rd.read(buf, sizeof buf), 5);  // not filling: what is there
    EXPECT_EQ(std::string(buf, 5), "hello");
    EXPECT_THROW(w.read(buf, 1), std::runtime_error);
    EXPECT_THROW(rd.write("x", 1), std::runtime_error);
    // Nothing of the compressed payloads reaches log lines.
    EXPECT_FALSE(p.client->getMailbox()->payloadLoggable);
}

// With the cancel flag set the destructor sends no final block.
TEST(ZlibByteStream, CancelledWriterSendsNoFinalBlock)
{
    LocalPair p;
    auto raw = p.server->getMailbox();
    {
        CZlibByteStream w(p.client, false, true);
        bool cancel = true;
        w.mCancelFlag = &cancel;
    }
    std::string frame;
    EXPECT_FALSE(raw->readPayload(frame, 200)) << frame;
    p.client->close();
    ASSERT_TRUE(raw->readPayload(frame, 1000));
    EXPECT_EQ(frame, "0000OEOF");  // only the stream's end
    // Without the flag the final block goes out.
    LocalPair q;
    auto raw2 = q.server->getMailbox();
    { CZlibByteStream w(q.client, false, true); }
    ASSERT_TRUE(raw2->readPayload(frame, 1000));
    EXPECT_EQ(frame.substr(0, 5), "0000I");
    EXPECT_EQ(frame.substr(5), std::string("\x03\x00", 2));  // an empty final fixed block
}

// A frame of compressed input may inflate only so far.
TEST(ZlibByteStream, InflateIsBounded)
{
    LocalPair p;
    const std::string zeros(8 * 1024 * 1024, '\0');
    std::thread writer([&] {
        CZlibByteStream w(p.client, false, true);
        w.write(zeros.data(), zeros.size());
        w.flush();
    });
    CZlibByteStream rd(p.server, true, false);
    rd.maxInflateRatio = 50;
    std::string got(zeros.size(), '\1');
    try {
        rd.read(got.data(), got.size(), nullptr, true);
        ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("inflates beyond 50 bytes per byte"), std::string::npos);
    }
    p.server->close();
    writer.join();

    // At the default bound the same data passes.
    LocalPair q;
    std::thread writer2([&] {
        CZlibByteStream w(q.client, false, true);
        w.write(zeros.data(), zeros.size());
    });
    CZlibByteStream rd2(q.server, true, false);
    EXPECT_EQ(rd2.read(got.data(), got.size(), nullptr, true), static_cast<int>(zeros.size()));
    writer2.join();
    EXPECT_TRUE(got == zeros);
}

// The deflate bytes are those of zlib driven in 8192-byte output blocks,
// each block that holds output one stream payload, in order.
TEST(ZlibByteStream, DeflateBlocksLeaveAsPayloads)
{
    std::string data(60000, '\0');  // below the trial's warm-up: level 6 throughout
    uint32_t x = 7;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 24);
    }
    // The reference: zlib driven the same way, write then sync flush.
    z_stream z{};
    ASSERT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -15, 9, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<std::string> blocks;
    auto run = [&](const char* in, size_t n, int mode) {
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in));
        z.avail_in = static_cast<uInt>(n);
        char block[8192];
        do {
            z.next_out = reinterpret_cast<Bytef*>(block);
            z.avail_out = sizeof block;
            deflate(&z, mode);
            if (z.avail_out != sizeof block)
                blocks.emplace_back(block, sizeof block - z.avail_out);
        } while (z.avail_out == 0);
    };
    run(data.data(), data.size(), Z_NO_FLUSH);
    run(nullptr, 0, Z_SYNC_FLUSH);
    deflateEnd(&z);
    ASSERT_GT(blocks.size(), 2u);

    LocalPair p;
    auto raw = p.server->getMailbox();
    std::thread writer([&] {
        CZlibByteStream w(p.client, false, true);
        bool cancel = true;
        w.mCancelFlag = &cancel;  // no final block: only write and flush go out
        EXPECT_TRUE(w.write(data.data(), data.size()));
        EXPECT_TRUE(w.flush());
    });
    std::vector<std::string> payloads;
    std::string frame;
    while (payloads.size() < blocks.size() && raw->readPayload(frame, 10000)) {
        ASSERT_EQ(frame[4], 'I');
        payloads.push_back(frame.substr(kStreamHeaderSize));
    }
    writer.join();
    EXPECT_TRUE(payloads == blocks);
}
