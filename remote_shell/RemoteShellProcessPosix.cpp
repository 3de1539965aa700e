#include "remote_shell/RemoteShellProcessPosix.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/CPath.h"
#include "misc/util/clocks.h"
#include "misc/util/shexec.h"
#include "remote_shell/Trace.h"

#include <cerrno>
#include <initializer_list>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <fstream>
#include <algorithm>
#include <poll.h>
#include <pwd.h>
#include <sched.h>
#include <stdexcept>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>
#include <utmp.h>
#include <vector>

extern char** environ;

namespace {

std::mutex gLoginRecordMutex;
std::string gUtmpPath = _PATH_UTMP;
std::string gWtmpPath = _PATH_WTMP;

// The program's own settings do not reach the shell.
bool isProgramVariable(std::string_view entry)
{
    const std::string_view name = entry.substr(0, entry.find('='));
    return name.starts_with("ZV_") || name.starts_with("ZORVAN_") || name.starts_with("QS_")
        || name == "NO_SESSION_RESUME";
}

template <size_t N>
void copyField(char (&field)[N], const std::string& text)
{
    std::memcpy(field, text.data(), std::min(N, text.size()));
}

// What the child needs, made before the fork: after it the child calls
// only async-signal-safe functions.
struct ChildPlan {
    int master = -1;
    int reportFd = -1;
    const char* slaveName = nullptr;
    const char* shellPath = nullptr;
    const char* home = nullptr; // null: no home directory is known
    char* const* argv = nullptr;
    char* const* envp = nullptr;
};

// Exit statuses of the set-up steps; 127 is a failed exec.
constexpr int kNoHomeStatus = 250;

[[noreturn]] void childFail(const ChildPlan& plan, int status)
{
    const int report[2] = {status, errno};
    ssize_t ignored = ::write(plan.reportFd, report, sizeof report);
    (void)ignored;
    _exit(status);
}

[[noreturn]] void runChild(const ChildPlan& plan)
{
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int s = 1; s < NSIG; ++s)
        if (s != SIGKILL && s != SIGSTOP)
            sigaction(s, &dfl, nullptr);
    if (grantpt(plan.master) != 0)
        childFail(plan, 254);
    if (unlockpt(plan.master) != 0)
        childFail(plan, 253);
    const int slave = open(plan.slaveName, O_RDWR);
    if (slave < 0)
        childFail(plan, 252);
    close(plan.master);
    struct winsize ws {};
    ws.ws_row = 25;
    ws.ws_col = 80;
    ioctl(slave, TIOCSWINSZ, &ws);
    if (login_tty(slave) != 0)
        childFail(plan, 251);
    const unsigned report = static_cast<unsigned>(plan.reportFd);
    if (report > 3)
        close_range(3, report - 1, 0);
    close_range(report + 1, ~0U, 0);
    if (plan.home == nullptr)
        childFail(plan, kNoHomeStatus);
    if (chdir(plan.home) != 0) {
        // The shell starts in the inherited directory.
    }
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    execve(plan.shellPath, plan.argv, plan.envp);
    childFail(plan, 127);
}

// The record login(3) would write, written here for the child: its pid and
// the slave's line.
void writeLoginRecord(pid_t child, const std::string& slaveName, const std::string& host, const std::string& user)
{
    struct utmp ut {};
    ut.ut_type = USER_PROCESS;
    ut.ut_pid = child;
    copyField(ut.ut_line, slaveName.starts_with("/dev/") ? slaveName.substr(5) : slaveName);
    copyField(ut.ut_host, host);
    copyField(ut.ut_user, user);
    ut.ut_tv.tv_sec = static_cast<int32_t>(time(nullptr));
    std::lock_guard<std::mutex> lock(gLoginRecordMutex);
    utmpname(gUtmpPath.c_str());
    setutent();
    pututline(&ut);
    endutent();
    updwtmp(gWtmpPath.c_str(), &ut);
}

