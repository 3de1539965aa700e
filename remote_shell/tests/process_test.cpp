// Real shells (bash, dash, zsh) on a pseudo-terminal: how they start, what
// they inherit, their output, window sizes, their end and their reaping.
#include <gtest/gtest.h>

#include "localisation/CTranslator.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/shexec.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "remote_shell/RemoteShellProcessPosix.h"

#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <set>
#include <sys/stat.h>
#include <poll.h>
#include <pwd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// A generous bound for what the tests wait on; reaching it is a failure.
constexpr auto kPatience = std::chrono::seconds(60);

// Collects what a shell process emits, on the process's thread.
class ShellWatch : public sigslot::has_slots<ShellWatch> {
public:
    ~ShellWatch() override { disconnect_all(); }

    void attach(RemoteShellProcess& process)
    {
        process.connectionStatus.connect(this, &ShellWatch::onStatus);
        process.started.connect(this, &ShellWatch::onStarted);
        process.output.connect(this, &ShellWatch::onOutput);
        process.aboutToEnd.connect(this, &ShellWatch::onAboutToEnd);
    }

    bool waitUntil(const std::function<bool()>& done)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kPatience, done);
    }
    // Waits for the text to appear in the output after position from.
    bool waitForText(const std::string& needle, size_t from = 0)
    {
        return waitUntil([&] { return text.find(needle, from) != std::string::npos; });
    }
    bool waitForEnd()
    {
        return waitUntil([&] { return ends > 0; });
    }
    std::string output()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return text;
    }

    std::mutex mutex;
    std::condition_variable cond;
    std::string text;
    std::vector<size_t> chunkSizes;
    std::vector<int> statuses;
    int starts = 0;
    int ends = 0;
    bool outputAfterEnd = false;
    std::function<void(RemoteShellProcess*)> onEnd;
    std::function<void()> onFirstOutput; // runs once, on the process's thread

private:
    void onStatus(RemoteShellConnectionStatus status)
    {
        std::lock_guard<std::mutex> lock(mutex);
        statuses.push_back(status);
    }
    void onStarted(RemoteShellProcess*)
    {
        std::lock_guard<std::mutex> lock(mutex);
        ++starts;
    }
    void onOutput(RemoteShellProcess*, std::shared_ptr<const std::string> chunk)
    {
        if (onFirstOutput) {
            onFirstOutput();
            onFirstOutput = nullptr;
        }
        {
            std::lock_guard<std::mutex> lock(mutex);
            text += *chunk;
            chunkSizes.push_back(chunk->size());
            if (ends > 0)
                outputAfterEnd = true;
        }
        cond.notify_all();
    }
    void onAboutToEnd(RemoteShellProcess* process)
    {
        if (onEnd)
            onEnd(process);
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++ends;
        }
        cond.notify_all();
    }
};

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string linkOf(const std::string& path)
{
    std::error_code ec;
    return fs::read_symlink(path, ec).string();
}

// The shell's home, HOME and login records live in a fresh directory.
class ShellTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", dir.path().c_str(), 1);
        // zsh would otherwise start its first-run dialogue.
        std::ofstream(dir.path() + "/.zshrc") << "";
        std::ofstream(dir.path() + "/utmp") << "";
        std::ofstream(dir.path() + "/wtmp") << "";
        RemoteShellProcessPosix::setLoginRecordFiles(dir.path() + "/utmp", dir.path() + "/wtmp");
    }

    std::unique_ptr<RemoteShellProcessPosix> spawn(const std::string& shell,
                                                   RemoteShellProcess::ShellElevationType elevation
                                                   = RemoteShellProcess::kElevationDefault)
    {
        auto process = std::make_unique<RemoteShellProcessPosix>(CGuid::generate(), nullptr, elevation, shell);
        watch.attach(*process);
        return process;
    }
    // Runs a command line and waits for the marker it prints at its end
    // (split in the typed text, so the echo of the line does not match).
    void run(RemoteShellProcess& process, const std::string& command, const std::string& marker)
    {
        const size_t from = watch.output().size();
        const std::string line = command + "; echo " + marker.substr(0, 2) + "''" + marker.substr(2) + "\n";
        ASSERT_EQ(process.write(line.data(), static_cast<int>(line.size())), static_cast<int>(line.size()));
        ASSERT_TRUE(watch.waitForText(marker, from)) << watch.output();
    }

    zvtest::TempDir dir{"zvshell"};
    ShellWatch watch;
};

