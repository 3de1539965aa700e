#include "misc/util/shexec.h"

#include "logging/blog.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <iterator>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace {

const char* const kShell = "/bin/sh";

int statusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return 127;
}

// posix_spawn of "/bin/sh -c line": the child gets a clean signal state
// (the program ignores SIGPIPE, its children must not) and only the
// standard descriptors.
class ShellSpawn {
public:
    ShellSpawn()
    {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        sigset_t none, all;
        sigemptyset(&none);
        sigfillset(&all);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setsigdefault(&attr_, &all);
        flags_ = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    }
    ~ShellSpawn()
    {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    ShellSpawn(const ShellSpawn&) = delete;
    ShellSpawn& operator=(const ShellSpawn&) = delete;

    void stdinFromDevNull() { posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0); }
    void stdoutTo(int fd) { posix_spawn_file_actions_adddup2(&actions_, fd, 1); }

    // 0 and the child's id, or the error number.
    int run(const std::string& line, pid_t& pid)
    {
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        posix_spawnattr_setflags(&attr_, static_cast<short>(flags_));
        std::string arg0 = "sh", arg1 = "-c", arg2 = line;
        char* argv[] = { arg0.data(), arg1.data(), arg2.data(), nullptr };
        const CommandEnvironment env;
        return posix_spawn(&pid, kShell, &actions_, &attr_, argv, env.envp());
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
    int flags_ = 0;
};

bool readFull(int fd, void* buf, size_t len)
{
    char* p = static_cast<char*>(buf);
    while (len > 0) {
        ssize_t n = ::read(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        p += n;
        len -= static_cast<size_t>(n);
    }
    return true;
}

void writeAll(int fd, const void* buf, size_t len)
{
    const char* p = static_cast<const char*>(buf);
    while (len > 0) {
        ssize_t n = ::write(fd, p, len);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        p += n;
        len -= static_cast<size_t>(n);
    }
}

void sleepMs(long ms)
{
    struct timespec ts;
    ts.tv_sec = ms / 1000;
    ts.tv_nsec = (ms % 1000) * 1000000L;
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

long monotonicMs()
{
    struct timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

bool isExecutableFile(const std::string& path)
{
    struct stat st {};
    return !path.empty() && path[0] == '/' && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)
        && ::access(path.c_str(), X_OK) == 0;
}

} // namespace

std::string shexec_foreground(const std::string& commandLine, int* status, bool lastLineOnly, bool log)
{
    if (log && blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "shexec_foreground cmd: '%s'\n", commandLine.c_str());
    if (status)
        *status = 128;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return "";
    pid_t pid = 0;
    int err;
    {
        ShellSpawn spawn;
        spawn.stdoutTo(fds[1]);
        err = spawn.run(commandLine, pid);
    }
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return "";
    }

    // With lastLineOnly only the last piece is kept, cut the way a 4095-byte
    // line buffer cuts it.
    std::string output, piece, last;
    char buf[8192];
    for (;;) {
        ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        if (!lastLineOnly) {
            output.append(buf, static_cast<size_t>(n));
            continue;
        }
        for (ssize_t i = 0; i < n; ++i) {
            piece += buf[i];
            if (buf[i] == '\n' || piece.size() >= 4094) {
                last.swap(piece);
                piece.clear();
            }
        }
    }
    ::close(fds[0]);

    int raw = 0;
    pid_t r;
    while ((r = waitpid(pid, &raw, 0)) < 0 && errno == EINTR) {
    }
    if (status)
        *status = r == pid ? statusOf(raw) : 127;

    if (!lastLineOnly)
        return output;
    if (!piece.empty())
        last.swap(piece);
    if (!last.empty() && last.back() == '\n')
        last.pop_back();
    if (!last.empty() && last.back() == '\r')
        last.pop_back();
    return last;
}

std::string shexec_foreground_args(const std::vector<std::string>& args, int* status, bool lastLineOnly,
                                   bool mergeStderr)
{
    std::string line = buildCommandLine(args);
    if (mergeStderr)
        line += " 2>&1";
    return shexec_foreground(line, status, lastLineOnly, true);
}

pid_t shexec_background_args(const std::vector<std::string>& args, bool /*waitForExec*/, const ShexecVerify& verify)
{
    if (args.empty())
        return -1;
    std::string line = buildCommandLine(args);
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "shexec_background cmd: '%s'\n", line.c_str());
    pid_t pid = 0;
    // posix_spawn returns only once the shell runs (or failed to), so the
    // wait for the exec is always done.
    ShellSpawn spawn;
    spawn.stdinFromDevNull();
    int err = spawn.run(line, pid);
    if (err != 0) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "execv() failed! -- %d\n", err);
        return -1;
    }
    if (verify && !verify(pid)) {
        kill(pid, SIGKILL);
        int raw;
        while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
        }
        return -1;
    }
    return pid;
}

