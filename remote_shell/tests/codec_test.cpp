// The remote-shell frames: golden frames, the decode table, round trips and
// the decoder that keeps a frame across chunks.
#include <gtest/gtest.h>

#include "misc/util/tests/log_capture.h"
#include "remote_shell/RemoteShellMessage.h"

#include <string>
#include <vector>

namespace {

TEST(RemoteShellCodec, GoldenFrames)
{
    EXPECT_EQ(encodeRemoteShellMessage(RemoteShellWindowSizeMessage(50, 132)), "3:19:columns=132;rows=50");
    EXPECT_EQ(encodeRemoteShellMessage(RemoteShellConnectionStatusMessage(6)), "7:8:status=6");
    EXPECT_EQ(encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{})), "2:0:");
    // The length counts the escaped payload's bytes.
    EXPECT_EQ(encodeRemoteShellMessage(RemoteShellDataMessage(std::string("a;b\n", 4))), "1:8:p=a\\;b\\n");
}

struct DecodeCase {
    const char* name;
    std::string input;
    int result;
    int type; // 0: no message
    std::string remainder;
    std::string log;
};

std::string bigDataFrame(size_t payloadLength, const std::string& after)
{
    // "p=" and filler: a payload of exactly payloadLength bytes.
    return "1:" + std::to_string(payloadLength) + ":p=" + std::string(payloadLength - 2, 'x') + after;
}

TEST(RemoteShellCodec, DecodeTable)
{
    const std::vector<DecodeCase> cases = {
        {"whole", "3:19:columns=132;rows=50", 0, 3, "", ""},
        {"two frames", "3:19:columns=132;rows=507:8:status=6", 0, 3, "7:8:status=6", ""},
        {"the remainder", "7:8:status=6", 0, 7, "", ""},
        {"short payload", "3:19:columns=1", 1, 0, "3:19:columns=1", ""},
        {"type only", "3", 1, 0, "3", ""},
        {"no colon after type", "3:19", 1, 0, "3:19", ""},
        {"bad type", "x:1:a", -1, 0, "untouched", "failed to parse type from payload [5 bytes]"},
        {"zero type", "0:0:", -1, 0, "untouched", "failed to parse type from payload [4 bytes]"},
        // What is pending may be keystrokes: a typed password never reaches the log.
        {"bad type before keystrokes", "x:7:i=sEcr3t", -1, 0, "untouched", "failed to parse type from payload [12 bytes]"},
        {"leading zero", "3:019:columns=132;rows=50", -1, 0, "untouched",
         "Parsing of payload length failed [19] != [019]"},
        {"signed length", "3:+19:x", -1, 0, "untouched", "Parsing of payload length failed [19] != [+19]"},
        {"empty length", "3::x", -1, 0, "untouched", "Parsing of payload length failed [0] != []"},
        {"too long", "1:1048577:", -1, 0, "untouched", "Invalid payload size read: 1048577"},
        {"1 MiB", bigDataFrame(1048576, "2:0:"), 0, 1, "2:0:", ""},
        {"unknown type", "9:0:", 0, 0, "", "failed to find \"type\" in data map"},
        {"empty key input", "2:0:", 0, 2, "", ""},
        {"colon in payload", "6:15:namedAction=a:b", 0, 6, "", ""},
        // Header bound: no frame the encoder writes has a longer field.
        {"20 digits pending", std::string(20, '1'), 1, 0, std::string(20, '1'), ""},
        {"21 digits", std::string(21, '1'), -1, 0, "untouched", "frame header without ':'"},
        {"21-digit length", "3:" + std::string(21, '1'), -1, 0, "untouched", "frame length without ':'"},
    };
    for (const DecodeCase& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        RemoteShellMessagePtr message;
        std::string remainder = "untouched";
        if (c.result != -1)
            remainder.clear();
        EXPECT_EQ(decodeRemoteShellMessage(c.input, message, remainder), c.result);
        EXPECT_EQ(remainder, c.remainder);
        if (c.type == 0) {
            EXPECT_EQ(message, nullptr);
        } else {
            ASSERT_NE(message, nullptr);
            EXPECT_EQ(message->getType(), c.type);
        }
        if (c.log.empty())
            EXPECT_EQ(log.count(BC_RS, BL_ERROR, ""), 0u);
        else
            EXPECT_EQ(log.count(BC_RS, BL_ERROR, c.log), 1u);
        EXPECT_EQ(log.count(BC_RS, BL_ERROR, "sEcr3t"), 0u);
    }
}

