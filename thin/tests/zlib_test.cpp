/*
 * Checks that StreamZlib treats consecutive messages as one zlib stream, cut into a segment per
 * call. A segment may refer back to earlier ones, so one codec object has to decode them all, in
 * the order they were made. Stored segments and a Python helper stand in as independent encoder
 * and decoder, and other tests pair two codecs directly. The rest covers empty input, the output
 * limit and a long run of messages.
 */
#include "thin/StreamZlib.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <unistd.h>

namespace {

using nstv::StreamCodec;
using nstv::StreamZlib;

// Passes on the string's own pointer and size, so the string has to stay alive and unchanged while
// the result is in use.
StreamCodec::Input in(const std::string& s)
{
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

StreamCodec::Input in(const std::vector<uint8_t>& v)
{
    return {v.data(), v.size()};
}

std::string str(const std::vector<uint8_t>& v)
{
    return std::string(v.begin(), v.end());
}

// The two lists are paired by position: segments[i] inflates to plain[i], provided the segments
// before it went through the same codec.
struct Golden {
    std::vector<std::string> plain;
    std::vector<std::string> segments;
};

// Segments written by python's zlib (tests/golden/zlib_oracle.py generate).
Golden readGolden()
{
    Golden g;
    // If the file cannot be opened the loop does not run and both lists stay empty, which the size
    // check of the inflating test catches.
    std::ifstream f(std::string(ZV_THIN_GOLDEN_DIR) + "/zlib_segments.txt");
    std::string kind, hex;
    std::string line;
    while (std::getline(f, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        std::istringstream ls(line);
        // The hex has to be one unbroken word, since >> stops at a blank. A line of any kind other
        // than "plain" is taken as a segment.
        ls >> kind >> hex;
        (kind == "plain" ? g.plain : g.segments).push_back(hexBytes(hex));
    }
    return g;
}

TEST(StreamZlib, InflatesAnIndependentEncodersSegmentsInOrder)
{
    Golden g = readGolden();
    ASSERT_EQ(g.plain.size(), 5u);
    ASSERT_EQ(g.segments.size(), g.plain.size());
    StreamZlib codec;
    for (size_t i = 0; i < g.plain.size(); ++i) {
        std::vector<uint8_t> out;
        // Expected size deliberately small: the buffer grows.
        ASSERT_TRUE(codec.decompress(in(g.segments[i]), 16, out)) << i;
        EXPECT_EQ(str(out), g.plain[i]) << i;
    }
    // A fresh stream cannot read a later segment on its own.
    LogCapture log({{BC_NSTV, BL_DBG1}});
    // Only the first segment starts with the zlib header, so a new stream rejects the second as
    // bad data; -3 is Z_DATA_ERROR. The earlier contents of out must survive.
    StreamZlib fresh;
    std::vector<uint8_t> out{1, 2, 3};
    EXPECT_FALSE(fresh.decompress(in(g.segments[1]), 0, out));
    EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3}));
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"zlib error: -3\n"});
}