bool processGone(pid_t pid)
{
    int status = 0;
    return kill(pid, 0) == -1 && errno == ESRCH && waitpid(pid, &status, WNOHANG) == -1 && errno == ECHILD;
}

class RealShell : public ShellTest, public ::testing::WithParamInterface<const char*> {};

TEST_P(RealShell, StartsCleanAsALoginShellOnA25By80Xterm)
{
    const std::string shell = GetParam();
    setenv("ZV_TEST_SECRET", "1", 1);
    setenv("ZORVAN_GSSAPI_LIB", "x", 1);
    setenv("QS_AU_LOG_FILENAME", "y", 1);
    setenv("NO_SESSION_RESUME", "1", 1);
    setenv("TERM", "dumb", 1);
    setenv("USER", "shelltester", 1);
    const char* was = getenv("PATH");
    const std::string path = was != nullptr ? was : "";
    setenv("PATH", (".:bin::" + path).c_str(), 1);
    const std::string markerPath = dir.path() + "/program-only";
    const int marker = open(markerPath.c_str(), O_CREAT | O_RDWR, 0600); // inheritable on purpose
    ASSERT_GE(marker, 0);
    signal(SIGPIPE, SIG_IGN);

    auto process = spawn(shell);
    const pid_t pid = process->getPid();
    ASSERT_GT(pid, 0);
    const std::string proc = "/proc/" + std::to_string(pid);
    // The start returns once the exec is under way; until it is through,
    // the command line reads empty.
    const std::string loginName = "-" + fs::path(shell).filename().string() + std::string(1, '\0');
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (readFile(proc + "/cmdline") != loginName && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    EXPECT_EQ(readFile(proc + "/cmdline"), loginName);
    std::string home = CEnvironment::HomeDir().getPath();
    EXPECT_EQ(linkOf(proc + "/cwd") + "/", home);
    const std::string environment = readFile(proc + "/environ");
    setenv("PATH", path.c_str(), 1);
    EXPECT_NE(environment.find(std::string(1, '\0') + "TERM=xterm" + std::string(1, '\0')), std::string::npos);
    // Only the absolute PATH entries: the working directory is never searched.
    const std::string nul(1, '\0');
    EXPECT_NE((nul + environment).find(nul + "PATH=" + commandSearchPath() + nul), std::string::npos) << environment;
    for (const char* gone : {"ZV_TEST_SECRET=", "ZORVAN_GSSAPI_LIB=", "QS_AU_LOG_FILENAME=", "NO_SESSION_RESUME="})
        EXPECT_EQ(environment.find(gone), std::string::npos) << gone;
    // SIGPIPE is ignored in the program, at its default in the shell.
    const std::string status = readFile(proc + "/status");
    const size_t ign = status.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos);
    const unsigned long long ignored = std::stoull(status.substr(ign + 8, 16), nullptr, 16);
    EXPECT_EQ(ignored & (1ull << (SIGPIPE - 1)), 0u);

    process->start(AThread::kDefaultStackSize);
    EXPECT_TRUE(process->isRunning());
    run(*process, "stty size; echo T=$TERM", "FIRSTDONE");
    EXPECT_NE(watch.output().find("25 80"), std::string::npos);
    EXPECT_NE(watch.output().find("T=xterm"), std::string::npos);

    // No descriptor of the shell is one the program holds (the shell's own,
    // such as a pipe of its profile's command substitution, may come and go).
    // zsh puts /dev/null at 0 for a moment as it starts and as it runs a
    // line: read again until its terminal is at 0.
    std::set<std::pair<dev_t, ino_t>> programs;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        struct stat st {};
        if (stat(entry.path().c_str(), &st) == 0)
            programs.insert({st.st_dev, st.st_ino});
    }
    std::string slave;
    std::vector<std::string> shared;
    const auto atRest = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
        slave = linkOf(proc + "/fd/0");
        shared.clear();
        for (const auto& entry : fs::directory_iterator(proc + "/fd")) {
            struct stat st {};
            if (stat(entry.path().c_str(), &st) == 0 && programs.count({st.st_dev, st.st_ino}) != 0)
                shared.push_back(entry.path().string() + " " + linkOf(entry.path()));
        }
        if ((slave.rfind("/dev/pts/", 0) == 0 && shared.empty()) || std::chrono::steady_clock::now() >= atRest)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(slave.rfind("/dev/pts/", 0), 0u) << slave;
    EXPECT_EQ(shared, std::vector<std::string>{});
    close(marker);

    // The login record: the child's pid and line, the product as its host.
    {
        const std::string records = readFile(dir.path() + "/wtmp");
        ASSERT_EQ(records.size(), sizeof(struct utmp));
        struct utmp ut {};
        std::memcpy(&ut, records.data(), sizeof ut);
        EXPECT_EQ(ut.ut_type, USER_PROCESS);
        EXPECT_EQ(ut.ut_pid, pid);
        EXPECT_EQ(std::string(ut.ut_line, strnlen(ut.ut_line, sizeof ut.ut_line)), slave.substr(5));
        EXPECT_EQ(std::string(ut.ut_host, strnlen(ut.ut_host, sizeof ut.ut_host)),
                  TR(currentTranslator(), "#PRODUCT"));
        EXPECT_EQ(std::string(ut.ut_user, strnlen(ut.ut_user, sizeof ut.ut_user)), "shelltester");
    }

    auto size = process->setWindowSize(50, 132);
    ASSERT_NE(size, nullptr);
    EXPECT_EQ(size->getRows(), 50u);
    EXPECT_EQ(size->getColumns(), 132u);
    const size_t before = watch.output().size();
    run(*process, "stty size", "SIZEDONE");
    EXPECT_NE(watch.output().find("50 132", before), std::string::npos);

    process.reset();
    EXPECT_TRUE(processGone(pid));
    std::lock_guard<std::mutex> lock(watch.mutex);
    EXPECT_EQ(watch.statuses, std::vector<int>{kRemoteShellConnected});
    EXPECT_EQ(watch.starts, 1);
    EXPECT_EQ(watch.ends, 1);
}

