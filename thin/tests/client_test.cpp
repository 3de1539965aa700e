#include "misc/util/clocks.h"
#include "thin/tests/session_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace {

using Env = std::map<ThinEnvironment, std::string>;

struct SetEnv {
    Env values;
    std::string scope;
};

// Decodes a sent thinControlSetEnvironment.
SetEnv decodeSetEnv(const ThinProtocolMessage& m)
{
    SetEnv out;
    EXPECT_EQ(m.getType(), 142u);
    const std::string& p = m.getPayload();
    WireProtocol r(p.data(), p.size());
    WireProtocol::Cursor c = nullptr;
    uint32_t count = 0;
    EXPECT_TRUE(r.readVariableInt(c, count));
    uint32_t last = 0;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        WireProtocol::View v;
        EXPECT_TRUE(r.readVariableInt(c, id) && r.readBlob(c, v));
        EXPECT_TRUE(i == 0 || id > last) << "ascending ids";
        last = id;
        out.values[static_cast<ThinEnvironment>(id)] = v.toString();
    }
    WireProtocol::View scope;
    EXPECT_TRUE(r.readBlob(c, scope));
    out.scope = scope.toString();
    EXPECT_EQ(r.remaining(c), 0u);
    return out;
}

std::string setEnvPayload(const std::vector<std::pair<uint32_t, std::string>>& pairs, const std::string* scope)
{
    WireProtocol w;
    w.writeVariableInt(static_cast<uint32_t>(pairs.size()));
    for (const auto& [id, v] : pairs) {
        w.writeVariableInt(id);
        w.writeBlob(v);
    }
    if (scope)
        w.writeBlob(*scope);
    return w.toString();
}

TEST(ThinClient, HelloSendsTheOpeningValuesThenTheReset)
{
    Session s(false);
    long before = clocks::realtimeSec().value();
    s.client.thinProtocolSendHello();
    long after = clocks::realtimeSec().value();
    s.client.thinProtocolSendHello();
    ASSERT_EQ(s.sent.size(), 2u) << "a second hello does nothing";
    SetEnv env = decodeSetEnv(*s.sent[0]);
    ASSERT_EQ(env.values.size(), 4u);
    EXPECT_EQ(env.values.begin()->first, ENV_RESERVED);
    EXPECT_EQ(env.values[ENV_RESERVED], "");
    EXPECT_EQ(env.values[ENV_CLIENT_VERSION], "2.2");
    EXPECT_EQ(env.values[ENV_TIME_OFFSET], std::to_string(thinTimezoneOffset(before)));
    long start = std::atol(env.values[ENV_CLIENT_TIMESTART].c_str());
    EXPECT_GE(start, before);
    EXPECT_LE(start, after);
    EXPECT_EQ(env.scope, "");
    // The fixed bytes around the clock values.
    std::string hex = toHex(s.sent[0]->getPayload());
    EXPECT_EQ(hex.substr(0, 27), "04 00 00 01 03 32 2E 32 52 ");
    EXPECT_NE(hex.find(" 88 82 05 "), std::string::npos) << hex;
    EXPECT_EQ(hex.substr(hex.size() - 3), " 00");
    EXPECT_EQ(s.wire(1), "03 81 04 01 01");
    EXPECT_TRUE(s.client.hasCodec());
}

TEST(ThinClient, TimezoneOffsetFollowsTheZone)
{
    const char* old = std::getenv("TZ");
    std::string saved = old ? old : "";
    struct Case {
        const char* tz;
        long when;
        long offset;
    };
    const Case cases[] = {
        // POSIX rules, so no time-zone database is needed.
        {"UTC0", 1700000000, 0},
        {"JST-9", 1700000000, 32400},
        {"EST5EDT,M3.2.0,M11.1.0", 1700000000, -18000}, // November: standard time
        {"EST5EDT,M3.2.0,M11.1.0", 1690000000, -14400}, // July: daylight saving
    };
    for (const Case& c : cases) {
        setenv("TZ", c.tz, 1);
        tzset();
        EXPECT_EQ(thinTimezoneOffset(c.when), c.offset) << c.tz;
    }
    if (old)
        setenv("TZ", saved.c_str(), 1);
    else
        unsetenv("TZ");
    tzset();
}

