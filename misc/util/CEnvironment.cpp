#include "misc/util/CEnvironment.h"

#include "logging/blog.h"
#include "misc/util/CMutex.h"
#include "misc/util/FilePerms.h"
#include "misc/util/UserInfo.h"
#include "misc/util/file_functions.h"
#include "misc/util/platform_parsers.h"
#include "misc/util/shexec.h"
#include "misc/util/static_init.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <netdb.h>
#include <random>
#include <signal.h>
#include <stdexcept>
#include <sys/statvfs.h>
#include <sys/utsname.h>
#include <unistd.h>

#ifndef ZV_VERSION_TEXT
#define ZV_VERSION_TEXT "0.0.0"
#endif
#ifndef ZV_BUILD_NUMBER
#define ZV_BUILD_NUMBER "0"
#endif
#ifndef ZV_BUILD_HASH
#define ZV_BUILD_HASH "unknown"
#endif

namespace {

struct EnvironmentState {
    CMutex lock { true };
    std::vector<std::string> args;
    char** argumentMemory = nullptr;
    std::string dataDirOverride;
    std::string resourceDirOverride;
    std::string buildVersion;
    std::map<std::string, std::string> siteValues;
};

EnvironmentState gEnv ZV_STATIC_INIT(zvinit::kEnvironment);

std::string envValue(const char* name)
{
    const char* v = getenv(name);
    return v ? std::string(v) : std::string();
}

std::string unameRelease()
{
    struct utsname u {};
    if (uname(&u) != 0)
        return "";
    return u.release;
}

} // namespace

// ---- arguments and program paths ---------------------------------------------

void CEnvironment::setArgs(int argc, const char* const* argv)
{
    std::vector<std::string> args;
    for (int i = 0; i < argc && argv != nullptr && argv[i] != nullptr; ++i)
        args.emplace_back(argv[i]);
    setArgs(args);
}

void CEnvironment::setArgs(const std::vector<std::string>& args)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.args = args;
}

std::vector<std::string> CEnvironment::getArgs()
{
    CMutexLocker lock(gEnv.lock);
    return gEnv.args;
}

void CEnvironment::setArgumentMemory(char** argv)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.argumentMemory = argv;
}

int CEnvironment::hideArgumentValue(const std::string& option, const std::string& value)
{
    CMutexLocker lock(gEnv.lock);
    char** argv = gEnv.argumentMemory;
    int hidden = 0;
    const std::string joined = option + "=" + value;
    for (int i = 0; argv != nullptr && argv[i] != nullptr; ++i) {
        // The bytes themselves: the terminating NUL stays, so the kernel
        // still reads the list as the program's arguments.
        if (joined == argv[i]) {
            std::memset(argv[i] + option.size() + 1, 0, value.size());
            ++hidden;
        } else if (argv[i + 1] != nullptr && option == argv[i] && value == argv[i + 1]) {
            std::memset(argv[i + 1], 0, value.size());
            ++hidden;
        }
    }
    return hidden;
}

bool CEnvironment::HasArgs()
{
    CMutexLocker lock(gEnv.lock);
    return !gEnv.args.empty();
}

CPath CEnvironment::AppPath()
{
    std::string first;
    {
        CMutexLocker lock(gEnv.lock);
        if (gEnv.args.empty())
            throw std::runtime_error("static CPath CEnvironment::AppPath() -- setArgs() has not been called");
        first = gEnv.args[0];
    }
    // A program started through PATH has no directory in its first argument.
    if (first.find('/') == std::string::npos) {
        char buf[PATH_MAX];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n > 0)
            first.assign(buf, static_cast<size_t>(n));
    }
    return CPath(first, 0, "/");
}

CDir CEnvironment::AppDir() { return CDir(AppPath().getParentPath(true), 0, "/"); }

CDir CEnvironment::DataDir()
{
    {
        CMutexLocker lock(gEnv.lock);
        if (!gEnv.dataDirOverride.empty())
            return CDir(gEnv.dataDirOverride, 0, "/");
    }
    return AppDir();
}

void CEnvironment::setDataDir(const std::string& dir)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.dataDirOverride = dir;
}

CDir CEnvironment::ResourceDir()
{
    {
        CMutexLocker lock(gEnv.lock);
        if (!gEnv.resourceDirOverride.empty())
            return CDir(gEnv.resourceDirOverride, 0, "/");
    }
    return AppDir();
}

void CEnvironment::setResourceDir(const std::string& dir)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.resourceDirOverride = dir;
}

