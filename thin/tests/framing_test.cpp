#include "thin/ThinProtocolMessage.h"
#include "thin/WireProtocol.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>

namespace {

std::string le64(uint64_t v)
{
    std::string s;
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    return s;
}

struct FrameCase {
    const char* what;
    uint32_t type;
    uint32_t requestId;
    uint32_t responseValue;
    std::string payload;
    const char* header;
};

std::vector<FrameCase> frameCases()
{
    std::string compressed(60, '\x5A');
    return {
        {"ping", 11, 0, 0, le64(1700000000000ull), "02 0B 08"},
        {"version request", 10, 7, 0, "", "04 01 00 07 0A"},
        {"authenticate request", 17825893, 5, 0, "abc", "07 01 03 05 88 C0 80 65"},
        {"answer", 2, 5, 1, hexBytes("28"), "04 02 01 05 01"},
        {"compress reset", 132, 0, 0, hexBytes("01"), "03 81 04 01"},
        {"compress stream", 3, 0, 0, hexBytes("81 16 3C") + compressed, "02 03 3F"},
        {"empty type 0", 0, 0, 0, "", "02 00 00"},
        {"answer without id", 2, 0, 1, "", "04 02 00 00 01"},
        {"answer with request id stays an answer", 2, 9, 3, "", "04 02 00 09 03"},
    };
}

TEST(ThinFraming, WorkedExamplesWriteAndParse)
{
    for (const FrameCase& c : frameCases()) {
        ThinProtocolMessage m(c.type, c.requestId, c.responseValue, c.payload);
        std::string header = writeThinMessageHeader(m);
        EXPECT_EQ(toHex(header), c.header) << c.what;
        std::string wire = header + c.payload;

        ThinProtocolMessage parsed;
        ThinParseStatus status = ThinParseStatus::Invalid;
        EXPECT_EQ(parseThinMessage(wire.data(), wire.size(), parsed, &status), wire.size()) << c.what;
        EXPECT_EQ(status, ThinParseStatus::Complete);
        EXPECT_EQ(parsed.getType(), c.type) << c.what;
        EXPECT_EQ(parsed.getRequestId(), c.requestId) << c.what;
        if (c.type == 2) {
            EXPECT_EQ(parsed.getResponseValue(), c.responseValue) << c.what;
        }
        EXPECT_EQ(parsed.getPayload(), c.payload) << c.what;
        EXPECT_TRUE(parsed.getExtraHeader().empty());

        // Every cut short of the whole message asks for more bytes.
        for (size_t cut = 0; cut < wire.size(); ++cut) {
            ThinProtocolMessage part;
            EXPECT_EQ(parseThinMessage(wire.data(), cut, part, &status), 0u) << c.what << " cut " << cut;
            EXPECT_EQ(status, ThinParseStatus::NeedMore) << c.what << " cut " << cut;
            EXPECT_EQ(part.getState(), ThinProtocolMessage::Idle);
        }
    }
}

TEST(ThinFraming, WholeExampleBytes)
{
    // The examples as complete byte strings.
    const char* const examples[] = {
        "02 0B 08 00 68 E5 CF 8B 01 00 00", "04 01 00 07 0A", "07 01 03 05 88 C0 80 65 61 62 63",
        "04 02 01 05 01 28", "03 81 04 01 01", "02 00 00", "02 0F 07 03 05 68 65 6C 6C 6F",
    };
    for (const char* hex : examples) {
        std::string wire = hexBytes(hex);
        ThinProtocolMessage m;
        ASSERT_EQ(parseThinMessage(wire.data(), wire.size(), m), wire.size()) << hex;
        EXPECT_EQ(toHex(writeThinMessageHeader(m) + m.getPayload()), hex);
    }
    std::string ping = hexBytes(examples[0]);
    ThinProtocolMessage m;
    parseThinMessage(ping.data(), ping.size(), m);
    EXPECT_EQ(m.getPayload(), le64(1700000000000ull));
}

TEST(ThinFraming, StreamSplitAnywhereYieldsTheSameMessages)
{
    // The examples back to back, arriving in two reads split at every byte,
    // as a connection's reader buffers and cuts them.
    const char* const examples[] = {
        "02 0B 08 00 68 E5 CF 8B 01 00 00", "04 01 00 07 0A", "07 01 03 05 88 C0 80 65 61 62 63",
        "04 02 01 05 01 28", "03 81 04 01 01", "02 00 00", "02 0F 07 03 05 68 65 6C 6C 6F",
    };
    std::string stream;
    for (const char* hex : examples)
        stream += hexBytes(hex);
    const uint32_t types[] = {11, 10, 17825893, 2, 132, 0, 15};
    for (size_t split = 0; split <= stream.size(); ++split) {
        std::string buffer;
        std::vector<uint32_t> got;
        for (const std::string& chunk : {stream.substr(0, split), stream.substr(split)}) {
            buffer += chunk;
            for (;;) {
                ThinProtocolMessage m;
                ThinParseStatus status;
                size_t used = parseThinMessage(buffer.data(), buffer.size(), m, &status);
                if (used == 0) {
                    ASSERT_EQ(status, ThinParseStatus::NeedMore) << split;
                    break;
                }
                got.push_back(m.getType());
                buffer.erase(0, used);
            }
        }
        EXPECT_TRUE(buffer.empty()) << split;
        EXPECT_EQ(got, std::vector<uint32_t>(std::begin(types), std::end(types))) << split;
    }
}

TEST(ThinFraming, MalformedHeadersAreToldFromShortBuffers)
{
    struct Case {
        const char* what;
        const char* hex;
    };
    const Case invalid[] = {
        {"byte 0 of 0", "00 0B 00 00 00 00"},
        {"byte 0 of 1", "01 0B 00 00 00 00"},
        {"byte 0 of 0 alone", "00"},
        {"byte 0 of 1 alone", "01"},
        {"overlong varint", "06 80 80 80 80 80 00"},
        {"overlong type varint, then a length", "07 80 80 80 80 80 0B 00"},
        {"payload of 2^31", "06 0B 88 80 80 80 00"},
        {"request header without its real type", "03 01 00 07"},
        {"answer header without its value", "03 02 00 07"},
    };
    for (const Case& c : invalid) {
        std::string wire = hexBytes(c.hex);
        ThinProtocolMessage m;
        ThinParseStatus status = ThinParseStatus::Complete;
        EXPECT_EQ(parseThinMessage(wire.data(), wire.size(), m, &status), 0u) << c.what;
        EXPECT_EQ(status, ThinParseStatus::Invalid) << c.what;
        EXPECT_EQ(m.getState(), ThinProtocolMessage::Idle);
        // Trailing bytes change nothing.
        wire += std::string(300, '\x01');
        EXPECT_EQ(parseThinMessage(wire.data(), wire.size(), m, &status), 0u) << c.what;
        EXPECT_EQ(status, ThinParseStatus::Invalid) << c.what;
    }
    // A large but valid payload length only waits for more.
    std::string big = hexBytes("06 0B 87 FF FF FF 7F");
    ThinProtocolMessage m;
    ThinParseStatus status = ThinParseStatus::Complete;
    EXPECT_EQ(parseThinMessage(big.data(), big.size(), m, &status), 0u);
    EXPECT_EQ(status, ThinParseStatus::NeedMore);
}

TEST(ThinFraming, ExtraHeaderBytesAndFollowingMessages)
{
    std::string wire = hexBytes("05 0B 00 AA BB CC");
    ThinProtocolMessage m;
    ASSERT_EQ(parseThinMessage(wire.data(), wire.size(), m), 6u);
    EXPECT_EQ(m.getType(), 11u);
    EXPECT_TRUE(m.getPayload().empty());
    EXPECT_EQ(toHex(m.getExtraHeader()), "AA BB CC");
    // The writer never writes them.
    EXPECT_EQ(toHex(writeThinMessageHeader(m)), "02 0B 00");

    std::string two = hexBytes("04 02 01 05 01 28 02 0B 08 00");
    EXPECT_EQ(parseThinMessage(two.data(), two.size(), m), 6u);
    EXPECT_EQ(m.getPayload(), "\x28");
}

TEST(ThinFraming, StepParserStates)
{
    ThinProtocolMessage m;
    EXPECT_EQ(m.feed(nullptr, 0), 1);
    EXPECT_EQ(m.getState(), ThinProtocolMessage::ExpectHeaderLength);
    EXPECT_EQ(m.feed(nullptr, 0), -1) << "no input where a byte is needed";
    EXPECT_EQ(m.getState(), ThinProtocolMessage::Idle);

    std::string wire = hexBytes("02 0B 03 61 62 63");
    EXPECT_EQ(m.feed(nullptr, 0), 1);
    EXPECT_EQ(m.feed(wire.data(), 1), 2);
    EXPECT_EQ(m.feed(wire.data() + 1, 2), 3);
    EXPECT_EQ(m.feed(wire.data() + 3, 1), 2) << "payload fed in pieces";
    EXPECT_EQ(m.feed(wire.data() + 4, 2), 0);
    EXPECT_EQ(m.getPayload(), "abc");
    EXPECT_EQ(m.getState(), ThinProtocolMessage::Complete);
    EXPECT_EQ(m.feed(wire.data(), 1), -1) << "a completed message takes nothing more";
    EXPECT_EQ(m.getState(), ThinProtocolMessage::Idle);

    // Too many payload bytes at once.
    EXPECT_EQ(m.feed(nullptr, 0), 1);
    EXPECT_EQ(m.feed(wire.data(), 1), 2);
    EXPECT_EQ(m.feed(wire.data() + 1, 2), 3);
    EXPECT_EQ(m.feed("abcd", 4), -1);

    m.state = 9;
    EXPECT_EQ(m.feed(nullptr, 0), -1);
    EXPECT_EQ(m.getState(), 9u);
}

TEST(ThinFraming, HeaderWriterLimits)
{
    ThinProtocolMessage big(0xFFFFFFFFu, 0xFFFFFFFFu, 0, "");
    std::string h = writeThinMessageHeader(big);
    EXPECT_EQ(h.size(), 13u) << "marker, length, id and type";
    ThinProtocolMessage answer(2, 0xFFFFFFFFu, 0xFFFFFFFFu, "");
    EXPECT_EQ(writeThinMessageHeader(answer).size(), 13u);

    ThinProtocolMessage m(11, 0, 0, "x");
    m.reset();
    EXPECT_EQ(m.getType(), 0u);
    EXPECT_TRUE(m.getPayload().empty());
    EXPECT_TRUE(m.isCompressible());
}

} // namespace
