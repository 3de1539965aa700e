#include "sysinfo/SIPlatform.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "misc/util/AThread.h"
#include "misc/util/CPath.h"
#include "misc/util/clocks.h"
#include "misc/util/shexec.h"

extern char** environ;

namespace sysinfo {

namespace {

bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

int statusOf(int raw)
{
    if (WIFEXITED(raw))
        return WEXITSTATUS(raw);
    if (WIFSIGNALED(raw))
        return 128 + WTERMSIG(raw);
    return 127;
}

// posix_spawn of "/bin/sh -c line" as the leader of a new process group.
int spawnShell(const std::string& line, int stdoutFd, pid_t& pid)
{
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, stdoutFd, 1);
    // The program's own standard error carries its log.
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    std::string arg0 = "sh", arg1 = "-c", arg2 = line;
    char* argv[] = {arg0.data(), arg1.data(), arg2.data(), nullptr};
    // The command lines name their tools bare.
    const CommandEnvironment env;
    const int err = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, env.envp());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return err;
}

Platform& current()
{
    static Platform p = defaultPlatform();
    return p;
}

}  // namespace

RunResult runCommand(const std::string& commandLine, const RunLimits& limits)
{
    RunResult result;
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return result;
    pid_t pid = 0;
    const int err = spawnShell(commandLine, fds[1], pid);
    ::close(fds[1]);
    if (err != 0) {
        ::close(fds[0]);
        return result;
    }
    result.started = true;
    const int64_t deadline = clocks::monotonicMs() + limits.timeLimitMs;
    bool kill = false;
    auto mustEnd = [&] {
        if (stopRequested())
            result.stopped = true;
        else if (clocks::monotonicMs() >= deadline)
            result.timedOut = true;
        return result.stopped || result.timedOut;
    };

    char buffer[65536];
    for (;;) {
        if (mustEnd()) {
            kill = true;
            break;
        }
        const int64_t left = deadline - clocks::monotonicMs();
        pollfd p{fds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left, 0, 250)));
        if (ready < 0 && errno != EINTR)
            break;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            break;
        const size_t room = limits.outputBound - result.output.size();
        result.output.append(buffer, std::min(room, static_cast<size_t>(n)));
        if (result.output.size() >= limits.outputBound) {
            result.truncated = true;
            kill = true;
            break;
        }
    }
    ::close(fds[0]);

    int raw = 0;
    for (;;) {
        if (kill) {
            ::kill(-pid, SIGKILL);
            while (waitpid(pid, &raw, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        const pid_t r = waitpid(pid, &raw, WNOHANG);
        if (r == pid)
            break;
        if (r < 0 && errno != EINTR) {
            raw = -1;
            break;
        }
        // The output ended but the shell goes on: it is held to the same limits.
        if (mustEnd())
            kill = true;
        else
            AThread::sleep(0, 10);
    }
    result.status = raw < 0 ? 127 : statusOf(raw);
    return result;
}

std::vector<std::string_view> splitPieces(std::string_view output)
{
    std::vector<std::string_view> pieces;
    size_t pos = 0;
    while (pos < output.size()) {
        const size_t lf = output.find('\n', pos);
        size_t end = lf == std::string_view::npos ? output.size() : lf + 1;
        end = std::min(end, pos + 4095);
        pieces.push_back(output.substr(pos, end - pos));
        pos = end;
    }
    return pieces;
}

std::string lastLineOf(std::string_view output)
{
    // The pieces of a 4094-byte buffer, the last one kept.
    std::string_view last;
    size_t pos = 0;
    while (pos < output.size()) {
        const size_t lf = output.find('\n', pos);
        size_t end = lf == std::string_view::npos ? output.size() : lf + 1;
        end = std::min(end, pos + 4094);
        last = output.substr(pos, end - pos);
        pos = end;
    }
    std::string text(last);
    if (!text.empty() && text.back() == '\n')
        text.pop_back();
    if (!text.empty() && text.back() == '\r')
        text.pop_back();
    return text;
}

Platform defaultPlatform(const RunLimits& limits)
{
    Platform p;
    p.run = [limits](const std::string& line) { return runCommand(line, limits); };
    p.findExecutable = [](const std::string& name) { return ::findExecutable(name); };
    p.isReadable = [](const std::string& path) { return CPath(path, 1, "/").isReadable(); };
    // The start time as CEnvironment reads it, but under the runner's limits
    // and its stop.
    p.processStartTime = [limits](pid_t pid) {
        const std::string id = std::to_string(pid);
        return id + ":" +
               lastLineOf(runCommand(
                              "export TZ=UTC; unset LC_TIME LC_ALL LC_LANG; LOCALE=C ps -o lstart='' -p " + id +
                                  " 2>/dev/null",
                              limits)
                              .output);
    };
    p.sleepStep = [] { AThread::sleep(0, 100); };
    p.waitReadable = [](int fd, int ms) {
        pollfd q{fd, POLLIN, 0};
        return ::poll(&q, 1, ms) > 0 && (q.revents & POLLIN) != 0;
    };
    return p;
}

const Platform& platform() { return current(); }

std::string runOutput(const std::string& commandLine) { return platform().run(commandLine).output; }

std::string runLastLine(const std::string& commandLine) { return lastLineOf(platform().run(commandLine).output); }

ScopedPlatform::ScopedPlatform(Platform replacement)
    : saved_(current())
{
    current() = std::move(replacement);
}

ScopedPlatform::~ScopedPlatform() { current() = std::move(saved_); }

}  // namespace sysinfo