// USER, else the process's user from the password database.
std::string loginName()
{
    if (const char* user = getenv("USER"))
        return user;
    struct passwd entry {};
    struct passwd* found = nullptr;
    std::vector<char> buffer(16384);
    if (getpwuid_r(geteuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr)
        return found->pw_name;
    return "????";
}

std::string lastComponent(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The line editor of the leader of the terminal's foreground group. bash,
// zsh and tcsh have one; the editors of mksh (also lksh and mksh-static),
// ksh93, yash and busybox as sh or ash also run without ISIG and drop their
// line at C-c (zsh under `stty -isig` rings the bell and keeps it). bash,
// zsh and busybox bind the plain arrows as motions in vi's insert mode too;
// in ksh93 (vi mode whenever EDITOR or VISUAL ends in "vi"), yash (vi by
// default), mksh and tcsh their ESC leaves insert mode. dash, posh and any
// other program have none. A shell started by another name, or an exec
// since, is read from the running program.
struct ShellEditor {
    bool own = false;
    bool takesInterrupt = false;
    bool cursorKeysMove = false;
};

ShellEditor shellEditor(pid_t group)
{
    const std::string proc = "/proc/" + std::to_string(group);
    char target[4096];
    const ssize_t n = readlink((proc + "/exe").c_str(), target, sizeof target - 1);
    if (n <= 0)
        return {};
    const std::string program = lastComponent(std::string(target, static_cast<size_t>(n)));
    if (program == "mksh" || program == "lksh" || program == "mksh-static" || program == "ksh93" ||
        program == "yash")
        return {true, true, false};
    if (program == "bash" || program == "zsh")
        return {true, false, true};
    if (program == "tcsh")
        return {true, false, false};
    if (program != "busybox")
        return {};
    // The applet is the name it was started as; a login shell's begins "-".
    std::ifstream cmdline(proc + "/cmdline", std::ios::binary);
    std::string argv0;
    std::getline(cmdline, argv0, '\0');
    std::string applet = lastComponent(argv0);
    if (applet.starts_with("-"))
        applet.erase(0, 1);
    if (applet == "sh" || applet == "ash")
        return {true, true, true};
    return {};
}

// Whether the process ignores SIGINT (its SigIgn in /proc); true where that
// cannot be read.
bool ignoresInterrupt(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("SigIgn:"))
            continue;
        try {
            const unsigned long long ignored = std::stoull(line.substr(7), nullptr, 16);
            return (ignored & (1ULL << (SIGINT - 1))) != 0;
        } catch (const std::exception&) {
            return true;
        }
    }
    return true;
}

inline void cpuRelax()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

int64_t steadyNs()
{
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

} // namespace

// ---- reader ---------------------------------------------------------------

ReadConsumerThread::ReadConsumerThread(int fd, int wakeFd)
    : fd(fd)
    , wakeFd(wakeFd)
{
}

ReadConsumerThread::~ReadConsumerThread()
{
    setStop(true);
    {
        CMutexLocker lock(readMutex);
    }
    stopAndWait();
}

