#include "session/CTimeoutSocketThread.h"

#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "logging/blog.h"
#include "misc/util/clocks.h"

CTimeoutSocketThread::CTimeoutSocketThread(int handle)
    : handle_(handle)
{
}

CTimeoutSocketThread::~CTimeoutSocketThread()
{
    disarm();
    stopAndWait();
}

void CTimeoutSocketThread::arm(int handle, int seconds)
{
    if (seconds == 0) {
        // No lock: the watchdog thread disarms itself through here.
        handle_ = handle;
        deadline_ = 0;
        return;
    }
    bool startThread = false;
    {
        CMutexLocker hold(armLock_);
        handle_ = handle;
        deadline_ = static_cast<int64_t>(clocks::monotonicSec().value()) + seconds;
        // A thread still watching picks the new deadline up; one that has
        // given up (under this lock) is replaced.
        if (deadline_.load() > 0 && !watching_) {
            watching_ = true;
            startThread = true;
        }
    }
    if (startThread) {
        wait(-1);  // the ended thread needs no lock any more
        setStop(false);
        start(4194304);
    }
}

void CTimeoutSocketThread::trip()
{
    const int handle = handle_.load();
    // Disarmed first: the reader the shutdown wakes may look at the watch.
    disarm();
    if (handle != -1) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "trip called - shutting down socket\n");
        ::shutdown(handle, SHUT_RDWR);
    }
}

void CTimeoutSocketThread::main()
{
    setCurrentThreadName("sock_timeout");
    for (;;) {
        // A stop request does not end the watch: only the deadline does.
        const bool slept = AThread::sleep(1, 0);
        if (!slept && deadline_.load() > 0)
            std::this_thread::sleep_for(std::chrono::seconds(1));
        const int64_t due = deadline_.load();
        if (due > 0 && static_cast<int64_t>(clocks::monotonicSec().value()) >= due)
            trip();
        // Decided under the lock, so an arming caller either sees this
        // thread still watching or starts a new one.
        CMutexLocker hold(armLock_);
        if (deadline_.load() <= 0) {
            watching_ = false;
            return;
        }
    }
}
