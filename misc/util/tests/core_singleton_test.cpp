/*
 * Exercises a lock between processes that is kept in a System V semaphore set found by a key made
 * from a name and, for per-user locks, the user id. Semaphore 0 is 1 while the lock is free and 0
 * while it is held; raising semaphore 1 asks the holder to go. The tests look at the set directly
 * with semctl besides asking the lock object, and fork children to act as a rival holder or
 * another user. Pipes tell the parent when a child is ready, and SetCleanup removes the set, which
 * would otherwise outlive the process.
 */
#include "misc/util/ASingletonApp.h"
#include "misc/util/AThread.h"
#include "misc/util/clocks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <grp.h>
#include <string>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534;

// The fourth argument of semctl, which Linux leaves to the caller to define.
union SemArg {
    int val;
    semid_ds* buf;
};

int64_t elapsedMs(int64_t since) { return clocks::monotonicMs() - since; }

// A lock name no other run or test shares.
std::string uniqueName(const char* what)
{
    static std::atomic<int> counter{0};
    // The process id keeps parallel runs apart, the counter calls within one run, and the time a
    // later run that gets the same process id.
    return std::string("zv-test-") + what + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter) + "-"
        + std::to_string(clocks::realtimeUs());
}

// Gives -1 when the set does not exist, so a comparison with 0 or 1 also shows that the set is
// there.
int semValue(int semId, int index) { return semctl(semId, index, GETVAL); }

// Removes the set under the lock's key when the test ends.
struct SetCleanup {
    uint32_t key;
    ~SetCleanup()
    {
        // Looks the set up by key and not by a remembered id, because a test may have had its set
        // replaced. Size 0 and no flags open an existing set without creating one.
        int id = semget(static_cast<key_t>(key), 0, 0);
        if (id >= 0)
            semctl(id, 0, IPC_RMID);
    }
};

// A child process that holds a lock and ends itself on a kill request.
class ExitingLock : public ASingletonApp {
public:
    using ASingletonApp::ASingletonApp;
    // _exit skips destructors and exit handlers copied from the test process. The code 42 lets the
    // parent tell this hook from any other end.
    void killCurrentInstance(void*) override { _exit(42); }
};