int shexec_bg_wait(pid_t pid, int timeoutMs, int* status)
{
    if (pid <= 0)
        return 255;
    long deadline = timeoutMs < 0 ? 0 : monotonicMs() + timeoutMs;
    for (;;) {
        int raw = 0;
        pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid) {
            if (status)
                *status = statusOf(raw);
            return 0;
        }
        if (r < 0) {
            if (errno == EINTR)
                continue;
            return 255;
        }
        long wait = 250;
        if (timeoutMs >= 0) {
            long left = deadline - monotonicMs();
            if (left <= 0)
                return 1;
            if (left < wait)
                wait = left;
        }
        sleepMs(wait);
    }
}

namespace {

// Double fork: the middle child starts a new session, forks the shell and
// ends at once, so the shell belongs to init. Only async-signal-safe calls
// run between fork and exec. The middle child reports the shell's id on one
// pipe; the shell reports a failed exec on another.
bool spawnDetached(const std::string& line, bool keepStdin, const ShexecVerify& verify)
{
    int pidPipe[2], errPipe[2];
    if (pipe2(pidPipe, O_CLOEXEC) != 0)
        return false;
    if (pipe2(errPipe, O_CLOEXEC) != 0) {
        ::close(pidPipe[0]);
        ::close(pidPipe[1]);
        return false;
    }
    std::string arg0 = "sh", arg1 = "-c", arg2 = line;
    char* argv[] = { arg0.data(), arg1.data(), arg2.data(), nullptr };
    const CommandEnvironment env;

    pid_t middle = fork();
    if (middle == 0) {
        setsid();
        pid_t shell = fork();
        if (shell == 0) {
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            for (int sig = 1; sig < NSIG; ++sig) {
                struct sigaction sa {};
                sa.sa_handler = SIG_DFL;
                sigaction(sig, &sa, nullptr);
            }
            int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                if (!keepStdin)
                    dup2(null, 0);
                dup2(null, 1);
                dup2(null, 2);
            }
            int keep = errPipe[1];
            // Nothing but the standard descriptors and the report pipe.
            if (keep > 3)
                syscall(SYS_close_range, 3u, static_cast<unsigned>(keep - 1), 0u);
            syscall(SYS_close_range, static_cast<unsigned>(keep + 1), ~0u, 0u);
            execve(kShell, argv, env.envp());
            int e = errno;
            writeAll(errPipe[1], &e, sizeof e);
            _exit(128);
        }
        writeAll(pidPipe[1], &shell, sizeof shell);
        _exit(shell > 0 ? 0 : 1);
    }
    ::close(pidPipe[1]);
    ::close(errPipe[1]);
    if (middle < 0) {
        ::close(pidPipe[0]);
        ::close(errPipe[0]);
        return false;
    }
    int raw = 0;
    while (waitpid(middle, &raw, 0) < 0 && errno == EINTR) {
    }
    pid_t shell = -1;
    bool haveShell = readFull(pidPipe[0], &shell, sizeof shell) && shell > 0;
    ::close(pidPipe[0]);
    int execError = 0;
    bool failed = readFull(errPipe[0], &execError, sizeof execError);
    ::close(errPipe[0]);
    if (!haveShell || failed) {
        if (failed && blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "execv() failed! -- %d\n", execError);
        return false;
    }
    if (verify && !verify(shell)) {
        kill(shell, SIGKILL);
        return false;
    }
    return true;
}

} // namespace

