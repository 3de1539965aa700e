#include "router/CDestLocker.h"

#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/clocks.h"

namespace mrs {

CDestLocker::CDestLocker(RouteLookup lookup) : lookup_(std::move(lookup)) {}

CDestLocker::~CDestLocker()
{
    clean(true);
}

bool CDestLocker::lock(uint32_t routerID, int direction)
{
    CMutexLocker guard(mutex_);
    const auto it = locks_.find(routerID);
    if (it != locks_.end()) {
        if (blogEnabled(BC_MRS_RTSYN, BL_WARNING))
            blogpp_ostream(BC_MRS_RTSYN, BL_WARNING) << "lock" << " trying to lock " << routerID << " for "
                                                     << direction << " when already locked " << " as "
                                                     << it->second->direction;
        return false;
    }
    if (blogEnabled(BC_MRS_RTSYN, BL_INFO))
        blogpp_ostream(BC_MRS_RTSYN, BL_INFO) << "lock" << " locking " << routerID << ", " << direction;
    auto entry = std::make_shared<LockedDest>();
    entry->direction = direction;
    entry->lockTimeMs = clocks::monotonicMs();
    locks_[routerID] = entry;
    any_ = true;
    ++lockCounter_;
    return true;
}

bool CDestLocker::unlock(uint32_t routerID, int direction)
{
    CMutexLocker guard(mutex_);
    const auto it = locks_.find(routerID);
    if (it == locks_.end()) {
        if (blogEnabled(BC_MRS_RTSYN, BL_WARNING))
            blogpp_ostream(BC_MRS_RTSYN, BL_WARNING) << "unlock" << " trying to unlock " << routerID << " for "
                                                     << direction << " when not locked.";
        return false;
    }
    if (it->second->direction != direction) {
        if (blogEnabled(BC_MRS_RTSYN, BL_WARNING))
            blogpp_ostream(BC_MRS_RTSYN, BL_WARNING) << "unlock" << " trying to unlock " << routerID << " for "
                                                     << direction << " with wrong direction";
        return false;
    }
    if (blogEnabled(BC_MRS_RTSYN, BL_INFO))
        blogpp_ostream(BC_MRS_RTSYN, BL_INFO) << "unlock" << " unlocking " << routerID << ", " << direction;
    {
        CMutexLocker entryGuard(it->second->mutex);
        it->second->condition.broadcast();
    }
    locks_.erase(it);
    any_ = !locks_.empty();
    return true;
}

void CDestLocker::clean(bool all)
{
    // The routing thread looks after every pass; writers take the mutex for
    // every frame, so an empty table is told without it.
    if (!all && !any_.load())
        return;
    CMutexLocker guard(mutex_);
    const int64_t now = clocks::monotonicMs();
    for (auto it = locks_.begin(); it != locks_.end();) {
        if (!all && it->second->lockTimeMs > now - kExpiryMs) {
            ++it;
            continue;
        }
        if (all) {
            if (blogEnabled(BC_MRS_RTSYN, BL_DBG1))
                blogpp_ostream(BC_MRS_RTSYN, BL_DBG1) << "clean" << " cleaning up lock for " << it->first << " as "
                                                      << it->second->direction;
        } else if (blogEnabled(BC_MRS_RTSYN, BL_WARNING)) {
            blogpp_ostream(BC_MRS_RTSYN, BL_WARNING) << "clean" << " cleaning up expired lock for " << it->first
                                                     << " as " << it->second->direction;
        }
        {
            CMutexLocker entryGuard(it->second->mutex);
            it->second->active = false;
            it->second->condition.broadcast();
        }
        it = locks_.erase(it);
    }
    any_ = !locks_.empty();
}

int CDestLocker::lockedDirection(uint32_t routerID)
{
    CMutexLocker guard(mutex_);
    const auto it = locks_.find(routerID);
    return it == locks_.end() ? -1 : it->second->direction;
}

std::shared_ptr<COtherRouterConnection> CDestLocker::findOtherRouterConnectionOrdered(uint32_t routerID,
                                                                                     CMutexLocker& locker,
                                                                                     int& timeoutMs, bool& timedOut)
{
    timedOut = true;
    for (;;) {
        int32_t counter = 0;
        {
            CMutexLocker guard(mutex_);
            counter = lockCounter_;
        }
        std::shared_ptr<COtherRouterConnection> link = lookup_(routerID, locker);
        if (!link) {
            if (blogEnabled(BC_MRS_RTSYN, BL_DBG1))
                blogpp_ostream(BC_MRS_RTSYN, BL_DBG1) << "findOtherRouterConnectionOrdered"
                                                      << " failed to find route for dest: " << routerID;
            timedOut = false;
            return nullptr;
        }
        CMutexLocker table(mutex_);
        auto it = locks_.find(routerID);
        if (it == locks_.end() && counter == lockCounter_) {
            timedOut = false;
            return link;
        }
        locker.unlock();
        link.reset();
        if (it == locks_.end())
            continue;
        std::shared_ptr<LockedDest> entry = it->second;
        CMutexLocker entryGuard(entry->mutex);
        table.unlock();
        if (blogEnabled(BC_MRS_RTSYN, BL_DBG1))
            blogpp_ostream(BC_MRS_RTSYN, BL_DBG1) << "findOtherRouterConnectionOrdered"
                                                  << " waiting for the lock of dest: " << routerID;
        const int64_t start = clocks::monotonicMs();
        // An expired or cleaned lock ends the wait like an unlock: the
        // route is looked up again.
        entry->condition.wait(entry->mutex, timeoutMs < 0 ? -1 : timeoutMs);
        entryGuard.unlock();
        AThread* self = AThread::currentThread();
        if (self != nullptr && self->isStopping())
            return nullptr;
        if (timeoutMs < 0)
            continue;
        const int64_t elapsed = clocks::monotonicMs() - start;
        timeoutMs = elapsed >= timeoutMs ? 0 : static_cast<int>(timeoutMs - elapsed);
        if (timeoutMs == 0)
            return nullptr;
    }
}

}  // namespace mrs