TEST(StreamZlib, SegmentsAreReadByAnIndependentDecoder)
{
    if (std::system("python3 -c 'import zlib' >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "python3 with zlib is not installed";
    Golden g = readGolden();
    StreamZlib codec;
    // A writable array, because mkstemp replaces the X characters in place. The descriptor is
    // closed straight away, as the stream below opens the file by name.
    char path[] = "/tmp/thin-zlib-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    close(fd);
    {
        // The enclosing block closes and flushes the file before the Python process reads it.
        std::ofstream f(path);
        for (size_t i = 0; i < g.plain.size(); ++i) {
            std::vector<uint8_t> seg;
            ASSERT_TRUE(codec.compress(in(g.plain[i]), seg));
            ASSERT_GE(seg.size(), 4u);
            // These four bytes end the empty stored block of a sync flush. It lets the receiver
            // decode everything so far while the stream stays open.
            EXPECT_EQ(toHex(std::vector<uint8_t>(seg.end() - 4, seg.end())), "00 00 FF FF") << "sync flush";
            if (i == 0) {
                EXPECT_EQ(seg[0], 0x78) << "zlib header on the first segment";
            }
            std::string hex = toHex(seg);
            std::string compact;
            for (char ch : hex)
                if (ch != ' ')
                    compact.push_back(ch);
            f << compact << "\n";
        }
    }
    std::string cmd = std::string("python3 ") + ZV_THIN_GOLDEN_DIR + "/zlib_oracle.py decode " + path;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string output;
    char buf[4096];
    size_t n;
    // Reads up to end of file before pclose, so the child can finish writing and its exit status
    // reflects the decoding.
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        output.append(buf, n);
    EXPECT_EQ(pclose(p), 0);
    unlink(path);
    std::istringstream lines(output);
    std::string line;
    size_t i = 0;
    while (std::getline(lines, line)) {
        // Stops before a surplus output line would index past the plain texts; the count after the
        // loop catches missing lines.
        ASSERT_LT(i, g.plain.size());
        EXPECT_EQ(hexBytes(line), g.plain[i]) << i;
        ++i;
    }
    EXPECT_EQ(i, g.plain.size());
}

TEST(StreamZlib, ConsecutiveCallsFormOneStream)
{
    StreamZlib a;
    std::string m1(300, 'q');
    std::string m2 = m1 + "tail";
    std::vector<uint8_t> s1, s2;
    ASSERT_TRUE(a.compress(in(m1), s1));
    ASSERT_TRUE(a.compress(in(m2), s2));
    // m2 repeats all 300 characters of m1 and adds "tail", so a back reference and a few literals
    // are enough. A codec that started afresh on each call would need a header again, and c below
    // could then decode s2 alone.
    EXPECT_LT(s2.size(), 20u) << "the second segment refers to the first";

    StreamZlib b;
    std::vector<uint8_t> o1, o2;
    ASSERT_TRUE(b.decompress(in(s1), m1.size(), o1));
    ASSERT_TRUE(b.decompress(in(s2), m2.size(), o2));
    EXPECT_EQ(str(o1), m1);
    EXPECT_EQ(str(o2), m2);

    StreamZlib c;
    std::vector<uint8_t> o3;
    EXPECT_FALSE(c.decompress(in(s2), m2.size(), o3));
}

TEST(StreamZlib, EmptyInputFailsAndLeavesTheOutput)
{
    StreamZlib codec;
    std::vector<uint8_t> out{9};
    EXPECT_FALSE(codec.compress(StreamCodec::Input{}, out));
    EXPECT_FALSE(codec.decompress(StreamCodec::Input{}, 10, out));
    EXPECT_EQ(out, std::vector<uint8_t>{9});
    // The bound is zlib's own compressBound for the same length.
    EXPECT_EQ(codec.maxCompressedSize(100000), compressBound(100000));
}

TEST(StreamZlib, OutputBeyondTheLimitIsRefused)
{
    // A small segment that expands a lot: inflating it stops at the limit.
    StreamZlib a;
    // One mebibyte of zeros shrinks to under 2000 bytes, an expansion of more than 500 times.
    std::string big(1 << 20, '\0');
    std::vector<uint8_t> seg;
    ASSERT_TRUE(a.compress(in(big), seg));
    ASSERT_LT(seg.size(), 2000u);

    StreamZlib b;
    std::vector<uint8_t> out;
    EXPECT_FALSE(b.decompress(in(seg), 1000, out, 1000));
    // Reaching the limit fails the whole call, and the bytes inflated up to then are not handed
    // out.
    EXPECT_TRUE(out.empty());

    // Exactly the limit is fine, including when the first buffer fits exactly.
    StreamZlib c;
    // With expected size and limit both equal to the real size, the output fills up just as the
    // data ends. A full buffer alone must not be taken for exceeding the limit.
    ASSERT_TRUE(c.decompress(in(seg), big.size(), out, big.size()));
    EXPECT_EQ(out.size(), big.size());
}

TEST(StreamZlib, ManyMessagesStayInStep)
{
    StreamZlib tx, rx;
    std::string text;
    for (int i = 0; i < 200; ++i) {
        // Each message is the whole text so far plus a new piece, so later segments lean heavily
        // on the shared history.
        text += "message " + std::to_string(i * 7919) + ";";
        std::vector<uint8_t> seg, out;
        // The loop stops at the first failure, because the segments after a lost one could not be
        // decoded properly either.
        ASSERT_TRUE(tx.compress(in(text), seg));
        // Expected size one short of the truth and exactly right, in turn.
        ASSERT_TRUE(rx.decompress(in(seg), i % 2 ? text.size() : text.size() - 1, out));
        ASSERT_EQ(str(out), text);
    }
}

} // namespace