TEST(ThinClient, ValuesQueueUntilTheHelloAndUntilSent)
{
    Session s(false);
    s.client.sendEnvironment(ENV_OS_NAME, "linux", true, "");
    EXPECT_TRUE(s.sent.empty());
    s.client.thinProtocolSendHello();
    ASSERT_EQ(s.sent.size(), 2u);
    EXPECT_EQ(decodeSetEnv(*s.sent[0]).values[ENV_OS_NAME], "linux") << "queued before the hello";

    s.sent.clear();
    s.client.sendEnvironment(ENV_OS_TYPE, "7", false, "");
    s.client.sendEnvironment(ENV_OS_VERSION, "12", false, "x");
    EXPECT_TRUE(s.sent.empty());
    s.client.flushEnvironment("");
    ASSERT_EQ(s.sent.size(), 1u);
    SetEnv env = decodeSetEnv(*s.sent[0]);
    EXPECT_EQ(env.values, (Env{{ENV_RESERVED, ""}, {ENV_OS_TYPE, "7"}}));
    s.client.flushEnvironment("x");
    ASSERT_EQ(s.sent.size(), 2u);
    env = decodeSetEnv(*s.sent[1]);
    EXPECT_EQ(env.values, (Env{{ENV_RESERVED, ""}, {ENV_OS_VERSION, "12"}}));
    EXPECT_EQ(env.scope, "x");
}

TEST(ThinClient, ServerValuesAreAppliedAndCompared)
{
    Session s;
    std::vector<std::pair<std::vector<ThinEnvironment>, std::string>> changes;
    int updates = 0;
    s.client.environmentChanged.connect(&s.slots, [&](const std::vector<ThinEnvironment>& ids, const std::string& sc) {
        changes.emplace_back(ids, sc);
    });
    s.client.environmentUpdated.connect(&s.slots, [&] { ++updates; });

    LogCapture log({{BC_THIN, BL_DBG2}});
    EXPECT_TRUE(s.receive(142, setEnvPayload({{305, "60"}, {5, "a"}, {5, "b"}, {2, "9.1"}}, nullptr)));
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].first, (std::vector<ThinEnvironment>{ENV_SERVER_VERSION, ThinEnvironment(5),
                                                              ENV_PINNED_PING_INTERVAL}));
    EXPECT_EQ(changes[0].second, "");
    EXPECT_EQ(s.client.receivedEnvironment[""][ThinEnvironment(5)], "b") << "a repeated id keeps the last value";
    EXPECT_EQ(lineTexts(log), (std::vector<std::string>{"Received Environment value ENV_SERVER_VERSION change to [9.1]\n",
                                                        "Received Environment value unknown change to [b]\n",
                                                        "Received Environment value ENV_PINNED_PING_INTERVAL change to [60]\n"}));

    // The same values again: nothing emitted, nothing logged.
    size_t lines = log.lines().size();
    EXPECT_TRUE(s.receive(142, setEnvPayload({{305, "60"}, {2, "9.1"}}, nullptr)));
    EXPECT_EQ(changes.size(), 1u);
    EXPECT_EQ(log.lines().size(), lines);

    // A value equal to the server's is not queued.
    s.client.sendEnvironment(ENV_PINNED_PING_INTERVAL, "60", true, "");
    ASSERT_EQ(s.sent.size(), 0u);

    // Scope x, then count 0 clears it.
    std::string x = "x";
    EXPECT_TRUE(s.receive(142, setEnvPayload({{1, "v"}}, &x)));
    EXPECT_EQ(s.client.receivedEnvironment["x"].size(), 1u);
    EXPECT_TRUE(s.receive(142, setEnvPayload({}, &x)));
    EXPECT_TRUE(s.client.receivedEnvironment["x"].empty());
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_TRUE(changes[2].first.empty());
    EXPECT_EQ(changes[2].second, "x");
    EXPECT_EQ(updates, 3);

    // Truncated: nothing applied, still handled.
    std::string cut = setEnvPayload({{7, "seven"}}, nullptr);
    cut.pop_back();
    EXPECT_TRUE(s.receive(142, cut));
    EXPECT_EQ(s.client.receivedEnvironment[""].count(ThinEnvironment(7)), 0u);
    EXPECT_EQ(changes.size(), 3u);
}