struct Child {
    pid_t pid = -1;
    int status = 0;
    // Waits for the child's exit, up to 30 s; true when it exited.
    bool reap()
    {
        int64_t start = clocks::monotonicMs();
        // Polling with a limit turns a child that never exits into a failed test instead of a
        // hang.
        while (elapsedMs(start) < 30000) {
            pid_t r = waitpid(pid, &status, WNOHANG);
            if (r == pid)
                return true;
            usleep(10000);
        }
        return false;
    }
    ~Child()
    {
        // waitpid gives 0 only while the child still runs. After reap() has collected it the call
        // fails, so a process id that is no longer ours gets no signal. The second, blocking wait
        // collects the killed child.
        if (pid > 0 && waitpid(pid, &status, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
        }
    }
};

// Forks a child that takes the lock (tryLock(0, false)) and then waits to
// be killed; the parent continues once the child holds it.
Child forkHolder(const std::string& name, bool global)
{
    int ready[2];
    EXPECT_EQ(0, pipe(ready));
    Child c;
    c.pid = fork();
    if (c.pid == 0) {
        close(ready[0]);
        ExitingLock lock(name, global);
        char ok = lock.tryLock(0, false) ? 'y' : 'n';
        if (write(ready[1], &ok, 1) != 1)
            _exit(3);
        // The child must not return: it would run on through the parent's test and its SetCleanup
        // would remove the set in use.
        for (;;)
            pause();
    }
    // With the parent's write end closed, a child that dies before reporting makes read return 0
    // instead of blocking for good.
    close(ready[1]);
    char ok = 0;
    EXPECT_EQ(1, read(ready[0], &ok, 1));
    EXPECT_EQ('y', ok);
    close(ready[0]);
    return c;
}

TEST(ASingletonApp, KeysFollowTheNameAndTheUser)
{
    // Keys made by tests/data/make_singleton_keys.py with Python's hashlib.
    struct Golden {
        const char* name;
        long long uid; // -1: the global key
        uint32_t key;
    } const golden[] = {
#include "misc/util/tests/data/singleton_keys.inc"
    };
    for (const Golden& g : golden) {
        const bool global = g.uid < 0;
        EXPECT_EQ(ASingletonApp::computeKey(g.name, global, global ? 1000 : static_cast<uid_t>(g.uid)), g.key)
            << g.name << " uid " << g.uid;
    }
    const std::string name = "zv-key-check";
    EXPECT_NE(ASingletonApp::computeKey(name, false, 1000), ASingletonApp::computeKey(name, false, 1001));
    ASingletonApp app(name, false);
    // The object's own key is made from the real user id, not the effective one.
    EXPECT_EQ(ASingletonApp::computeKey(name, false, getuid()), app.key());
    EXPECT_FALSE(app.isLocked());
}

TEST(ASingletonApp, LockUnlockAndPermissions)
{
    for (bool global : {false, true}) {
        ASingletonApp app(uniqueName("basic"), global);
        SetCleanup cleanup{app.key()};
        ASSERT_TRUE(app.tryLock(0, false));
        EXPECT_TRUE(app.isLocked());
        EXPECT_TRUE(app.tryLock(0, false)); // already held: no system call
        int id = app.semaphoreId();
        // Held and with no kill request pending: both semaphores are 0.
        EXPECT_EQ(0, semValue(id, 0));
        EXPECT_EQ(0, semValue(id, 1));

        semid_ds info{};
        SemArg arg{};
        arg.buf = &info;
        ASSERT_EQ(0, semctl(id, 0, IPC_STAT, arg));
        EXPECT_EQ(2u, info.sem_nsems);
        // A global lock must be usable by every user, a per-user lock by its owner only.
        EXPECT_EQ(global ? 0666 : 0600, info.sem_perm.mode & 0777);

        app.unlock();
        EXPECT_FALSE(app.isLocked());
        EXPECT_EQ(1, semValue(id, 0));
        app.unlock(); // not held: nothing happens
        app.removeSemaphore();
        EXPECT_EQ(-1, semget(static_cast<key_t>(app.key()), 0, 0));
    }
}

TEST(ASingletonApp, HeldElsewhereTimesOutAfterAboutTheTimeout)
{
    const std::string name = uniqueName("held");
    ASingletonApp app(name, false);
    SetCleanup cleanup{app.key()};
    Child holder = forkHolder(name, false);

    int64_t start = clocks::monotonicMs();
    EXPECT_FALSE(app.tryLock(0, false));
    int64_t took = elapsedMs(start);
    // A timeout of 0 still tries for a short while, hence the lower bound; the upper one is loose
    // to allow for a loaded machine.
    EXPECT_GE(took, 200);
    EXPECT_LT(took, 30000);
    EXPECT_FALSE(app.isLocked());

    start = clocks::monotonicMs();
    EXPECT_FALSE(app.tryLock(1, false));
    EXPECT_GE(elapsedMs(start), 1000);

    // The kernel's undo record frees the lock when the holder dies.
    kill(holder.pid, SIGKILL);
    // kill returns before the child is gone, so the lock is tried only after its exit, when the
    // undo has been applied.
    ASSERT_TRUE(holder.reap());
    EXPECT_TRUE(app.tryLock(0, false));
    app.unlock();
}

TEST(ASingletonApp, KillOtherEndsTheHolderAndTakesOver)
{
    const std::string name = uniqueName("kill");
    ASingletonApp app(name, false);
    SetCleanup cleanup{app.key()};
    Child holder = forkHolder(name, false);

    EXPECT_TRUE(app.tryLock(15, true));
    ASSERT_TRUE(holder.reap());
    EXPECT_TRUE(WIFEXITED(holder.status));
    // A normal exit with 42 shows that the holder's own hook ended it, not a signal.
    EXPECT_EQ(42, WEXITSTATUS(holder.status));
    // The consumed request does not linger for the next holder.
    EXPECT_EQ(0, semValue(app.semaphoreId(), 1));
    app.unlock();
}

TEST(ASingletonApp, KillRequestRunsTheHookOnTheKillerThread)
{
    struct Recording : ASingletonApp {
        using ASingletonApp::ASingletonApp;
        std::atomic<int> calls{0};
        std::string threadName;
        void killCurrentInstance(void*) override
        {
            threadName = AThread::currentThreadName();
            ++calls;
            unlock(true); // from the killer thread itself: must not join itself
        }
    };
    const std::string name = uniqueName("hook");
    Recording app(name, false);
    SetCleanup cleanup{app.key()};
    ASSERT_TRUE(app.tryLock(0, false));
    int id = app.semaphoreId();
    // Raises semaphore 1 directly, which is the kill request a rival would send, so no second
    // process is needed.
    ASSERT_EQ(0, ASingletonApp::releaseLock(id, 1));
    int64_t start = clocks::monotonicMs();
    while (!app.wasKilled() && elapsedMs(start) < 30000)
        usleep(5000);
    EXPECT_TRUE(app.wasKilled());
    EXPECT_EQ(1, app.calls.load());
    EXPECT_EQ("snglton(" + name + ")", app.threadName);
    EXPECT_FALSE(app.isLocked());
    // The hook's unlock gave the semaphore back, so the lock is free although the process lives
    // on.
    EXPECT_EQ(1, semValue(id, 0));
}

TEST(ASingletonApp, DamagedSetIsReplaced)
{
    struct Case {
        int nsems;
        int sem0;
    };
    // Each set is wrong in one way: three semaphores with a good value, then two semaphores with
    // semaphore 0 at 5, above the 1 of a free lock.
    for (Case c : {Case{3, 1}, Case{2, 5}}) {
        ASingletonApp app(uniqueName("damaged"), false);
        SetCleanup cleanup{app.key()};
        int bad = semget(static_cast<key_t>(app.key()), c.nsems, IPC_CREAT | IPC_EXCL | 0600);
        ASSERT_GE(bad, 0);
        SemArg v{};
        v.val = c.sem0;
        ASSERT_EQ(0, semctl(bad, 0, SETVAL, v));
        ASSERT_TRUE(app.tryLock(0, false)) << c.nsems << "/" << c.sem0;
        // A different id shows that a new set was made rather than the old one repaired.
        EXPECT_NE(bad, app.semaphoreId());
        semid_ds info{};
        SemArg arg{};
        arg.buf = &info;
        ASSERT_EQ(0, semctl(app.semaphoreId(), 0, IPC_STAT, arg));
        EXPECT_EQ(2u, info.sem_nsems);
        app.unlock();
    }
}

TEST(ASingletonApp, UnlockRestoresTheLockDespitePendingUndoRecords)
{
    const std::string name = uniqueName("undo");
    ASingletonApp first(name, false);
    SetCleanup cleanup{first.key()};
    ASSERT_TRUE(first.tryLock(0, false));
    int id = first.semaphoreId();
    first.unlock();
    ASingletonApp second(name, false);
    ASSERT_TRUE(second.tryLock(0, false)); // a second undo record in this process
    second.unlock();
    // Third round of take and release in one process, by two objects in turn. The value must end
    // at exactly 1, with no drift carried over from the earlier rounds.
    ASSERT_TRUE(first.tryLock(0, false));
    first.unlock();
    EXPECT_EQ(1, semValue(id, 0));
}

// Runs fn in a child process as another user; the child's exit code is
// the result (or -1 when the switch is impossible).
template <typename Fn>
int asOtherUser(Fn fn, int readyFd = -1)
{
    pid_t pid = fork();
    if (pid == 0) {
        // Groups and group ids go first, since a process that has given up root may no longer
        // change them. Setting the real, effective and saved ids together leaves no way back. Exit
        // code 200 reports a failed switch.
        if (setgroups(0, nullptr) != 0 || setresgid(kOtherUser, kOtherUser, kOtherUser) != 0
            || setresuid(kOtherUser, kOtherUser, kOtherUser) != 0)
            _exit(200);
        _exit(fn());
    }
    (void)readyFd;
    int status = 0;
    waitpid(pid, &status, 0);
    // -1 stands for a child that did not exit normally, such as one ended by a signal.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

bool canSwitchUser() { return geteuid() == 0; }

TEST(ASingletonApp, AnotherUserCanNeitherTakeNorKillAPerUserLock)
{
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to run a second user";
    ASingletonApp app(uniqueName("peruser"), false);
    SetCleanup cleanup{app.key()};
    ASSERT_TRUE(app.tryLock(0, false));
    const key_t key = static_cast<key_t>(app.key());
    // The result tells what happened: 10, 11 or 12 names the operation that succeeded, 0 means the
    // last one was refused for lack of permission, 13 that it failed for another reason.
    int rc = asOtherUser([key] {
        int id = semget(key, 0, 0);
        if (id < 0)
            return 1; // cannot even open it
        // Adding 1 to semaphore 0 would free the lock under its holder.
        sembuf take{0, 1, IPC_NOWAIT};
        if (semop(id, &take, 1) == 0)
            return 10;
        SemArg one{};
        one.val = 1;
        if (semctl(id, 1, SETVAL, one) == 0)
            return 11; // could send a kill request
        if (semctl(id, 0, IPC_RMID) == 0)
            return 12;
        return errno == EPERM || errno == EACCES ? 0 : 13;
    });
    if (rc == 200)
        GTEST_SKIP() << "cannot switch to user " << kOtherUser;
    EXPECT_TRUE(rc == 0 || rc == 1) << rc;
    EXPECT_TRUE(app.isLocked());
    EXPECT_FALSE(app.wasKilled());
    EXPECT_EQ(0, semValue(app.semaphoreId(), 1));
    app.unlock();
}

TEST(ASingletonApp, SetPlantedByAnotherUserIsNotTrusted)
{
    if (!canSwitchUser())
        GTEST_SKIP() << "needs root to run a second user";
    ASingletonApp app(uniqueName("planted"), false);
    SetCleanup cleanup{app.key()};
    const key_t key = static_cast<key_t>(app.key());

    // The other user creates a valid-looking, world-writable set under our
    // key and holds its lock with a process that stays alive.
    int ready[2], done[2];
    ASSERT_EQ(0, pipe(ready));
    ASSERT_EQ(0, pipe(done));
    pid_t squatter = fork();
    if (squatter == 0) {
        close(ready[0]);
        // The child has to close its own copy of this write end, or its read below would never see
        // the end of the pipe.
        close(done[1]);
        char r = 'n';
        if (setgroups(0, nullptr) == 0 && setresgid(kOtherUser, kOtherUser, kOtherUser) == 0
            && setresuid(kOtherUser, kOtherUser, kOtherUser) == 0) {
            int id = semget(key, 2, IPC_CREAT | IPC_EXCL | 0666);
            SemArg one{};
            one.val = 1;
            // Takes semaphore 0 from 1 to 0, so the planted set looks like a held lock. The undo
            // would free it if this process ended, so it stays until the parent closes the other
            // pipe.
            sembuf take{0, -1, SEM_UNDO};
            if (id >= 0 && semctl(id, 0, SETVAL, one) == 0 && semop(id, &take, 1) == 0)
                r = 'y';
        }
        if (write(ready[1], &r, 1) != 1)
            _exit(1);
        char c;
        (void)!read(done[0], &c, 1);
        _exit(0);
    }
    close(ready[1]);
    close(done[0]);
    char r = 0;
    ASSERT_EQ(1, read(ready[0], &r, 1));
    close(ready[0]);
    if (r != 'y') {
        close(done[1]);
        waitpid(squatter, nullptr, 0);
        GTEST_SKIP() << "cannot run a second user";
    }

    // Succeeds although the planted set reads as held: the lock ends up on a set with our own user
    // as owner and mode 0600, as checked below.
    EXPECT_TRUE(app.tryLock(0, false));
    semid_ds info{};
    SemArg arg{};
    arg.buf = &info;
    ASSERT_EQ(0, semctl(app.semaphoreId(), 0, IPC_STAT, arg));
    EXPECT_EQ(geteuid(), info.sem_perm.uid);
    EXPECT_EQ(0600, info.sem_perm.mode & 0777);
    app.unlock();

    // Closing the last write end wakes the other process from its read, and it exits.
    close(done[1]);
    waitpid(squatter, nullptr, 0);
}

TEST(ASingletonApp, RemoveSemaphoreWithoutHoldingFindsTheSetByKey)
{
    const std::string name = uniqueName("remove");
    ASingletonApp a(name, true);
    SetCleanup cleanup{a.key()};
    ASSERT_TRUE(a.tryLock(0, false));
    a.unlock();
    ASingletonApp b(name, true);
    // b has never taken the lock and shares only the key with a. The set must exist here, or its
    // absence below would prove nothing.
    ASSERT_GE(semget(static_cast<key_t>(b.key()), 0, 0), 0);
    b.removeSemaphore();
    EXPECT_EQ(-1, semget(static_cast<key_t>(b.key()), 0, 0));
    // ENOENT means that no set has this key, as opposed to one that may not be opened.
    EXPECT_EQ(ENOENT, errno);
}

} // namespace