void ReadConsumerThread::main()
{
    AThread::setCurrentThreadName("read_pty_" + std::to_string(fd));
    RS_TRACE_SCOPE("main", BC_RS, BL_DBG3);
    int result = -1;
    int error = 0;
    try {
        std::unique_ptr<char[]> block(new char[kBlockSize]);
        // Poll only once the master has nothing more: while output flows
        // each block costs one read. A read that finds the terminal's
        // buffer empty waits for its flush work, so a read of a few KiB
        // does not say that nothing more is there; EAGAIN does.
        bool drained = true;
        while (!isStopping()) {
            if (available.load(std::memory_order_acquire) >= kBufferCap) {
                std::unique_lock<std::mutex> lock(dataMutex);
                capWaits_.fetch_add(1);
                // Sliced, so a stop is seen.
                roomCond.wait_for(lock, std::chrono::milliseconds(250),
                                  [this] { return buffer.size() - offset < kBufferCap; });
                continue;
            }
            if (drained) {
                // A consumer gathering output takes what there is now.
                bool wake = false;
                {
                    std::lock_guard<std::mutex> lock(dataMutex);
                    readerIdle = true;
                    wake = consumerWaiting && buffer.size() != offset;
                }
                if (wake)
                    dataCond.notify_one();
                struct pollfd fds[2] = {{fd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
                // Sliced, so a stop flag set without a wake-up is still seen.
                const int ready = poll(fds, 2, 250);
                if (ready < 0) {
                    if (errno == EINTR)
                        continue;
                    error = errno;
                    break;
                }
                if (fds[1].revents != 0)
                    break;
                if (ready == 0)
                    continue;
            }
            const ssize_t n = ::read(fd, block.get(), kBlockSize);
            if (n > 0) {
                // A short read is the end of a piece (an echo, a prompt):
                // poll rather than read once more only to find nothing.
                drained = static_cast<size_t>(n) < kShortRead;
                bool wake = false;
                {
                    std::lock_guard<std::mutex> lock(dataMutex);
                    // A buffer handed over whole leaves an empty one: room
                    // for a gathered chunk at once, not grown step by step.
                    if (buffer.capacity() < kGatherBytes + kBlockSize)
                        buffer.reserve(kGatherBytes + kBlockSize);
                    buffer.append(block.get(), static_cast<size_t>(n));
                    available.store(buffer.size() - offset, std::memory_order_release);
                    readerIdle = false;
                    wake = consumerWaiting && (!consumerGathering || buffer.size() - offset >= kGatherBytes);
                }
                if (wake)
                    dataCond.notify_one();
                continue;
            }
            if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                drained = true;
                continue;
            }
            error = n < 0 ? errno : 0;
            result = static_cast<int>(n);
            setStop(true);
            break;
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_FATAL, "exception in RemoteShellProcessPosix -- %s", e.what());
        result = -1;
    }
    finish(result, error);
}

void ReadConsumerThread::finish(int result, int error)
{
    lastErrno.store(error);
    lastResult.store(result);
    {
        std::lock_guard<std::mutex> lock(dataMutex);
        ended = true;
        endedFlag.store(true, std::memory_order_release);
    }
    dataCond.notify_all();
}

bool ReadConsumerThread::hasEnded()
{
    std::lock_guard<std::mutex> lock(dataMutex);
    return ended;
}

void ReadConsumerThread::wakeConsumer()
{
    {
        std::lock_guard<std::mutex> lock(dataMutex);
    }
    dataCond.notify_all();
}

void ReadConsumerThread::expectOutput()
{
    spinUntilNs.store(steadyNs() + kSpinNs, std::memory_order_relaxed);
    wakeConsumer();
}

void ReadConsumerThread::spinForOutput(const std::function<bool()>& stopping)
{
    for (int round = 0; !endedFlag.load(std::memory_order_acquire) && !stopping(); ++round) {
        if (available.load(std::memory_order_acquire) > 0 ||
            steadyNs() >= spinUntilNs.load(std::memory_order_relaxed))
            break;
        if (round % 16 == 15)
            sched_yield();
        else
            for (int i = 0; i < 64; ++i)
                cpuRelax();
    }
}

std::string ReadConsumerThread::take(size_t max, const std::function<bool()>& stopping)
{
    // The echo of key input is looked for a little while before sleeping,
    // which spares the reader a wake-up call and the echo the latency of
    // one; the spinning is done without the lock, so the reader never finds
    // it taken. While output flows, take() sleeps until some has gathered
    // (or the reader has found the terminal empty), so a burst goes out in
    // fewer, larger chunks and the wait costs no processor; the echo of key
    // input is never held back.
    std::unique_lock<std::mutex> lock(dataMutex, std::defer_lock);
    const auto ready = [&](bool gathering) {
        const size_t have = buffer.size() - offset;
        return ended || stopping() || (have > 0 && (!gathering || have >= kGatherBytes || readerIdle));
    };
    for (;;) {
        const int64_t now = steadyNs();
        const bool keyed = now < spinUntilNs.load(std::memory_order_relaxed);
        const bool gathering = !keyed && now < lastTakeNs + kFlowingNs;
        if (keyed)
            spinForOutput(stopping);
        lock.lock();
        if (ready(gathering))
            break;
        consumerWaiting = true;
        consumerGathering = gathering;
        dataCond.wait_for(lock, std::chrono::milliseconds(250));
        consumerWaiting = false;
        consumerGathering = false;
        if (ready(gathering))
            break;
        // Woken for key input (or the slice ended): look again.
        lock.unlock();
    }
    const size_t have = buffer.size() - offset;
    if (have == 0)
        return std::string();
    std::string out;
    if (offset == 0 && have <= max) {
        out.swap(buffer);
    } else {
        const size_t n = std::min(max, have);
        out.assign(buffer, offset, n);
        offset += n;
        if (offset == buffer.size()) {
            buffer.clear();
            offset = 0;
        } else if (offset * 2 >= buffer.size()) {
            buffer.erase(0, offset);
            offset = 0;
        }
    }
    available.store(buffer.size() - offset, std::memory_order_release);
    lock.unlock();
    roomCond.notify_one();
    lastTakeNs = steadyNs();
    return out;
}

// ---- process ----------------------------------------------------------------

RemoteShellProcessPosix::RemoteShellProcessPosix(const CGuid& guid, ev::Context* context, ShellElevationType,
                                                 const std::string& shellPath)
    : RemoteShellProcess(guid, context)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    spawn(shellPath);
}

