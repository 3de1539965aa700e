// A minidump of the calling thread, written from inside a signal handler:
// no heap, no locks, only system calls into static buffers. One dump at a
// time per process (the crash handler's re-entry guard sees to that).
#pragma once

#include <csignal>
#include <cstdint>
#include <sys/types.h>
#include <ucontext.h>

namespace zvcrash {

struct CrashContext {
    int signo = 0;
    const siginfo_t* info = nullptr;   // may be null (a dump on request)
    const ucontext_t* uc = nullptr;    // the interrupted thread's registers
    pid_t tid = 0;
};

// Thread list (the crashing thread with its registers and stack, then every
// other thread that answers a capture signal within a second), module
// list with build ids, memory list, exception, system info, and the Linux
// maps and status streams. Neither the command line nor the environment is
// written; of the process's memory only the thread's stack is. True when
// every stream was written.
bool writeMinidump(int fd, const CrashContext& crash);

// Records where the kernel put the command line and environment strings
// (the top of the main thread's stack), so that dumps leave them out. Read
// once at install time; not for the signal handler.
void noteProcessArgsArea();

// Largest part of a stack written, from just below the stack pointer up.
constexpr uint64_t kMaxStackBytes = 256 * 1024;
// The same for the other threads.
constexpr uint64_t kMaxOtherStackBytes = 64 * 1024;

} // namespace zvcrash