INSTANTIATE_TEST_SUITE_P(Shells, RealShell, ::testing::Values("/usr/bin/bash", "/usr/bin/dash", "/usr/bin/zsh"),
                         [](const auto& info) { return fs::path(info.param).filename().string(); });

// The terminal's keys as the shell has them at its prompt: dash leaves the
// modes to stty, the shells with an editor take the terminal at their
// prompt, and without ISIG C-c is an interrupt only for an editor that takes
// it as one (mksh by any of its names, ksh93, busybox sh, yash; zsh rings
// the bell). Without canonical an editor reads only in a shell that has one
// and where the kernel echoes nothing, and the arrows move in every mode of
// bash's, zsh's and busybox's editors only. The line outlives the interrupt
// under NOFLSH, and in an editor whose shell ignores SIGINT.
TEST_F(ShellTest, TerminalKeysAtAShellsPrompt)
{
    // busybox is sh by the name it is started as.
    fs::create_directories(dir.path() + "/bin");
    fs::create_symlink("/usr/bin/busybox", dir.path() + "/bin/sh");
    const std::string busybox = dir.path() + "/bin/sh";
    struct Case {
        std::string shell;
        const char* stty; // run at the prompt first; null: none
        bool canonical;
        int erase, kill, interrupt, editorInterrupt;
        bool editorReads;
        bool cursorKeysMove = false;
        bool interruptKeepsLine = false;
    };
    const Case cases[] = {
        {"/usr/bin/dash", "stty sane", true, 0x7f, 0x15, 0x03, -1, false},
        {"/usr/bin/dash", "stty erase ^H kill ^X", true, 0x08, 0x18, 0x03, -1, false},
        {"/usr/bin/dash", "stty -isig", true, 0x7f, 0x15, -1, -1, false},
        {"/usr/bin/dash", "stty intr undef", true, 0x7f, 0x15, -1, -1, false},
        {"/usr/bin/dash", "stty noflsh", true, 0x7f, 0x15, 0x03, -1, false, false, true},
        // The kernel empties its line at the interrupt whoever ignores it.
        {"/usr/bin/dash", "trap '' INT", true, 0x7f, 0x15, 0x03, -1, false},
        // No editor reads: dash takes the bytes as they come.
        {"/usr/bin/dash", "stty -icanon", false, 0x7f, 0x15, 0x03, -1, false},
        {"/usr/bin/dash", "stty -icanon -echo", false, 0x7f, 0x15, 0x03, -1, false},
        {"/usr/bin/bash", nullptr, false, 0x7f, 0x15, 0x03, -1, true, true},
        {"/usr/bin/bash", "stty intr ^A", false, 0x7f, 0x15, 0x01, -1, true, true},
        {"/usr/bin/bash", "trap '' INT", false, 0x7f, 0x15, 0x03, -1, true, true, true},
        // A trap of its own: bash drops its line at the interrupt.
        {"/usr/bin/bash", "trap 'echo x' INT", false, 0x7f, 0x15, 0x03, -1, true, true},
        // bash without its editor: the kernel still echoes.
        {"/usr/bin/bash", "set +o emacs +o vi; stty -icanon", false, 0x7f, 0x15, 0x03, -1, false},
        {"/usr/bin/zsh", "stty -isig", false, 0x7f, 0x15, -1, -1, true, true},
        // zsh keeps its own handler under `trap '' INT` and ignores the
        // signal there: /proc does not tell (see the decisions).
        {"/usr/bin/zsh", "trap '' INT", false, 0x7f, 0x15, 0x03, -1, true, true, false},
        {"/usr/bin/mksh", nullptr, false, 0x7f, 0x15, -1, 0x03, true},
        {"/usr/bin/mksh", "stty intr ^A", false, 0x7f, 0x15, -1, -1, true},
        {"/usr/bin/lksh", nullptr, false, 0x7f, 0x15, -1, 0x03, true},
        {"/bin/mksh-static", nullptr, false, 0x7f, 0x15, -1, 0x03, true},
        {"/usr/bin/ksh", nullptr, false, 0x7f, 0x15, -1, 0x03, true},
        {busybox, nullptr, false, 0x7f, 0x15, -1, 0x03, true, true},
        {"/usr/bin/yash", nullptr, false, 0x7f, 0x15, -1, 0x03, true},
        // tcsh keeps ISIG at its prompt: C-c is the kernel's interrupt.
        {"/usr/bin/tcsh", nullptr, false, 0x7f, 0x15, 0x03, -1, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell + " " + (c.stty != nullptr ? c.stty : ""));
        if (!fs::exists(c.shell)) {
            ADD_FAILURE() << c.shell << " is not installed";
            continue;
        }
        auto process = spawn(c.shell);
        process->start(AThread::kDefaultStackSize);
        run(*process, c.stty != nullptr ? std::string("stty sane; ") + c.stty : "true", "MODESSET");
        // An editor takes the terminal once the command has run; its
        // modes are read from there.
        if (!c.canonical) {
            const auto deadline = std::chrono::steady_clock::now() + kPatience;
            while (process->terminalKeys().canonical && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        const RemoteShellProcess::TerminalKeys keys = process->terminalKeys();
        EXPECT_EQ(keys.canonical, c.canonical);
        EXPECT_EQ(keys.erase, c.erase);
        EXPECT_EQ(keys.kill, c.kill);
        EXPECT_EQ(keys.interrupt, c.interrupt);
        EXPECT_EQ(keys.editorInterrupt, c.editorInterrupt);
        EXPECT_EQ(keys.editorReads, c.editorReads);
        EXPECT_EQ(keys.cursorKeysMove, c.cursorKeysMove);
        EXPECT_EQ(keys.interruptKeepsLine, c.interruptKeepsLine);
    }
}

// Without USER the login record names the process's user from the
// password database.
TEST_F(ShellTest, LoginRecordWithoutUserNamesTheAccount)
{
    const char* saved = getenv("USER");
    const std::string before = saved != nullptr ? saved : "";
    unsetenv("USER");
    auto process = spawn("/bin/sh");
    if (saved != nullptr)
        setenv("USER", before.c_str(), 1);
    const struct passwd* account = getpwuid(geteuid());
    ASSERT_NE(account, nullptr);
    const std::string records = readFile(dir.path() + "/wtmp");
    ASSERT_EQ(records.size(), sizeof(struct utmp));
    struct utmp ut {};
    std::memcpy(&ut, records.data(), sizeof ut);
    EXPECT_EQ(std::string(ut.ut_user, strnlen(ut.ut_user, sizeof ut.ut_user)), account->pw_name);
}

TEST_F(ShellTest, RunsAsTheProgramsOwnUserWhateverTheElevation)
{
    for (auto elevation : {RemoteShellProcess::kElevationDefault, RemoteShellProcess::kElevationUser}) {
        SCOPED_TRACE(elevation);
        auto process = spawn("/usr/bin/bash", elevation);
        process->start(AThread::kDefaultStackSize);
        const size_t from = watch.output().size();
        run(*process, "echo UID=$(id -u)", "IDDONE");
        EXPECT_NE(watch.output().find("UID=" + std::to_string(getuid()) + "\r\n", from), std::string::npos);
    }
}

TEST_F(ShellTest, ExitEndsTheLoopOnceAndStopOnItsOwnThreadDoesNotWait)
{
    auto process = spawn("/usr/bin/dash");
    bool stoppedOnItsThread = false;
    watch.onEnd = [&](RemoteShellProcess* p) {
        EXPECT_TRUE(p->isRunning()); // ended by itself, not told to stop
        p->stop();
        stoppedOnItsThread = true;
    };
    process->start(AThread::kDefaultStackSize);
    run(*process, "true", "READY");
    const char exitLine[] = "exit\n";
    ASSERT_EQ(process->write(exitLine, 5), 5);
    ASSERT_TRUE(watch.waitForEnd());
    const pid_t pid = process->getPid();
    process->stop();
    process->stop(); // a second stop only repeats the wait
    EXPECT_FALSE(process->isRunning());
    EXPECT_TRUE(stoppedOnItsThread);
    EXPECT_EQ(process->write("x", 1), -1);
    process.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(watch.ends, 1);
    EXPECT_FALSE(watch.outputAfterEnd);
}

TEST_F(ShellTest, AShellThatCannotBeRunEndsLikeAnExit)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    const std::string path = dir.path() + "/no-such-shell";
    auto process = spawn(path);
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "failed to exec: '" + path + "'"), 1u);
    const pid_t pid = process->getPid();
    process->start(AThread::kDefaultStackSize);
    ASSERT_TRUE(watch.waitForEnd());
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 127);
    EXPECT_TRUE(watch.output().empty());
    process.reset();
    EXPECT_EQ(watch.ends, 1);
}