RemoteShellProcessPosix::~RemoteShellProcessPosix()
{
    RS_TRACE_SCOPE("~RemoteShellProcessPosix", BC_RS, BL_DBG1);
    stop();
    try {
        endChild();
    } catch (...) {
    }
    if (reader) {
        {
            CMutexLocker lock(reader->readMutex);
        }
        reader.reset();
    }
}

void RemoteShellProcessPosix::setLoginRecordFiles(const std::string& utmpPath, const std::string& wtmpPath)
{
    std::lock_guard<std::mutex> lock(gLoginRecordMutex);
    gUtmpPath = utmpPath;
    gWtmpPath = wtmpPath;
}

void RemoteShellProcessPosix::spawn(const std::string& shellPath)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    // Everything the child uses is made here, before the fork.
    std::string home;
    bool haveHome = false;
    try {
        home = CEnvironment::HomeDir().getPath();
        haveHome = true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "shell has no home directory -- %s\n", e.what());
    }
    const std::string product = TR(currentTranslator(), "#PRODUCT");
    const std::string user = loginName();
    std::string argv0 = "-" + CPath(shellPath, 0, "/").getName();
    std::vector<std::string> environment;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        const std::string_view entry(*e);
        if (!isProgramVariable(entry) && !entry.starts_with("TERM="))
            environment.emplace_back(entry);
    }
    environment.emplace_back("TERM=xterm");
    // Its PATH as every command the program starts gets it.
    const CommandEnvironment envp(environment);
    char* argv[] = {argv0.data(), nullptr};

    const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0)
        throw std::runtime_error("error forking pty");
    char slaveName[128] = {};
    int report[2] = {-1, -1};
    const int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (ptsname_r(master, slaveName, sizeof slaveName) != 0 || wake < 0 || pipe2(report, O_CLOEXEC) != 0) {
        close(master);
        if (wake >= 0)
            close(wake);
        throw std::runtime_error("error forking pty");
    }

    ChildPlan plan;
    plan.master = master;
    plan.reportFd = report[1];
    plan.slaveName = slaveName;
    plan.shellPath = shellPath.c_str();
    plan.home = haveHome ? home.c_str() : nullptr;
    plan.argv = argv;
    plan.envp = envp.envp();

    // The child starts with every signal blocked and unblocks them once its
    // dispositions are back at their defaults.
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t child = fork();
    if (child == 0)
        runChild(plan);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    close(report[1]);
    if (child < 0) {
        close(report[0]);
        close(master);
        close(wake);
        throw std::runtime_error("error forking pty");
    }

    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    sigemptyset(&ignore.sa_mask);
    sigaction(SIGPIPE, &ignore, nullptr);
    // Non-blocking: reads and writes wait in poll, beside the wake-up.
    const int flags = fcntl(master, F_GETFL);
    if (flags >= 0)
        fcntl(master, F_SETFL, flags | O_NONBLOCK);
    writeLoginRecord(child, slaveName, product, user);

    // The report pipe closes at the exec; a failed step writes its status.
    int failure[2] = {0, 0};
    size_t got = 0;
    while (got < sizeof failure) {
        const ssize_t n = ::read(report[0], reinterpret_cast<char*>(failure) + got, sizeof failure - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    close(report[0]);
    if (got == sizeof failure) {
        if (failure[0] == 127)
            BLOG_PRINTF(BC_RS, BL_ERROR, "failed to exec: '%s'\n", shellPath.c_str());
        else
            BLOG_PRINTF(BC_RS, BL_ERROR, "shell set-up failed with status %d (%s)\n", failure[0],
                        std::strerror(failure[1]));
    }
    pid = child;
    masterFd = master;
    wakeFd = wake;
}

int RemoteShellProcessPosix::write(const char* data, int length)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    int fd = -1;
    int wake = -1;
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (!closing && masterFd >= 0) {
            fd = masterFd;
            wake = wakeFd;
            ++fdUsers;
            // Its echo is on the way.
            if (reader)
                reader->expectOutput();
        }
    }
    if (fd < 0) {
        BLOG_PRINTF(BC_RS, BL_DBG1, "shell process ended (write returned EOF)\n");
        return -1;
    }
    int written = 0;
    bool failed = false;
    const int64_t waitMs = getWriteWaitMs();
    const int64_t waitUntil = waitMs < 0 ? -1 : clocks::monotonicMs() + waitMs;
    while (written < length) {
        const ssize_t n = ::write(fd, data + written, static_cast<size_t>(length - written));
        if (n > 0) {
            written += static_cast<int>(n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && errno == EAGAIN) {
            // The shell is behind with its input: wait for room or a stop.
            int slice = 250;
            if (waitUntil >= 0) {
                const int64_t left = waitUntil - clocks::monotonicMs();
                if (left <= 0)
                    break; // the caller's bound: what is written so far
                slice = static_cast<int>(std::min<int64_t>(left, slice));
            }
            struct pollfd fds[2] = {{fd, POLLOUT, 0}, {wake, POLLIN, 0}};
            if (poll(fds, 2, slice) > 0 && fds[1].revents != 0) {
                failed = true;
                break;
            }
            continue;
        }
        failed = true;
        break;
    }
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        --fdUsers;
    }
    fdCond.notify_all();
    if (failed && written == 0) {
        BLOG_PRINTF(BC_RS, BL_DBG1, "shell process ended (write returned EOF)\n");
        return -1;
    }
    return written;
}

