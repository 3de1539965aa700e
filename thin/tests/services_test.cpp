// The four service clients of the pinned session: their registered ids, the
// exact payloads of the documented examples, read failures, what is left to
// the protocol client, and the secrets kept out of the log.
#include "thin/ThinServiceClients.h"
#include "thin/tests/session_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <tuple>
#include <vector>

namespace {

// A session composed like the pinned one: account, certificate, pinned and
// versioning clients, in that order.
struct PinnedLikeSession : Session {
    PinnedLikeSession() { client.setCompressionAllowed(true); }
    ThinAccountClient account{client};
    ThinEphemeralCertificateClient certificate{client};
    ThinPinnedClient pinned{client};
    ThinVersioningClient versioning{client};
};

TEST(ThinServiceClients, RegisteredIdsAreExactlyTheReceivedOnes)
{
    PinnedLikeSession s;
    EXPECT_EQ(s.pinned.registeredTypes(), (std::vector<uint32_t>{17825895, 17825896, 17825897, 17825898, 17825899,
                                                                   17825900, 17825902, 17825903}));
    EXPECT_EQ(s.versioning.registeredTypes(), (std::vector<uint32_t>{18874469}));
    EXPECT_EQ(s.certificate.registeredTypes(), (std::vector<uint32_t>{20971621}));
    EXPECT_EQ(s.account.registeredTypes(), (std::vector<uint32_t>{19923045, 19923048}));
}

TEST(ThinServiceClients, PinnedMessagesFromTheDocumentedBytes)
{
    PinnedLikeSession s;
    std::vector<std::tuple<std::string, int, std::string>> starts;
    std::vector<std::pair<std::string, std::string>> successes;
    s.pinned.startSessionSignal.connect(&s.slots, [&](const std::string& k, const QuietMode& q, const std::string& i) {
        starts.emplace_back(k, q.value(), i);
    });
    s.pinned.authenticateSuccessSignal.connect(
        &s.slots, [&](const std::string& k, const std::string& t) { successes.emplace_back(k, t); });
    LogCapture log(thinLogLevels());
    // The bare success payload 00: two empty texts.
    EXPECT_TRUE(s.receive("05 88 C0 80 67 01 00"));
    ASSERT_EQ(successes.size(), 1u);
    EXPECT_EQ(successes[0], std::make_pair(std::string(), std::string()));
    EXPECT_TRUE(s.receive(17825898, hexBytes("03 61 62 63 07")));
    EXPECT_TRUE(s.receive(17825898, hexBytes("03 61 62 63 02 01 78")));
    ASSERT_EQ(starts.size(), 2u);
    EXPECT_EQ(starts[0], std::make_tuple(std::string("abc"), 0, std::string()));
    EXPECT_EQ(starts[1], std::make_tuple(std::string("abc"), 2, std::string("x")));
    EXPECT_EQ(log.count(BC_UTIL, BL_ERROR, "failed to convert QuietMode value [7], returning normal mode"), 1u);
    // Cut inside the first field: one read-failure line, no slot, handled.
    EXPECT_TRUE(s.receive(17825898, hexBytes("03 61 62")));
    EXPECT_EQ(starts.size(), 2u);
    EXPECT_EQ(log.count(BC_THIN, BL_ERROR, "Failed to read message of type thinPinnedStartSession (3)"), 1u);
    EXPECT_TRUE(s.sent.empty());
}

TEST(ThinServiceClients, SecretsKeepTheirWireFormButNeverReachTheLog)
{
    PinnedLikeSession s;
    LogCapture log(thinLogLevels());
    s.pinned.authenticateBuilder("SECRET-KEY", "host", "10.0.0.2", "1;2;3;", "SECRET-TOKEN", "", "linux64-x86-headless",
                                 nlohmann::json());
    ASSERT_EQ(s.sent.size(), 1u);
    // Eight fields, the eighth the text null; the key as a plain text.
    std::string expected;
    for (const char* f : {"SECRET-KEY", "host", "10.0.0.2", "1;2;3;", "SECRET-TOKEN", "", "linux64-x86-headless", "null"})
        expected += char(std::strlen(f)) + std::string(f);
    EXPECT_EQ(toHex(s.sent[0]->getPayload()), toHex(expected));
    s.receive(17825895, hexBytes("03 4B 45 59 03 54 4F 4B"));
    s.receive(17825898, std::string("\x0BSESSION-KEY\x00", 13));
    s.receive(17825902, std::string("\x02" "ab\x08PASSWORD", 12));
    size_t seen = 0;
    for (const std::string& line : lineTexts(log)) {
        for (const char* secret : {"SECRET-KEY", "SECRET-TOKEN", "KEY", "TOK", "SESSION-KEY", "PASSWORD"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
        seen += line.find("******") != std::string::npos;
    }
    EXPECT_GE(seen, 4u);
}

TEST(ThinServiceClients, RefusalsHaveTheDocumentedPayloads)
{
    PinnedLikeSession s;
    s.certificate.gotBuilder("abc", "", "Platform does not support ephemeral certificate creation.");
    s.account.discoveryResultBuilder("abc", 0, "x");
    s.account.rotateResultBuilder("abc", "x", "");
    s.pinned.unpinBuilder("");
    ASSERT_EQ(s.sent.size(), 4u);
    const std::string refusal = "Platform does not support ephemeral certificate creation.";
    ASSERT_EQ(refusal.size(), 57u);
    const ThinProtocolMessage& m = *s.sent[0];
    EXPECT_EQ(m.getType(), 20971622u);
    EXPECT_EQ(toHex(m.getPayload()), "03 61 62 63 00 39 " + toHex(refusal));
    EXPECT_EQ(toHex(s.sent[1]->getPayload()), "03 61 62 63 00 00 00 00 01 78");
    EXPECT_EQ(toHex(s.sent[2]->getPayload()), "03 61 62 63 01 78 00");
    EXPECT_EQ(toHex(s.sent[3]->getPayload()), "00");
    EXPECT_EQ(s.sent[3]->getType(), 17825897u);
}

TEST(ThinServiceClients, UnregisteredAndMalformedRequests)
{
    PinnedLikeSession s;
    int calls = 0;
    s.certificate.getSignal.connect(&s.slots, [&](const std::string&) { ++calls; });
    s.account.discoverySignal.connect(&s.slots, [&](const std::string&) { ++calls; });
    s.account.rotateSignal.connect(&s.slots, [&](const std::string&, const std::string&) { ++calls; });
    s.versioning.beginUpgradeSignal.connect(&s.slots, [&](const std::string&) { ++calls; });
    LogCapture log({{BC_THIN, BL_ERROR}});
    struct Case {
        uint32_t type;
        std::string payload;
        const char* line;  // the read failure, or null when not taken
    };
    const Case cases[] = {
        {20971621, "", "Failed to read message of type thinEphemeralCertificateGet (1)"},
        {19923045, "", "Failed to read message of type thinAccountDiscovery (1)"},
        {19923048, hexBytes("03 61 62 63"), "Failed to read message of type thinAccountRotate (2)"},
        {18874469, "", "Failed to read message of type thinVersioningBeginUpgrade (1)"},
        {20971622, hexBytes("00 00 00"), nullptr},
        {18874368, "", nullptr},
        {19923046, "", nullptr},
        {19923047, "", nullptr},
        {19923049, "", nullptr},
        {17825893, "", nullptr},
        {17825894, "", nullptr},
        {17825901, "", nullptr},
        {17825792, "", nullptr},
    };
    uint32_t requestId = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        s.sent.clear();
        const bool taken = s.receive(c.type, c.payload, requestId);
        EXPECT_EQ(taken, c.line != nullptr);
        if (c.line) {
            EXPECT_EQ(log.count(BC_THIN, BL_ERROR, c.line), 1u);
            EXPECT_TRUE(s.sent.empty());
        } else {
            // Not taken: a request with an id gets the error answer 40.
            ASSERT_EQ(s.sent.size(), 1u);
            EXPECT_EQ(s.wire(0), toHex(hexBytes("04 02 01") + char(requestId) + hexBytes("01 28")));
        }
        ++requestId;
    }
    EXPECT_EQ(calls, 0);
    // An empty text field is delivered as the empty text.
    std::string upgrade = "unset";
    s.versioning.beginUpgradeSignal.connect(&s.slots, [&](const std::string& t) { upgrade = t; });
    EXPECT_TRUE(s.receive(18874469, hexBytes("00")));
    EXPECT_EQ(upgrade, "");
    EXPECT_TRUE(s.receive(18874469, hexBytes("01 78")));
    EXPECT_EQ(upgrade, "x");
}

} // namespace