CDir CEnvironment::AppTempDir()
{
    CDir dir(DataDir().getPath() + "tmp", 0, "/");
    if (!dir.exists())
        dir.create(true, FilePerms::ownerOnly());
    return dir;
}

CDir CEnvironment::TempDir()
{
    std::string dir = envValue("TMP");
    if (dir.empty())
        dir = envValue("TEMP");
    if (dir.empty())
        dir = "/tmp";
    return CDir(dir, 0, "/");
}

CDir CEnvironment::HomeDir()
{
    UserInfo user = UserInfo::effective();
    if (!user.isValid() || user.getHomeDir().empty())
        throw std::runtime_error("could not locate user's home directory");
    return CDir(user.getHomeDir(), 0, "/");
}

CDir CEnvironment::DesktopDir() { return CDir(HomeDir().getPath() + "Desktop", 0, "/"); }

CDir CEnvironment::DesktopOrTempDir(bool desktop) { return desktop ? DesktopDir() : CDir("/tmp", 0, "/"); }

std::string CEnvironment::CurrentDir()
{
    char buf[8192];
    if (getcwd(buf, sizeof buf) == nullptr)
        return "";
    return buf;
}

CDir CEnvironment::RootDir() { return CDir("/", 0, "/"); }

std::string CEnvironment::MakeTempFilePath(const std::string& prefix, const std::string& suffix)
{
    return MakeTempFilePath(prefix, "", 0, suffix);
}

std::string CEnvironment::MakeTempFilePath(const std::string& prefix, const std::string& dir, int /*flags*/,
                                           const std::string& suffix)
{
    std::string base = withTrailingSeparator(dir.empty() ? TempDir().getPath() : dir, true, "/");
    // Reserve the name: made exclusively, never through a link, owner-only.
    std::string templ = base + prefix + "XXXXXX" + suffix;
    std::vector<char> buf(templ.begin(), templ.end());
    buf.push_back('\0');
    int fd = mkostemps(buf.data(), static_cast<int>(suffix.size()), O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        return std::string(buf.data());
    }
    int err = errno;
    if (blogEnabled(BC_UTIL, BL_WARNING))
        blogPrintf(BC_UTIL, BL_WARNING, "could not reserve a temporary file in '%s' -- %d %s\n", base.c_str(), err,
                   errnoText(err).c_str());
    // Still a fresh name, so the caller's own open reports the real problem.
    static const char chars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device rd;
    std::string name = base + prefix;
    for (int i = 0; i < 6; ++i)
        name += chars[rd() % (sizeof chars - 1)];
    return name + suffix;
}

// ---- site values -------------------------------------------------------------------

std::string CEnvironment::GetSiteValue(const std::string& key) { return GetSiteValue(key, ""); }

std::string CEnvironment::GetSiteValue(const std::string& key, const std::string& fallback)
{
    CMutexLocker lock(gEnv.lock);
    auto it = gEnv.siteValues.find(key);
    return it == gEnv.siteValues.end() ? fallback : it->second;
}

void CEnvironment::SetSiteValue(const std::string& key, const std::string& value)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.siteValues[key] = value;
}

void CEnvironment::SetSiteValues(const std::map<std::string, std::string>& values)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.siteValues = values;
}

std::map<std::string, std::string> CEnvironment::GetSiteValues()
{
    CMutexLocker lock(gEnv.lock);
    return gEnv.siteValues;
}

void CEnvironment::ClearSiteValues()
{
    CMutexLocker lock(gEnv.lock);
    gEnv.siteValues.clear();
}

// ---- operating system and build --------------------------------------------------------

std::string CEnvironment::GetOSDescription()
{
    static std::once_flag once;
    static std::string description;
    std::call_once(once, [] {
        std::string text;
        int status = 0;
        std::string lsb = shexec_foreground("lsb_release -d 2>/dev/null", &status);
        if (status == 0)
            text = zvplatform::lsbDescription(lsb);
        const char* files[] = { "/etc/os-release", "/usr/lib/os-release", "/etc/lsb-release" };
        for (const char* file : files) {
            if (!text.empty())
                break;
            try {
                std::string content = readString(file);
                text = zvplatform::releaseFileValue(content, "PRETTY_NAME");
                if (text.empty())
                    text = zvplatform::releaseFileValue(content, "DISTRIB_DESCRIPTION");
            } catch (const std::exception&) {
            }
        }
        if (text.empty()) {
            try {
                std::string version = readString("/etc/debian_version");
                trim(version);
                if (!version.empty())
                    text = "Debian " + version;
            } catch (const std::exception&) {
            }
        }
        std::string release = unameRelease();
        if (text.empty())
            text = release.empty() ? "Unknown" : "Linux";
        if (!release.empty())
            text += " " + release;
        description = text;
    });
    return description;
}

