// The handshake watchdog: shuts a socket down when its deadline passes, so a
// blocked line read on it fails.
#pragma once

#include <atomic>
#include <cstdint>

#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "session/update/UpdateChannel.h"

class CTimeoutSocketThread : public AThread {
public:
    explicit CTimeoutSocketThread(int handle = -1);
    ~CTimeoutSocketThread() override;

    // Watches handle for seconds from now; 0 seconds disarms without
    // starting the thread. A running thread picks the new deadline up.
    void arm(int handle, int seconds);
    void disarm() { arm(-1, 0); }
    // Disarms, then shuts the watched socket down now (both directions).
    void trip();

    int handle() const { return handle_.load(); }
    int64_t deadline() const { return deadline_.load(); }
    bool watching()
    {
        CMutexLocker hold(armLock_);
        return watching_;
    }

    void main() override;

private:
    CMutex armLock_{true};
    std::atomic<int> handle_;
    std::atomic<int64_t> deadline_{0};
    bool watching_ = false;  // under armLock_: a thread is (or is about to be) watching
};

namespace gws {

// The update exchange bounds its request and download with the handshake's
// own watchdog.
class TimeoutSocketUpdateWatchdog : public update::UpdateWatchdog {
public:
    explicit TimeoutSocketUpdateWatchdog(CTimeoutSocketThread& watchdog)
        : watchdog_(watchdog)
    {
    }
    void arm(int handle, int seconds) override { watchdog_.arm(handle, seconds); }

private:
    CTimeoutSocketThread& watchdog_;
};

}  // namespace gws
