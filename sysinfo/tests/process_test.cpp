// Ending real processes, with the wait's 100 ms steps shortened; the top
// table's item and action cells.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "localisation/CTranslator.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "sysinfo/SIPlatform.h"
#include "sysinfo/SIProcesses.h"

extern char** environ;

using namespace sysinfo;

namespace {

// Runs the line in a shell and returns its process id, or -1 on failure. With `exec` in the line
// the command takes over that id; without it the id remains the shell's.
pid_t spawn(const std::string& line)
{
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A child inherits blocked and ignored signals, even across exec. Emptying the mask and
    // resetting every signal to its default makes sure that SIGTERM acts on the child as the tests
    // expect, however the test runner was started.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the defaults set above take effect only with these flags.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    std::string a0 = "sh", a1 = "-c", a2 = line;
    char* argv[] = {a0.data(), a1.data(), a2.data(), nullptr};
    pid_t pid = 0;
    // posix_spawn returns the error number itself and leaves nothing to read from errno.
    const int err = posix_spawn(&pid, "/bin/sh", nullptr, &attr, argv, environ);
    posix_spawnattr_destroy(&attr);
    return err == 0 ? pid : -1;
}

// The state letter from the stat file, such as 'S' for sleeping or 'Z' for a zombie; '?' when the
// process is gone.
char stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The command name stands in parentheses and may hold spaces and parentheses itself, so the
    // search is for the last one: in "12 (a) b) S 1" the state is two places after the second ')'.
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

// Checks the condition at once and then every 2 ms, and gives up after 20 s.
bool eventually(const std::function<bool()>& cond)
{
    const int64_t until = clocks::monotonicMs() + 20000;
    while (!cond()) {
        if (clocks::monotonicMs() > until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

// SIGTERM ignored, as the process's status shows.
bool ignoresTerm(pid_t pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    // The value is a hexadecimal mask in which signal n is bit n-1: SIGTERM is 15, so bit 14,
    // 0x4000. The tab after the 7 characters of "SigIgn:" is skipped by stoull.
    while (std::getline(status, line))
        if (line.rfind("SigIgn:", 0) == 0)
            return (std::stoull(line.substr(7), nullptr, 16) & (1ull << (SIGTERM - 1))) != 0;
    return false;
}

// Our child, reaped as soon as it ends (as its real parent would).
struct Child {
    // Tests set this to -1 to keep the destructor away from an id that may belong to another
    // process by now.
    pid_t pid;
    std::thread reaper;
    // True once waitpid has returned. From then on the system may give the id to another process,
    // so it must not be signalled any more.
    std::atomic<bool> reaped{false};
    // With `reap` false the ended process stays a zombie until the destructor waits for it. The
    // thread is started in the body, when `reaped`, which is declared after it, has been
    // initialised.
    explicit Child(const std::string& line, bool reap = true)
        : pid(spawn(line))
    {
        if (reap)
            reaper = std::thread([this] {
                int status;
                while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                }
                reaped = true;
            });
    }
    ~Child()
    {
        // Killed before the join, as the reaper sits in waitpid until the process ends. The check
        // for a positive id matters: kill with -1 would signal every process this user may signal.
        if (!reaped && pid > 0)
            ::kill(pid, SIGKILL);
        if (reaper.joinable())
            reaper.join();
        else if (pid > 0)
            waitpid(pid, nullptr, 0);
    }
};

// The wait's steps counted and shortened to 10 ms.
struct FastWaits {
    // Counts both ways of waiting, by sleeping and by descriptor, so the tests can use the same
    // limits for either.
    std::atomic<int> steps{0};
    // What the handler takes for a process's start time. It asks the default platform by name, as
    // the one in place during a test leads back here.
    std::function<std::string(pid_t)> startTime = [](pid_t pid) { return defaultPlatform().processStartTime(pid); };
    // The functions in the result refer to this object, so it has to outlive the ScopedPlatform
    // they are put into; the tests declare it first.
    Platform make(bool pidfd)
    {
        Platform p = defaultPlatform();
        p.usePidfd = pidfd;
        p.sleepStep = [this] {
            ++steps;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        };
        // Ignores the time asked for and waits at most 10 ms, but on the real descriptor, so the
        // end of a process is still noticed at once.
        p.waitReadable = [this](int fd, int) {
            ++steps;
            return defaultPlatform().waitReadable(fd, 10);
        };
        // Goes through the member at each call, so a replacement put into `startTime` takes effect
        // even after make().
        p.processStartTime = [this](pid_t pid) { return startTime(pid); };
        return p;
    }
};

std::string reasonOf(const SIActionResult& r) { return unpack_ex_tr(nullptr, r.message); }

}  // namespace

TEST(SIEndProcess, SleepEndsOnSigterm)
{
    // Both ways to follow the process: by a descriptor for it, and by asking for its id again and
    // again.
    for (bool pidfd : {true, false}) {
        FastWaits waits;
        ScopedPlatform seam(waits.make(pidfd));
        Child child("exec sleep 1000");
        ASSERT_GT(child.pid, 0);
        ASSERT_TRUE(eventually([&] { return stateOf(child.pid) == 'S'; }));
        EXPECT_TRUE(mayOfferEndProcess(child.pid));
        SIActionResult result;
        EXPECT_TRUE(endProcessHandler("endProcess", std::to_string(child.pid), result)) << reasonOf(result);
        EXPECT_EQ(result.message, "");
        // The handler may notice the end before the reaper thread has got as far as setting its
        // flag, so this has to wait.
        EXPECT_TRUE(child.reaped || eventually([&] { return child.reaped.load(); }));
        EXPECT_LT(waits.steps.load(), 50) << "ended before the SIGKILL step";
    }
}

TEST(SIEndProcess, IgnoredSigtermIsFollowedBySigkill)
{
    for (bool pidfd : {true, false}) {
        FastWaits waits;
        ScopedPlatform seam(waits.make(pidfd));
        // No `exec` here: the shell itself has to remain the target, since it is the one that
        // ignores SIGTERM.
        Child child("trap '' TERM; while :; do sleep 1; done");
        // A SIGTERM that came before the trap was set would end the shell, and the SIGKILL step
        // would not be reached.
        ASSERT_TRUE(eventually([&] { return ignoresTerm(child.pid); }));
        SIActionResult result;
        // The leading space is deliberate: an id padded like this is accepted too.
        EXPECT_TRUE(endProcessHandler("endProcess", " " + std::to_string(child.pid), result)) << reasonOf(result);
        EXPECT_GE(waits.steps.load(), 50) << "the whole SIGTERM wait first";
        EXPECT_TRUE(eventually([&] { return child.reaped.load(); }));
    }
}

// A start time that could not be read proves nothing: the process that
// ignores SIGTERM is still there and needs SIGKILL.
TEST(SIEndProcess, UnreadableStartTimeIsNotAnEnd)
{
    FastWaits waits;
    int calls = 0;
    // The first call gives the real start time, the later ones just "<pid>:" with nothing after
    // the colon. Taking that difference for a new process would end the wait early and leave out
    // SIGKILL.
    waits.startTime = [&calls](pid_t pid) {
        return ++calls == 1 ? defaultPlatform().processStartTime(pid) : std::to_string(pid) + ":";
    };
    ScopedPlatform seam(waits.make(false));
    Child child("trap '' TERM; while :; do sleep 1; done");
    ASSERT_TRUE(eventually([&] { return ignoresTerm(child.pid); }));
    SIActionResult result;
    EXPECT_TRUE(endProcessHandler("endProcess", std::to_string(child.pid), result)) << reasonOf(result);
    EXPECT_GE(waits.steps.load(), 50);
    EXPECT_TRUE(eventually([&] { return child.reaped.load(); })) << "SIGKILL was sent";
}

// Polling by id: another start time means the id now names another process.
TEST(SIEndProcess, IdReusedWhileWaitingCountsAsEnded)
{
    FastWaits waits;
    int calls = 0;
    // The first two calls agree and the third gives another date, so the change shows up during
    // the wait, after SIGTERM. Hence fewer than 5 steps, where a full wait takes 50.
    waits.startTime = [&calls](pid_t pid) {
        return std::to_string(pid) + (++calls <= 2 ? ":Mon Dec 28 10:00:00 2026" : ":Tue Dec 29 07:00:00 2026");
    };
    ScopedPlatform seam(waits.make(false));
    Child child("trap '' TERM; while :; do sleep 1; done");
    ASSERT_TRUE(eventually([&] { return ignoresTerm(child.pid); }));
    SIActionResult result;
    EXPECT_TRUE(endProcessHandler("endProcess", std::to_string(child.pid), result)) << reasonOf(result);
    EXPECT_LT(waits.steps.load(), 5);
    EXPECT_EQ(::kill(child.pid, 0), 0) << "no SIGKILL: the process of that start time is gone";
}

TEST(SIEndProcess, ExitedAndZombieProcesses)
{
    FastWaits waits;
    {
        ScopedPlatform seam(waits.make(true));
        Child exited("exit 0");
        ASSERT_TRUE(eventually([&] { return exited.reaped.load(); }));
        SIActionResult result;
        EXPECT_FALSE(endProcessHandler("endProcess", std::to_string(exited.pid), result));
        // The number is the errno value of the failed signal: 3 is ESRCH, no such process.
        EXPECT_EQ(reasonOf(result), "Failed to end process. SIGTERM 3");
        exited.pid = -1;
    }
    // A zombie its parent does not reap has ended all the same.
    for (bool pidfd : {true, false}) {
        FastWaits zombieWaits;
        ScopedPlatform seam(zombieWaits.make(pidfd));
        Child zombie("exit 0", false);
        ASSERT_TRUE(eventually([&] { return stateOf(zombie.pid) == 'Z'; }));
        SIActionResult result;
        EXPECT_TRUE(endProcessHandler("endProcess", std::to_string(zombie.pid), result)) << reasonOf(result) << pidfd;
        // The end is seen at the first look, before any waiting. A zombie's id still exists, so
        // testing for the id alone would run through the whole wait.
        EXPECT_EQ(zombieWaits.steps.load(), 0) << pidfd;
    }
}

// A live process: the wait gives up after exactly 50 steps of 100 ms.
TEST(SIEndProcess, TheWaitEndsAfterFiftySteps)
{
    for (bool pidfd : {true, false}) {
        FastWaits waits;
        ScopedPlatform seam(waits.make(pidfd));
        Child child("exec sleep 1000");
        ASSERT_TRUE(eventually([&] { return stateOf(child.pid) == 'S'; }));
        // Opened here and closed by the test, as the caller keeps ownership of the descriptor; -1
        // makes the wait go by id.
        const int fd = pidfd ? static_cast<int>(syscall(SYS_pidfd_open, child.pid, 0)) : -1;
        // Starts out as the wrong answer, so the check below fails unless the function sets it.
        // The return value stays true: running out of steps is not an error, it is reported
        // through `ended`.
        bool ended = true;
        EXPECT_TRUE(waitForProcessEnd(child.pid, platform().processStartTime(child.pid), ended, fd));
        EXPECT_FALSE(ended);
        EXPECT_EQ(waits.steps.load(), 50) << pidfd;
        if (fd >= 0)
            ::close(fd);
    }
}

TEST(SIEndProcess, IdsThatMayNotBeSignalledAreRefused)
{
    FastWaits waits;
    ScopedPlatform seam(waits.make(true));
    // To kill, 0 means the caller's process group and -1 every process it may signal, so these
    // must be stopped beforehand. The last one doesn't fit a 32-bit id, and "12x" must not be read
    // as 12.
    for (const std::string& id : std::vector<std::string>{"0", "-1", "x", "", "12x", "99999999999"}) {
        SIActionResult result;
        EXPECT_FALSE(endProcessHandler("endProcess", id, result)) << id;
        // 22 is EINVAL, here the answer for an id that is refused, not one the target's state
        // brought about.
        EXPECT_EQ(reasonOf(result), "Failed to end process. SIGTERM 22") << id;
    }
    EXPECT_EQ(waits.steps.load(), 0);
    EXPECT_FALSE(mayOfferEndProcess(1));
    EXPECT_FALSE(mayOfferEndProcess(getpid()));
    EXPECT_FALSE(mayOfferEndProcess(0));
}

namespace {

// Global because a signal handler can't carry captured state, and atomic because the handler may
// interrupt any thread.
std::atomic<int> gTermsCaught{0};

// SIGTERM counted instead of ending the test, for as long as it lives.
struct CatchTerm {
    struct sigaction saved {};
    CatchTerm()
    {
        struct sigaction sa {};
        sa.sa_handler = [](int) { ++gTermsCaught; };
        sigemptyset(&sa.sa_mask);
        sigaction(SIGTERM, &sa, &saved);
    }
    ~CatchTerm() { sigaction(SIGTERM, &saved, nullptr); }
};

// A second thread of a process: an id in its task list other than its own.
pid_t secondThreadOf(pid_t pid)
{
    // With the error code a process that has already gone gives an empty listing and not an
    // exception, and the result is 0.
    std::error_code ec;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        const pid_t id = static_cast<pid_t>(std::atoi(task.path().filename().c_str()));
        if (id != pid)
            return id;
    }
    return 0;
}

// The path a process runs; "(deleted)" after it once its file was replaced.
std::string exeOf(pid_t pid)
{
    std::error_code ec;
    return std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec).string();
}

// A copy written aside and renamed over the file, as an update replaces it.
void replaceByCopy(const std::string& path)
{
    // The new file gets its name by rename, so the old one lives on without a name for the
    // processes that run it, and the system adds " (deleted)" to their link.
    std::filesystem::copy_file(path, path + ".new");
    std::filesystem::rename(path + ".new", path);
}

}  // namespace