// While nobody takes the output the reader stops at its cap and the
// terminal holds the shell back; nothing is lost.
TEST_F(ShellTest, TenMiBOfOutputArriveInOrderPastTheCapInChunksOfAtMost64KiB)
{
    std::string data(10 * 1024 * 1024, '\0');
    uint32_t x = 12345;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>('a' + (x >> 24) % 26);
    }
    const std::string dataPath = dir.path() + "/data";
    std::ofstream(dataPath, std::ios::binary) << data;
    const std::string script = dir.path() + "/catshell";
    std::ofstream(script) << "#!/bin/sh\nstty raw -echo\nprintf 'BEGIN:'\ncat '" << dataPath << "'\n";
    fs::permissions(script, fs::perms(0755));

    auto process = spawn(script);
    // The first chunk's receiver holds the loop up until the reader waits at
    // its cap (or has gone past it), so the rest gathers in the buffer.
    size_t held = 0;
    RemoteShellProcessPosix* p = process.get();
    watch.onFirstOutput = [p, &held] {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (p->capWaits() == 0 && p->bufferedBytes() <= ReadConsumerThread::kBufferCap + ReadConsumerThread::kBlockSize &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        held = p->bufferedBytes();
    };
    process->start(AThread::kDefaultStackSize);
    ASSERT_TRUE(watch.waitForEnd());
    EXPECT_GE(held, ReadConsumerThread::kBufferCap);
    EXPECT_LE(held, ReadConsumerThread::kBufferCap + ReadConsumerThread::kBlockSize);
    const std::string out = watch.output();
    const size_t begin = out.find("BEGIN:");
    ASSERT_NE(begin, std::string::npos);
    EXPECT_TRUE(out.substr(begin + 6) == data) << "got " << out.size() - begin - 6 << " bytes";
    size_t full = 0;
    for (size_t size : watch.chunkSizes) {
        EXPECT_LE(size, RemoteShellProcessPosix::kMaxChunk);
        full += size == RemoteShellProcessPosix::kMaxChunk;
    }
    // What waited at the cap came out of the buffer in whole 64 KiB chunks.
    EXPECT_GE(full, ReadConsumerThread::kBufferCap / RemoteShellProcessPosix::kMaxChunk - 1);
}

