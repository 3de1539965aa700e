// The shell hub between a console on an in-process router stream and a
// shell, beside the shell process alone, in the same run. Goals: one
// keystroke from the console until bash's echo comes back as a data message
// within 2x of the process's own write-until-output echo (two more
// hand-overs: viewer reader to main loop, process thread to the stream);
// 100 MiB of output through hub and viewer within 1.3x of the process's
// output signal alone.
#include <benchmark/benchmark.h>

#include "misc/util/CGuid.h"
#include "misc/util/ev.h"
#include "remote_shell/RemoteShellProcessClient.h"
#include "remote_shell/RemoteShellProcessPosix.h"
#include "router/CMessageRouter.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr size_t kFlood = 100u * 1024 * 1024;

// HOME with a plain prompt, and the flood script; removed at exit.
struct BenchDir {
    std::string path;
    BenchDir()
    {
        char dir[] = "/tmp/zvhubbench-XXXXXX";
        if (mkdtemp(dir) == nullptr)
            std::abort();
        path = dir;
        std::ofstream(path + "/.bash_profile") << "PS1='$ '\n";
        std::ofstream(path + "/flood") << "#!/bin/sh\nstty raw -echo\nprintf R\nwhile read x; do head -c "
                                       << kFlood << " /dev/zero; done\n";
        chmod((path + "/flood").c_str(), 0755);
        setenv("HOME", path.c_str(), 1);
        RemoteShellProcessPosix::setLoginRecordFiles("/dev/null", "/dev/null");
    }
    ~BenchDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path, ec);
    }
};

const BenchDir& benchDir()
{
    static const BenchDir dir;
    return dir;
}

// The keystrokes of one round: a letter and its erasure keep bash's line short.
struct Key {
    const char* bytes;
    char echoed; // the echo holds this byte
};
constexpr Key kKeys[] = {{"a", 'a'}, {"\x7f", '\b'}};

// Output of a process, collected on its thread.
class Collector : public sigslot::has_slots<Collector> {
public:
    ~Collector() override { disconnect_all(); }
    void onOutput(RemoteShellProcess*, std::shared_ptr<const std::string> chunk)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            if (keepText)
                text += *chunk;
            bytes += chunk->size();
        }
        cond.notify_one();
    }
    bool waitForByte(char c)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return text.find(c) != std::string::npos; });
        text.clear();
        return true;
    }
    void waitForBytes(size_t total)
    {
        std::unique_lock<std::mutex> lock(mutex);
        cond.wait(lock, [&] { return bytes >= total; });
        text.clear();
    }
    std::mutex mutex;
    std::condition_variable cond;
    std::string text;
    size_t bytes = 0;
    bool keepText = true;
};

std::unique_ptr<RemoteShellProcessPosix> makeProcess(const std::string& path, ev::Context* context)
{
    benchDir();
    return std::make_unique<RemoteShellProcessPosix>(CGuid::generate(), context, RemoteShellProcess::kElevationDefault,
                                                     path);
}

// A hub on its own main loop thread, its one viewer on a stream whose far
// end is the benchmark's console.
struct HubRig {
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CStream> console, server;
    ev::RunnableContext loop;
    std::atomic<bool> quit{false};
    std::thread mainThread;
    std::unique_ptr<RemoteShellProcessClient> hub;
    RemoteShellMessageDecoder decoder;
    std::string text;
    size_t bytes = 0;
    bool keepText = true;

    explicit HubRig(const std::string& shell)
    {
        auto listener = router.createStreamListener(0);
        std::thread t([&] { server = listener->accept(10000); });
        console = router.createStream(listener->getAddress(), 10000);
        t.join();
        auto viewer = std::make_unique<RemoteShellViewer>(RemoteShellProcessClient::SessionNumber(1),
                                                          CGuid::generate(), server, &loop);
        hub = std::make_unique<RemoteShellProcessClient>(makeProcess(shell, &loop), std::move(viewer), &loop);
        mainThread = std::thread([this] {
            while (!quit.load())
                loop.exec(100);
        });
        hub->getProcess()->start(AThread::kDefaultStackSize);
    }
    ~HubRig()
    {
        hub->stopAll();
        quit = true;
        mainThread.join();
        hub.reset();
    }
    void type(const char* bytes)
    {
        const std::string frame = encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{{"i", bytes}}));
        console->write(frame.data(), frame.size(), -1);
    }
    // Reads data messages until the condition holds of what they carried.
    template <class Done>
    bool readUntil(Done done)
    {
        while (!done()) {
            std::string chunk;
            if (console->readBlocking(chunk, -1) < 0)
                return false;
            for (const auto& m : decoder.decodeAll(chunk))
                if (m->getType() == kRemoteShellData) {
                    const std::string& out = static_cast<const RemoteShellDataMessage&>(*m).getOutput();
                    if (keepText)
                        text += out;
                    bytes += out.size();
                }
        }
        return true;
    }
};

void BM_HubKeystrokeEcho(benchmark::State& state)
{
    HubRig rig("/bin/bash");
    if (!rig.readUntil([&] { return rig.text.find("$ ") != std::string::npos; }))
        state.SkipWithError("no prompt");
    size_t i = 0;
    for (auto _ : state) {
        const Key& key = kKeys[i++ % 2];
        rig.text.clear();
        rig.type(key.bytes);
        if (!rig.readUntil([&] { return rig.text.find(key.echoed) != std::string::npos; }))
            state.SkipWithError("stream ended");
    }
}
BENCHMARK(BM_HubKeystrokeEcho)->UseRealTime();

void BM_ProcessKeystrokeEcho(benchmark::State& state)
{
    auto process = makeProcess("/bin/bash", nullptr);
    Collector collector;
    process->output.connect(&collector, &Collector::onOutput);
    process->start(AThread::kDefaultStackSize);
    collector.waitForByte('$');
    size_t i = 0;
    for (auto _ : state) {
        const Key& key = kKeys[i++ % 2];
        process->write(key.bytes, 1);
        collector.waitForByte(key.echoed);
    }
    process->stop();
}
BENCHMARK(BM_ProcessKeystrokeEcho)->UseRealTime();

void BM_HubFlood(benchmark::State& state)
{
    HubRig rig(benchDir().path + "/flood");
    rig.readUntil([&] { return rig.text.find('R') != std::string::npos; });
    rig.keepText = false;
    size_t expected = rig.bytes;
    for (auto _ : state) {
        rig.type("\n");
        expected += kFlood;
        if (!rig.readUntil([&] { return rig.bytes >= expected; }))
            state.SkipWithError("stream ended");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
}
BENCHMARK(BM_HubFlood)->UseRealTime()->Iterations(3);

void BM_ProcessFlood(benchmark::State& state)
{
    auto process = makeProcess(benchDir().path + "/flood", nullptr);
    Collector collector;
    process->output.connect(&collector, &Collector::onOutput);
    process->start(AThread::kDefaultStackSize);
    collector.waitForByte('R');
    collector.keepText = false;
    size_t expected = collector.bytes;
    for (auto _ : state) {
        process->write("\n", 1);
        expected += kFlood;
        collector.waitForBytes(expected);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kFlood));
    process->stop();
}
BENCHMARK(BM_ProcessFlood)->UseRealTime()->Iterations(3);

} // namespace

BENCHMARK_MAIN();
