#include "logging/crash/ACrashDump.h"

#include "config/CINIFileConfigDB.h"
#include "logging/blog.h"
#include "logging/crash/CrashHandler.h"
#include "logging/crash/CrashUpload.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CDir.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CPath.h"
#include "misc/util/clocks.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

const char kSendCrash[] = "-sendcrash";
const char kCannotExec[] = "Cannot send crash: cannot exec";

std::string selfExePath()
{
    char buf[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    if (n <= 0)
        return std::string();
    std::string path(buf, static_cast<size_t>(n));
    const std::string deleted = " (deleted)";
    if (path.size() > deleted.size() && path.compare(path.size() - deleted.size(), deleted.size(), deleted) == 0)
        path.erase(path.size() - deleted.size());
    return path;
}

std::string realPath(const std::string& path)
{
    char buf[PATH_MAX];
    return ::realpath(path.c_str(), buf) ? std::string(buf) : std::string();
}

bool makePrivateDir(const std::string& dir)
{
    for (size_t i = 1; i <= dir.size(); ++i) {
        if (i == dir.size() || dir[i] == '/') {
            std::string level = dir.substr(0, i);
            if (::mkdir(level.c_str(), 0700) != 0 && errno != EEXIST)
                return false;
        }
    }
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != geteuid())
        return false;
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), 0700) != 0)
        return false;
    return true;
}

struct LinuxDirent64 {
    uint64_t ino;
    int64_t off;
    unsigned short reclen;
    unsigned char type;
    char name[1];
};

// Between fork and exec: system calls only.
void closeInheritedDescriptors()
{
    int dir = static_cast<int>(syscall(SYS_open, "/proc/self/fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir < 0) {
        for (int fd = 3; fd < 8192; ++fd)
            syscall(SYS_close, fd);
        return;
    }
    alignas(8) char buf[536];
    for (;;) {
        long n = syscall(SYS_getdents64, dir, buf, sizeof buf);
        if (n <= 0)
            break;
        for (long off = 0; off < n;) {
            auto* d = reinterpret_cast<LinuxDirent64*>(buf + off);
            off += d->reclen;
            int fd = 0;
            bool number = d->name[0] != '\0';
            for (const char* p = d->name; *p; ++p) {
                if (*p < '0' || *p > '9' || fd > 100000000) {
                    number = false;
                    break;
                }
                fd = fd * 10 + (*p - '0');
            }
            if (number && fd >= 3 && fd != dir)
                syscall(SYS_close, fd);
        }
    }
    syscall(SYS_close, dir);
}

} // namespace

ACrashDump::ACrashDump(CCmdLineArgs* a, bool (*send)(ACrashDump*)) : args(a), shouldSend(send) {}

ACrashDump::~ACrashDump() = default;

void ACrashDump::setInfo(const std::string& key, const std::string& value) { info[key] = value; }

void ACrashDump::addFile(const std::string& name, const std::string& path) { files[name] = path; }

void ACrashDump::setServer(const std::string& host, int port)
{
    serverHost = host;
    serverPort = port;
}

void ACrashDump::Initialize()
{
    if (args && args->indexOf(kSendCrash) >= 0) {
        // Nothing may keep the crashed process (which waits for us) or this
        // one alive for long.
        std::thread([] {
            std::this_thread::sleep_for(std::chrono::seconds(kSenderLifetimeSeconds));
            _exit(0);
        }).detach();
        try {
            runSendCrash();
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "crash report failed -- %s\n", e.what());
        }
        exit(0);
    }
    // Re-executed through /proc/self/exe, which is this very program even
    // when argv[0] was relative, a link, or has since been replaced.
    programPath = selfExePath();
    if (programPath.empty() && CEnvironment::HasArgs())
        programPath = CEnvironment::AppPath().getPath();
    const char* optOut = getenv("ZV_NO_CRASHDUMP");
    if (optOut && strcmp(optOut, "1") == 0)
        return;
    handler = std::make_unique<zvcrash::CrashHandlerHandle>(CEnvironment::TempDir().getPath(), shouldWriteDump,
                                                            onDumpWritten, this);
    if (!handler->installed()) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "crash handler not installed\n");
        handler.reset();
    }
}

