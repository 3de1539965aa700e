#include "remote_shell/RemoteShellExe.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/UserInfo.h"
#include "misc/util/escaped_map.h"

#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>

namespace {

std::mutex gRootMutex;
std::string gRoot;

std::string catalogued(const char* path)
{
    std::lock_guard<std::mutex> lock(gRootMutex);
    return gRoot + path;
}

const std::map<RemoteShellExe, std::string>& displayNames()
{
    static const std::map<RemoteShellExe, std::string> names = [] {
        CTranslator* tr = currentTranslator();
        return std::map<RemoteShellExe, std::string>{
            {kShellDefault, TR(tr, "Default Shell")},
            {kShellCmd, TR(tr, "cmd (Windows)")},
            {kShellPowerShell, TR(tr, "PowerShell (Windows)")},
            {kShellSh, TR(tr, "sh (macOS and Linux)")},
            {kShellBash, TR(tr, "BASH (macOS and Linux)")},
            {kShellFish, TR(tr, "FISH (Linux)")},
            {kShellTcsh, TR(tr, "tcsh (macOS and Linux)")},
            {kShellZsh, TR(tr, "Zsh (macOS and Linux)")},
        };
    }();
    return names;
}

const std::map<RemoteShellExe, std::function<std::string()>>& pathRules()
{
    static const std::map<RemoteShellExe, std::function<std::string()>> rules{
        {kShellDefault, [] { return defaultShellPath(); }},
        {kShellCmd, [] { return std::string(); }},
        {kShellPowerShell, [] { return std::string(); }},
        {kShellSh, [] { return catalogued("/bin/sh"); }},
        {kShellBash, [] { return catalogued("/usr/bin/bash"); }},
        {kShellFish, [] { return catalogued("/usr/bin/fish"); }},
        {kShellTcsh, [] { return catalogued("/bin/tcsh"); }},
        {kShellZsh, [] { return catalogued("/usr/bin/zsh"); }},
    };
    return rules;
}

// Only something the shell process can run counts as present.
bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

std::string nonEmptyEnv(const char* name)
{
    const char* value = getenv(name);
    return value != nullptr ? std::string(value) : std::string();
}

} // namespace

void setShellCatalogueRoot(const std::string& root)
{
    std::lock_guard<std::mutex> lock(gRootMutex);
    gRoot = root;
}

std::vector<RemoteShellExe> parsePreferredShells(const std::string& text)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    std::vector<RemoteShellExe> out;
    for (uint32_t id : splitEscapedToUInts(text, ';'))
        out.push_back(static_cast<RemoteShellExe>(id));
    return out;
}

std::string chooseShellPath(const std::vector<RemoteShellExe>& preferred)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    const auto& rules = pathRules();
    const auto& names = displayNames();
    for (RemoteShellExe id : preferred) {
        auto rule = rules.find(id);
        if (rule == rules.end())
            continue;
        const std::string path = rule->second();
        const std::string& name = names.at(id);
        if (path.empty()) {
            BLOG_PRINTF(BC_RS, BL_DBG1, "Shell not supported: %s\n", name.c_str());
            continue;
        }
        if (isExecutableFile(path)) {
            BLOG_PRINTF(BC_RS, BL_DBG1, "Launching %s: %s\n", name.c_str(), path.c_str());
            return path;
        }
        BLOG_PRINTF(BC_RS, BL_DBG1, "%s (%s) not found, will try another shell.\n", name.c_str(), path.c_str());
    }
    return defaultShellPath();
}

std::string defaultShellPath()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    std::string path = nonEmptyEnv("ZV_COMMAND_SHELL");
    if (path.empty())
        path = nonEmptyEnv("SHELL");
    if (path.empty())
        path = UserInfo::real().getLoginShell();
    if (path.empty())
        path = "/bin/sh";
    return path;
}