bool shexec_background_detached(const std::string& commandLine, bool keepStdin)
{
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "shexec_background_detached cmd: '%s'\n", commandLine.c_str());
    return spawnDetached(commandLine, keepStdin, nullptr);
}

bool shexec_background_detached_args(const std::vector<std::string>& args, bool keepStdin, const ShexecVerify& verify)
{
    if (args.empty())
        return false;
    std::string line = buildCommandLine(args);
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "shexec_background_detached cmd: '%s'\n", line.c_str());
    return spawnDetached(line, keepStdin, verify);
}

bool general_exec(const std::string& file, const std::string& parameters, int /*flags*/, pid_t* procOut,
                  bool /*asConsoleUser*/, int /*moreFlags*/)
{
    if (file.empty())
        return false;
    std::string line = "exec " + shellQuote(file);
    if (!parameters.empty())
        line += " " + parameters;
    if (procOut == nullptr)
        return spawnDetached(line, false, nullptr);
    pid_t pid = 0;
    ShellSpawn spawn;
    spawn.stdinFromDevNull();
    if (spawn.run(line, pid) != 0)
        return false;
    *procOut = pid;
    return true;
}

namespace {

const char* const kUsualDirs[] = { "/usr/bin", "/bin", "/usr/sbin", "/sbin", "/usr/local/bin", "/opt/bin" };

// A relative entry ("", ".") names whatever directory the process happens
// to run in: skipped.
std::vector<std::string> absolutePathEntries()
{
    std::vector<std::string> dirs;
    const char* path = getenv("PATH");
    for (std::string rest = path != nullptr ? path : ""; !rest.empty();) {
        std::string dir = popToken(rest, ':');
        if (!dir.empty() && dir[0] == '/')
            dirs.push_back(dir);
    }
    return dirs;
}

} // namespace

std::string commandSearchPath()
{
    std::vector<std::string> dirs = absolutePathEntries();
    if (dirs.empty())
        dirs.assign(std::begin(kUsualDirs), std::end(kUsualDirs));
    std::string path;
    for (const std::string& dir : dirs)
        path += (path.empty() ? "" : ":") + dir;
    return path;
}

namespace {

std::vector<std::string> environmentEntries()
{
    std::vector<std::string> entries;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e)
        entries.emplace_back(*e);
    return entries;
}

} // namespace

CommandEnvironment::CommandEnvironment() : CommandEnvironment(environmentEntries()) {}

CommandEnvironment::CommandEnvironment(const std::vector<std::string>& entries)
{
    for (const std::string& entry : entries)
        if (entry.rfind("PATH=", 0) != 0)
            entries_.push_back(entry);
    entries_.push_back("PATH=" + commandSearchPath());
    for (std::string& entry : entries_)
        pointers_.push_back(entry.data());
    pointers_.push_back(nullptr);
}

std::string findExecutable(const std::string& name)
{
    if (name.empty())
        return "";
    if (name.find('/') != std::string::npos)
        return isExecutableFile(name) ? name : "";

    // The PATH entries, then the usual directories, searched as a shell
    // would search them but without starting one: a login shell runs the
    // user's profile, which may take any time.
    std::vector<std::string> dirs = absolutePathEntries();
    for (const char* dir : kUsualDirs)
        dirs.emplace_back(dir);
    for (std::string& dir : dirs) {
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        const std::string candidate = (dir == "/" ? "" : dir) + "/" + name;
        if (isExecutableFile(candidate))
            return candidate;
    }
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "command not found: '%s'\n", name.c_str());
    return "";
}
