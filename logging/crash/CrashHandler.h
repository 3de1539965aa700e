// The in-process crash handler: on a fatal signal it writes a minidump of
// the crashing thread to a file whose path was prepared at install time,
// calls back, then restores the default action and raises the signal again
// so the process ends by it.
#pragma once

#include <string>

namespace zvcrash {

// Asked first inside the handler; false writes no dump and skips the callback.
using DumpFilter = bool (*)(void* context);
// Called after the dump file was closed (path of the file, whether every
// stream was written).
using DumpCallback = bool (*)(const char* path, void* context, bool succeeded);

// Installs the handler for SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGABRT and
// SIGTRAP, with an alternate signal stack for this thread and every thread
// started later. Dumps go to `dumpDir`. False when a handler is already
// installed or the directory path is too long.
bool installHandler(const std::string& dumpDir, DumpFilter filter, DumpCallback callback, void* context);
// Puts the previous signal actions back.
void uninstallHandler();
bool handlerInstalled();

// Gives the calling thread an alternate signal stack unless it has one;
// freed when the thread ends. Threads made with pthread_create get one
// without asking (except in sanitizer builds, whose runtime keeps its own).
bool ensureThreadAltStack();

// Names the handler gives its dumps: "zvcrash-" + 16 hex digits + "-" +
// the process id + ".dmp".
bool isDumpFileName(const std::string& name);

// The part of every dump path fixed at install time (tests).
std::string dumpPathPrefix();

} // namespace zvcrash

namespace zvcrash {

// Owns the installed handler; destroying it puts the previous actions back.
class CrashHandlerHandle {
public:
    CrashHandlerHandle(const std::string& dumpDir, DumpFilter filter, DumpCallback callback, void* context)
        : installed_(installHandler(dumpDir, filter, callback, context))
    {
    }
    ~CrashHandlerHandle()
    {
        if (installed_)
            uninstallHandler();
    }
    CrashHandlerHandle(const CrashHandlerHandle&) = delete;
    CrashHandlerHandle& operator=(const CrashHandlerHandle&) = delete;
    bool installed() const { return installed_; }

private:
    bool installed_;
};

} // namespace zvcrash
