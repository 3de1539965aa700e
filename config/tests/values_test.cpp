#include "config/OmniraVersion.h"

#include <gtest/gtest.h>

namespace {

TEST(OmniraVersion, TextForm)
{
    struct Case {
        const char* text;
        const char* version;
        const char* revision;
        const char* date;
        const char* back;
    } cases[] = {
        {"7.1.0;r1234;2024-05-06;", "7.1.0", "r1234", "2024-05-06", "7.1.0;r1234;2024-05-06;"},
        {"7.1.0;r1234;2024-05-06", "7.1.0", "r1234", "2024-05-06", "7.1.0;r1234;2024-05-06;"},
        {"7.1.0", "7.1.0", "", "", "7.1.0;;;"},
        {"a;b;c;extra;", "a", "b", "c", "a;b;c;"},
        {"unknown_version", "", "", "", "unknown_version"},
        {"", "", "", "", "unknown_version"},
        {";r;d;", "", "r", "d", "unknown_version"},
    };
    for (const Case& c : cases) {
        OmniraVersion v = OmniraVersion::fromString(c.text);
        EXPECT_EQ(v.version(), c.version) << c.text;
        EXPECT_EQ(v.revision(), c.revision) << c.text;
        EXPECT_EQ(v.date(), c.date) << c.text;
        EXPECT_EQ(v.toString(), c.back) << c.text;
    }
    EXPECT_FALSE(OmniraVersion().isValid());
    EXPECT_EQ(OmniraVersion().toString(), "unknown_version");
}

TEST(OmniraVersion, CompareAndDigest)
{
    OmniraVersion a("7.1.0", "r1234", "2024-05-06");
    EXPECT_TRUE(a.equals(OmniraVersion("7.1.0", "r1234", "2024-05-06")));
    EXPECT_FALSE(a.equals(OmniraVersion("7.1.0", "r1234", "2024-05-07")));
    EXPECT_TRUE(a.lessThan(OmniraVersion("7.1.0", "r1235", "2000")));
    EXPECT_TRUE(OmniraVersion("10", "", "").lessThan(OmniraVersion("9", "", "")));  // text order
    EXPECT_FALSE(a.lessThan(a));
    EXPECT_EQ(a.digestWith("node-7"),
              "c3d7199562906d75f0b75cd2075f6d47ba9050919a3e08ae4628b0eb6461ee026ffa121d77d871110e07dba5243e51d05976afeb956ce9d4d04ea1a71f1775b7");
    EXPECT_EQ(OmniraVersion().digestWith(""),
              "5dd630145f9b5b451fe8199744e3818bab414df3ea7215b84b5d142afb16b0fba3f24d40c45d68ceeb04dae15fa45a1ed709bb659f02a31095d6c5317173e09d");
}

TEST(OmniraVersion, ShouldUpgrade)
{
    const OmniraVersion server("7.2.0", "r2000", "2024-06-01");
    const OmniraVersion same("7.2.0", "r2000", "2024-06-01");
    const OmniraVersion older("7.1.0", "r1234", "2024-05-06");
    const StringMap patches = {{"linux-x86_64", "r1234"}, {"other", "r9"}};
    struct Case {
        const OmniraVersion* client;
        const StringMap* map;
        const char* platform;
        bool upgrade;
    } cases[] = {
        {&older, &patches, "linux-x86_64", false},  // patched to our revision
        {&same, &patches, "linux-x86_64", true},    // the patch wins over equal versions
        {&older, &patches, "other", true},
        {&older, &patches, "unknown", true},
        {&same, &patches, "unknown", false},
        {&same, &patches, "", false},
        {&older, &patches, "", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(shouldUpgrade(server, *c.client, *c.map, c.platform), c.upgrade)
            << c.client->toString() << " on '" << c.platform << "'";
}

} // namespace
