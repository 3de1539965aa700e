#include "misc/util/ASingletonApp.h"

#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/clocks.h"
#include "misc/util/core_errors.h"
#include "misc/util/md5.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <sys/ipc.h>
#include <sys/sem.h>
#include <unistd.h>

namespace {

union SemArg {
    int val;
    semid_ds* buf;
    unsigned short* array;
};

[[noreturn]] void fail(const char* words, int err)
{
    throw std::runtime_error(std::string("tryLock -- ") + words + " -- " + zvcore::errorText(err));
}

int acquireLock(int semId)
{
    BLOG_TRACE(BC_TEST, BL_DBG1);
    if (blogEnabled(BC_TEST, BL_INFO))
        blogPrintf(BC_TEST, BL_INFO, "acquireLock - using semop\n");
    sembuf op{0, -1, static_cast<short>(IPC_NOWAIT | SEM_UNDO)};
    return semop(semId, &op, 1);
}

} // namespace

class ASingletonApp::KillerThread : public AThread {
public:
    KillerThread(ASingletonApp* owner, int semId)
        : owner_(owner)
        , semId_(semId)
    {
    }

    ~KillerThread() override
    {
        armed_.store(false);
        ASingletonApp::releaseLock(semId_, 1); // wakes the blocked wait
        wait(60000);
    }

    void main() override
    {
        setCurrentThreadName("snglton(" + owner_->name() + ")");
        try {
            if (owner_->waitForKill(semId_) && armed_.load()) {
                owner_->killCurrentInstance(owner_->killContext_);
                owner_->killed_.store(true);
            }
        } catch (const std::exception& e) {
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR, "kill thread aborted -- caught exception -- %s\n", e.what());
        } catch (...) {
            if (blogEnabled(BC_UTIL, BL_ERROR))
                blogPrintf(BC_UTIL, BL_ERROR, "kill thread aborted -- caught unknown exception\n");
        }
    }

private:
    ASingletonApp* owner_;
    int semId_;
    std::atomic<bool> armed_{true};
};

ASingletonApp::ASingletonApp(const std::string& name, bool global, void* killContext, bool extraFlag)
    : name_(name)
    , global_(global)
    , killContext_(killContext)
    , extraFlag_(extraFlag)
    , key_(computeKey(name, global, getuid()))
{
}

ASingletonApp::~ASingletonApp()
{
    unlock(true);
    killer_.reset();
}

void ASingletonApp::killCurrentInstance(void*) {}

uint32_t ASingletonApp::computeKey(const std::string& name, bool global, uid_t uid)
{
    std::string hex = md5HexOfBuffer(name).substr(0, 8);
    uint32_t key = static_cast<uint32_t>(std::strtoul(hex.c_str(), nullptr, 16)) - 0x7fffffffu;
    if (!global)
        key ^= static_cast<uint32_t>(uid);
    return key;
}

// A per-user set must belong to this user and grant nobody else access;
// otherwise another local user could hold the lock or send kill requests.
bool ASingletonApp::setIsTrusted(int semId)
{
    semid_ds info{};
    SemArg arg{};
    arg.buf = &info;
    if (semctl(semId, 0, IPC_STAT, arg) != 0)
        fail("error getting the semaphore information", errno);
    if (info.sem_nsems != 2)
        return false;
    if (owner_ >= 0) {
        const uid_t owner = static_cast<uid_t>(owner_);
        if (info.sem_perm.uid != owner || (info.sem_perm.cuid != owner && info.sem_perm.cuid != 0))
            return false;
        if ((info.sem_perm.mode & 0077) != 0) {
            info.sem_perm.mode = 0600;
            arg.buf = &info;
            if (semctl(semId, 0, IPC_SET, arg) != 0)
                return false;
        }
    } else if (!global_) {
        uid_t me = geteuid();
        if (info.sem_perm.uid != me || info.sem_perm.cuid != me)
            return false;
        if ((info.sem_perm.mode & 0077) != 0) {
            info.sem_perm.mode = static_cast<unsigned short>(modeFor(false));
            arg.buf = &info;
            if (semctl(semId, 0, IPC_SET, arg) != 0)
                return false;
        }
    }
    int value = semctl(semId, 0, GETVAL);
    if (value < 0)
        fail("error getting the value of sem0", errno);
    return value == 0 || value == 1;
}

