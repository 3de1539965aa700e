/*
 * Registers and removes URL scheme handlers below a temporary home, then checks the result from
 * two sides: the desktop entry and mimeapps.list are read as text, and xdg-mime is asked for the
 * default handler. The fixture points the environment at that home before each test, so the paths
 * the tests build match the ones the tools use. One test works with the installed xdg-mime, the
 * other two switch to the bundled scripts, and TearDown switches back.
 */
#include "misc/util/CDir.h"
#include "misc/util/file_functions.h"
#include "misc/util/shexec.h"
#include "misc/util/xdg.h"
#include "misc/util/tests/platform_test_util.h"

#include <gtest/gtest.h>

namespace {

// Each case gets a fresh home, so the real xdg-mime and the bundled one
// write only there.
class XdgTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        env_.set("HOME", dir_ + "home");
        env_.set("TMP", dir_);
        // XDG_CONFIG_HOME and XDG_DATA_HOME take precedence over the defaults below HOME, so
        // inherited values would lead the tools away from the files the tests read. The desktop
        // variables matter because xdg-utils detects the running desktop from them and may behave
        // differently for each.
        for (const char* v : { "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CONFIG_DIRS", "XDG_CURRENT_DESKTOP",
                               "DESKTOP_SESSION", "KDE_FULL_SESSION", "GNOME_DESKTOP_SESSION_ID" })
            env_.unset(v);
        // This directory is not created by the fixture. Leaving the variable unset would not do,
        // since its default is the system's own share directories.
        env_.set("XDG_DATA_DIRS", dir_ + "nosystem");
    }
    void TearDown() override
    {
        // SystemXdgMimeSeesTheHandler does not set the switch itself and relies on finding it off.
        xdgForceBundledTools(false);
        TempDirTest::TearDown();
    }
    std::string query(const std::string& tool, const std::string& scheme)
    {
        int st = -1;
        std::string out = shexec_foreground_args({ tool, "query", "default", "x-scheme-handler/" + scheme }, &st, true);
        // A failed query looks the same as one without a default handler. st starts at -1 so that
        // it does not read as success before the call has stored a status.
        return st == 0 ? out : "";
    }
    std::string desktopFile(const std::string& scheme)
    {
        return dir_ + "home/.local/share/applications/" + xdgDesktopFileName(scheme);
    }
};

TEST_F(XdgTest, SystemXdgMimeSeesTheHandler)
{
    if (findExecutable("xdg-mime").empty())
        FAIL() << "xdg-mime is missing (xdg-utils)";
    ASSERT_TRUE(DefineSchemeHandler(false, "pinned-acme", { "/opt/zv/client", "-pinned", "spawn" }));
    std::string content = readString(desktopFile("pinned-acme"));
    // Plain arguments stay unquoted, and %u marks where the launcher puts the URL.
    EXPECT_NE(content.find("Exec=/opt/zv/client -pinned spawn %u\n"), std::string::npos);
    EXPECT_NE(content.find("MimeType=x-scheme-handler/pinned-acme;\n"), std::string::npos);
    EXPECT_EQ(query("xdg-mime", "pinned-acme"), xdgDesktopFileName("pinned-acme"));

    // Another program's handler of the scheme is left alone.
    EXPECT_FALSE(UndefineSchemeHandler(false, "pinned-acme", "/opt/other/client"));
    EXPECT_TRUE(pathExists(desktopFile("pinned-acme")));
    EXPECT_TRUE(UndefineSchemeHandler(false, "pinned-acme", "/opt/zv/client"));
    EXPECT_FALSE(pathExists(desktopFile("pinned-acme")));
    EXPECT_EQ(query("xdg-mime", "pinned-acme"), "");
    // The association has to go along with the entry file, or the list would name a handler that
    // no longer exists.
    std::string list = readString(dir_ + "home/.config/mimeapps.list");
    EXPECT_EQ(list.find("pinned-acme"), std::string::npos);
}

