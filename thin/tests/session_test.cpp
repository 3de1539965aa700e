#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "thin/tests/session_fixture.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

namespace {

std::string le64(int64_t v)
{
    std::string s;
    for (int i = 0; i < 8; ++i)
        s.push_back(static_cast<char>((static_cast<uint64_t>(v) >> (8 * i)) & 0xFF));
    return s;
}

TEST(ThinSession, SendingBeforeTheHelloIsDropped)
{
    LogCapture log({{BC_NONE, BL_ERROR}});
    Session s(false);
    s.client.send(10, "x");
    EXPECT_TRUE(s.sent.empty());
    // A ping before the hello gets no answer either.
    EXPECT_TRUE(s.receive("02 0B 00"));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(lineTexts(log), (std::vector<std::string>{"Sending message when protocol is not started\n",
                                                        "Sending message when protocol is not started\n"}));
}

TEST(ThinSession, CompressesOnlyWhatQualifies)
{
    struct Case {
        const char* what;
        bool allowed;
        bool codec;
        uint32_t type;
        size_t size;
        bool compressible;
        bool compressed;
    };
    const Case cases[] = {
        {"100 bytes", true, true, 500, 100, true, false},
        {"101 bytes", true, true, 500, 101, true, true},
        {"reset is never compressed", true, true, 132, 400, true, false},
        {"an envelope is never nested", true, true, 3, 400, true, false},
        {"not compressible", true, true, 500, 400, false, false},
        {"no codec", true, false, 500, 400, true, false},
        {"not allowed", false, true, 500, 400, true, false},
    };
    for (const Case& c : cases) {
        Session s;
        s.client.setCompressionAllowed(c.allowed);
        if (!c.codec)
            s.receive("03 81 04 01 00");
        ASSERT_EQ(s.client.hasCodec(), c.codec);
        auto m = std::make_shared<ThinProtocolMessage>(c.type, 0, 0, std::string(c.size, 'p'));
        m->setCompressible(c.compressible);
        s.client.send(m);
        ASSERT_EQ(s.sent.size(), 1u) << c.what;
        EXPECT_EQ(s.sent[0]->getType() == thinCompressStream && c.type != thinCompressStream, c.compressed)
            << c.what;
        if (!c.compressed) {
            EXPECT_EQ(s.sent[0].get(), m.get()) << c.what << ": sent unchanged";
        }
    }
}

TEST(ThinSession, CompressedMessagesFormOnePeerReadableStream)
{
    Session s;
    s.client.setCompressionAllowed(true);
    nstv::StreamZlib peer; // fresh, as after the hello's reset
    for (int i = 0; i < 5; ++i) {
        ThinProtocolMessage original(17825893, static_cast<uint32_t>(i + 1), 0, std::string(150 + i, char('a' + i)));
        s.client.send(std::make_shared<const ThinProtocolMessage>(original));
        ASSERT_EQ(s.sent.size(), size_t(i + 1));
        const ThinProtocolMessage& env = *s.sent.back();
        EXPECT_EQ(env.getRequestId(), 0u);
        ThinProtocolMessage inner;
        ASSERT_TRUE(peerInflate(peer, env, inner)) << i;
        EXPECT_EQ(inner.getType(), original.getType());
        EXPECT_EQ(inner.getRequestId(), original.getRequestId()) << "request fields travel inside";
        EXPECT_EQ(inner.getPayload(), original.getPayload());
    }
}

TEST(ThinSession, CompressedInputReachesSubscribers)
{
    Session s;
    nstv::StreamZlib peer;
    std::vector<std::string> seen;
    s.client.messageReceived.connect(&s.slots, [&](const ThinProtocolMessage& m, bool* handled) {
        seen.push_back(std::to_string(m.getType()) + ":" + m.getPayload());
        *handled = true;
    });
    for (int i = 0; i < 3; ++i) {
        ThinProtocolMessage m(600, 0, 0, std::string(200, char('x' + i)));
        std::string ser = serialize(m);
        EXPECT_TRUE(s.receive(3, peerEnvelope(peer, ser, static_cast<uint32_t>(ser.size()))));
    }
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[2], "600:" + std::string(200, 'z'));
}