bool ACrashDump::shouldWriteDump(void* context)
{
    return context && static_cast<ACrashDump*>(context)->enabled;
}

bool ACrashDump::onDumpWritten(const char* dumpPath, void* context, bool)
{
    auto* dump = static_cast<ACrashDump*>(context);
    if (dump && dump->enabled)
        onCrash(dumpPath, dump);
    return true;
}

void ACrashDump::onCrash(const char* dumpPath, ACrashDump* dump)
{
    // A bare fork: no fork handlers run, no locks are taken.
    long pid = syscall(SYS_clone, SIGCHLD, 0, 0, 0, 0);
    if (pid < 0) {
        // Give up on the report; the crash handling goes on and the
        // process still ends by its signal.
        syscall(SYS_write, 2, kCannotExec, sizeof kCannotExec - 1);
        return;
    }
    if (pid == 0) {
        closeInheritedDescriptors();
        syscall(SYS_setsid);
        const char* argv[] = {dump->programPath.c_str(), kSendCrash, dumpPath, nullptr};
        syscall(SYS_execve, "/proc/self/exe", argv, environ);
        syscall(SYS_write, 2, kCannotExec, sizeof kCannotExec - 1);
        syscall(SYS_exit_group, 1);
    }
    // Wait for the sender, but never without end.
    for (int waited = 0; waited < kSenderWaitSeconds * 10; ++waited) {
        int status = 0;
        long r = syscall(SYS_wait4, pid, &status, WNOHANG, nullptr);
        if (r == pid || (r < 0 && errno != EINTR))
            return;
        timespec ts{0, 100 * 1000 * 1000};
        syscall(SYS_nanosleep, &ts, nullptr);
    }
}

std::string ACrashDump::privateStateDir()
{
    std::string base;
    const char* xdg = getenv("XDG_STATE_HOME");
    if (xdg && xdg[0] == '/') {
        base = xdg;
    } else {
        try {
            base = CEnvironment::HomeDir().getPath() + ".local/state";
        } catch (const std::exception&) {
            return std::string();
        }
    }
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    std::string dir = base + "/zvcrash";
    return makePrivateDir(dir) ? dir : std::string();
}

std::string ACrashDump::stateFilePath()
{
    std::string dir = privateStateDir();
    return dir.empty() ? dir : dir + "/qscs-" + std::to_string(getuid()) + ".ini";
}

bool ACrashDump::isSendableDump(const std::string& path, std::string& reason)
{
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
        reason = "cannot stat -- " + std::string(strerror(errno));
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        reason = "not a regular file";
        return false;
    }
    if (st.st_uid != getuid() || st.st_nlink != 1) {
        reason = "not owned by this user alone";
        return false;
    }
    const CPath p(path);
    if (!zvcrash::isDumpFileName(p.getName())) {
        reason = "not named like a dump";
        return false;
    }
    const std::string dir = realPath(p.getParentPath(false));
    const std::string dumpDir = realPath(CEnvironment::TempDir().getPath());
    if (dir.empty() || dir != dumpDir) {
        reason = "not in the dump directory";
        return false;
    }
    return true;
}

ACrashDump::SendOutcome ACrashDump::runSendCrash() { return runSendCrash(clocks::realtimeSec().value()); }

