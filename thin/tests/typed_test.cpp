/*
 * Takes typed message definitions through a Session in both directions. Outgoing, a builder turns
 * its arguments into a payload that lands in s.sent; incoming, s.receive hands bytes to the
 * registered signal of that id, which unpacks them and calls the connected slot. LogCapture
 * records the log text meanwhile, so wire form and log form of the same fields can be compared.
 * Signals are registered when the client is built, and a test has to connect its slot before the
 * message arrives to see the values.
 */
#include "misc/util/escaped_map.h"
#include "thin/ThinMessageDef.h"
#include "thin/tests/session_fixture.h"

#include <gtest/gtest.h>

namespace {

using DiscoveryResultDef = ThinProtocolMessageDef3<ThinProtocolMsg(19923047), ThinString, ThinU32, ThinString>;
using EveryKindDef = ThinProtocolMessageDef8<ThinProtocolMsg(17825893), ThinString, ThinU32, ThinBoolean, ThinClocksSec,
                                             ThinJSON, ThinSensitiveString, ThinQuietMode,
                                             ThinProtocolAdditionMarker<ThinString>>;
using StartDef = ThinProtocolMessageDef3<ThinProtocolMsg(17825898), ThinSensitiveString, ThinQuietMode,
                                         ThinProtocolAdditionMarker<ThinJSON>>;
using EmptyDef = ThinProtocolMessageDef0<ThinProtocolMsg(17825899)>;
using TextDef = ThinProtocolMessageDef1<ThinProtocolMsg(17825894), ThinString>;

// A service client of the shape the groups use.
class TestClient : public ThinProtocolMessageGroupReceiver {
public:
    explicit TestClient(ThinProtocol& p)
        : ThinProtocolMessageGroupReceiver(p)
        , discoveryResult(p)
        , everyKind(p)
        , text(p)
        , discoverySignal(p)
        , startSignal(p)
        , emptySignal(p)
    {
        // Registration is what makes an arriving id count as handled. A new signal member needs
        // its own line here, or its messages come back from s.receive as false.
        registerSignal(discoverySignal);
        registerSignal(startSignal);
        registerSignal(emptySignal);
    }

    // DiscoveryResultDef backs both this builder and discoverySignal, so one field list is checked
    // for packing and for unpacking.
    ThinProtocolMessageBuilder<DiscoveryResultDef> discoveryResult;
    ThinProtocolMessageBuilder<EveryKindDef> everyKind;
    ThinProtocolMessageBuilder<TextDef> text;
    ThinProtocolMessageSignal<DiscoveryResultDef> discoverySignal;
    ThinProtocolMessageSignal<StartDef> startSignal;
    ThinProtocolMessageSignal<EmptyDef> emptySignal;
};

struct ThinTyped : ::testing::Test {
    // The session must stay declared before the client: the client is built from s.client, and
    // members are destroyed in reverse order, so the client goes first.
    Session s;
    TestClient client{s.client};
};

TEST_F(ThinTyped, BuilderPacksTheGoldenPayloadAndLogsIt)
{
    // The capture is limited to one category and level because the whole list of lines is compared
    // below; a further captured line would fail the test.
    LogCapture log({{BC_THIN, BL_DBG1}});
    client.discoveryResult("abc", 0u, "x");
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.sent[0]->getType(), 19923047u);
    EXPECT_EQ(s.sent[0]->getRequestId(), 0u);
    // A string is its length and then its bytes, so 03 61 62 63 is "abc" and 01 78 is "x". Between
    // them the u32 takes four bytes even for 0.
    EXPECT_EQ(toHex(s.sent[0]->getPayload()), "03 61 62 63 00 00 00 00 01 78");
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"Packed message of type thinAccountDiscoveryResult with 3 "
                                                       "fields:  |1| abc |2| [u32] 0 |3| x\n"});
}

