// What the system-information content asks of the machine, behind seams
// that tests replace: running a command line, finding a command, testing a
// file, reading a process's start time and the waits of ending a process.
//
// Commands run through /bin/sh in a process group of their own, with only
// the standard descriptors (standard input and standard error on /dev/null
// unless the line redirects them), default signal dispositions and a PATH
// of only the program's absolute PATH entries, under a time limit and an
// output bound; the group is killed at either, and when the calling thread
// is told to stop. What arrived is kept.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace sysinfo {

struct RunLimits {
    int64_t timeLimitMs = 30000;
    size_t outputBound = 8u * 1024u * 1024u;
};

struct RunResult {
    std::string output;
    int status = 128;  // exit code, 128 + signal, 128 when it did not start
    bool started = false;
    bool timedOut = false;
    bool truncated = false;
    bool stopped = false;  // the calling thread was told to stop
};

// The real runner.
RunResult runCommand(const std::string& commandLine, const RunLimits& limits);

// The output as a 4096-byte line buffer reads it: each line with its line
// feed, a longer line in pieces of 4095 bytes.
std::vector<std::string_view> splitPieces(std::string_view output);
// The last piece (at most 4094 bytes) without one trailing line feed and
// then one carriage return; empty for no output.
std::string lastLineOf(std::string_view output);

struct Platform {
    std::function<RunResult(const std::string&)> run;
    std::function<std::string(const std::string&)> findExecutable;
    std::function<bool(const std::string&)> isReadable;
    // "pid:" and the start time; nothing after the colon when unknown.
    std::function<std::string(pid_t)> processStartTime;
    // One 100 ms step of the end-process wait.
    std::function<void()> sleepStep;
    // A wait of at most ms for the descriptor to become readable.
    std::function<bool(int fd, int ms)> waitReadable;
    bool usePidfd = true;
};

// The machine itself, with the given limits.
Platform defaultPlatform(const RunLimits& limits = RunLimits());
// The one in force (the machine unless a test replaced it).
const Platform& platform();

// Runs a line through platform().run.
std::string runOutput(const std::string& commandLine);
std::string runLastLine(const std::string& commandLine);

// Replaces the platform for its lifetime; made before any service starts.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform replacement);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform saved_;
};

}  // namespace sysinfo
