#include "security/secure_memory.h"

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sys/mman.h>
#include <unistd.h>
#include <vector>

namespace security {
namespace {

// Blocks of one page stay locked in a small cache when released (zeroed), so
// the short-lived key and clear-text blocks of every operation do not pay for
// mlock, munlock and the page allocation each time.
class PagePool {
public:
    static PagePool& instance()
    {
        static PagePool* pool = new PagePool;  // outlives every static user
        return *pool;
    }
    size_t page() const { return page_; }
    void* take()
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (free_.empty())
            return nullptr;
        void* p = free_.back();
        free_.pop_back();
        return p;
    }
    bool give(void* p)
    {
        std::lock_guard<std::mutex> guard(mutex_);
        if (free_.size() >= kMaxCached)
            return false;
        free_.push_back(p);
        return true;
    }

private:
    static constexpr size_t kMaxCached = 64;
    PagePool() : page_(static_cast<size_t>(getpagesize())) { free_.reserve(kMaxCached); }
    size_t page_;
    std::mutex mutex_;
    std::vector<void*> free_;
};

} // namespace

void* secure_alloc(size_t n)
{
    PagePool& pool = PagePool::instance();
    size_t page = pool.page();
    if (n != 0 && n <= page) {
        if (void* p = pool.take())
            return p;
        n = page;  // a pooled block is locked over its whole page
    }
    void* p = nullptr;
    if (posix_memalign(&p, page, n == 0 ? 1 : n) != 0)
        return nullptr;
    if (n != 0 && mlock(p, n) != 0) {
        free(p);
        return nullptr;
    }
    return p;
}

void secure_free(void* p, size_t n)
{
    if (!p)
        return;
    secure_zero(p, n);
    PagePool& pool = PagePool::instance();
    if (n != 0 && n <= pool.page()) {
        if (pool.give(p))
            return;
        n = pool.page();
    }
    if (n != 0)
        munlock(p, n);
    free(p);
}

} // namespace security

bool copyBytesChecked(void* dst, const void* src, size_t n)
{
    if (!src || n == 0)
        return true;
    if (!dst)
        return false;
    std::memcpy(dst, src, n);
    return false;
}
