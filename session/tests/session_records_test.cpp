// The client connector's schedule, the group id, the start information and
// the client version checks.
#include <gtest/gtest.h>

#include <clocale>

#include "config/CINIFileConfigDB.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/string_utils.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "session/update/CAutoUpdaterClient.h"
#include "session/CClientConnector.h"
#include "session/QuavGroupId.h"
#include "session/SupportSessionStartInfo.h"
#include "security/crypto.h"

// ---- client connector ----------------------------------------------------------------

class Connector : public ::testing::Test {
protected:
    std::unique_ptr<CClientConnector> make()
    {
        return std::make_unique<CClientConnector>(&db, "ActiveReconnect", [this] { return now; },
                                                  [this] { return random; });
    }
    std::string stored(const std::string& key) { return db.readValue(key, "", "ActiveReconnect"); }

    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("pinned.ini")};
    int64_t now = 1798675200;  // a whole hour
    int random = 1234;
};

TEST_F(Connector, FreshStoreConnectsAndSchedules)
{
    auto c = make();
    EXPECT_EQ(c->GetNextAction(), CClientConnector::Connect);
    EXPECT_EQ(c->GetProxyDetectTimestamp(), now + 86400);
    EXPECT_EQ(c->GetRespawnTimestamp(), now + 3600);
    // 10000 clients at 200 a second: a 50 s window; epoch 1234 puts the
    // grid at 34 s past each 50 s mark of this hour.
    EXPECT_EQ(c->GetReconnectTimestamp(), now + 34);
    EXPECT_EQ(c->GetNextAction(), CClientConnector::None);
    now += 34;
    EXPECT_EQ(c->GetNextAction(), CClientConnector::Connect);
    EXPECT_EQ(c->GetReconnectTimestamp(), now + 50) << "on the grid, the next point is a whole window on";
}

TEST_F(Connector, OrderOfActionsAndRespawnLatch)
{
    auto c = make();
    c->GetNextAction();
    now += 86400;  // all three due
    EXPECT_EQ(c->GetNextAction(), CClientConnector::DetectProxy);
    EXPECT_EQ(c->GetNextAction(), CClientConnector::Respawn);
    EXPECT_EQ(c->GetNextAction(), CClientConnector::None);
    c->Configure(1, 1, 1, 120, 15, 1);
    EXPECT_EQ(c->GetNextAction(), CClientConnector::None) << "a respawn stays latched";
}

TEST_F(Connector, ConfigureFloorsAndWindows)
{
    auto c = make();
    c->Configure(0, 0, 0, 0, 0, 0);
    EXPECT_EQ(stored("client_count"), "1");
    EXPECT_EQ(stored("min_reconnect_delay"), "1");
    EXPECT_EQ(stored("average_connections_per_second"), "1");
    EXPECT_EQ(stored("respawn_interval"), "120");
    EXPECT_EQ(stored("proxy_detect_interval"), "15");
    EXPECT_EQ(stored("nodes_count"), "1");
    EXPECT_EQ(stored("reconnect_epoch"), "1234");
    struct Case {
        int clients, rate;
        int64_t window;
    } cases[] = {{10000, 200, 50}, {10000000, 1, 3600}, {1, 200, 1}, {7199, 2, 3599}};
    for (const Case& k : cases) {
        c->Configure(k.clients, 1, k.rate, 120, 15, 1);
        db.writeValue("reconnect_epoch", std::to_string(now % k.window), "ActiveReconnect");
        auto fresh = make();  // a fresh cache reads the epoch just written
        EXPECT_EQ(fresh->GetNextAction(), CClientConnector::Connect);
        EXPECT_EQ(fresh->GetReconnectTimestamp() - now, k.window) << k.clients << "/" << k.rate;
    }
    db.writeValue("respawn_interval", "5", "ActiveReconnect");
    EXPECT_EQ(make()->GetRespawnTimestamp(), now + 900);
}

