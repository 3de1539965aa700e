// Destination locks: while the route to a router changes, writers to that
// router wait here, then resolve the route afresh, so that messages never
// overtake one another through the old and the new route.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <unordered_map>

#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"

namespace mrs {

class COtherRouterConnection;

class CDestLocker {
public:
    // Finds the link for a router ID and locks its mutex into the locker.
    using RouteLookup = std::function<std::shared_ptr<COtherRouterConnection>(uint32_t, CMutexLocker&)>;

    struct LockedDest {
        CMutex mutex{true};
        CConditionVariable condition;
        bool active = true;
        int direction = 0;
        int64_t lockTimeMs = 0;
    };

    explicit CDestLocker(RouteLookup lookup);
    ~CDestLocker();
    CDestLocker(const CDestLocker&) = delete;
    CDestLocker& operator=(const CDestLocker&) = delete;

    bool lock(uint32_t routerID, int direction);
    bool unlock(uint32_t routerID, int direction);
    // All, or only the locks taken 20000 ms ago or earlier; wakes their waiters.
    void clean(bool all);
    // The direction of a lock, or -1 when that router is not locked.
    int lockedDirection(uint32_t routerID);

    std::shared_ptr<COtherRouterConnection> findOtherRouterConnectionOrdered(uint32_t routerID, CMutexLocker& locker,
                                                                            int& timeoutMs, bool& timedOut);

    static constexpr int64_t kExpiryMs = 20000;

private:
    CMutex mutex_{true};
    std::unordered_map<uint32_t, std::shared_ptr<LockedDest>> locks_;
    std::atomic<bool> any_{false};  // locks_ is not empty (changed under mutex_)
    int32_t lockCounter_ = 0;
    RouteLookup lookup_;
};

}  // namespace mrs
