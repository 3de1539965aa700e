#include "config/CINIFileConfigDB.h"
#include "config/SecureValueCodec.h"
#include "config/tests/test_util.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

using config_test::readFile;
using config_test::TempDir;
using config_test::writeFile;

namespace {

class IniFileTest : public ::testing::Test {
protected:
    TempDir dir;
    std::string path = dir.file("settings.ini");
};

TEST_F(IniFileTest, CreatesTheFileAndReadsLeaveItAlone)
{
    CINIFileConfigDB db(path);
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    writeFile(path, "[S]\nk = hand written\n");
    EXPECT_EQ(db.readValue("k", "def", "S"), "hand written");
    EXPECT_EQ(db.readValue("missing", "def", "S"), "def");
    EXPECT_EQ(db.readValue("k", "def", "no such section"), "def");
    EXPECT_EQ(readFile(path), "[S]\nk = hand written\n");
}

TEST_F(IniFileTest, ValuesAreQuotedAndNamesIgnoreCase)
{
    CINIFileConfigDB db(path);
    db.writeValue("sessionKey", "a \"b\" ; c\nd", "", 1);
    db.writeValue("Proxy", "PROXY h:1", "Host:1\\Manual", 1);
    EXPECT_EQ(db.readValue("SESSIONKEY"), "a \"b\" ; c\nd");
    EXPECT_EQ(db.readValue("proxy", "", "host:1\\MANUAL"), "PROXY h:1");
    db.writeValue("PROXY", "DIRECT", "HOST:1\\manual");
    EXPECT_EQ(db.getKeyNames("host:1\\manual"), std::vector<std::string>{"Proxy"});
    EXPECT_EQ(db.readValue("proxy", "", "host:1\\manual"), "DIRECT");
    std::string text = readFile(path);
    EXPECT_NE(text.find("sessionKey=\"a \\\"b\\\" ; c\\nd\""), std::string::npos) << text;
    EXPECT_NE(text.find("[Host:1\\Manual]"), std::string::npos) << text;
}

TEST_F(IniFileTest, OwnSectionAndChildStores)
{
    CINIFileConfigDB pinned(path, "Pinned", 1);
    pinned.writeValue("authKey", "k1");
    std::unique_ptr<AConfigDB> active = pinned.openSubDB("ActiveReconnect");
    ASSERT_TRUE(active);
    active->setInt("client_count", 12);
    std::unique_ptr<AConfigDB> same = pinned.openSubDB("");
    EXPECT_EQ(same->readValue("authkey"), "k1");

    CINIFileConfigDB root(path);
    EXPECT_EQ(root.readValue("authKey", "", "pinned"), "k1");
    EXPECT_EQ(root.getInt("client_count", 0, "PINNED\\activereconnect"), 12);
    EXPECT_EQ(root.getSectionNames(), std::vector<std::string>{"Pinned"});
    EXPECT_EQ(pinned.getSectionNames(), std::vector<std::string>{"ActiveReconnect"});
    EXPECT_EQ(pinned.getSectionCount(), 1u);
    EXPECT_TRUE(active->hasKeys());
}

TEST_F(IniFileTest, IntegersReadStrictly)
{
    CINIFileConfigDB db(path);
    struct Case {
        const char* text;
        int expected;
    } cases[] = {
        {"12", 12}, {" -7 ", -7}, {"+3", 3}, {"2147483647", 2147483647}, {"-2147483648", -2147483647 - 1},
        {"2147483648", 99}, {"12abc", 99}, {"abc", 99}, {"", 99}, {"-", 99}, {"1 2", 99},
    };
    for (const Case& c : cases) {
        db.writeValue("n", c.text);
        EXPECT_EQ(db.getInt("n", 99), c.expected) << '"' << c.text << '"';
    }
    EXPECT_EQ(db.getInt("absent", 99), 99);
    db.setInt("n", -42);
    EXPECT_EQ(db.readValue("n"), "-42");
}

TEST_F(IniFileTest, ListsShrinkAndSurviveHandEdits)
{
    CINIFileConfigDB db(path);
    db.writeList("file", {"/tmp/a", "/tmp/b", "/tmp/c"}, "ft_tempfiles");
    EXPECT_EQ(db.readList("file", "ft_tempfiles"), (std::vector<std::string>{"/tmp/a", "/tmp/b", "/tmp/c"}));
    EXPECT_EQ(db.readValue("file_count", "", "ft_tempfiles"), "3");
    db.writeList("file", {"/tmp/x"}, "ft_tempfiles");
    EXPECT_EQ(db.readList("file", "ft_tempfiles"), std::vector<std::string>{"/tmp/x"});
    EXPECT_EQ(db.getKeyNames("ft_tempfiles"), (std::vector<std::string>{"file0", "file_count"}));

    // A count far beyond the entries, or not a number, must not run away.
    writeFile(path, "[l]\nx_count=2000000000\nx0=a\nx1=b\n[m]\ny_count=abc\ny0=a\n");
    std::vector<std::string> l = db.readList("x", "l");
    EXPECT_LE(l.size(), 3u);
    EXPECT_EQ(l.at(0), "a");
    EXPECT_TRUE(db.readList("y", "m").empty());
}

TEST_F(IniFileTest, SectionRemoval)
{
    const std::string text =
        "rootkey=1\n[A]\na=1\n[a\\b]\nb=1\n[a\\b\\c]\nc=1\n[AB]\nd=1\n[B\\A]\ne=1\n[P]\nf=1\n[P\\A]\ng=1\n[p\\a\\x]\nh=1\n[P\\AB]\ni=1\n";
    struct Case {
        const char* storeSection;
        const char* name;
        std::vector<std::string> remaining;
        bool rootKeyKept;
    } cases[] = {
        {"", "A", {"AB", "B", "P"}, true},
        {"", "a\\B", {"A", "AB", "B", "P"}, true},
        {"P", "a", {"A", "AB", "B", "P"}, true},
        {"P", "", {"A", "AB", "B"}, true},
        {"", "", {}, false},
        {"", "nothing", {"A", "AB", "B", "P"}, true},
    };
    for (const Case& c : cases) {
        writeFile(path, text);
        CINIFileConfigDB db(path, c.storeSection);
        db.deleteKey(c.name);
        CINIFileConfigDB root(path);
        EXPECT_EQ(root.getSectionNames(), c.remaining) << "'" << c.storeSection << "' / '" << c.name << "'";
        EXPECT_EQ(root.readValue("rootkey") == "1", c.rootKeyKept) << c.name;
    }
    // What is below a removed section goes with it; a sibling with a longer name stays.
    writeFile(path, text);
    CINIFileConfigDB(path, "P").deleteKey("A");
    CINIFileConfigDB root(path);
    EXPECT_EQ(root.getSectionNames("P"), std::vector<std::string>{"AB"});
    EXPECT_EQ(root.readValue("h", "gone", "p\\a\\x"), "gone");
}

TEST_F(IniFileTest, ClearValueDropsTheEmptySection)
{
    CINIFileConfigDB db(path);
    db.writeValue("ProxyMethod", "100", "Manual");
    db.writeValue("Address", "h", "Manual");
    db.clearValue("proxymethod", "manual");
    EXPECT_EQ(db.getSectionNames(), std::vector<std::string>{"Manual"});
    db.clearValue("ADDRESS", "Manual");
    EXPECT_TRUE(db.getSectionNames().empty());
    db.writeValue("top", "1");
    db.clearValue("top");
    EXPECT_EQ(db.readValue("top", "gone"), "gone");
}

TEST_F(IniFileTest, RenamesSectionsAndKeys)
{
    CINIFileConfigDB db(path);
    db.writeValue("k", "1", "old");
    db.writeValue("k", "2", "old\\child");
    db.writeValue("k", "3", "taken");
    EXPECT_TRUE(db.renameSubDB("OLD", "new"));
    EXPECT_EQ(db.readValue("k", "", "new\\child"), "2");
    EXPECT_EQ(db.readValue("k", "none", "old"), "none");
    EXPECT_FALSE(db.renameSubDB("new", "taken"));
    EXPECT_FALSE(db.renameSubDB("absent", "x"));
    EXPECT_TRUE(db.renameKey("K", "renamed", "new"));
    EXPECT_EQ(db.readValue("renamed", "", "new"), "1");
    EXPECT_FALSE(db.renameKey("k", "x", "new"));
}

TEST_F(IniFileTest, BadNamesAndUnwritableFilesAreErrors)
{
    CINIFileConfigDB db(path);
    EXPECT_THROW(db.writeValue("a=b", "v"), std::runtime_error);
    EXPECT_THROW(db.writeValue("k", "v", "bad\nsection"), std::runtime_error);
    EXPECT_TRUE(db.ioTest());

    CINIFileConfigDB nowhere(dir.file("no/such/dir/settings.ini"));
    EXPECT_EQ(nowhere.readValue("k", "def"), "def");
    EXPECT_FALSE(nowhere.ioTest());
    try {
        nowhere.writeValue("k", "v");
        FAIL() << "write reported success";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find("CINIFileConfigDB::writeValue -- "), std::string::npos) << e.what();
    }
}

