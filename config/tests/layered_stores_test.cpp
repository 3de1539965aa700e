#include "config/CCarbonCopyConfigDB.h"
#include "config/CINIFileConfigDB.h"
#include "config/CMirrorConfigDB.h"
#include "config/CachingConfigDB.h"
#include "config/Properties.h"
#include "config/tests/test_util.h"

#include <gtest/gtest.h>

using config_test::TempDir;
using config_test::writeFile;

namespace {

TEST(CachingConfigDB, ServesCachedValuesUntilEmptied)
{
    TempDir dir;
    CINIFileConfigDB file(dir.file("s.ini"), "Pinned");
    std::unique_ptr<AConfigDB> section = file.openSubDB("ActiveReconnect");
    CachingConfigDB cache(section.get());
    cache.configure(true, 86400000);

    cache.writeValue("reconnect_timestamp", "100");
    EXPECT_EQ(file.readValue("reconnect_timestamp", "", "ActiveReconnect"), "100");  // written through
    EXPECT_EQ(cache.readValue("absent", "d"), "d");

    // Changes behind the cache's back stay unseen, absent values included.
    section->writeValue("reconnect_timestamp", "200");
    section->writeValue("absent", "now here");
    EXPECT_EQ(cache.readValue("Reconnect_Timestamp"), "100");
    EXPECT_EQ(cache.readValue("absent", "d"), "d");

    cache.configure(true, 86400000);
    EXPECT_EQ(cache.readValue("reconnect_timestamp"), "200");
    EXPECT_EQ(cache.readValue("absent", "d"), "now here");

    // A zero lifetime caches nothing.
    cache.configure(true, 0);
    section->writeValue("reconnect_timestamp", "300");
    EXPECT_EQ(cache.getInt("reconnect_timestamp", 0), 300);
    section->writeValue("reconnect_timestamp", "400");
    EXPECT_EQ(cache.getInt("reconnect_timestamp", 0), 400);

    // Removal empties the whole cache before it reaches the store.
    cache.configure(false, 0);
    EXPECT_EQ(cache.readValue("reconnect_timestamp"), "400");
    cache.deleteKey("");
    EXPECT_EQ(cache.readValue("reconnect_timestamp", "gone"), "gone");
    EXPECT_EQ(file.readValue("reconnect_timestamp", "gone", "ActiveReconnect"), "gone");
}

TEST(CMirrorConfigDB, WalkingTheViewCopiesTheFirstStoreIntoTheSecond)
{
    TempDir dir;
    writeFile(dir.file("settings.ini"), "spawnedSessionUPID=1\n[pinned]\nAppPath=/opt/x\nsessionKey=abc\n[Pinned\\ActiveReconnect]\nclient_count=5\n");
    writeFile(dir.file("settings-init.ini"), "[pinned]\nsessionKey=stale\nnewOnly=1\n");
    CINIFileConfigDB oldDb(dir.file("settings.ini"));
    CINIFileConfigDB newDb(dir.file("settings-init.ini"));
    CMirrorConfigDB mirror(&oldDb, &newDb, true, false);
    mirror.visitAllValues();

    EXPECT_EQ(newDb.readValue("spawnedSessionUPID"), "1");
    EXPECT_EQ(newDb.readValue("apppath", "", "PINNED"), "/opt/x");
    EXPECT_EQ(newDb.readValue("sessionKey", "", "pinned"), "abc");
    EXPECT_EQ(newDb.readValue("newOnly", "", "pinned"), "1");
    EXPECT_EQ(newDb.getInt("client_count", 0, "pinned\\activereconnect"), 5);
    EXPECT_EQ(oldDb.readValue("newOnly", "absent", "pinned"), "absent");

    // Removal reaches the second store unless only the first is written.
    mirror.deleteKey("pinned\\ActiveReconnect");
    EXPECT_EQ(newDb.getInt("client_count", -1, "pinned\\activereconnect"), -1);
    CMirrorConfigDB firstOnly(&oldDb, &newDb, false, true);
    firstOnly.writeValue("k", "v", "pinned");
    firstOnly.deleteKey("pinned");
    EXPECT_EQ(oldDb.getSectionNames(), std::vector<std::string>{});
    EXPECT_EQ(newDb.readValue("sessionKey", "", "pinned"), "abc");
    EXPECT_EQ(newDb.readValue("k", "none", "pinned"), "none");
}

class CarbonCopyTest : public ::testing::Test {
protected:
    TempDir dir;
    CINIFileConfigDB primary{dir.file("settings-cc.ini")};
    CINIFileConfigDB backup{dir.file("settings-cc-backup.ini")};
    CCarbonCopyConfigDB db{&primary, &backup, {{"", "sessionKey"}, {"Proxy", ""}}};
};

TEST_F(CarbonCopyTest, CarbonCopiedValuesSurviveTheLossOfThePrimary)
{
    db.writeValue("sessionKey", "key-1");
    db.writeValue("other", "x");
    db.writeValue("ProxyHost", "h", "proxy");
    db.writeValue("empty", "", "Proxy");
    EXPECT_EQ(backup.readValue("sessionkey"), "key-1");
    EXPECT_EQ(backup.readValue("other", "absent"), "absent");
    EXPECT_EQ(backup.readValue("ProxyHost", "", "Proxy"), "h");

    writeFile(primary.path(), "");
    EXPECT_EQ(db.readValue("sessionKey"), "key-1");
    EXPECT_EQ(db.readValue("ProxyHost", "", "Proxy"), "h");
    // An empty value is a value, not a missing one.
    EXPECT_EQ(db.readValue("empty", "default", "Proxy"), "");
    EXPECT_EQ(db.readValue("other", "lost"), "lost");
    // The primary wins while it has the value.
    primary.writeValue("sessionKey", "key-2");
    EXPECT_EQ(db.readValue("sessionKey"), "key-2");
}

TEST_F(CarbonCopyTest, RemovalReachesTheBackupOnlyForCarbonCopiedSections)
{
    struct Case {
        const char* name;
        bool backupKeepsProxy;
    } cases[] = {{"Proxy", false}, {"Other", true}, {"", false}};
    for (const Case& c : cases) {
        db.writeValue("ProxyHost", "h", "Proxy");
        db.writeValue("k", "v", "Other");
        backup.writeValue("k", "v", "Other");
        db.deleteKey(c.name);
        EXPECT_EQ(primary.readValue("ProxyHost", "gone", "Proxy") == "h", std::string(c.name) == "Other") << c.name;
        EXPECT_EQ(backup.readValue("ProxyHost", "gone", "Proxy") == "h", c.backupKeepsProxy) << c.name;
    }
    std::unique_ptr<AConfigDB> proxy = db.openSubDB("Proxy");
    proxy->writeValue("ProxyPort", "8080");
    EXPECT_EQ(backup.readValue("ProxyPort", "", "Proxy"), "8080");
}

TEST(Properties, TextAndAnyValuesBySection)
{
    Properties p;
    p.setValue("host", std::string("example.test"), "conn");
    p.setValue("port", 443, "conn");
    p.setValue("flag", true);
    p.writeValue("Text", "t", "");
    int type = 0;
    EXPECT_EQ(p.readValue("HOST", "", "CONN", &type), "example.test");
    EXPECT_EQ(type, config::kTypeText);
    EXPECT_EQ(p.readValue("port", "", "conn", &type), "443");
    EXPECT_EQ(type, config::kTypeInteger);
    EXPECT_EQ(p.getInt("port", 0, "conn"), 443);
    EXPECT_EQ(boost::any_cast<int>(p.getValue("port", "conn")), 443);
    EXPECT_EQ(p.readValue("flag"), "1");
    EXPECT_EQ(p.readValue("absent", "d", "conn", &type), "d");
    EXPECT_EQ(type, config::kTypeEmpty);
    EXPECT_TRUE(p.getValue("absent").empty());

    std::unique_ptr<AConfigDB> child = p.openSubDB("conn");
    EXPECT_EQ(child->readValue("host"), "example.test");
    child->writeValue("path", "/x", "sub");
    EXPECT_EQ(p.getSectionNames("conn"), std::vector<std::string>{"sub"});
    p.deleteKey("conn");
    EXPECT_EQ(child->readValue("host", "gone"), "gone");
    EXPECT_EQ(p.readValue("flag"), "1");
}

TEST(Properties, CharacterPointersAreStoredAsText)
{
    Properties p;
    {
        std::string temporary = "short-lived";
        p.setValue("from pointer", temporary.c_str());
        std::vector<char> buffer{'b', 'u', 'f', '\0'};
        p.setValue("from buffer", buffer.data());
        temporary.assign(64, 'x'); // reuses or frees what the pointer saw
        buffer.assign(4, 'y');
    }
    p.setValue("literal", "text");
    p.setValue("null", static_cast<const char*>(nullptr));
    for (auto [key, text] : {std::pair<const char*, const char*>{"from pointer", "short-lived"},
                             {"from buffer", "buf"}, {"literal", "text"}, {"null", ""}}) {
        EXPECT_EQ(p.readValue(key), text) << key;
        ASSERT_EQ(p.getValue(key).type(), typeid(std::string)) << key;
        EXPECT_EQ(boost::any_cast<std::string>(p.getValue(key)), text) << key;
    }
}

} // namespace