bool ASingletonApp::tryLock(int timeoutSeconds, bool killOther)
{
    if (semId_.load() != -1) {
        if (blogEnabled(BC_UTIL, BL_DBG3))
            blogPrintf(BC_UTIL, BL_DBG3, "lock already obtained.. returning true\n");
        return true;
    }
    const key_t key = static_cast<key_t>(key_);
    const int mode = owner_ >= 0 ? 0600 : modeFor(global_);
    int semId = -1;
    for (int attempt = 0;; ++attempt) {
        semId = semget(key, 2, IPC_CREAT | IPC_EXCL | mode);
        if (semId >= 0) {
            if (owner_ >= 0 && static_cast<int64_t>(geteuid()) != owner_) {
                // Made by root for the installation's owner.
                semid_ds info{};
                SemArg arg{};
                arg.buf = &info;
                if (semctl(semId, 0, IPC_STAT, arg) == 0) {
                    info.sem_perm.uid = static_cast<uid_t>(owner_);
                    arg.buf = &info;
                    semctl(semId, 0, IPC_SET, arg);
                }
            }
            if (releaseLock(semId, 0) < 0)
                fail("error setting the value of the semaphore we just created", errno);
            break;
        }
        if (errno != EEXIST)
            fail("error creating the semaphore", errno);
        semId = semget(key, 0, 0);
        if (semId < 0)
            fail("error getting the semaphore", errno);
        if (setIsTrusted(semId))
            break;
        if (attempt > 0)
            throw std::runtime_error("tryLock -- semaphore already exists and cannot remove it");
        removeLock(semId);
    }
    if (blogEnabled(BC_UTIL, BL_DBG2))
        blogPrintf(BC_UTIL, BL_DBG2, "semaphore now exists and is validated\n");

    if (acquireLock(semId) != 0) {
        if (errno != EAGAIN)
            fail("error try-locking the semaphore (1)", errno);
        if (killOther && releaseLock(semId, 1) < 0)
            fail("error signaling the semaphore to kill the other process", errno);
        const int n = 4 * (timeoutSeconds < 0 ? 0 : timeoutSeconds);
        for (int r = 0;; ++r) {
            if (acquireLock(semId) == 0)
                break;
            if (errno != EAGAIN)
                fail("error try-locking the semaphore (2)", errno);
            if (!clocks::sleep(clocks::Sec(0L), 250) || r >= n)
                return false;
        }
    }
    if (blogEnabled(BC_UTIL, BL_DBG1))
        blogPrintf(BC_UTIL, BL_DBG1, "lock acquired [%d]\n", static_cast<int>(getpid()));
    SemArg zero{};
    zero.val = 0;
    if (semctl(semId, 1, SETVAL, zero) != 0)
        fail("error clearing sem1", errno);

    semId_.store(semId);
    killed_.store(false);
    killer_ = std::make_unique<KillerThread>(this, semId);
    killer_->start(AThread::kDefaultStackSize);
    return true;
}

void ASingletonApp::unlock(bool stopKiller)
{
    BLOG_TRACE(BC_UTIL, BL_DBG3);
    int semId = semId_.load();
    if (semId == -1)
        return;
    if (stopKiller && killer_ && AThread::currentThread() != killer_.get())
        killer_.reset();
    if (releaseLock(semId, 0) < 0 && blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "unlock -- error adding 1 back to the sem -- %s\n",
                   zvcore::errorText(errno).c_str());
    semId_.store(-1);
}

int ASingletonApp::signalKiller() { return releaseLock(semId_.load(), 1); }

pid_t ASingletonApp::holderPid() const
{
    const int semId = semget(static_cast<key_t>(key_), 0, 0);
    if (semId < 0)
        return -1;
    const int pid = semctl(semId, 0, GETPID);
    return pid > 0 ? static_cast<pid_t>(pid) : -1;
}

void ASingletonApp::removeSemaphore()
{
    int semId = semId_.load();
    if (semId != -1) {
        if (killer_ && AThread::currentThread() != killer_.get())
            killer_.reset();
    } else {
        semId = semget(static_cast<key_t>(key_), 0, 0);
    }
    if (semId >= 0)
        removeLock(semId);
    semId_.store(-1);
}

int ASingletonApp::releaseLock(int semId, int index)
{
    BLOG_TRACE(BC_TEST, BL_DBG1);
    if (blogEnabled(BC_TEST, BL_INFO))
        blogPrintf(BC_TEST, BL_INFO, "releaseLock - using semctl\n");
    SemArg one{};
    one.val = 1;
    return semctl(semId, index, SETVAL, one);
}

void ASingletonApp::removeLock(int semId)
{
    int rc = semctl(semId, 0, IPC_RMID);
    int err = rc == 0 ? 0 : errno;
    const int level = rc == 0 ? BL_INFO : BL_ERROR;
    if (blogEnabled(BC_NONE, level))
        blogPrintf(BC_NONE, level, "removeLock - sem0 Remove semaphore returned: %s App Name: %s SemKey: 0x%x\n",
                   zvcore::errorText(err).c_str(), name_.c_str(), key_);
}

bool ASingletonApp::waitForKill() { return waitForKill(semId_.load()); }

bool ASingletonApp::waitForKill(int semId)
{
    // No signal is ever handled here, so the wait is not cut short by the
    // program's own alarms.
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, nullptr);
    sembuf op{1, -1, 0};
    int rc;
    do {
        rc = semop(semId, &op, 1);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) {
        if (blogEnabled(BC_UTIL, BL_DBG3))
            blogPrintf(BC_UTIL, BL_DBG3, "waitForKill - sem operation succeeded\n");
        return true;
    }
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "waitForKill - sem operation failed -- %s\n", zvcore::errorText(errno).c_str());
    return false;
}