// What each target answers and whether it lives, probing by descriptor and by id.
TEST(SIEndProcess, TargetsAndWhetherTheyLive)
{
    // Declared first and so destroyed last: while the rows run, a SIGTERM that reaches this
    // process is counted and doesn't end the test program.
    CatchTerm catcher;
    std::atomic<bool> release{false};
    std::atomic<pid_t> threadId{0};
    std::thread worker([&] {
        // A thread's id is not the process's, yet a signal sent to it by kill would reach the
        // whole process; comparing with getpid() alone would miss this.
        threadId = static_cast<pid_t>(::gettid());
        while (!release)
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
    });
    ASSERT_TRUE(eventually([&] { return threadId.load() != 0; }));
    pid_t gone = 0;
    {
        Child exited("exit 0");
        ASSERT_TRUE(eventually([&] { return exited.reaped.load(); }));
        gone = exited.pid;
        exited.pid = -1;
    }
    // The installation's program, run by a child and then replaced.
    zvtest::TempDir dir;
    const std::string installed = dir.file("installed-program");
    std::filesystem::copy_file(ZV_END_PROCESS_CHILD, installed);
    Child fromInstalled("exec '" + installed + "' sleep");
    // Until exec has happened the link still names the shell, and replacing the file before that
    // would start the new one.
    ASSERT_TRUE(eventually([&] { return exeOf(fromInstalled.pid) == installed; }));
    replaceByCopy(installed);
    ASSERT_TRUE(eventually([&] { return exeOf(fromInstalled.pid) == installed + " (deleted)"; }));
    Child threaded(std::string("exec ") + ZV_END_PROCESS_CHILD + " threads");
    ASSERT_TRUE(eventually([&] { return secondThreadOf(threaded.pid) != 0; }));
    Child dependency("exec sleep 1000");
    // Names the installation's program and the processes this one depends on. The setting lasts
    // beyond this call, so it is cleared near the end of the test.
    setOwnProgram({installed, {dependency.pid}});
    for (bool pidfd : {true, false}) {
        FastWaits waits;
        ScopedPlatform seam(waits.make(pidfd));
        // A new one for each pass, since the last row of the table ends it.
        Child child("exec sleep 1000");
        ASSERT_TRUE(eventually([&] { return stateOf(child.pid) == 'S'; }));
        // Refusals made before any signal give 22, a signal to an id that isn't in use gives 3,
        // and success leaves the reason empty. A 0 in `lives` means there is nothing to check
        // afterwards.
        const struct {
            const char* target;
            pid_t pid;
            bool ends;
            const char* reason;
            pid_t lives;  // the process that must live on
        } rows[] = {
            {"this process", getpid(), false, "Failed to end process. SIGTERM 22", getpid()},
            {"one of its threads", threadId.load(), false, "Failed to end process. SIGTERM 22", getpid()},
            {"a thread of a child", secondThreadOf(threaded.pid), false, "Failed to end process. SIGTERM 22",
             threaded.pid},
            {"a child running the installation's program, since replaced", fromInstalled.pid, false,
             "Failed to end process. SIGTERM 22", fromInstalled.pid},
            {"a process this one depends on", dependency.pid, false, "Failed to end process. SIGTERM 22",
             dependency.pid},
            {"pid 1", 1, false, "Failed to end process. SIGTERM 22", 1},
            {"an id that does not exist", gone, false, "Failed to end process. SIGTERM 3", 0},
            {"a child it started", child.pid, true, "", 0},
        };
        for (const auto& row : rows) {
            // A new capture for each row, so a refusal logged for an earlier target can't satisfy
            // this one.
            LogCapture log({{BC_SI, BL_WARNING}});
            SIActionResult result;
            EXPECT_EQ(endProcessHandler("endProcess", std::to_string(row.pid), result), row.ends)
                << row.target << " " << pidfd;
            EXPECT_EQ(reasonOf(result), row.reason) << row.target << " " << pidfd;
            if (std::string(row.reason).find("SIGTERM 22") != std::string::npos) {
                EXPECT_TRUE(log.contains("endProcess -- not ending " + std::to_string(row.pid) + ": "))
                    << row.target;
            }
            if (row.lives != 0) {
                EXPECT_EQ(::kill(row.lives, 0), 0) << row.target << " " << pidfd;
                // Needed besides the signal 0 check, which succeeds for a zombie as well.
                EXPECT_NE(stateOf(row.lives), 'Z') << row.target << " " << pidfd;
            }
        }
        EXPECT_TRUE(eventually([&] { return child.reaped.load(); })) << pidfd;
        EXPECT_EQ(gTermsCaught.load(), 0) << "no SIGTERM reached this process " << pidfd;
    }
    EXPECT_FALSE(mayOfferEndProcess(fromInstalled.pid));
    EXPECT_FALSE(mayOfferEndProcess(dependency.pid));
    setOwnProgram({});
    EXPECT_TRUE(mayOfferEndProcess(dependency.pid)) << "only while it is one";
    release = true;
    worker.join();
}