TEST_F(ThinTyped, EveryKindHasItsWireAndLogForm)
{
    LogCapture log({{BC_THIN, BL_DBG1}});
    nlohmann::json doc = {{"z", 1}, {"a", "é"}};
    // The seconds value is 4294967301, just past 32 bits, to show where wire and log differ: the
    // payload carries only the low 32 bits, as the single byte 05, while the log prints the full
    // number.
    client.everyKind("", 300u, true, clocks::Sec((1L << 32) + 5), doc, "secret", QuietMode(2), "added");
    ASSERT_EQ(s.sent.size(), 1u);
    // Field by field: 00 is the empty string, 00 00 01 2C is 300, 01 is true, 05 the seconds. Then
    // comes 10 hex, the 16 bytes of JSON text, where é counts as two and the keys are sorted. 06
    // is the length of "secret", 02 the quiet mode and 05 the length of "added".
    EXPECT_EQ(toHex(s.sent[0]->getPayload()),
              toHex(hexBytes("00 00 00 01 2C 01 05") + "\x10{\"a\":\"\xc3\xa9\",\"z\":1}" + hexBytes("06") + "secret"
                    + hexBytes("02 05") + "added"));
    ASSERT_EQ(log.lines().size(), 1u);
    // An empty string is logged as (empty) so that the field stays visible. The sensitive string
    // becomes six stars, which does not reveal its length: the three-letter key in the
    // start-session test gives six as well.
    EXPECT_EQ(log.lines()[0].text, "Packed message of type thinPinnedAuthenticate with 8 fields:  |1| (empty) |2| [u32] "
                                   "300 |3| [bool] 1 |4| [sec_t] 4294967301 |5| {\"a\":\"\xc3\xa9\",\"z\":1} |6| "
                                   "****** |7| 2 |8| added\n");
    EXPECT_EQ(log.lines()[0].text.find("secret"), std::string::npos);

    // A long text travels whole and is logged cut.
    std::string longText(1500, 'L');
    client.text(longText);
    ASSERT_EQ(s.sent.size(), 2u);
    // The 2 is the length prefix: 1500 = 11 * 128 + 92 needs two varint bytes, 8B 5C. The log
    // keeps the first 1024 characters and adds no mark where it cuts.
    EXPECT_EQ(s.sent[1]->getPayload().size(), 2u + 1500u);
    EXPECT_EQ(log.lines()[1].text,
              "Packed message of type thinPinnedStatsUpdate with 1 field:  |1| " + std::string(1024, 'L') + "\n");
}

TEST_F(ThinTyped, InvalidUtf8InJsonIsAWriteFailure)
{
    LogCapture log({{BC_THIN, BL_ERROR}, {BC_THIN, BL_DBG1}});
    // FF and FE occur in no valid UTF-8 text, and nlohmann's dump throws on them by default. That
    // exception must not reach the caller of a builder.
    nlohmann::json bad = std::string("\xff\xfe");
    EXPECT_NO_THROW(client.everyKind("a", 1u, false, clocks::Sec(1), bad, "", QuietMode(0), ""));
    // The bad JSON is the fifth field, so four good fields come before it; still no partial
    // message may go out.
    EXPECT_TRUE(s.sent.empty());
    // A write failure names the message by its number, a read failure by its type name. The number
    // in brackets is the field count in both.
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"Failed to write message of type 17825893 (8)\n"});
}

TEST_F(ThinTyped, SignalsUnpackAndLog)
{
    // The slot captures this vector by reference, so no message may be received once the test body
    // has returned.
    std::vector<std::string> got;
    client.discoverySignal.connect(&s.slots, [&](const std::string& a, const uint32_t& n, const std::string& b) {
        got.push_back(a + "/" + std::to_string(n) + "/" + b);
    });
    // BL_DBG3 is what brings in the "About to read" line; the tests that capture only BL_DBG1 and
    // errors do not see it.
    LogCapture log({{BC_THIN, BL_DBG1}, {BC_THIN, BL_DBG3}, {BC_THIN, BL_ERROR}, {BC_NONE, BL_ERROR}});
    // Ten extra bytes after the last field are ignored.
    EXPECT_TRUE(s.receive(19923047, hexBytes("03 61 62 63 00 00 01 2C 01 78") + std::string(10, '\x7f')));
    EXPECT_EQ(got, std::vector<std::string>{"abc/300/x"});
    EXPECT_EQ(lineTexts(log), (std::vector<std::string>{
                                  "About to read message of type thinAccountDiscoveryResult\n",
                                  "Unpacked message of type thinAccountDiscoveryResult with 3 fields:  |1| abc |2| "
                                  "[u32] 300 |3| x\n"}));

    // Cut inside the second field: no slot, handled, no error reply.
    got.clear();
    std::vector<std::string> before = lineTexts(log);
    // After "abc" just two of the four u32 bytes are left. The request id argument is set because
    // a reply would then be possible: in the routing test, a call with 4 does produce one.
    EXPECT_TRUE(s.receive(19923047, hexBytes("03 61 62 63 00 00"), 9));
    EXPECT_TRUE(got.empty());
    EXPECT_TRUE(s.sent.empty());
    std::vector<std::string> lines = lineTexts(log);
    // Three new lines: "About to read" at before.size(), which is not compared, then the low-level
    // reason, then the failure of the whole message.
    ASSERT_EQ(lines.size(), before.size() + 3);
    EXPECT_EQ(lines[before.size() + 1], "Malformed protocol message: readBytes\n");
    EXPECT_EQ(lines[before.size() + 2], "Failed to read message of type thinAccountDiscoveryResult (3)\n");
}

