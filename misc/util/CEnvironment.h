// The process environment: program directories, site values, machine and
// user facts.
#pragma once

#include "misc/util/CDir.h"
#include "misc/util/CPath.h"

#include <cstdint>
#include <map>
#include <string>
#include <sys/types.h>
#include <vector>

class CEnvironment {
public:
    typedef uint32_t OSTypeValue;
    static constexpr OSTypeValue kOSTypeLinux = 0x41ffffff;

    // ---- arguments and program paths -------------------------------------
    static void setArgs(int argc, const char* const* argv);
    static void setArgs(const std::vector<std::string>& args);
    static std::vector<std::string> getArgs();
    // The process's own argument strings, as main receives them (a
    // null-terminated array): what ps and /proc/PID/cmdline show.
    static void setArgumentMemory(char** argv);
    // Overwrites with NUL bytes, in that memory, every argument that follows
    // `option` and reads `value`, and the value part of every "option=value"
    // word, so that a secret given on the command line stops showing once it
    // has been read; the recorded copies (getArgs) keep it. Returns how many
    // were overwritten.
    static int hideArgumentValue(const std::string& option, const std::string& value);
    // True once at least one argument has been recorded.
    static bool HasArgs();
    // The program file as started; throws std::runtime_error before setArgs.
    static CPath AppPath();
    // The directory of the program file (ends with "/").
    static CDir AppDir();
    // The data directory (the program's directory unless overridden).
    static CDir DataDir();
    static void setDataDir(const std::string& dir);
    // The resource directory (the program's directory unless overridden).
    static CDir ResourceDir();
    static void setResourceDir(const std::string& dir);
    // DataDir + "tmp/", created owner-only when missing.
    static CDir AppTempDir();
    // $TMP, else $TEMP, else "/tmp" (ends with "/").
    static CDir TempDir();
    // From the password database; throws "could not locate user's home
    // directory" when there is none.
    static CDir HomeDir();
    static CDir DesktopDir();
    static CDir DesktopOrTempDir(bool desktop);
    static std::string CurrentDir();
    static CDir RootDir();

    // A unique file path whose name starts with the prefix. The name is
    // reserved: the file is made exclusively, empty, mode 0600, so nobody
    // else can take it. (prefix, suffix) uses TempDir; (prefix, dir, flags
    // [, suffix]) uses dir, or TempDir when dir is empty, suffix ".tmp".
    static std::string MakeTempFilePath(const std::string& prefix, const std::string& suffix = ".tmp");
    static std::string MakeTempFilePath(const std::string& prefix, const std::string& dir, int flags,
                                        const std::string& suffix = ".tmp");

    // ---- site values (process-wide, locked) ------------------------------
    static std::string GetSiteValue(const std::string& key);
    static std::string GetSiteValue(const std::string& key, const std::string& fallback);
    static void SetSiteValue(const std::string& key, const std::string& value);
    static void SetSiteValues(const std::map<std::string, std::string>& values);
    static std::map<std::string, std::string> GetSiteValues();
    static void ClearSiteValues();

    // ---- operating system and build --------------------------------------
    static std::string GetOSDescription();
    static std::string GetOSVersionString();
    static OSTypeValue GetOSType();
    static std::string GetPlatformId();
    static std::string GetBuildVersion();
    static void setBuildVersion(const std::string& version);

    // ---- host and user -----------------------------------------------------
    static std::string GetLocalHostName(const std::string& fallback = "");
    // kind 1: the fully qualified name (canonical name of the address
    // lookup); other kinds: gethostname. The fallback on failure.
    static std::string GetHostName(const std::string& fallback = "", int kind = 2);
    static std::string GetUserName(const std::string& fallback = "");
    static bool IsRootUser();

    // ---- processes and machine state ---------------------------------------
    // "<pid>:<start time>"; nothing after the colon when no such process.
    static std::string GetProcessStartTime(pid_t pid);
    // Parses "<pid>:<start time>"; true when that process still runs with
    // that start time.
    static bool IsProcessInstanceAlive(const std::string& instance);
    // Local file systems by mount point: "<total bytes>:<available bytes>".
    static std::map<std::string, std::string> GetDiskUsage();
    static double GetLoadAverage();
    static int64_t GetUptimeSeconds();
};

// Platform queries that answer false on this platform.
bool isMachineWideInstall();
bool IsLoginScreenActive();
// Stands for the impersonation scope, which does nothing here.
inline void noOpC() {}