TEST_F(Connector, SlowDownDoublesAndWidensTheWindow)
{
    auto c = make();
    db.writeValue("reconnect_epoch", std::to_string(now % 200), "ActiveReconnect");
    c = make();
    c->SlowDownConnectionAttempts(10000);
    EXPECT_EQ(stored("slow_reconnect_end"), std::to_string(now + 3600));
    EXPECT_EQ(c->GetReconnectTimestamp() - now, 50) << "exactly 3600 s ahead is not yet a slow-down";
    std::vector<std::string> factors{stored("slow_reconnect_factor")};
    for (int i = 0; i < 7; ++i) {
        c->SlowDownConnectionAttempts(600);
        factors.push_back(stored("slow_reconnect_factor"));
    }
    EXPECT_EQ(factors, (std::vector<std::string>{"2", "4", "8", "16", "32", "64", "128", "128"}));
    db.writeValue("slow_reconnect_factor", "4", "ActiveReconnect");
    c = make();
    now += 1;
    c->SlowDownConnectionAttempts(600);  // factor becomes 8: rate 25, window 400
    EXPECT_EQ(stored("slow_reconnect_factor"), "8");
    EXPECT_LE(c->GetReconnectTimestamp() - now, 400);
    EXPECT_GT(c->GetReconnectTimestamp() - now, 50);
    db.writeValue("slow_reconnect_factor", "0", "ActiveReconnect");
    db.writeValue("slow_reconnect_end", std::to_string(now + 100), "ActiveReconnect");
    db.writeValue("reconnect_timestamp", "", "ActiveReconnect");
    c = make();
    EXPECT_EQ(c->GetNextAction(), CClientConnector::Connect) << "an edited factor of 0 divides by nothing";
}

// ---- group id ------------------------------------------------------------------------

TEST(QuavGroupId, ParsesPrefixAndNumber)
{
    struct Case {
        const char* text;
        QuavGroupId::Kind kind;
        int32_t number;
    } cases[] = {
        {"quav_group:shared:42", QuavGroupId::kShared, 42},
        {"quav_group:private:", QuavGroupId::kNone, 0},
        {"quav_group:external:7x", QuavGroupId::kExternal, 7},
        {"quav_group:external:x", QuavGroupId::kExternal, 0},
        {"quav_group:private:-3", QuavGroupId::kPrivate, -3},
        {"quav_group:private: 5", QuavGroupId::kPrivate, 5},
        {"QUAV_GROUP:PRIVATE:1", QuavGroupId::kNone, 0},
        {"quav_group:secret:1", QuavGroupId::kNone, 0},
        {" quav_group:shared:1", QuavGroupId::kNone, 0},
        {"quav_group:shared:4294967297", QuavGroupId::kShared, 1},
        {"", QuavGroupId::kNone, 0},
    };
    for (const Case& c : cases) {
        const QuavGroupId id{std::string(c.text)};
        EXPECT_EQ(id.kind(), c.kind) << c.text;
        EXPECT_EQ(id.number(), c.number) << c.text;
        EXPECT_EQ(id.text(), c.text);
    }
    EXPECT_EQ(QuavGroupId("QUAV_GROUP:PRIVATE:1"), QuavGroupId());
    EXPECT_EQ(QuavGroupId("quav_group:secret:1"), QuavGroupId("other"));
}

TEST(QuavGroupId, OrdersByKindThenNumber)
{
    const std::vector<QuavGroupId> sorted{QuavGroupId(), QuavGroupId("quav_group:private:-9"),
                                          QuavGroupId("quav_group:private:2"), QuavGroupId("quav_group:shared:-1"),
                                          QuavGroupId("quav_group:external:0")};
    for (size_t i = 0; i + 1 < sorted.size(); ++i) {
        EXPECT_TRUE(sorted[i] < sorted[i + 1]) << i;
        EXPECT_FALSE(sorted[i + 1] < sorted[i]) << i;
    }
}

// ---- start information ---------------------------------------------------------------