// A process running this program (the pinned client, the supervisor that is
// the parent) is never ended: the helper asks to end its parent, a copy of
// itself, and a copy it started.
TEST(SIEndProcess, ProcessesRunningThisProgramAreRefused)
{
    for (const char* mode : {"parent", "copy"}) {
        // In "parent" mode the copy prints its three lines and ends before its launcher adds the
        // last one, so the order of the output is fixed.
        const RunResult r = runCommand(std::string(ZV_END_PROCESS_CHILD) + " " + mode, RunLimits());
        EXPECT_EQ(r.status, 0) << r.output;
        EXPECT_EQ(r.output, std::string("offer=0\nresult=0\nmessage=Failed to end process. SIGTERM 22\n") + mode +
                                " lives\n");
    }
    // After an update renamed a new file over the program, the copy still
    // runs the old one, from the same path.
    zvtest::TempDir dir;
    // Works on a copy, because the "replaced" mode renames a new file over the program it was
    // started from.
    const std::string program = dir.file("program");
    std::filesystem::copy_file(ZV_END_PROCESS_CHILD, program);
    const RunResult r = runCommand("'" + program + "' replaced", RunLimits());
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, "offer=0\nresult=0\nmessage=Failed to end process. SIGTERM 22\ncopy lives\n");
}

