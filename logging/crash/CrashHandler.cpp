/*
 * Turns a fatal signal into a minidump on disk and then lets the process die of that same signal.
 * Installation does the work that needs strings and random bytes in advance: it fills the path
 * prefix, filter, callback and context, and only then registers the signal actions, because a
 * crash can arrive right after the first one. The handler reads that shared state, completes the
 * path, writes and closes the dump, and calls back. Outside sanitizer builds, a replacement for
 * pthread_create gives new threads their alternate stack.
 */
#include "logging/crash/CrashHandler.h"

#include "logging/crash/MinidumpWriter.h"

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/mman.h>
#include <sys/random.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define ZV_CRASH_SANITIZED 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define ZV_CRASH_SANITIZED 1
#endif

namespace zvcrash {
namespace {

// The position in this array also indexes gOldActions, so installing and uninstalling must walk it
// in the same order.
constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT, SIGTRAP};
constexpr size_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
constexpr size_t kAltStackSize = 128 * 1024;
constexpr const char* kPrefix = "zvcrash-";

struct sigaction gOldActions[kSignalCount];
std::atomic<bool> gInstalled{false};
DumpFilter gFilter;
DumpCallback gCallback;
void* gContext;
// Directory, prefix and random part; the process id and ".dmp" are added
// when the crash comes (a forked child gets its own name).
char gPathPrefix[4096];
size_t gPathPrefixLength;
// The 32 extra bytes hold what the handler appends to the longest accepted prefix: a process id of
// up to ten digits, ".dmp" and the terminating zero, 15 bytes in all.
char gPath[4096 + 32];
// 0 idle; otherwise the id of the thread that is handling a crash.
std::atomic<pid_t> gHandlingThread{0};

class AltStack {
public:
    ~AltStack()
    {
        if (!mem_)
            return;
        stack_t off{};
        off.ss_flags = SS_DISABLE;
        stack_t cur{};
        // Switched off before the memory is unmapped, and only if this stack is still the
        // registered one; a stack set by other code since then stays in place.
        if (sigaltstack(nullptr, &cur) == 0 && cur.ss_sp == static_cast<char*>(mem_) + pageSize())
            sigaltstack(&off, nullptr);
        munmap(mem_, kAltStackSize + pageSize());
    }
    bool ensure()
    {
        // A usable stack that is already registered is kept, and mem_ stays null, so the
        // destructor leaves that stack alone.
        stack_t cur{};
        if (sigaltstack(nullptr, &cur) == 0 && !(cur.ss_flags & SS_DISABLE) && cur.ss_size >= static_cast<size_t>(MINSIGSTKSZ))
            return true;
        // A guard page below the stack turns an overflow of the handler into
        // a clean second fault instead of silent corruption.
        void* mem = mmap(nullptr, kAltStackSize + pageSize(), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS,
                         -1, 0);
        if (mem == MAP_FAILED)
            return false;
        mprotect(mem, pageSize(), PROT_NONE);
        stack_t ss{};
        ss.ss_sp = static_cast<char*>(mem) + pageSize();
        ss.ss_size = kAltStackSize;
        if (sigaltstack(&ss, nullptr) != 0) {
            munmap(mem, kAltStackSize + pageSize());
            return false;
        }
        mem_ = mem;
        return true;
    }

private:
    static size_t pageSize() { return static_cast<size_t>(sysconf(_SC_PAGESIZE)); }
    void* mem_ = nullptr;
};

thread_local AltStack tAltStack;

// Digits come out lowest first and are then reversed: 407 fills tmp with 7, 0, 4 and writes "407".
// The do loop makes zero give one digit. No terminating zero is added.
size_t appendDecimal(char* out, uint64_t v)
{
    char tmp[24];
    size_t n = 0;
    do {
        tmp[n++] = static_cast<char>('0' + v % 10);
        v /= 10;
    } while (v);
    for (size_t i = 0; i < n; ++i)
        out[i] = tmp[n - 1 - i];
    return n;
}

void reraise(int sig)
{
    struct sigaction dfl{};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    // The default action has to be in place before the signal is sent; otherwise the pending
    // signal would enter handleCrash again.
    sigaction(sig, &dfl, nullptr);
    // Queued while the handler runs; delivered, with the default action,
    // as soon as it returns. A fault re-runs its instruction as well.
    syscall(SYS_tgkill, getpid(), static_cast<pid_t>(syscall(SYS_gettid)), sig);
}

void handleCrash(int sig, siginfo_t* info, void* ucv)
{
    pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
    pid_t idle = 0;
    // The first crashing thread claims the handler by swapping zero for its own id. When the swap
    // fails, idle receives the owner's id, which tells a nested fault from a crash in another
    // thread.
    if (!gHandlingThread.compare_exchange_strong(idle, self)) {
        if (idle == self) {
            // A fault inside our own handling: give up at once.
            reraise(sig);
            return;
        }
        // Another thread is writing its dump and will end the process.
        for (;;) {
            timespec ts{1, 0};
            nanosleep(&ts, nullptr);
        }
    }
    int savedErrno = errno;
    if (!gFilter || gFilter(gContext)) {
        size_t n = gPathPrefixLength;
        memcpy(gPath, gPathPrefix, n);
        n += appendDecimal(gPath + n, static_cast<uint64_t>(getpid()));
        memcpy(gPath + n, ".dmp", 5);
        // O_EXCL refuses a name that already exists; then no dump is written and the callback is
        // not run, but the signal is still raised.
        int fd = open(gPath, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            CrashContext crash;
            crash.signo = sig;
            crash.info = info;
            crash.uc = static_cast<const ucontext_t*>(ucv);
            crash.tid = self;
            bool ok = writeMinidump(fd, crash);
            close(fd);
            if (gCallback)
                gCallback(gPath, gContext, ok);
        }
    }
    errno = savedErrno;
    reraise(sig);
}

} // namespace