TEST(ThinSession, MalformedEnvelopesAreConsumedAndLogged)
{
    ThinProtocolMessage plain(600, 0, 0, "abc");
    std::string ser = serialize(plain);
    ThinProtocolMessage nested(3, 0, 0, "xyz");
    struct Case {
        const char* what;
        std::string serialized;
        uint32_t stated;
        const char* line;
    };
    const Case cases[] = {
        {"stated size above the limit", ser, 5242880, "thinCompressStream read failure\n"},
        {"inner envelope", serialize(nested), 0, "thinCompressStream deserialization failure 3[thinCompressStream]\n"},
        {"two messages", ser + ser, 0, "thinCompressStream deserialization failure 600[unknown]\n"},
        {"not a message", std::string(2, '\0'), 0, "thinCompressStream deserialization failure 0[thinFAST]\n"},
    };
    for (const Case& c : cases) {
        Session s;
        nstv::StreamZlib peer;
        bool seen = false;
        s.client.messageReceived.connect(&s.slots, [&](const ThinProtocolMessage&, bool*) { seen = true; });
        LogCapture log({{BC_NONE, BL_WARNING}});
        uint32_t stated = c.stated ? c.stated : static_cast<uint32_t>(c.serialized.size());
        EXPECT_TRUE(s.receive(3, peerEnvelope(peer, c.serialized, stated))) << c.what;
        EXPECT_FALSE(seen) << c.what;
        EXPECT_EQ(lineTexts(log), std::vector<std::string>{c.line}) << c.what;
        EXPECT_TRUE(s.sent.empty()) << c.what;
    }

    // A truncated envelope payload.
    Session s;
    LogCapture log({{BC_NONE, BL_WARNING}});
    EXPECT_TRUE(s.receive(3, hexBytes("81 16 3C 00")));
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"thinCompressStream read failure\n"});
}

TEST(ThinSession, InflatingNeverExceedsTheStatedSize)
{
    Session s;
    nstv::StreamZlib peer;
    ThinProtocolMessage big(600, 0, 0, std::string(1 << 20, '\0'));
    std::string ser = serialize(big);
    LogCapture log({{BC_NONE, BL_WARNING}});
    // The segment expands to a megabyte but claims 1000 bytes.
    EXPECT_TRUE(s.receive(3, peerEnvelope(peer, ser, 1000)));
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"thinCompressStream decompression failure\n"});
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.wire(0), "03 81 04 01 01");
}

TEST(ThinSession, DecompressionFailureRestartsCompression)
{
    Session s;
    s.client.setCompressionAllowed(true);
    LogCapture log({{BC_NONE, BL_WARNING}, {BC_NSTV, BL_DBG1}});
    EXPECT_TRUE(s.receive(3, hexBytes("05 04 DE AD BE EF")));
    EXPECT_EQ(lineTexts(log), (std::vector<std::string>{"zlib error: -3\n",
                                                        "thinCompressStream decompression failure\n"}));
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.wire(0), "03 81 04 01 01");
    // The new codec is in place: a peer starting afresh is understood both ways.
    nstv::StreamZlib peer;
    s.client.send(600, std::string(300, 'k'));
    ThinProtocolMessage inner;
    ASSERT_TRUE(peerInflate(peer, *s.sent.back(), inner));
    EXPECT_EQ(inner.getPayload(), std::string(300, 'k'));
}

TEST(ThinSession, ResetZeroEndsCompression)
{
    Session s;
    EXPECT_TRUE(s.receive("03 81 04 01 00"));
    EXPECT_FALSE(s.client.hasCodec());
    LogCapture log({{BC_NONE, BL_WARNING}});
    EXPECT_TRUE(s.receive(3, hexBytes("05 01 00")));
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"thinCompressStream no codec failure\n"});
    EXPECT_TRUE(s.receive("03 81 04 01 01"));
    EXPECT_TRUE(s.client.hasCodec());
    EXPECT_TRUE(s.receive(132, "")) << "a reset without a value is consumed";
    EXPECT_TRUE(s.client.hasCodec());
    EXPECT_TRUE(s.sent.empty());
}

TEST(ThinSession, PingsAndPongs)
{
    Session s;
    // A ping is answered with its payload unchanged.
    std::string stamp = le64(1700000000000LL);
    EXPECT_TRUE(s.receive(11, stamp));
    EXPECT_TRUE(s.receive(11, ""));
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(s.wire(0), "02 0C 08 00 68 E5 CF 8B 01 00 00");
    EXPECT_EQ(s.wire(1), "02 0C 00");

    s.sent.clear();
    s.client.sendPing();
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0]->getType(), 11u);
    ASSERT_EQ(s.sent[0]->getPayload().size(), 8u);

    std::vector<long> pongs;
    s.client.pongReceived.connect(&s.slots, [&](long d) { pongs.push_back(d); });
    LogCapture log({{BC_NONE, BL_NOTICE}});
    int64_t now = clocks::realtimeMs();
    EXPECT_TRUE(s.receive(12, le64(now - 1000)));
    EXPECT_TRUE(s.receive(12, le64(now + 100000)));
    EXPECT_TRUE(s.receive(12, std::string(7, '\0')));
    EXPECT_TRUE(s.receive(12, std::string(9, '\0')));
    ASSERT_EQ(pongs.size(), 2u);
    EXPECT_GE(pongs[0], 500);
    EXPECT_LT(pongs[0], 100000);
    EXPECT_LT(pongs[1], 0) << "a send time in the future";
    ASSERT_EQ(log.lines().size(), 2u);
    EXPECT_EQ(log.lines()[0].text, "received PONG (" + std::to_string(pongs[0]) + "ms)\n");
}