TEST(SITopProcesses, ItemAndActionCells)
{
    Child child("exec sleep 1000");
    const std::string pid = std::to_string(child.pid);
    SIGrid grid;
    grid[0] = {{0, "PID"}, {1, "USER"}};
    // This row has one cell more than the header. The two new cells go after each row's own last
    // cell: columns 3 and 4 here, 2 and 3 in the header, and 1 and 2 in the row with a single
    // cell.
    grid[1] = {{0, pid}, {1, "root"}, {2, "x"}};
    grid[2] = {{0, "1"}, {1, "root"}};
    grid[3] = {{0, std::to_string(getpid())}};
    grid[4] = {{0, "-5"}, {1, "x"}};
    CSITopProcessesSubcategory::addItemCells(grid);
    EXPECT_EQ(grid[0], (std::map<int32_t, std::string>{{0, "PID"}, {1, "USER"}, {2, ""}, {3, ""}}));
    EXPECT_EQ(grid[1][3], pid) << "after its last cell";
    EXPECT_EQ(grid[1][4], "endProcess;");
    EXPECT_EQ(grid[2][2], "1");
    EXPECT_EQ(grid[2][3], "") << "never offered for process 1";
    EXPECT_EQ(grid[3][2], "") << "nor for this process";
    // -5 is not a process id, so the row gets its two cells, but both stay empty.
    EXPECT_EQ(grid[4][2], "");
    EXPECT_EQ(grid[4][3], "");
}

// Run as nobody against a process of root's: nothing offered, SIGTERM refused
// with EPERM, and the process lives on.
TEST(SIEndProcess, UnprivilegedAgainstAnotherUsersProcess)
{
    // Switching to another user takes root, and so does owning the target that this user may not
    // signal.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root to run the handler as another user";
    Child child("exec sleep 1000");
    ASSERT_TRUE(eventually([&] { return stateOf(child.pid) == 'S'; }));
    const RunResult r = runCommand(std::string("setpriv --reuid=65534 --regid=65534 --clear-groups ") +
                                       ZV_END_PROCESS_CHILD + " " + std::to_string(child.pid),
                                   RunLimits());
    EXPECT_EQ(r.status, 0) << r.output;
    // 1 is EPERM: this time the signal was tried and the system turned it down, unlike the 22 of a
    // refusal by the handler itself.
    EXPECT_EQ(r.output, "offer=0\nresult=0\nmessage=Failed to end process. SIGTERM 1\n");
    EXPECT_EQ(::kill(child.pid, 0), 0);
}