std::shared_ptr<RemoteShellWindowSizeMessage const> RemoteShellProcessPosix::setWindowSize(int rows, int columns)
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    BLOG_PRINTF(BC_RS, BL_DBG1, "window size change: %d,%d\n", rows, columns);
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (!closing && masterFd >= 0) {
            struct winsize ws {};
            ws.ws_row = static_cast<unsigned short>(rows);
            ws.ws_col = static_cast<unsigned short>(columns);
            ioctl(masterFd, TIOCSWINSZ, &ws);
        }
    }
    return std::make_shared<const RemoteShellWindowSizeMessage>(rows, columns);
}

size_t RemoteShellProcessPosix::bufferedBytes()
{
    std::lock_guard<std::mutex> lock(fdMutex);
    return reader ? reader->bufferedBytes() : 0;
}

int RemoteShellProcessPosix::capWaits()
{
    std::lock_guard<std::mutex> lock(fdMutex);
    return reader ? reader->capWaits() : 0;
}

RemoteShellProcess::TerminalKeys RemoteShellProcessPosix::terminalKeys()
{
    struct termios modes {};
    pid_t reader = -1;
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (closing || masterFd < 0 || tcgetattr(masterFd, &modes) != 0)
            return {};
        if ((modes.c_lflag & ICANON) == 0)
            reader = tcgetpgrp(masterFd);
    }
    TerminalKeys keys;
    const auto add = [&](std::string& to, std::initializer_list<int> slots) {
        for (int slot : slots)
            if (modes.c_cc[slot] != _POSIX_VDISABLE)
                to.push_back(static_cast<char>(modes.c_cc[slot]));
    };
    add(keys.lineEnds, {VEOF, VEOL, VEOL2});
    add(keys.flowControl, {VSTOP, VSTART});
    const auto key = [&](int slot) { return modes.c_cc[slot] != _POSIX_VDISABLE ? int(modes.c_cc[slot]) : -1; };
    keys.canonical = (modes.c_lflag & ICANON) != 0;
    keys.erase = key(VERASE);
    keys.kill = key(VKILL);
    keys.interrupt = (modes.c_lflag & ISIG) != 0 ? key(VINTR) : -1;
    keys.editorReads = false;
    // The kernel empties its own line at the interrupt unless NOFLSH is set.
    keys.interruptKeepsLine = keys.interrupt >= 0 && (modes.c_lflag & NOFLSH) != 0;
    if (!keys.canonical) {
        // Every editor echoes for itself; with ECHO set the bytes reach a
        // reader that takes them as they are.
        const ShellEditor editor = reader > 0 ? shellEditor(reader) : ShellEditor{};
        keys.editorReads = editor.own && (modes.c_lflag & ECHO) == 0;
        keys.cursorKeysMove = keys.editorReads && editor.cursorKeysMove;
        if (editor.takesInterrupt && (modes.c_lflag & ISIG) == 0 && modes.c_cc[VINTR] == 0x03)
            keys.editorInterrupt = 0x03;
        // A reader that ignores SIGINT keeps its line: bash's and zsh's
        // editors then never see the interrupt. (bash with a trap of its own
        // drops its line at the prompt; so does zsh where the trap returns
        // non-zero.)
        if (keys.interrupt >= 0 && (reader <= 0 || ignoresInterrupt(reader)))
            keys.interruptKeepsLine = true;
    }
    return keys;
}

