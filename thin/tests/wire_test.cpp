/*
 * Pins down the byte-level reader and writer: varints, length-prefixed blobs, booleans and the
 * growing buffer. A default-constructed WireProtocol collects writes, while one built from a
 * pointer and a length is read-only. Reading keeps its position in a cursor owned by the caller,
 * where nullptr stands for the start, so several cursors can walk the same bytes. Failures are
 * reported by the bool result and, in most cases, one log line, which the tests compare word for
 * word.
 */
#include "thin/WireProtocol.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>

namespace {

// A varint holds seven bits per byte, highest group first, with the top bit set on all bytes but
// the last. 300 = 2 * 128 + 44 therefore gives 82 2C, and a full 32-bit value needs five bytes.
struct VarintCase {
    uint32_t value;
    const char* hex;
};

// The encodings of the protocol's worked examples.
const VarintCase kVarints[] = {
    {0, "00"},           {40, "28"},          {127, "7F"},
    {128, "81 00"},      {132, "81 04"},      {300, "82 2C"},
    {16384, "81 80 00"}, {5242879, "82 BF FF 7F"}, {4294967295u, "8F FF FF FF 7F"},
};

TEST(WireProtocol, VarintGoldenEncodingsRoundTrip)
{
    for (const VarintCase& c : kVarints) {
        WireProtocol w;
        ASSERT_TRUE(w.writeVariableInt(c.value));
        EXPECT_EQ(toHex(w.toString()), c.hex) << c.value;
        // The size computed in advance has to match what the writer really produces, at the steps
        // from 127 to 128 and beyond too.
        EXPECT_EQ(thinVarintSize(c.value), w.length());

        std::string bytes = hexBytes(c.hex);
        WireProtocol r(bytes.data(), bytes.size());
        WireProtocol::Cursor cur = nullptr;
        // No case has the value 1, so a read that reports success without storing anything is
        // noticed.
        uint32_t v = 1;
        ASSERT_TRUE(r.readVariableInt(cur, v));
        EXPECT_EQ(v, c.value);
        EXPECT_EQ(r.remaining(cur), 0u);
    }
}

TEST(WireProtocol, VarintDecodesFiveByteFormsAndRefusesASixth)
{
    struct Case {
        const char* hex;
        bool ok;
        uint32_t value;
        size_t consumed;
        const char* line;
    };
    // Padded forms are accepted: four empty groups and 01 decode to 1. FF FF FF FF 7F carries 35
    // bits, of which the low 32 are kept. In the third case the fifth byte still announces
    // another; it is refused at once, without trying to read a sixth, which would give the readU8
    // line instead.
    const Case cases[] = {
        {"80 80 80 80 01", true, 1, 5, nullptr},
        {"FF FF FF FF 7F", true, 4294967295u, 5, nullptr},
        {"80 80 80 80 80", false, 0, 5, "Malicious protocol message readVariableInt\n"},
        {"81", false, 0, 1, "Malformed protocol message: readU8\n"},
        {"", false, 0, 0, "Malformed protocol message: readU8\n"},
    };
    for (const Case& c : cases) {
        LogCapture log({{BC_NONE, BL_ERROR}});
        std::string bytes = hexBytes(c.hex);
        WireProtocol r(bytes.data(), bytes.size());
        WireProtocol::Cursor cur = nullptr;
        // 77 is a marker: a failed read must leave the output as it was.
        uint32_t v = 77;
        EXPECT_EQ(r.readVariableInt(cur, v), c.ok) << c.hex;
        EXPECT_EQ(v, c.ok ? c.value : 77u);
        // The cursor is not rewound on failure: "81" leaves it one byte on. With empty input it
        // ends at data(), though it started as nullptr.
        EXPECT_EQ(static_cast<size_t>(cur - r.data()), c.consumed) << c.hex;
        std::vector<std::string> want;
        if (c.line)
            want.push_back(c.line);
        EXPECT_EQ(lineTexts(log), want) << c.hex;
    }
}

TEST(WireProtocol, ReadsAreViewsAndFailuresKeepTheCursor)
{
    std::string bytes = hexBytes("03 61 62 63 05 78");
    WireProtocol r(bytes.data(), bytes.size());
    WireProtocol::Cursor a = nullptr;
    WireProtocol::Cursor b = nullptr;
    WireProtocol::View blob;
    ASSERT_TRUE(r.readBlob(a, blob));
    EXPECT_EQ(blob.toString(), "abc");
    EXPECT_EQ(blob.data, r.data() + 1) << "a blob is a view into the bytes";

    // A second cursor walks the same view independently.
    uint8_t first = 0;
    ASSERT_TRUE(r.readU8(b, first));
    EXPECT_EQ(first, 3);
    EXPECT_EQ(r.remaining(b), 5u);

    // Blob length beyond the end: the readBytes line, cursor after the length.
    LogCapture log({{BC_NONE, BL_ERROR}});
    WireProtocol::Cursor before = a;
    // The length byte 05 promises five bytes and only 78 follows. As the cursor has moved past
    // that length, calling again with it would take 78 as a new length.
    EXPECT_FALSE(r.readBlob(a, blob));
    EXPECT_EQ(a, before + 1);
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"Malformed protocol message: readBytes\n"});

    // n = 0 at the very end yields an empty view and succeeds.
    WireProtocol::Cursor end = r.data() + r.length();
    WireProtocol::View rest;
    EXPECT_TRUE(r.readBytes(end, 0, rest));
    EXPECT_EQ(rest.size, 0u);

    // A cursor outside the view fails quietly; remaining is the whole view.
    WireProtocol::Cursor outside = r.data() + r.length() + 1;
    // The log already holds the line from the failed blob, so the count is compared instead of
    // expecting an empty log.
    size_t lines = log.lines().size();
    EXPECT_FALSE(r.readBytes(outside, 1, rest));
    EXPECT_EQ(log.lines().size(), lines);
    EXPECT_EQ(r.remaining(outside), r.length());

    // Starts as true so that the first read has to store false. The second byte, 07, shows that a
    // value other than 1 also reads as true.
    bool flag = true;
    std::string zero = hexBytes("00 07");
    WireProtocol z(zero.data(), zero.size());
    WireProtocol::Cursor zc = nullptr;
    EXPECT_TRUE(z.readBool(zc, flag));
    EXPECT_FALSE(flag);
    EXPECT_TRUE(z.readBool(zc, flag));
    EXPECT_TRUE(flag);
    EXPECT_FALSE(z.readBool(zc, flag));
    EXPECT_TRUE(flag) << "a failed read leaves the output";
}