TEST_F(ThinTyped, AdditionMarkersQuietModesAndEmptyDefinitions)
{
    struct Got {
        std::string key;
        int mode;
        nlohmann::json extra;
    };
    std::vector<Got> got;
    client.startSignal.connect(&s.slots, [&](const std::string& k, const QuietMode& q, const nlohmann::json& j) {
        got.push_back({k, q.value(), j});
    });
    int empties = 0;
    client.emptySignal.connect(&s.slots, [&] { ++empties; });

    LogCapture log({{BC_UTIL, BL_ERROR}, {BC_THIN, BL_ERROR}, {BC_THIN, BL_DBG1}});
    // The payload ends after the quiet mode. Only the field in the addition marker may be absent
    // like this, and the slot then gets a null JSON value; a cut in an ordinary field fails the
    // message.
    EXPECT_TRUE(s.receive(17825898, hexBytes("03 6B 65 79 01")));                       // no trailing field
    // An unknown quiet mode does not fail the message: 7 is logged, replaced by mode 0, and the
    // slot still runs.
    EXPECT_TRUE(s.receive(17825898, hexBytes("00 07")));                                // quiet mode 7
    EXPECT_TRUE(s.receive(17825898, hexBytes("00 02 07") + "{\"a\":1}"));               // with the addition
    // An addition that is present has to parse. 04 is the right length for "{no}", so the message
    // fails on its content, yet it counts as handled and the slot is not called.
    EXPECT_TRUE(s.receive(17825898, hexBytes("00 02 04") + "{no}"));                     // JSON that does not parse
    EXPECT_TRUE(s.receive(17825899, "ignored payload"));
    // Five messages arrive but three entries are expected: the fourth fails to parse and the fifth
    // belongs to emptySignal.
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].key, "key");
    EXPECT_EQ(got[0].mode, 1);
    EXPECT_TRUE(got[0].extra.is_null());
    EXPECT_EQ(got[1].mode, 0);
    EXPECT_EQ(got[2].extra, nlohmann::json({{"a", 1}}));
    EXPECT_EQ(empties, 1);
    std::vector<std::string> lines = lineTexts(log);
    // Positions in the log: 0 is the first message, 1 and 2 the quiet mode complaint and its
    // message, 3 the one with the addition, 4 the parse failure, 5 the empty definition. An extra
    // line anywhere shifts the later indexes.
    EXPECT_EQ(lines[0], "Unpacked message of type thinPinnedStartSession with 3 fields:  |1| ****** |2| 1 |3| null\n");
    EXPECT_EQ(lines[1], "failed to convert QuietMode value [7], returning normal mode\n");
    EXPECT_EQ(lines[4], "Failed to read message of type thinPinnedStartSession (3)\n");
    EXPECT_EQ(lines[5], "Unpacked message of type thinPinnedRequestStatsUpdate with 0 fields.\n");
}

TEST_F(ThinTyped, RoutingByExactIdAndTheHandledFlag)
{
    // An id no receiver holds stays unhandled and gets the error reply.
    EXPECT_FALSE(s.receive(17825792 + 110, "", 4));
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.wire(0), "04 02 01 04 01 28");
    // The base id routes nowhere.
    EXPECT_FALSE(s.receive(17825792, ""));

    // A second client on the same protocol does not see what the first took.
    TestClient second(s.client);
    int firstCount = 0, secondCount = 0;
    client.emptySignal.connect(&s.slots, [&] { ++firstCount; });
    second.emptySignal.connect(&s.slots, [&] { ++secondCount; });
    EXPECT_TRUE(s.receive(17825899, ""));
    EXPECT_EQ(firstCount, 1);
    EXPECT_EQ(secondCount, 0);

    // Builders are never registered: a sent id arriving is not taken.
    EXPECT_FALSE(s.receive(17825893, ""));
}

} // namespace

// A statistics upload at full verbosity: the proxy record nested in it keeps
// its password out of every log line, on the way out and on the way in.
TEST_F(ThinTyped, StatisticsUploadKeepsTheProxyPasswordOutOfTheLog)
{
    LogCapture log(LogCapture::everything());
    // The proxy record becomes one value inside the outer map, so the password is escaped twice by
    // the time it is sent. Masking that handled only top-level keys would miss it.
    const std::string proxy = mapToEscapedString({{"host", "proxy.example"}, {"port", "3128"}, {"user", "ann"},
                                                  {"pw", "hunter2"}});
    const std::string stats = mapToEscapedString({{"mpi", proxy}, {"os", "linux"}});
    // This builder's field is a plain ThinString, not a ThinSensitiveString. The masking therefore
    // has to find the pw entry within the text.
    client.text(stats);
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_NE(s.sent[0]->getPayload().find("hunter2"), std::string::npos);  // the appliance still gets it
    const std::string text = log.text();
    EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
    // The host must remain readable. Without this check the test would also pass if the upload
    // were not logged at all or were starred out entirely.
    EXPECT_NE(text.find("proxy.example"), std::string::npos) << text;
    EXPECT_NE(text.find("pw=***"), std::string::npos) << text;
}