TEST_F(ShellTest, AShellIgnoringTheHangUpIsKilledAndReaped)
{
    // bash ignores the hang-up but ends at the end of its input.
    {
        auto process = spawn("/usr/bin/bash");
        process->start(AThread::kDefaultStackSize);
        run(*process, "trap '' HUP TERM", "TRAPPED");
        const pid_t pid = process->getPid();
        process.reset();
        EXPECT_TRUE(processGone(pid));
    }
    // This one ignores hang-up and SIGTERM and never reads its input.
    const std::string script = dir.path() + "/stubborn";
    std::ofstream(script) << "#!/bin/sh\ntrap '' HUP TERM\necho STUBBORN\nwhile :; do sleep 1; done\n";
    fs::permissions(script, fs::perms(0755));
    LogCapture log(LogCapture::allLevels(BC_RS));
    const size_t from = watch.output().size();
    auto process = spawn(script);
    process->start(AThread::kDefaultStackSize);
    ASSERT_TRUE(watch.waitForText("STUBBORN", from));
    const pid_t pid = process->getPid();
    process.reset();
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(log.count(BC_RS, BL_DBG1, "outlived its hang-up"), 1u);
    EXPECT_EQ(log.count(BC_RS, BL_DBG1, "outlived SIGTERM -- killing it"), 1u);
}

TEST_F(ShellTest, StopRacingABusyReaderLeavesALaterFileAlone)
{
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        auto process = spawn("/usr/bin/bash");
        process->start(AThread::kDefaultStackSize);
        const size_t from = watch.output().size();
        const char flood[] = "yes\n";
        ASSERT_EQ(process->write(flood, 4), 4);
        ASSERT_TRUE(watch.waitForText("y\r\ny\r\ny\r\n", from));
        process->stop();
        // Most likely the number the master had.
        const std::string path = dir.path() + "/later" + std::to_string(round);
        const int fd = open(path.c_str(), O_CREAT | O_RDWR | O_TRUNC, 0600);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::write(fd, "intact", 6), 6);
        EXPECT_EQ(process->write("zz\n", 3), -1);
        process->setWindowSize(10, 10);
        process.reset();
        EXPECT_NE(fcntl(fd, F_GETFD), -1);
        EXPECT_EQ(readFile(path), "intact");
        close(fd);
    }
}

} // namespace
