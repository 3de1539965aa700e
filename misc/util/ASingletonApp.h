// A named lock shared by all processes of the machine (or of one user), on a
// System V semaphore set: semaphore 0 is the lock (1 free, 0 held, taken with
// undo so the kernel frees it when the holder dies), semaphore 1 carries kill
// requests to the holder's killer thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <sys/types.h>

class ASingletonApp {
public:
    ASingletonApp(const std::string& name, bool global, void* killContext = nullptr, bool extraFlag = false);
    ASingletonApp(const ASingletonApp&) = delete;
    ASingletonApp& operator=(const ASingletonApp&) = delete;
    virtual ~ASingletonApp();

    // Runs on the killer thread when another process asks this one to end.
    virtual void killCurrentInstance(void* context);

    // Waits about timeoutSeconds for the lock; with killOther first asks the
    // holder to end itself. Throws std::runtime_error on system errors.
    bool tryLock(int timeoutSeconds, bool killOther);
    // Never throws; with stopKiller also ends the killer thread (unless
    // called from it).
    void unlock(bool stopKiller = true);
    bool isLocked() const { return semId_.load() != -1; }
    // Raises semaphore 1 of the held set.
    int signalKiller();
    // Removes the held set, or the one found under the key.
    void removeSemaphore();
    // The process that last took or gave back the lock of the set under the
    // key (while the lock is held: its holder); -1 when there is none.
    pid_t holderPid() const;
    // Sets semaphore index of the set to 1; the control call's result.
    static int releaseLock(int semId, int index);
    void removeLock(int semId);
    // The killer thread's wait: true when a kill request arrived.
    bool waitForKill();

    const std::string& name() const { return name_; }
    bool isGlobal() const { return global_; }
    uint32_t key() const { return key_; }
    int semaphoreId() const { return semId_.load(); }
    bool wasKilled() const { return killed_.load(); }
    bool extraFlag() const { return extraFlag_; }

    // A machine-wide lock of one installation: its set is made mode 0600 for
    // that owner and trusted only when it belongs to the owner (made by the
    // owner or by root), so no other local user can hold it or send it kill
    // requests. Call before tryLock.
    void setTrustedOwner(uid_t owner) { owner_ = static_cast<int64_t>(owner); }
    int64_t trustedOwner() const { return owner_; }

    // md5(name)[0..8] as hex, minus 0x7fffffff, xor the user id when not global.
    static uint32_t computeKey(const std::string& name, bool global, uid_t uid);
    // Permissions of the sets this lock creates.
    static int modeFor(bool global) { return global ? 0666 : 0600; }

private:
    class KillerThread;

    bool setIsTrusted(int semId);
    bool waitForKill(int semId);

    std::string name_;
    bool global_;
    void* killContext_;
    bool extraFlag_;
    std::atomic<bool> killed_{false};
    std::atomic<int> semId_{-1};
    std::unique_ptr<KillerThread> killer_;
    uint32_t key_;
    int64_t owner_ = -1;
};