TEST(WireProtocol, WritesRefuseEmptyOverlongAndReadOnly)
{
    LogCapture log({{BC_NONE, BL_ERROR}, {BC_NONE, BL_FATAL}});
    WireProtocol w;
    // An empty blob is valid and consists of its length byte 00 alone, whereas writeBytes refuses
    // a count of zero and logs it.
    EXPECT_TRUE(w.writeBlob("", 0));
    EXPECT_EQ(toHex(w.toString()), "00");
    EXPECT_FALSE(w.writeBytes("x", 0));
    EXPECT_EQ(w.length(), 1u);
    char one = 'x';
    // The length check comes before any byte is read.
    EXPECT_FALSE(w.writeBytes(&one, size_t(1) << 32));
    // The refusal must come before the length prefix is written, or a stray prefix would stay in
    // the buffer; the length of 1 below proves that nothing was added.
    EXPECT_FALSE(w.writeBlob(&one, size_t(1) << 32));
    EXPECT_EQ(w.length(), 1u);

    std::string bytes = "abc";
    WireProtocol r(bytes.data(), bytes.size());
    EXPECT_FALSE(r.writeVariableInt(1));
    // One line per refused write, in call order. The empty blob at the start adds none.
    EXPECT_EQ(lineTexts(log), (std::vector<std::string>{"Attempting to write invalid data\n",
                                                        "Overlong write detected\n", "Overlong write detected\n",
                                                        "Attempting to write into read-only WireProtocol\n"}));
    EXPECT_EQ(bytes, "abc");
}

TEST(WireProtocol, BufferGrowsFromInlineStorageGeometrically)
{
    std::string thirteen(13, 'a');
    WireProtocol a;
    EXPECT_TRUE(a.usesInlineStorage());
    EXPECT_EQ(a.capacity(), 12u);
    ASSERT_TRUE(a.writeBytes("0123456789AB", 12));
    EXPECT_TRUE(a.usesInlineStorage()) << "twelve bytes stay inline";
    // The thirteenth byte no longer fits in the 12 inline ones, so the contents move to a buffer
    // of twice the size, 24, and must survive the move.
    ASSERT_TRUE(a.writeBytes("C", 1));
    EXPECT_FALSE(a.usesInlineStorage());
    EXPECT_EQ(a.capacity(), 24u);
    EXPECT_EQ(a.toString(), "0123456789ABC");

    WireProtocol b;
    std::string hundred(100, 'z');
    ASSERT_TRUE(b.writeBytes(hundred.data(), hundred.size()));
    // Doubling 12 would give 24, too little for 100 bytes, so the capacity becomes exactly what is
    // needed.
    EXPECT_EQ(b.capacity(), 100u);
    ASSERT_TRUE(b.writeBlob(thirteen));
    // The blob needs 1 + 13 bytes, 114 in all; that is over 100, so doubling applies again and
    // gives 200.
    EXPECT_EQ(b.capacity(), 200u);
    EXPECT_EQ(b.toString(), hundred + "\x0d" + thirteen);
}

} // namespace