std::string CEnvironment::GetOSVersionString() { return zvplatform::kernelReleaseNumbers(unameRelease()); }

CEnvironment::OSTypeValue CEnvironment::GetOSType() { return kOSTypeLinux; }

std::string CEnvironment::GetPlatformId() { return "linux64-x86-headless"; }

std::string CEnvironment::GetBuildVersion()
{
    {
        CMutexLocker lock(gEnv.lock);
        if (!gEnv.buildVersion.empty())
            return gEnv.buildVersion;
    }
    return std::string(ZV_VERSION_TEXT) + " (" + ZV_BUILD_NUMBER + " " + ZV_BUILD_HASH + ")";
}

void CEnvironment::setBuildVersion(const std::string& version)
{
    CMutexLocker lock(gEnv.lock);
    gEnv.buildVersion = version;
}

// ---- host and user -----------------------------------------------------------------------

std::string CEnvironment::GetLocalHostName(const std::string& fallback)
{
    char buf[HOST_NAME_MAX + 1] = {};
    if (gethostname(buf, sizeof buf - 1) != 0 || buf[0] == '\0')
        return fallback;
    return buf;
}

std::string CEnvironment::GetHostName(const std::string& fallback, int kind)
{
    std::string host = GetLocalHostName("");
    if (host.empty())
        return fallback;
    if (kind != 1)
        return host;
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    struct addrinfo* result = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &result);
    if (rc != 0 || result == nullptr || result->ai_canonname == nullptr) {
        if (blogEnabled(BC_UTIL, BL_WARNING))
            blogPrintf(BC_UTIL, BL_WARNING, "failed to get FQDN -- %s\n", rc != 0 ? gai_strerror(rc) : "no name");
        if (result)
            freeaddrinfo(result);
        return fallback;
    }
    std::string name = result->ai_canonname;
    freeaddrinfo(result);
    return name;
}

std::string CEnvironment::GetUserName(const std::string& fallback)
{
    UserInfo user = UserInfo::effective();
    if (user.isValid() && !user.getName().empty())
        return user.getName();
    std::string env = envValue("USER");
    return env.empty() ? fallback : env;
}

bool CEnvironment::IsRootUser() { return geteuid() == 0; }

// ---- processes and machine state ----------------------------------------------------------

std::string CEnvironment::GetProcessStartTime(pid_t pid)
{
    std::string id = std::to_string(static_cast<long>(pid));
    std::string start = shexec_foreground(
        "export TZ=UTC; unset LC_TIME LC_ALL LC_LANG; LOCALE=C ps -o lstart='' -p " + id + " 2>/dev/null", nullptr,
        true);
    return id + ":" + start;
}

bool CEnvironment::IsProcessInstanceAlive(const std::string& instance)
{
    pid_t pid = 0;
    std::string start;
    if (!zvplatform::parseProcessInstance(instance, pid, start))
        return false;
    if (kill(pid, 0) != 0 && errno != EPERM)
        return false;
    return GetProcessStartTime(pid) == instance;
}

std::map<std::string, std::string> CEnvironment::GetDiskUsage()
{
    std::map<std::string, std::string> usage;
    std::string mounts;
    try {
        mounts = readString("/proc/mounts");
    } catch (const std::exception&) {
        return usage;
    }
    for (const auto& mountPoint : zvplatform::localMountPoints(mounts)) {
        struct statvfs vfs {};
        if (statvfs(mountPoint.c_str(), &vfs) != 0 || vfs.f_blocks == 0)
            continue;
        unsigned long long unit = vfs.f_frsize ? vfs.f_frsize : vfs.f_bsize;
        unsigned long long total = static_cast<unsigned long long>(vfs.f_blocks) * unit;
        unsigned long long avail = static_cast<unsigned long long>(vfs.f_bavail) * unit;
        usage[mountPoint] = std::to_string(total) + ":" + std::to_string(avail);
    }
    return usage;
}

double CEnvironment::GetLoadAverage()
{
    double load[1] = { 0.0 };
    if (getloadavg(load, 1) < 1)
        return 0.0;
    return load[0];
}

int64_t CEnvironment::GetUptimeSeconds()
{
    try {
        std::string text = readString("/proc/uptime");
        double seconds = std::strtod(text.c_str(), nullptr);
        return seconds > 0 ? static_cast<int64_t>(seconds) : 0;
    } catch (const std::exception&) {
        return 0;
    }
}

bool isMachineWideInstall() { return false; }
bool IsLoginScreenActive() { return false; }
