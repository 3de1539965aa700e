/*
 * Passes the logging library's questions about threads, paths and site settings on to AThread and
 * CEnvironment, adding only a per-thread cache of the kernel thread id.
 */
#include "logging/BlogPlatform.h"

#include "misc/util/AThread.h"
#include "misc/util/CEnvironment.h"

#include <pthread.h>

namespace blogplatform {
namespace {
// The kernel thread id is asked once per thread; a forked child asks again.
thread_local uint32_t tCachedTid = 0;

// The child handler of a fork runs in the one thread the child has, so clearing that thread's copy
// is enough.
void forgetTidInChild() { tCachedTid = 0; }

struct AtForkRegistration {
    AtForkRegistration() { pthread_atfork(nullptr, nullptr, forgetTidInChild); }
} gAtFork;
} // namespace

std::string currentThreadName() { return AThread::currentThreadName(); }

uint32_t currentTid()
{
    // Zero stands for "not asked yet", which works because no Linux thread has the id 0.
    if (tCachedTid == 0)
        tCachedTid = static_cast<uint32_t>(AThread::currentTid());
    return tCachedTid;
}

uint64_t currentHandle() { return static_cast<uint64_t>(AThread::currentHandle()); }

void setCurrentThreadName(const char* name) { AThread::setCurrentThreadName(name); }

bool hasArgs() { return CEnvironment::HasArgs(); }
std::string appPath() { return CEnvironment::AppPath().getPath(); }
std::string appDir() { return CEnvironment::AppDir().getPath(); }
std::string tempDir() { return CEnvironment::TempDir().getPath(); }
std::string homeDir() { return CEnvironment::HomeDir().getPath(); }
std::string desktopDir() { return CEnvironment::DesktopDir().getPath(); }
std::string siteValue(const std::string& key) { return CEnvironment::GetSiteValue(key); }
} // namespace blogplatform
