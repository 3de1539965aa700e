// A shell on a pseudo-terminal beside a bare pseudo-terminal running the
// same child, in the same run. Goals: one byte written until its echo is
// emitted as output within 1.5x of the bare echo round trip; 100 MiB of
// output through the shell process within 1.2x of a bare loop of reads of
// the reader's block size.
#include <benchmark/benchmark.h>

#include "misc/util/CGuid.h"
#include "remote_shell/RemoteShellProcessPosix.h"

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <signal.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utmp.h>

namespace {

constexpr size_t kFlood = 100u * 1024 * 1024;

// The scripts' directory, removed at exit.
struct ScriptDir {
    std::string path;
    ScriptDir()
    {
        char dir[] = "/tmp/zvshellbench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        path = dir;
    }
    ~ScriptDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

// The child of both sides: raw terminal, a ready mark, then echo or flood.
std::string script(const char* name, const std::string& body)
{
    static const ScriptDir dir;
    const std::string path = dir.path + "/" + name;
    std::ofstream(path) << "#!/bin/sh\nstty raw -echo\nprintf R\n" << body << "\n";
    chmod(path.c_str(), 0755);
    return path;
}

const std::string& echoScript()
{
    static const std::string path = script("echo", "exec cat");
    return path;
}

const std::string& floodScript()
{
    static const std::string path
        = script("flood", "while read x; do head -c " + std::to_string(kFlood) + " /dev/zero; done");
    return path;
}

// Output of a shell process, counted on its thread.
class Counter : public sigslot::has_slots<Counter> {
public:
    ~Counter() override { disconnect_all(); }
    // Wakes the waiter only once its total is reached.
    void onOutput(RemoteShellProcess*, std::shared_ptr<const std::string> chunk)
    {
        bool done = false;
        {
            std::lock_guard<std::mutex> lock(mutex);
            bytes += chunk->size();
            done = bytes >= target;
        }
        if (done)
            cond.notify_one();
    }
    void waitFor(size_t total)
    {
        std::unique_lock<std::mutex> lock(mutex);
        target = total;
        cond.wait(lock, [&] { return bytes >= total; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    size_t bytes = 0;
    size_t target = 0;
};

struct Shell {
    Counter counter;
    std::unique_ptr<RemoteShellProcessPosix> process;
    explicit Shell(const std::string& path)
    {
        RemoteShellProcessPosix::setLoginRecordFiles("/dev/null", "/dev/null");
        process = std::make_unique<RemoteShellProcessPosix>(CGuid::generate(), nullptr,
                                                            RemoteShellProcess::kElevationDefault, path);
        process->output.connect(&counter, &Counter::onOutput);
        process->start(AThread::kDefaultStackSize);
        counter.waitFor(1); // "R"
    }
};

// The same child on a pseudo-terminal of the benchmark's own.
struct BarePty {
    int master = -1;
    pid_t pid = -1;
    explicit BarePty(const std::string& path)
    {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        grantpt(master);
        unlockpt(master);
        const std::string slave = ptsname(master);
        pid = fork();
        if (pid == 0) {
            setsid();
            const int s = open(slave.c_str(), O_RDWR);
            dup2(s, 0);
            dup2(s, 1);
            dup2(s, 2);
            execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
        char c = 0;
        while (::read(master, &c, 1) != 1 || c != 'R') {
        }
    }
    ~BarePty()
    {
        close(master);
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
    // Blocks until at least one byte arrives; up to n bytes.
    ssize_t readSome(char* buffer, size_t n)
    {
        struct pollfd p = {master, POLLIN, 0};
        poll(&p, 1, -1);
        return ::read(master, buffer, n);
    }
};

// Each iteration is kEchoes round trips. On the shell's side the next byte
// is written by the output slot itself, on the shell's thread, so no hand-off
// to the benchmark's thread is timed but the one at the end of the batch.
constexpr int kEchoes = 100;

class Echoer : public sigslot::has_slots<Echoer> {
public:
    ~Echoer() override { disconnect_all(); }
    void onOutput(RemoteShellProcess* process, std::shared_ptr<const std::string> chunk)
    {
        int left = 0;
        {
            std::lock_guard<std::mutex> lock(mutex);
            pending -= static_cast<int>(chunk->size());
            if (pending > 0)
                return;
            left = --rounds;
            if (left > 0)
                pending = 1;
        }
        if (left > 0)
            process->write("a", 1);
        else
            cond.notify_one();
    }
    void run(RemoteShellProcess& process)
    {
        std::unique_lock<std::mutex> lock(mutex);
        rounds = kEchoes;
        pending = 1;
        lock.unlock();
        process.write("a", 1);
        lock.lock();
        cond.wait(lock, [&] { return rounds == 0; });
    }
    std::mutex mutex;
    std::condition_variable cond;
    int rounds = 0;
    int pending = 0;
};

void BM_ShellEchoRoundTrip(benchmark::State& state)
{
    Shell shell(echoScript());
    Echoer echoer;
    shell.process->output.connect(&echoer, &Echoer::onOutput);
    for (auto _ : state)
        echoer.run(*shell.process);
    state.counters["us_per_echo"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kEchoes / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_ShellEchoRoundTrip)->UseRealTime();

void BM_BarePtyEchoRoundTrip(benchmark::State& state)
{
    BarePty pty(echoScript());
    char c = 0;
    for (auto _ : state) {
        for (int i = 0; i < kEchoes; ++i) {
            if (::write(pty.master, "a", 1) != 1)
                state.SkipWithError("write failed");
            while (pty.readSome(&c, 1) != 1) {
            }
        }
    }
    state.counters["us_per_echo"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * kEchoes / 1e6, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_BarePtyEchoRoundTrip)->UseRealTime();

void BM_ShellFloodThroughput(benchmark::State& state)
{
    Shell shell(floodScript());
    size_t expected = shell.counter.bytes;
    for (auto _ : state) {
        shell.process->write("\n", 1);
        expected += kFlood;
        shell.counter.waitFor(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
}
BENCHMARK(BM_ShellFloodThroughput)->UseRealTime()->Iterations(3);

void BM_BarePtyFloodThroughput(benchmark::State& state)
{
    BarePty pty(floodScript());
    char block[RemoteShellProcessPosix::kReadBlock];
    for (auto _ : state) {
        if (::write(pty.master, "\n", 1) != 1)
            state.SkipWithError("write failed");
        size_t got = 0;
        while (got < kFlood) {
            const ssize_t n = ::read(pty.master, block, sizeof block);
            if (n > 0)
                got += static_cast<size_t>(n);
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
}
BENCHMARK(BM_BarePtyFloodThroughput)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