TEST(ThinClient, FlushSkipsAReservedValueTheServerAlreadyHas)
{
    Session s;
    EXPECT_TRUE(s.receive(142, setEnvPayload({{0, ""}}, nullptr)));
    s.client.flushEnvironment("");
    EXPECT_TRUE(s.sent.empty());
    // A needed value equal to the server's is not sent either.
    EXPECT_TRUE(s.receive(148, hexBytes("00")));
    EXPECT_TRUE(s.sent.empty());
}

TEST(ThinClient, UnhandledRequestsGetTheErrorReply)
{
    Session s;
    LogCapture log({{BC_NONE, BL_ERROR}});
    EXPECT_FALSE(s.receive(500, "", 7));
    ASSERT_EQ(s.sent.size(), 1u);
    EXPECT_EQ(s.wire(0), "04 02 01 07 01 28");
    EXPECT_EQ(toHex(s.sent[0]->getPayload()), "28");
    EXPECT_EQ(lineTexts(log), std::vector<std::string>{"Unhandled Protocol Message: 500[unknown]\n"});
    EXPECT_FALSE(s.receive(500, ""));
    EXPECT_EQ(s.sent.size(), 1u) << "without a request id it is only dropped";

    // A subscriber that takes it stops the reply.
    s.client.messageReceived.connect(&s.slots, [](const ThinProtocolMessage&, bool* h) { *h = true; });
    EXPECT_TRUE(s.receive(500, "", 8));
    EXPECT_EQ(s.sent.size(), 1u);
}

TEST(ThinClient, ClipboardAndResourceMessages)
{
    Session s;
    std::vector<std::string> got;
    std::vector<std::pair<std::string, std::string>> set;
    std::vector<std::string> resources;
    s.client.clipboardGetContents.connect(&s.slots, [&](const std::string& t) { got.push_back(t); });
    s.client.clipboardSetContents.connect(&s.slots,
                                          [&](const std::string& a, const std::string& b) { set.emplace_back(a, b); });
    s.client.serverResourceResponse.connect(&s.slots, [&](const std::string& atom, unsigned n, bool f,
                                                          const std::string& blob) {
        resources.push_back(atom + "|" + std::to_string(n) + "|" + (f ? "1" : "0") + "|" + blob);
    });
    EXPECT_TRUE(s.receive(189, hexBytes("02 68 69")));
    EXPECT_TRUE(s.receive(190, hexBytes("01 61 01 62")));
    EXPECT_TRUE(s.receive(190, hexBytes("01 61 05 62"))) << "second blob cut short";
    EXPECT_TRUE(s.receive(15, hexBytes("09 03 69 6D 67")));
    EXPECT_TRUE(s.receive(131344, hexBytes("09 82 2C 05 02 6F 6B")));
    EXPECT_TRUE(s.receive(131344, hexBytes("09 82")));
    EXPECT_EQ(got, std::vector<std::string>{"hi"});
    EXPECT_EQ(set, (std::vector<std::pair<std::string, std::string>>{{"a", "b"}}));
    EXPECT_EQ(resources, std::vector<std::string>{"img|300|1|ok"});
    EXPECT_TRUE(s.sent.empty());
}

} // namespace