TEST(SupportSessionStartInfo, DefaultTextForm)
{
    SupportSessionStartInfo info;
    const std::string text = info.serialize();
    ASSERT_EQ(text.substr(0, 3), "110");
    EXPECT_EQ(unsubstituteBytes(std::string_view(text).substr(3), SupportSessionStartInfo::characterTable()),
              "k=;m=rl;z=");
}

TEST(SupportSessionStartInfo, MixedCaseRoundTripInEveryLocale)
{
    SupportSessionStartInfo info;
    info.sessionKey = "AbCdEfGhIjKlMnOpQrStUvWxYz-0123456789";
    info.modeDigit = 7;
    info.quietMode = QuietMode(2);
    info.startType = SupportSessionStartInfo::remote_vnc;
    info.paFlag = true;
    info.proxy.kind = ManualProxyInfo::kHttp;
    info.proxy.host = "Proxy.Example.COM";
    info.proxy.port = 3128;
    info.proxy.user = "DOMAIN\\User;Name=X";
    info.proxy.password = "P@ss W0RD; =\\\x01\x7e pässwörd";
    for (const char* locale : {"C", "C.UTF-8"}) {
        if (!std::setlocale(LC_ALL, locale))
            continue;
        const std::string text = info.serialize();
        EXPECT_EQ(toLower(std::string_view(text)), text) << locale << ": lower-casing leaves the text alone";
        SupportSessionStartInfo back;
        ASSERT_TRUE(back.deserialize(text)) << locale;
        EXPECT_EQ(back.sessionKey, info.sessionKey);
        EXPECT_EQ(back.modeDigit, 7);
        EXPECT_EQ(back.quietMode, QuietMode(2));
        EXPECT_EQ(back.startType, SupportSessionStartInfo::remote_vnc);
        EXPECT_TRUE(back.paFlag);
        EXPECT_EQ(back.proxy, info.proxy) << locale;
        EXPECT_EQ(back.proxy.host, "Proxy.Example.COM");
    }
    std::setlocale(LC_ALL, "C");
}

TEST(SupportSessionStartInfo, EveryAsciiByteOfAMapSurvives)
{
    std::string all;
    for (int c = 1; c < 127; ++c)
        if (c != '\n')
            all.push_back(static_cast<char>(c));
    SupportSessionStartInfo info;
    info.sessionKey = all;
    info.proxy.kind = ManualProxyInfo::kSocks5;
    info.proxy.host = "h";
    info.proxy.port = 1;
    info.proxy.password = all + "\n\x7f";
    SupportSessionStartInfo back;
    ASSERT_TRUE(back.deserialize(info.serialize()));
    EXPECT_EQ(back.sessionKey, all);
    EXPECT_EQ(back.proxy.password, info.proxy.password);
    const auto& table = SupportSessionStartInfo::characterTable();
    for (int c = 0; c < 256; ++c)
        EXPECT_EQ(table[table[static_cast<size_t>(c)]], c) << "the table undoes itself";
}

TEST(SupportSessionStartInfo, Failures)
{
    LogCapture log({{BC_COM_INSTALLER, BL_ERROR}, {BC_COM_INSTALLER, BL_DBG1}});
    SupportSessionStartInfo info;
    EXPECT_FALSE(info.deserialize("110"));
    EXPECT_EQ(log.count(BC_COM_INSTALLER, BL_ERROR, "Length of ser was not long enough -- 3"), 1u);
    EXPECT_FALSE(info.deserialize("2100000"));
    EXPECT_EQ(log.count(BC_COM_INSTALLER, BL_ERROR, "unrecognized version: '2'"), 1u);
    EXPECT_FALSE(info.deserialize("1521m=sk"));
    EXPECT_EQ(log.count(BC_COM_INSTALLER, BL_ERROR, "could not parse all fields from session start info"), 1u);
    EXPECT_EQ(info.modeDigit, 5);
    EXPECT_EQ(info.quietMode, QuietMode(2));

    SupportSessionStartInfo secret;
    secret.sessionKey = "TOPSECRETKEY";
    ASSERT_TRUE(info.deserialize(secret.serialize()));
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find(secret.serialize().substr(3)), std::string::npos) << line.text;
}