ACrashDump::SendOutcome ACrashDump::runSendCrash(long now)
{
    if (shouldSend && !shouldSend(this)) {
        BLOG_PRINTF(BC_NONE, BL_INFO, "not sending crashdump -- callback returned false\n");
        return SendOutcome::Declined;
    }
    std::string dumpPath;
    if (args) {
        const int at = args->indexOf(kSendCrash);
        if (at >= 0 && at + 1 < args->count())
            dumpPath = args->get(at + 1);
    }
    std::string reason;
    if (!dumpPath.empty() && !isSendableDump(dumpPath, reason)) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "not sending crashdump -- %s -- %s\n", reason.c_str(), dumpPath.c_str());
        return SendOutcome::Refused;
    }

    std::string section;
    if (CEnvironment::HasArgs())
        section = CEnvironment::AppPath().getName();
    if (section.empty())
        section = CPath(selfExePath()).getName();
    const std::string statePath = stateFilePath();
    std::unique_ptr<CINIFileConfigDB> state;
    if (!statePath.empty())
        state = std::make_unique<CINIFileConfigDB>(statePath, section, 0);
    else
        BLOG_PRINTF(BC_NONE, BL_WARNING, "crash report state cannot be kept -- no private directory\n");

    // Read and written under the state file's one lock: crashes of other
    // processes in between neither vanish nor both claim the hour.
    int count = 0;
    long lastSend = 0;
    bool claimed = true;
    auto readState = [&](std::map<std::string, std::string>& values) {
        count = 0;
        if (values.count("count") && !config::parseInt32(values["count"], count))
            count = 0;
        lastSend = 0;
        if (values.count("last-send")) {
            const std::string& text = values["last-send"];
            char* end = nullptr;
            lastSend = strtol(text.c_str(), &end, 10);
            if (end == text.c_str())
                lastSend = 0;
        }
    };
    if (state) {
        state->updateValues([&](std::map<std::string, std::string>& values) {
            readState(values);
            claimed = now > lastSend + kRateLimitSeconds;
            if (claimed) {
                // Claim the hour before sending, so crashes meanwhile only count.
                values["count"] = "0";
                values["last-send"] = std::to_string(now);
            } else {
                values["count"] = std::to_string(count + 1);
            }
            return true;
        });
    }
    if (!claimed)
        return SendOutcome::Counted;
    if (!dumpPath.empty())
        addFile("crash.dmp", dumpPath);
    setInfo("CrashCountSinceLastSend", std::to_string(count));
    setInfo("OS", CEnvironment::GetOSDescription());
    setInfo("OSVersion", CEnvironment::GetOSVersionString());
    setInfo("VXPlatform", "Linux");

    if (!send()) {
        // Not delivered: this crash still counts, so do those counted since
        // the claim, and the next one tries again.
        if (state) {
            state->updateValues([&](std::map<std::string, std::string>& values) {
                int since = 0;
                if (values.count("count") && !config::parseInt32(values["count"], since))
                    since = 0;
                values["count"] = std::to_string(since + count + 1);
                values["last-send"] = std::to_string(lastSend);
                return true;
            });
        }
        return SendOutcome::Failed;
    }
    if (!dumpPath.empty())
        ::unlink(dumpPath.c_str());
    return SendOutcome::Sent;
}

bool ACrashDump::send()
{
    if (serverHost.empty()) {
        serverHost = CEnvironment::GetSiteValue("CRASHDUMP_HOST");
        if (serverHost.empty() && !CEnvironment::GetSiteValue("WWWHOST").empty())
            serverHost = "crashreport." + CEnvironment::GetSiteValue("WWWHOST");
    }
    if (serverHost.empty()) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "crash report not sent -- no server\n");
        return false;
    }
    std::string boundary;
    std::string body;
    bool clash = true;
    for (int attempt = 0; attempt < 8 && clash; ++attempt) {
        boundary = makeCrashBoundary();
        body = buildCrashReportBody(boundary, *this, &clash);
    }
    if (clash) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "crash report not sent -- no boundary fits\n");
        return false;
    }
    const std::string headers = "User-Agent: QS-CrashDump\r\nContent-Type: multipart/form-data; boundary=" + boundary +
                                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
    HttpsPostOptions options;
    options.trustFile = trustFile;
    return httpsPostRequest(serverHost, serverPort, headers, body, options).success();
}