TEST(ThinSession, QuitNotices)
{
    Session s;
    std::vector<std::string> reasons;
    s.client.quitReceived.connect(&s.slots, [&](const std::string& r) { reasons.push_back(r); });
    EXPECT_TRUE(s.receive(29, hexBytes("03 62 79 65")));
    EXPECT_TRUE(s.receive(29, hexBytes("09 62")));
    EXPECT_TRUE(s.receive(28, hexBytes("1E")));
    EXPECT_EQ(reasons, (std::vector<std::string>{"bye", ""}));

    Session t;
    t.client.quitReceived.connect(&t.slots, [](const std::string&) { throw std::runtime_error("boom"); });
    LogCapture log({{BC_NONE, BL_ERROR}});
    EXPECT_TRUE(t.receive(29, hexBytes("00")));
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"Caught exception while quitting\n"});
}

TEST(ThinSession, TranslationsReplaceTheWholeTable)
{
    Session s;
    StringMap first{{"Hello", "Bonjour"}, {"Yes", "Oui"}};
    WireProtocol w1;
    w1.writeBlob(mapToEscapedString(first));
    EXPECT_TRUE(s.receive(144, w1.toString()));
    EXPECT_EQ(thinTranslate("Hello"), "Bonjour");
    EXPECT_EQ(thinTranslate("hello"), "hello") << "exact, case-sensitive";

    StringMap second{{"Yes", "Ja"}};
    WireProtocol w2;
    w2.writeBlob(mapToEscapedString(second));
    EXPECT_TRUE(s.receive(144, w2.toString()));
    EXPECT_EQ(thinTranslate("Hello"), "Hello");
    EXPECT_EQ(thinTranslate("Yes"), "Ja");

    // Sessions on other threads read and write the one table.
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i)
        threads.emplace_back([&w1, i] {
            Session t;
            for (int k = 0; k < 50; ++k) {
                if (i % 2)
                    t.receive(144, w1.toString());
                else
                    (void)thinTranslate("Yes");
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_TRUE(s.receive(144, hexBytes("00")));
    EXPECT_EQ(thinTranslate("Yes"), "Yes");
}

TEST(ThinSession, AnswersEnvironmentRequests)
{
    Session s;
    EXPECT_TRUE(s.receive(148, hexBytes("82 32")));
    ASSERT_EQ(s.sent.size(), 1u);
    // One pair: id 306 with an empty value, then the empty scope.
    EXPECT_EQ(toHex(s.sent[0]->getPayload()), "01 82 32 00 00");

    s.sent.clear();
    s.client.environmentNeeded.connect(&s.slots, [](ThinEnvironment id, std::string& value) {
        if (id == ENV_OS_NAME)
            value = "linux";
    });
    EXPECT_TRUE(s.receive(148, hexBytes("3F")));
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(toHex(s.sent[0]->getPayload()), "01 3F 05 6C 69 6E 75 78 00");

    s.sent.clear();
    LogCapture log({{BC_NONE, BL_DBG2}, {BC_NONE, BL_ERROR}});
    EXPECT_TRUE(s.receive(148, ""));
    EXPECT_TRUE(s.sent.empty());
    EXPECT_EQ(lineTexts(log), (std::vector<std::string>{"thinControlNeedEnvironment\n",
                                                        "Malformed protocol message: readU8\n"}));
}

TEST(ThinSession, AtomTableTakesSetAtom)
{
    Session s;
    int later = 0;
    s.client.messageReceived.connect(&s.slots, [&](const ThinProtocolMessage&, bool* handled) {
        if (!*handled)
            ++later;
    });
    EXPECT_TRUE(s.receive("02 0F 07 03 05 68 65 6C 6C 6F"));
    EXPECT_EQ(s.client.getAtom(3), "hello");
    EXPECT_TRUE(s.receive(15, hexBytes("FF 02 6F 6B")));
    EXPECT_EQ(s.client.getAtom(255), "ok");
    EXPECT_TRUE(s.receive(15, hexBytes("03 03 61 62 63 EE")));
    EXPECT_EQ(s.client.getAtom(3), "abc") << "a later definition replaces the text";
    EXPECT_EQ(s.client.getAtom(4), "");

    LogCapture log({{BC_NONE, BL_ERROR}});
    EXPECT_TRUE(s.receive(15, hexBytes("07")));
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"Malformed protocol message: readU8\n"});
    EXPECT_EQ(s.client.getAtom(7), "");
    EXPECT_EQ(later, 0) << "set-atom messages reach no later subscriber";

    EXPECT_FALSE(s.receive(601, "z"));
    EXPECT_EQ(later, 1) << "other types pass with the flag false";
}

} // namespace
