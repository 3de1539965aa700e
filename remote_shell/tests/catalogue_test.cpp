// The shell catalogue: the preference list, what counts as present, and the
// default shell's sources.
#include <gtest/gtest.h>

#include "misc/util/UserInfo.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "remote_shell/RemoteShellExe.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

enum class Kind { Executable, Directory, PlainFile };

struct CatalogueCase {
    const char* name;
    const char* commandShell; // null: unset
    const char* shell;
    std::vector<std::pair<std::string, Kind>> present; // under the catalogue root
    std::vector<RemoteShellExe> preferred;
    std::string expected; // "@" stands for the catalogue root
    std::vector<std::string> logs;
};

class Catalogue : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", dir.path().c_str(), 1);
        setShellCatalogueRoot(dir.path());
    }
    void TearDown() override { setShellCatalogueRoot(""); }

    void make(const std::string& path, Kind kind)
    {
        const fs::path full = dir.path() + path;
        fs::create_directories(full.parent_path());
        if (kind == Kind::Directory) {
            fs::create_directory(full);
            return;
        }
        std::ofstream(full) << "#!/bin/sh\n";
        fs::permissions(full, kind == Kind::Executable ? fs::perms(0755) : fs::perms(0644));
    }

    zvtest::TempDir dir{"zvshellcat"};
};

void setOrUnset(const char* name, const char* value)
{
    if (value != nullptr)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

TEST_F(Catalogue, ChoosesTheFirstPresentSupportedShell)
{
    const Kind X = Kind::Executable;
    const std::string login = UserInfo::real().getLoginShell();
    const std::string fromPasswd = login.empty() ? "/bin/sh" : login;
    const std::vector<CatalogueCase> cases = {
        {"empty list: default from ZV_COMMAND_SHELL", "/opt/none/zsh", "/bin/bash", {}, {}, "/opt/none/zsh", {}},
        {"SHELL next", nullptr, "/bin/dash", {}, {}, "/bin/dash", {}},
        {"empty values count as unset", "", "", {}, {}, fromPasswd, {}},
        {"password entry", nullptr, nullptr, {}, {kShellCmd, kShellPowerShell}, fromPasswd,
         {"Shell not supported: cmd (Windows)", "Shell not supported: PowerShell (Windows)"}},
        {"bash missing, sh present", nullptr, "/x/default", {{"/bin/sh", X}}, {kShellBash, kShellSh}, "@/bin/sh",
         {"BASH (macOS and Linux) (@/usr/bin/bash) not found, will try another shell.",
          "Launching sh (macOS and Linux): @/bin/sh"}},
        {"a directory is no shell", nullptr, "/x/default", {{"/usr/bin/bash", Kind::Directory}}, {kShellBash},
         "/x/default", {"not found, will try another shell."}},
        {"a file without execute rights is no shell", nullptr, "/x/default", {{"/usr/bin/zsh", Kind::PlainFile}},
         {kShellZsh}, "/x/default", {"not found, will try another shell."}},
        {"ids beyond the table and repeats", nullptr, "/x/default", {{"/usr/bin/zsh", X}},
         {static_cast<RemoteShellExe>(8), static_cast<RemoteShellExe>(99), kShellFish, kShellFish, kShellZsh},
         "@/usr/bin/zsh",
         {"FISH (Linux) (@/usr/bin/fish) not found", "FISH (Linux) (@/usr/bin/fish) not found", "Launching Zsh"}},
        {"a missing default is tried, then returned untested", "/nowhere/shell", nullptr, {{"/bin/tcsh", X}},
         {kShellDefault}, "/nowhere/shell", {"Default Shell (/nowhere/shell) not found"}},
        {"a present default is launched", nullptr, "@/bin/tcsh", {{"/bin/tcsh", X}}, {kShellDefault, kShellSh},
         "@/bin/tcsh", {"Launching Default Shell: @/bin/tcsh"}},
    };
    auto rooted = [&](std::string text) {
        for (size_t at = text.find('@'); at != std::string::npos; at = text.find('@'))
            text.replace(at, 1, dir.path());
        return text;
    };
    for (const CatalogueCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir.path() + "/bin");
        fs::remove_all(dir.path() + "/usr");
        for (const auto& [path, kind] : c.present)
            make(path, kind);
        setOrUnset("ZV_COMMAND_SHELL", c.commandShell ? rooted(c.commandShell).c_str() : nullptr);
        setOrUnset("SHELL", c.shell ? rooted(c.shell).c_str() : nullptr);
        LogCapture log(LogCapture::allLevels(BC_RS));
        EXPECT_EQ(chooseShellPath(c.preferred), rooted(c.expected));
        // A line listed n times is logged n times.
        for (const std::string& line : c.logs)
            EXPECT_EQ(log.count(BC_RS, BL_DBG1, rooted(line)),
                      static_cast<size_t>(std::count(c.logs.begin(), c.logs.end(), line)))
                << line;
    }
}

TEST(ShellPreferences, ParsesTheEscapedList)
{
    EXPECT_TRUE(parsePreferredShells("").empty());
    EXPECT_EQ(parsePreferredShells("4;3;"), (std::vector<RemoteShellExe>{kShellBash, kShellSh}));
    EXPECT_EQ(parsePreferredShells("7;0;9"), (std::vector<RemoteShellExe>{kShellZsh, kShellDefault,
                                                                          static_cast<RemoteShellExe>(9)}));
}

} // namespace