TEST(RemoteShellCodec, AccessorsAndTheirMissingKeys)
{
    RemoteShellMessagePtr message;
    std::string remainder;
    ASSERT_EQ(decodeRemoteShellMessage("3:19:columns=132;rows=50", message, remainder), 0);
    auto size = std::dynamic_pointer_cast<const RemoteShellWindowSizeMessage>(message);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->getRows(), 50u);
    EXPECT_EQ(size->getColumns(), 132u);

    LogCapture log(LogCapture::allLevels(BC_RS));
    RemoteShellKeyInputMessage empty{StringMap{}};
    EXPECT_EQ(empty.getInput(), "");
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "failed to find [i] in data map"), 1u);
    RemoteShellScrollPositionMessage scroll{StringMap{{"position", " \t\n42abc"}, {"range", "x"}}};
    EXPECT_EQ(scroll.getPosition(), 42u);
    EXPECT_EQ(scroll.getRange(), 0u);

    RemoteShellWindowSizeMessage minus(-1, 7);
    EXPECT_EQ(minus.getData().at("rows"), "4294967295");
    EXPECT_EQ(minus.getRows(), 4294967295u);

    RemoteShellWindowsContentsRequestMessage noAddress{StringMap{}};
    const size_t before = log.lines().size();
    EXPECT_EQ(noAddress.getResponseAddress().toString(), "0:0:0");
    EXPECT_EQ(log.lines().size(), before);
    RemoteShellWindowsContentsRequestMessage address{StringMap{{"responseAddress", "7:1030:12"}}};
    EXPECT_EQ(address.getResponseAddress().toString(), "7:1030:12");
}

TEST(RemoteShellCodec, EveryConstructedMessageRoundTrips)
{
    const std::string binary("\0;=\\\n\x7f:x", 8);
    const std::vector<std::shared_ptr<const RemoteShellMessage>> messages = {
        std::make_shared<RemoteShellDataMessage>(binary),
        std::make_shared<RemoteShellKeyInputMessage>(StringMap{{"i", binary}}),
        std::make_shared<RemoteShellWindowSizeMessage>(-1, 132),
        std::make_shared<RemoteShellScrollPositionMessage>(StringMap{{"position", "3"}, {"range", "9"}}),
        std::make_shared<RemoteShellWindowsContentsRequestMessage>(StringMap{{"responseAddress", "1:2:3"}}),
        std::make_shared<RemoteShellExecuteNamedActionMessage>(StringMap{{"namedAction", "resetTerminal"}}),
        std::make_shared<RemoteShellConnectionStatusMessage>(-6),
        std::make_shared<RemoteShellKeyInputMessage>(StringMap{{std::string("k=\0", 3), "v;"}, {"extra", ""}}),
    };
    for (const auto& original : messages) {
        const std::string frame = encodeRemoteShellMessage(*original);
        SCOPED_TRACE(frame);
        RemoteShellMessagePtr decoded;
        std::string remainder;
        ASSERT_EQ(decodeRemoteShellMessage(frame, decoded, remainder), 0);
        ASSERT_NE(decoded, nullptr);
        EXPECT_EQ(decoded->getType(), original->getType());
        EXPECT_EQ(decoded->getData(), original->getData());
        EXPECT_TRUE(remainder.empty());
    }
}