TEST_F(XdgTest, BundledScriptsStandInForXdgUtils)
{
    xdgForceBundledTools(true);
    std::string tools = xdgToolsDirectory();
    ASSERT_FALSE(tools.empty());
    EXPECT_NE(tools.find(dir_), std::string::npos) << tools; // private copy below TMP
    EXPECT_EQ(modeOf(tools + "xdg-mime"), 0700u);
    // The separator is taken off because lstat on "dir/" would follow a symbolic link, while "dir"
    // is examined itself.
    EXPECT_EQ(modeOf(withTrailingSeparator(tools, false)), 0700u);
    // The unpacked script is the one kept beside the sources.
    std::string source = getParentPathOf(getParentPathOf(__FILE__), true) + "xdg/xdg-mime";
    // The path comes from __FILE__ at build time, so the sources need not be there where the test
    // runs.
    if (pathExists(source)) {
        EXPECT_EQ(readString(tools + "xdg-mime"), readString(source));
    }

    // Something else already set for another type must survive.
    ASSERT_EQ(CDir(dir_ + "home/.config").create(true), 0);
    writeFile(dir_ + "home/.config/mimeapps.list", "[Default Applications]\ntext/plain=editor.desktop;\n");

    ASSERT_TRUE(DefineSchemeHandler(false, "zvtest", { "/opt/my app/client", "--url" }));
    EXPECT_EQ(query(tools + "xdg-mime", "zvtest"), xdgDesktopFileName("zvtest"));
    if (!findExecutable("xdg-mime").empty()) { // the real tool reads what ours wrote
        EXPECT_EQ(query("xdg-mime", "zvtest"), xdgDesktopFileName("zvtest"));
    }
    ASSERT_TRUE(DefineSchemeHandler(false, "zvtest", { "/opt/my app/client", "--url" })); // again: one line
    std::string list = readString(dir_ + "home/.config/mimeapps.list");
    // The whole file is compared, so a doubled line, a lost text/plain entry or a changed order
    // would all show.
    EXPECT_EQ(list, "[Default Applications]\ntext/plain=editor.desktop;\nx-scheme-handler/zvtest="
                        + xdgDesktopFileName("zvtest") + ";\n");

    EXPECT_TRUE(UndefineSchemeHandler(false, "zvtest", "/opt/my app/client"));
    EXPECT_EQ(readString(dir_ + "home/.config/mimeapps.list"), "[Default Applications]\ntext/plain=editor.desktop;\n");
    EXPECT_EQ(query(tools + "xdg-mime", "zvtest"), "");
}

TEST_F(XdgTest, ExecLinesAreQuotedAndBadInputRefused)
{
    xdgForceBundledTools(true);
    // Two layers of escaping meet here. For $HOME the file holds "\\$HOME" with two backslashes:
    // reading the entry's string value turns them into one, and reading the quoted argument turns
    // \$ into a plain $. A percent sign is doubled because % starts a field code, and an empty
    // argument needs its quotes or it would vanish.
    const std::pair<std::vector<std::string>, const char*> cases[] = {
        { { "/opt/a b/c" }, "Exec=\"/opt/a b/c\" %u\n" },
        { { "/x", "100%" }, "Exec=/x 100%% %u\n" },
        { { "/x", "$HOME" }, "Exec=/x \"\\\\$HOME\" %u\n" },
        { { "/x", "a\"b" }, "Exec=/x \"a\\\\\"b\" %u\n" },
        { { "/x", "" }, "Exec=/x \"\" %u\n" },
    };
    // The scheme stays the same, so from the second round on a handler that is already registered
    // is defined again.
    for (const auto& [args, line] : cases) {
        ASSERT_TRUE(DefineSchemeHandler(false, "quoted", args));
        std::string content = readString(desktopFile("quoted"));
        EXPECT_NE(content.find(line), std::string::npos) << content;
    }
    // Texts that could add lines to the entry, and malformed schemes.
    EXPECT_FALSE(DefineSchemeHandler(false, "bad", { "/x", "a\nExec=/bin/evil" }));
    // A scheme starts with a letter and has no spaces or separators. A slash would also end up in
    // the desktop file's name, and a semicolon ends an item in the MimeType list.
    for (const char* scheme : { "", "1abc", "a b", "a\nb", "x/y", "a;b" })
        EXPECT_FALSE(DefineSchemeHandler(false, scheme, { "/x" })) << scheme;
    EXPECT_FALSE(DefineSchemeHandler(false, "empty", {}));
}

} // namespace