std::string RemoteShellProcessPosix::read()
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    ReadConsumerThread* r = nullptr;
    {
        std::lock_guard<std::mutex> lock(fdMutex);
        if (closing)
            return std::string();
        if (!reader) {
            reader = std::make_unique<ReadConsumerThread>(masterFd, wakeFd);
            reader->start(AThread::kDefaultStackSize);
        }
        r = reader.get();
    }
    CMutexLocker readLock(r->readMutex);
    std::string out = r->take(kMaxChunk, [this] { return isStopping(); });
    if (!out.empty() || isStopping())
        return out;
    if (!r->hasEnded())
        return out;
    const int error = r->getLastErrno();
    if (error == EINTR || error == EAGAIN)
        return out;
    BLOG_PRINTF(BC_RS, BL_DBG1, "shell process ended (read() returned EOF)\n");
    throw std::runtime_error("shell process ended (read() returned EOF)");
}

void RemoteShellProcessPosix::stop()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    // The main loop's read looks at this flag while it waits.
    setStop(true);
    ReadConsumerThread* r = nullptr;
    bool first = false;
    {
        std::unique_lock<std::mutex> lock(fdMutex);
        if (!closing) {
            closing = true;
            first = true;
            r = reader.get();
            if (wakeFd >= 0) {
                const uint64_t one = 1;
                ssize_t ignored = ::write(wakeFd, &one, sizeof one);
                (void)ignored;
            }
        } else {
            fdCond.wait(lock, [this] { return closed; });
        }
    }
    if (first) {
        if (r != nullptr) {
            r->setStop(true);
            r->wakeConsumer();
            r->wait(-1);
        }
        std::unique_lock<std::mutex> lock(fdMutex);
        fdCond.wait(lock, [this] { return fdUsers == 0; });
        // Only now, with nobody left using them, do the numbers go.
        if (masterFd >= 0)
            close(masterFd);
        if (wakeFd >= 0)
            close(wakeFd);
        masterFd = -1;
        wakeFd = -1;
        closed = true;
        lock.unlock();
        fdCond.notify_all();
    }
    RemoteShellProcess::stop();
}

void RemoteShellProcessPosix::endChild()
{
    BLOG_TRACE(BC_RS, BL_DBG1);
    if (pid <= 0)
        return;
    const int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    auto reaped = [this] {
        int status = 0;
        const pid_t r = waitpid(pid, &status, WNOHANG);
        return r == pid || (r < 0 && errno == ECHILD);
    };
    // Whether the child ended within ms (and was reaped).
    auto endsWithin = [&](int ms) {
        if (reaped())
            return true;
        const int64_t deadline = clocks::monotonicMs() + ms;
        for (;;) {
            const int64_t left = deadline - clocks::monotonicMs();
            if (left <= 0)
                return reaped();
            if (pidfd >= 0) {
                struct pollfd p = {pidfd, POLLIN, 0};
                if (poll(&p, 1, static_cast<int>(std::min<int64_t>(left, 250))) > 0)
                    return reaped();
            } else {
                clocks::sleep(clocks::Sec(0), std::min<int64_t>(left, 50));
                if (reaped())
                    return true;
            }
        }
    };
    if (!endsWithin(kHangupGraceMs)) {
        BLOG_PRINTF(BC_RS, BL_DBG1, "shell %d outlived its hang-up -- terminating it\n", static_cast<int>(pid));
        kill(-pid, SIGTERM);
        kill(pid, SIGTERM);
        if (!endsWithin(kTerminateGraceMs)) {
            BLOG_PRINTF(BC_RS, BL_DBG1, "shell %d outlived SIGTERM -- killing it\n", static_cast<int>(pid));
            kill(-pid, SIGKILL);
            kill(pid, SIGKILL);
            int status = 0;
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    if (pidfd >= 0)
        close(pidfd);
    pid = 0;
}
