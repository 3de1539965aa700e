// A program that installs the crash reporter and then crashes as told:
//   crash_victim segv|abort|thread-segv|overflow|none
// Started with "-sendcrash <dump>" it is the sender. The test server comes
// from ZV_TEST_CRASH_PORT and ZV_TEST_CRASH_CA.
#include "logging/crash/ACrashDump.h"
#include "logging/crash/CrashHandler.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"

#include <atomic>
#include <cstdio>
#include <vector>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <cstring>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <signal.h>
#include <stddef.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

// Kept out of line and with an unmangled name so that a backtrace shows it as a frame of its own.
// Sanitizer checks are off here so that the fault arrives as a plain signal. Modes 1, 3 and 4 give
// SIGSEGV, SIGFPE and SIGILL; other values, such as the 2 used for "abort", reach abort().
extern "C" __attribute__((noinline, no_sanitize("address", "undefined"))) void victimCrashHere(int mode)
{
    if (mode == 1) {
        volatile int* p = nullptr;
        *p = 42;
    }
    if (mode == 3)  // an integer division by zero, out of the compiler's sight
        asm volatile("xor %%ecx, %%ecx\n\tdiv %%ecx" ::: "eax", "ecx", "edx");
    if (mode == 4)
        __builtin_trap();
    abort();
}

// Volatile, so the compiler cannot assume its value and must treat the recursion as one that may
// end.
volatile int gStop = 0;

__attribute__((noinline)) int victimRecurse(int depth)
{
    volatile char pad[1024];
    pad[0] = static_cast<char>(depth);
    if (gStop == 1)
        return pad[0];
    // The addition after the call prevents a tail call, which would turn the recursion into a
    // loop. Each frame holds at least 1024 bytes, so a stack of 8 MiB lasts fewer than 8192 calls.
    return victimRecurse(depth + 1) + pad[0];
}

// Makes every later process creation fail with EAGAIN.
static void refuseFork()
{
    // Jump offsets count from the next instruction: a clone skips two and a fork skips one, and
    // both land on the EAGAIN return. Other calls reach the allow.
    sock_filter filter[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fork, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EAGAIN),
    };
    sock_fprog prog{static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
    // Without this flag the kernel does not let an unprivileged process install a filter.
    prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
    prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog);
}

static bool faultingFilter(void*)
{
    victimCrashHere(1);
    return true;
}

// In the sender: lists its open descriptors into the file the test named.
static void reportDescriptors()
{
    const char* out = getenv("ZV_TEST_FD_REPORT");
    if (!out)
        return;
    // The list is complete before fopen, so the report file's own descriptor does not appear in
    // it.
    std::string names;
    for (int fd = 0; fd < 1024; ++fd)
        if (fcntl(fd, F_GETFD) != -1)
            names += std::to_string(fd) + " ";
    FILE* f = fopen(out, "w");
    if (f) {
        fputs(names.c_str(), f);
        fclose(f);
    }
}

int main(int argc, char** argv)
{
    // The sender takes stock before it opens anything itself. The crashing process instead leaves
    // an extra descriptor open, which the sender must not end up with.
    if (argc > 1 && strcmp(argv[1], "-sendcrash") == 0)
        reportDescriptors();
    else if (getenv("ZV_TEST_FD_REPORT"))
        (void)dup(2);  // inherited, without close-on-exec
    const std::string mode = argc > 1 ? argv[1] : "none";
    if (mode == "nested" || mode == "double") {
        // The handler alone; for "nested" its filter faults itself.
        const char* tmp = getenv("TMP");
        zvcrash::installHandler(tmp ? tmp : "/tmp",
                                mode == "nested" ? faultingFilter : nullptr, nullptr,
                                nullptr);
        if (mode == "nested")
            victimCrashHere(1);
        // Both threads spin until the flag is set, so that their faults come as close together as
        // possible.
        std::atomic<bool> go{false};
        std::thread a([&go] { while (!go) {} victimCrashHere(1); });
        std::thread b([&go] { while (!go) {} victimCrashHere(1); });
        go = true;
        a.join();
        b.join();
    }
    CEnvironment::setArgs(argc, argv);
    CCmdLineArgs args(argc, argv);
    ACrashDump dump(&args, nullptr);
    const char* disabled = getenv("ZV_TEST_CRASH_DISABLED");
    dump.enabled = !(disabled && strcmp(disabled, "1") == 0);
    // Server, trust file and product are set before Initialize, so that a process started as the
    // sender already has them there.
    if (const char* port = getenv("ZV_TEST_CRASH_PORT"))
        dump.setServer("localhost", atoi(port));
    if (const char* ca = getenv("ZV_TEST_CRASH_CA"))
        dump.setTrustFile(ca);
    dump.setInfo("VXProduct", "test");
    dump.Initialize();

    // Comes after Initialize, so the filter affects the crash and not the installation of the
    // reporter.
    if (getenv("ZV_TEST_REFUSE_FORK"))
        refuseFork();
    if (mode == "segv")
        victimCrashHere(1);
    if (mode == "abort")
        victimCrashHere(2);
    if (mode == "fpe")
        victimCrashHere(3);
    if (mode == "ill")
        victimCrashHere(4);
    if (mode == "thread-segv") {
        std::thread t([] { victimCrashHere(1); });
        t.join();
    }
    if (mode == "threads-segv") {
        // Three bystanders, parked, then a fault on the main thread.
        std::atomic<int> started{0};
        std::vector<std::thread> idle;
        for (int i = 0; i < 3; ++i)
            idle.emplace_back([&started] {
                ++started;
                for (;;)
                    pause();
            });
        // Faulting earlier could leave a bystander out of the dump, because its thread might not
        // be running yet.
        while (started.load() < 3)
            usleep(1000);
        victimCrashHere(1);
    }
    if (mode == "overflow") {
        // Uses up the stack of a second thread, so a handler can run only on an alternate signal
        // stack.
        std::thread t([] { victimRecurse(0); });
        t.join();
    }
    // Reached by "none" and by mode names not listed above.
    return 0;
}