TEST_F(IniFileTest, RewriteKeepsModeAndLeavesNoTemporaryFiles)
{
    CINIFileConfigDB db(path);
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    db.writeValue("k", "v");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
        // The lock file beside the settings file stays.
        if (e.path().extension() != ".lock")
            ++files;
    }
    EXPECT_EQ(files, 1u);
}

TEST_F(IniFileTest, LinksInTheFilesPlaceAreReplacedNeverFollowed)
{
    // A link to a missing file: nothing is created at its target.
    const std::string target = dir.file("target.ini");
    ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
    CINIFileConfigDB db(path);
    EXPECT_THROW(db.writeValue("k", "v"), std::runtime_error);
    EXPECT_FALSE(std::filesystem::exists(target));

    // A link to a file: read through, but a rewrite replaces the link.
    writeFile(target, "k=old\n");
    ASSERT_EQ(::chmod(target.c_str(), 0644), 0);
    EXPECT_EQ(db.readValue("k"), "old");
    db.writeValue("k", "new");
    EXPECT_EQ(readFile(target), "k=old\n");
    EXPECT_FALSE(std::filesystem::is_symlink(path));
    EXPECT_EQ(db.readValue("k"), "new");
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(IniFileTest, SomethingOtherThanAFileIsAnErrorNotAHang)
{
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
    CINIFileConfigDB db(path);
    EXPECT_EQ(db.readValue("k", "def"), "def");
    EXPECT_THROW(db.writeValue("k", "v"), std::runtime_error);
    EXPECT_FALSE(db.ioTest());
}

TEST_F(IniFileTest, VisitAllValuesWalksEverySection)
{
    writeFile(path, "top=0\n[a]\nx=1\n[a\\b]\ny=2\n[c\\d]\nz=3\n");
    CINIFileConfigDB db(path);
    std::vector<std::string> seen;
    db.visitAllValues([&](const std::string& s, const std::string& k, const std::string& v) {
        seen.push_back(s + "|" + k + "=" + v);
    });
    EXPECT_EQ(seen, (std::vector<std::string>{"|top=0", "a|x=1", "a\\b|y=2", "c\\d|z=3"}));
}

// Stands in for the security layer's codec: reversible, and visibly not the clear text.
class FakeCodec : public config::ISecureValueCodec {
public:
    std::string encode(std::string_view plain, char mode) const override
    {
        std::string s(1, mode);
        for (char c : plain)
            s += static_cast<char>('A' + ((static_cast<unsigned char>(c) >> 4) & 0xf)),
                s += static_cast<char>('A' + (static_cast<unsigned char>(c) & 0xf));
        return s;
    }
    config::SecretBytes decode(std::string_view stored, char mode) const override
    {
        if (stored.empty() || stored[0] != mode || stored.size() % 2 != 1)
            throw std::invalid_argument("bad protected text");
        std::string out;
        for (size_t i = 1; i < stored.size(); i += 2)
            out += static_cast<char>(((stored[i] - 'A') << 4) | (stored[i + 1] - 'A'));
        return config::SecretBytes(out);
    }
};

TEST_F(IniFileTest, ProtectedValuesNeedTheCodec)
{
    using zvtest::exceptionText;
    CINIFileConfigDB db(path);
    config::setSecureValueCodec(nullptr);
    EXPECT_EQ(exceptionText([&] { db.writeSecureValue("ProxyPass", "hunter2", 'p', "Manual"); }),
              "AConfigDB::writeSecureValue -- no codec for protected values is installed");
    EXPECT_EQ(db.readValue("ProxyPass", "absent", "Manual"), "absent");

    config::setSecureValueCodec(std::make_shared<FakeCodec>());
    db.writeSecureValue("ProxyPass", "hunter2", 'p', "Manual");
    std::string stored = db.readValue("ProxyPass", "", "Manual");
    EXPECT_EQ(stored.rfind("~!sv1~", 0), 0u) << stored;
    EXPECT_EQ(readFile(path).find("hunter2"), std::string::npos);
    EXPECT_EQ(db.readSecureValue("proxypass", 'p', "manual").view(), "hunter2");
    EXPECT_TRUE(db.readSecureValue("absent", 'p', "Manual").empty());
    // The codec refuses a value made for another protection.
    EXPECT_EQ(exceptionText([&] { db.readSecureValue("ProxyPass", 'u', "Manual"); }),
              "AConfigDB::readSecureValue -- cannot read 'ProxyPass' -- bad protected text");
    // A clear value where a protected one belongs is refused, never passed on.
    db.writeValue("ProxyUser", "alice", "Manual");
    EXPECT_EQ(exceptionText([&] { db.readSecureValue("ProxyUser", 'p', "Manual"); }),
              "AConfigDB::readSecureValue -- value of 'ProxyUser' is not a protected value");

    config::setSecureValueCodec(nullptr);
    EXPECT_EQ(exceptionText([&] { db.readSecureValue("ProxyPass", 'p', "Manual"); }),
              "AConfigDB::readSecureValue -- no codec for protected values is installed");
}

TEST_F(IniFileTest, FailedIoTestLogsItsPrefixOnce)
{
    CINIFileConfigDB nowhere(dir.file("no/such/dir/settings.ini"));
    LogCapture capture({{BC_UTIL, BL_ERROR}});
    EXPECT_FALSE(nowhere.ioTest());
    ASSERT_EQ(capture.lines().size(), 1u);
    const std::string line = capture.lines()[0].text;
    EXPECT_EQ(line.rfind("CINIFileConfigDB::ioTest -- ", 0), 0u) << line;
    EXPECT_EQ(line.find("CINIFileConfigDB::", 1), std::string::npos) << line;
}

TEST_F(IniFileTest, UpdateValuesChangesOneSectionAtOnce)
{
    CINIFileConfigDB db(path, "S");
    db.writeValue("keep", "1");
    db.writeValue("drop", "2");
    db.updateValues([](std::map<std::string, std::string>& values) {
        EXPECT_EQ(values, (std::map<std::string, std::string>{{"drop", "2"}, {"keep", "1"}}));
        values.erase("drop");
        values["new"] = "3";
        return true;
    });
    EXPECT_EQ(db.readValue("keep"), "1");
    EXPECT_EQ(db.readValue("drop", "def"), "def");
    EXPECT_EQ(db.readValue("new"), "3");
    const std::string before = readFile(path);
    db.updateValues([](std::map<std::string, std::string>& values) {
        values["new"] = "changed";
        return false;
    });
    EXPECT_EQ(readFile(path), before);
    EXPECT_THROW(db.updateValues([](std::map<std::string, std::string>& values) {
        values["a=b"] = "x";
        return true;
    }),
                 std::runtime_error);
}

} // namespace