bool ensureThreadAltStack() { return tAltStack.ensure(); }

bool installHandler(const std::string& dumpDir, DumpFilter filter, DumpCallback callback, void* context)
{
    if (gInstalled.load())
        return false;
    std::string dir = dumpDir.empty() ? std::string("/tmp/") : dumpDir;
    if (dir.back() != '/')
        dir += '/';
    unsigned char rnd[8];
    if (getrandom(rnd, sizeof rnd, 0) != static_cast<ssize_t>(sizeof rnd))
        return false;
    static const char hex[] = "0123456789abcdef";
    std::string prefix = dir + kPrefix;
    // Each byte gives two digits, high half first (0x3f becomes "3f"), so eight bytes make the 16
    // digits that isDumpFileName expects.
    for (unsigned char b : rnd) {
        prefix += hex[b >> 4];
        prefix += hex[b & 15];
    }
    prefix += '-';
    if (prefix.size() >= sizeof gPathPrefix)
        return false;
    memcpy(gPathPrefix, prefix.c_str(), prefix.size() + 1);
    gPathPrefixLength = prefix.size();
    gFilter = filter;
    gCallback = callback;
    gContext = context;
    ensureThreadAltStack();
    noteProcessArgsArea();

    struct sigaction sa{};
    sa.sa_sigaction = handleCrash;
    sa.sa_flags = SA_SIGINFO | SA_ONSTACK;
    sigemptyset(&sa.sa_mask);
    for (int s : kSignals)
        sigaddset(&sa.sa_mask, s);
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &sa, &gOldActions[i]);
    gInstalled.store(true);
    return true;
}

void uninstallHandler()
{
    if (!gInstalled.exchange(false))
        return;
    for (size_t i = 0; i < kSignalCount; ++i)
        sigaction(kSignals[i], &gOldActions[i], nullptr);
    gFilter = nullptr;
    gCallback = nullptr;
    gContext = nullptr;
}

bool handlerInstalled() { return gInstalled.load(); }

std::string dumpPathPrefix() { return std::string(gPathPrefix, gPathPrefixLength); }

// In "zvcrash-0123456789abcdef-4242.dmp" (33 characters) the hex digits fill 8 to 23, the dash is
// at 24 and the process id runs from 25 up to end = 29. The length test comes first, so the
// indexing below stays inside the name.
bool isDumpFileName(const std::string& name)
{
    const std::string prefix = kPrefix;
    const std::string suffix = ".dmp";
    if (name.size() < prefix.size() + 16 + 1 + 1 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        return false;
    size_t i = prefix.size();
    for (size_t k = 0; k < 16; ++k, ++i)
        if (!((name[i] >= '0' && name[i] <= '9') || (name[i] >= 'a' && name[i] <= 'f')))
            return false;
    if (name[i++] != '-')
        return false;
    size_t end = name.size() - suffix.size();
    if (i == end || end - i > 10)
        return false;
    for (; i < end; ++i)
        if (name[i] < '0' || name[i] > '9')
            return false;
    return true;
}

} // namespace zvcrash

#ifndef ZV_CRASH_SANITIZED
// Every thread gets an alternate signal stack, so a stack overflow in any
// of them still reaches the handler. The sanitizer runtimes wrap this call
// themselves and keep their own alternate stacks, so they are left alone.
namespace {
struct ThreadStart {
    void* (*fn)(void*);
    void* arg;
};

void* startWithAltStack(void* p)
{
    ThreadStart s = *static_cast<ThreadStart*>(p);
    // Copied and freed before fn runs, because fn may leave through pthread_exit and not come back
    // here.
    delete static_cast<ThreadStart*>(p);
    zvcrash::ensureThreadAltStack();
    return s.fn(s.arg);
}
} // namespace

// Finds the real function once through RTLD_NEXT. Ownership of the ThreadStart passes to the new
// thread; if creation fails, that thread never runs, so it is freed here. When the allocation
// fails, the thread is started directly, without the alternate stack.
extern "C" int pthread_create(pthread_t* thread, const pthread_attr_t* attr, void* (*fn)(void*), void* arg)
{
    using Real = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
    static Real real = reinterpret_cast<Real>(dlsym(RTLD_NEXT, "pthread_create"));
    if (!real)
        return EAGAIN;
    auto* start = new (std::nothrow) ThreadStart{fn, arg};
    if (!start)
        return real(thread, attr, fn, arg);
    int rc = real(thread, attr, startWithAltStack, start);
    if (rc != 0)
        delete start;
    return rc;
}
#endif