// The channel's encoder writes the frame in place behind room for its
// header: the same bytes as the plain encoder, whatever the length's digits
// and however much of the payload needs escapes (a buffer reused between
// messages included).
TEST(RemoteShellCodec, FramesWrittenInPlaceAreTheSameBytes)
{
    std::string text;
    for (int i = 0; text.size() < 100000; ++i)
        text += "line " + std::to_string(i) + "\n";
    const std::vector<std::shared_ptr<const RemoteShellMessage>> messages = {
        std::make_shared<RemoteShellDataMessage>(std::string()),
        std::make_shared<RemoteShellDataMessage>(std::string("\0;=\\\n\x7f:x", 8)),
        std::make_shared<RemoteShellDataMessage>(std::string(65536, '\0')),
        std::make_shared<RemoteShellDataMessage>(std::string(9, '\n')),
        std::make_shared<RemoteShellDataMessage>(text),
        std::make_shared<RemoteShellWindowSizeMessage>(50, 132),
        std::make_shared<RemoteShellKeyInputMessage>(StringMap{{std::string("k=\0", 3), "v;"}, {"extra", ""}}),
        std::make_shared<RemoteShellConnectionStatusMessage>(6),
    };
    std::string reused;
    for (const auto& m : messages) {
        const std::string expected = encodeRemoteShellMessage(*m);
        std::string fresh;
        EXPECT_EQ(encodeRemoteShellMessage(*m, fresh), expected);
        EXPECT_EQ(encodeRemoteShellMessage(*m, reused), expected);
    }
}

std::string threeFrames()
{
    return encodeRemoteShellMessage(RemoteShellWindowSizeMessage(50, 132))
        + encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{{"i", "ls -l\n"}}))
        + encodeRemoteShellMessage(RemoteShellConnectionStatusMessage(6));
}

TEST(RemoteShellDecoder, EverySplitGivesTheSameMessagesInOrder)
{
    const std::string input = threeFrames();
    for (size_t a = 0; a <= input.size(); ++a) {
        for (size_t b = a; b <= input.size(); ++b) {
            RemoteShellMessageDecoder decoder;
            std::vector<int> types;
            for (std::string_view part : {std::string_view(input).substr(0, a),
                                          std::string_view(input).substr(a, b - a),
                                          std::string_view(input).substr(b)})
                for (const auto& m : decoder.decodeAll(part))
                    types.push_back(m->getType());
            ASSERT_EQ(types, (std::vector<int>{3, 2, 7})) << a << "," << b;
            EXPECT_EQ(decoder.pendingSize(), 0u);
            EXPECT_FALSE(decoder.failed());
        }
    }
}

TEST(RemoteShellDecoder, UnknownTypeStopsTheBatchAndKeepsTheRest)
{
    RemoteShellMessageDecoder decoder;
    EXPECT_TRUE(decoder.decodeAll("9:0:2:0:3:19:columns=1").empty());
    EXPECT_EQ(decoder.pendingSize(), std::string("2:0:3:19:columns=1").size());
    const auto later = decoder.decodeAll("32;rows=50");
    ASSERT_EQ(later.size(), 2u);
    EXPECT_EQ(later[0]->getType(), 2);
    EXPECT_EQ(later[1]->getType(), 3);
}

TEST(RemoteShellDecoder, AFailureDropsThePendingTextAndStaysFailed)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    RemoteShellMessageDecoder decoder;
    EXPECT_EQ(decoder.decodeAll("2:0:3:1").size(), 1u);
    EXPECT_EQ(decoder.decodeAll("9x:").size(), 0u);
    EXPECT_TRUE(decoder.failed());
    EXPECT_EQ(decoder.pendingSize(), 0u);
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "Failure decoding RemoteShellMessage"), 1u);
    EXPECT_TRUE(decoder.decodeAll("2:0:").empty());

    // Text without a ':' is bounded: the 21st digit ends it.
    RemoteShellMessageDecoder digits;
    for (int i = 0; i < 20; ++i)
        EXPECT_TRUE(digits.decodeAll("1").empty());
    EXPECT_FALSE(digits.failed());
    digits.decodeAll("1");
    EXPECT_TRUE(digits.failed());
}

} // namespace