TEST(SupportSessionStartInfo, StartTypesAndFlag)
{
    struct Case {
        const char* m;
        SupportSessionStartInfo::StartType type;
    } cases[] = {{"sk", SupportSessionStartInfo::session_key},
                 {"session_key", SupportSessionStartInfo::session_key},
                 {"is", SupportSessionStartInfo::issue_submission},
                 {"web_quav", SupportSessionStartInfo::web_quav},
                 {"nonsense", SupportSessionStartInfo::rep_list},
                 {nullptr, SupportSessionStartInfo::rep_list}};
    for (const Case& c : cases) {
        StringMap map{{"k", "x"}, {"pa", "yes"}};
        if (c.m)
            map["m"] = c.m;
        SupportSessionStartInfo info;
        info.startType = SupportSessionStartInfo::vpro;
        ASSERT_TRUE(info.deserialize(
            "117" + substituteBytes(mapToEscapedString(map), SupportSessionStartInfo::characterTable())));
        EXPECT_EQ(info.startType, c.type) << (c.m ? c.m : "(none)");
        EXPECT_FALSE(info.paFlag);
        EXPECT_EQ(info.quietMode, QuietMode(0)) << "quiet mode 7 is normal mode";
    }
    EXPECT_EQ(SupportSessionStartInfo::startTypeName(14).value_or(""), "web_quav");
    EXPECT_FALSE(SupportSessionStartInfo::startTypeName(15).has_value());
}

// ---- client version checks -----------------------------------------------------------

// A patch hash as the appliance announces it: the revision, ";;" and the company, SHA-512 in hex.
static std::string patchHash(const OmniraVersion& client, const std::string& company)
{
    const std::string input = client.revision() + ";;" + company;
    return crypto::util::toHex(crypto::hash::sha512(crypto::hash::getEngine(), input.data(), input.size()));
}

class VersionChecks : public ::testing::Test {
protected:
    void SetUp() override
    {
        CEnvironment::SetSiteValue("COMPANY", "acme");
        db.writeValue("build_version", "9.9.9");
        db.writeValue("build_revision", "99999");
        db.writeValue("build_date", "2026-12-01");
    }
    void TearDown() override { CEnvironment::SetSiteValue("COMPANY", ""); }
    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
};

TEST_F(VersionChecks, PrimaryAndPatchHashes)
{
    const OmniraVersion client = CAutoUpdaterClient::clientVersionFrom(&db);
    EXPECT_EQ(client.toString(), "9.9.9;99999;2026-12-01;");
    const std::string primary = client.digestWith("acme");
    EXPECT_EQ(primary.size(), 128u);
    EXPECT_TRUE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, primary, {}));
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, toUpper(std::string_view(primary)), {}));
    const std::string patch = patchHash(client, "acme");
    EXPECT_TRUE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, "x", {"a", patch, "b"}));
    LogCapture log({{BC_AUTO_UPDATER, BL_NOTICE}});
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, "x", {}));
    EXPECT_EQ(log.count(BC_AUTO_UPDATER, BL_NOTICE, "no patch revisions matched from []"), 1u);
    CEnvironment::SetSiteValue("COMPANY", "other");
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, primary, {patch}));
    EXPECT_EQ(CAutoUpdaterClient::clientVersionFrom(nullptr).toString(), OmniraVersion().toString());
}

TEST_F(VersionChecks, ClientMatchesServer)
{
    const OmniraVersion client = CAutoUpdaterClient::clientVersionFrom(&db);
    EXPECT_TRUE(CAutoUpdaterClient::clientVersionMatchesServerVersion(client, client, {}));
    const std::string platform = CEnvironment::GetPlatformId();
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionMatchesServerVersion(client, client, {{platform, "1"}}));
    EXPECT_TRUE(CAutoUpdaterClient::clientVersionMatchesServerVersion(OmniraVersion("10", "1", "d"), client,
                                                                      {{platform, "99999"}}));
}
