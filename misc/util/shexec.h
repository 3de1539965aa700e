// Running commands through /bin/sh, in the foreground or the background.
//
// Command lines made from outside text must quote it (shellQuote) or use the
// argument-vector forms. Children get only the standard descriptors: every
// other descriptor is closed before the command runs.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

// Runs the line, waits, and returns its standard output: all of it, or with
// lastLineOnly only the last line (at most 4094 bytes, one trailing line
// feed and then one carriage return removed). status: the exit code, 128 + N
// when signal N ended it, 127 when waiting failed, 128 when it did not start.
std::string shexec_foreground(const std::string& commandLine, int* status = nullptr, bool lastLineOnly = false,
                              bool log = false);
// The arguments joined with buildCommandLine, " 2>&1" appended with
// mergeStderr.
std::string shexec_foreground_args(const std::vector<std::string>& args, int* status = nullptr,
                                   bool lastLineOnly = false, bool mergeStderr = false);

// Called in the parent with the new child's id; false rejects the child,
// which is then killed and reaped.
typedef std::function<bool(pid_t)> ShexecVerify;

// Starts the joined arguments in the background (stdin from /dev/null); the
// caller reaps it with shexec_bg_wait. With waitForExec the call returns only
// once the shell runs, and fails when it could not be started. The child's
// id, or a value <= 0 on failure.
pid_t shexec_background_args(const std::vector<std::string>& args, bool waitForExec = false,
                             const ShexecVerify& verify = nullptr);
// Polls every 250 ms (timeoutMs -1: no limit). 0 when the child ended
// (status: its exit code or 128 + signal), 1 on time-out, 255 on error.
int shexec_bg_wait(pid_t pid, int timeoutMs, int* status = nullptr);

// Fully detached (double fork, new session, standard streams on /dev/null;
// stdin kept when keepStdin). True when the shell was started; nothing waits
// for it.
bool shexec_background_detached(const std::string& commandLine, bool keepStdin = false);
bool shexec_background_detached_args(const std::vector<std::string>& args, bool keepStdin = false,
                                     const ShexecVerify& verify = nullptr);

// Starts a program with an already quoted parameter text. With procOut the
// child is not detached and its id is stored there for the caller to reap.
// On this headless platform the console user is the current user.
bool general_exec(const std::string& file, const std::string& parameters, int flags = 0, pid_t* procOut = nullptr,
                  bool asConsoleUser = false, int moreFlags = 0);

// The full path of a command, empty when not found: the first executable
// regular file of that name in the absolute entries of PATH, then in the
// usual directories. No shell is started. A name with a "/" is checked as
// it is.
std::string findExecutable(const std::string& name);
// A PATH for children that finds commands only where findExecutable looks
// for them: the absolute entries of PATH, or the usual directories when
// there are none.
std::string commandSearchPath();

// The environment of every command the program starts: the given entries
// ("NAME=value"; the program's own by default) with PATH replaced by
// commandSearchPath(), so that a bare command name, the program's own or
// one inside a script it runs, is never found in the working directory.
// Build it before a fork: envp() is then safe to hand to execve.
class CommandEnvironment {
public:
    CommandEnvironment();
    explicit CommandEnvironment(const std::vector<std::string>& entries);
    CommandEnvironment(const CommandEnvironment&) = delete;
    CommandEnvironment& operator=(const CommandEnvironment&) = delete;
    char* const* envp() const { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};
