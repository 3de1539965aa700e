// The shells a console may ask for, and the choice of the one to run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

enum RemoteShellExe : uint32_t {
    kShellDefault = 0,
    kShellCmd = 1,
    kShellPowerShell = 2,
    kShellSh = 3,
    kShellBash = 4,
    kShellFish = 5,
    kShellTcsh = 6,
    kShellZsh = 7,
};

// The console's ";"-separated preference list, in its order.
std::vector<RemoteShellExe> parsePreferredShells(const std::string& text);
// The first listed shell supported here whose executable is present (an
// executable regular file), else the default shell.
std::string chooseShellPath(const std::vector<RemoteShellExe>& preferred);
// ZV_COMMAND_SHELL, SHELL, the user's login shell, "/bin/sh": the first that
// is set and not empty. Not checked for existence.
std::string defaultShellPath();

// Tests only: catalogued paths are looked up below this directory.
void setShellCatalogueRoot(const std::string& root);
