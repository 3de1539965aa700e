// System information replies. Goals, as project / reference time:
// - packetising a 1 MiB reply (escaping, the envelope, 8 KiB packets)
//   beside one zlib deflate of the same text: within 1.2x;
// - the 10,000-process table from request to its last packet through a
//   loopback router link, top's output captured once and replayed through
//   the runner seam, beside the reply's escaped text and one deflate of it:
//   within 2x;
// - one live table (top, sed and head through the runner, then the table)
//   beside the same pipeline through /bin/sh read into memory: reported.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <thread>

#include "bench/router/linked_routers.h"
#include "misc/util/escaped_map.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/IMessageRouterCluster.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/SIPlatform.h"
#include "sysinfo/SIProcesses.h"
#include "sysinfo/SITree.h"

using namespace sysinfo;

namespace {

const char* const kTopLine =
    "HOME=/zorvanbogus COLUMNS=384 top -c -b -n 1 | sed -n '/^$/,$p' | head -10002";

class Cluster : public mrs::IMessageRouterCluster {
public:
    explicit Cluster(mrs::CMessageRouter& r)
        : router_(r)
    {
    }
    bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 1 || router_.isLocalAddress(a); }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override
    {
        return router_.createMailbox();
    }

private:
    mrs::CMessageRouter& router_;
};

std::string sampleText(size_t size)
{
    static const char* const kWords[] = {"root", "1234", "S", "0.0", "/usr/bin/python3", "--flag", "sleep",
                                         "12:01.44", "kworker/0:1", "20", "0"};
    std::mt19937 rng(5);
    std::string out;
    while (out.size() < size) {
        out += kWords[rng() % (sizeof kWords / sizeof kWords[0])];
        out.push_back(rng() % 12 == 0 ? '\n' : ' ');
    }
    out.resize(size);
    return out;
}

size_t deflateOnce(const std::string& text)
{
    uLongf length = compressBound(text.size());
    std::string out(length, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &length, reinterpret_cast<const Bytef*>(text.data()), text.size(),
              Z_DEFAULT_COMPRESSION);
    return length;
}

// top's output once, its process lines repeated to 10,000 under ids that
// name no process.
const std::string& capturedTop()
{
    static const std::string text = [] {
        const std::string live = runCommand(kTopLine, RunLimits()).output;
        std::vector<std::string_view> lines = splitPieces(live);
        std::string out = "\n";
        size_t first = 0;
        while (first < lines.size() && lines[first].find("PID") == std::string_view::npos)
            ++first;
        if (first < lines.size())
            out += std::string(lines[first]);
        std::vector<std::string> rows;
        for (size_t i = first + 1; i < lines.size(); ++i) {
            std::string row(lines[i]);
            const size_t start = row.find_first_not_of(' ');
            const size_t end = row.find(' ', start);
            if (start != std::string::npos && end != std::string::npos)
                rows.push_back(row.substr(end));
        }
        if (rows.empty())
            rows.push_back(" root      20   0    9000   3000   2000 S   0.0   0.1   0:00.01 sleep 1000\n");
        for (int i = 0; i < 10000; ++i)
            out += std::to_string(3000000 + i) + rows[static_cast<size_t>(i) % rows.size()];
        return out;
    }();
    return text;
}

Platform replayedTop()
{
    Platform p = defaultPlatform();
    p.run = [](const std::string&) {
        RunResult r;
        r.started = true;
        r.status = 0;
        r.output = capturedTop();
        return r;
    };
    return p;
}

std::unique_ptr<ASIProvider> topProvider(SIReplySink& sink)
{
    auto p = std::make_unique<ASIProvider>(&sink);
    ASICategory* c = p->addCategory(std::make_unique<ASICategory>(p.get(), "Processes", "processes", false));
    c->addSubcategory(std::make_unique<CSITopProcessesSubcategory>(c, "top", 10000, "Processes"));
    return p;
}

// ---- packetising ---------------------------------------------------------------------

void BM_Packetise1MiB(benchmark::State& state)
{
    message_dispatcher::CDispatcher dispatcher(nullptr);
    CSIManager manager(&dispatcher, nullptr, ConferenceKey("K"),
                       [](SIReplySink& sink) { return std::make_unique<ASIProvider>(&sink); });
    size_t bytes = 0;
    manager.setTransport([&bytes](const mrs::RAddress&, const std::string& text, int32_t) {
        bytes += text.size();
        return true;
    });
    const StringMap reply{{"action", "GotSubcategoryInfo"}, {"tableData", sampleText(1 << 20)}};
    for (auto _ : state)
        manager.sendMessage(reply);
    benchmark::DoNotOptimize(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Packetise1MiB)->Unit(benchmark::kMillisecond);

void BM_Packetise1MiB_ZlibDeflate(benchmark::State& state)
{
    const std::string text = mapToEscapedString({{"action", "GotSubcategoryInfo"}, {"tableData", sampleText(1 << 20)}});
    for (auto _ : state)
        benchmark::DoNotOptimize(deflateOnce(text));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * (1 << 20));
}
BENCHMARK(BM_Packetise1MiB_ZlibDeflate)->Unit(benchmark::kMillisecond);

// ---- the 10,000-process table -----------------------------------------------------------

void BM_TopTable10000(benchmark::State& state)
{
    ScopedPlatform seam(replayedTop());
    benchlink::LinkedRouters routers;
    Cluster cluster(routers.a);
    message_dispatcher::CDispatcher dispatcher(&cluster);
    auto rep = routers.b.createMailbox();
    const mrs::RAddress repAddress = rep->allocateAddress();
    CSIManager manager(&dispatcher, nullptr, ConferenceKey("K"), topProvider);
    manager.setGrantedSenders({repAddress});

    std::mutex lock;
    std::condition_variable cond;
    int64_t ends = 0;
    std::atomic<bool> stop{false};
    std::thread reader([&] {
        mrs::RMailboxMessage m;
        while (!stop) {
            if (!rep->read(m, 100))
                continue;
            if (m.payload.find("transmission=end") != std::string::npos) {
                std::lock_guard<std::mutex> hold(lock);
                ++ends;
                cond.notify_all();
            }
        }
    });
    const message_dispatcher::CDispatchedMessage request(
        &dispatcher, "SystemInfo",
        {{"action", "GetSubcategoryInfo"}, {"catID", "processes"}, {"subcatID", "top_10000_processes"},
         {"respAddress", repAddress.toString()}},
        mrs::RAddress(repAddress.nodeID, repAddress.routerID, 0), mrs::RAddress(), false);
    int64_t done = 0;
    for (auto _ : state) {
        manager.processMessage(request);
        ++done;
        std::unique_lock<std::mutex> hold(lock);
        cond.wait(hold, [&] { return ends >= done; });
    }
    stop = true;
    reader.join();
}
BENCHMARK(BM_TopTable10000)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TopTable10000_EscapeAndDeflate(benchmark::State& state)
{
    ScopedPlatform seam(replayedTop());
    message_dispatcher::CDispatcher dispatcher(nullptr);
    CSIManager manager(&dispatcher, nullptr, ConferenceKey("K"), topProvider);
    ASISubcategory* top = manager.provider()->categories()[0]->subcategories()[0];
    SIGrid grid;
    std::vector<std::string> popup;
    top->gatherData(grid, popup);
    const StringMap reply = top->buildInfo(grid, popup);
    for (auto _ : state)
        benchmark::DoNotOptimize(deflateOnce(mapToEscapedString(reply)));
}
BENCHMARK(BM_TopTable10000_EscapeAndDeflate)->Unit(benchmark::kMillisecond);

void BM_TopTable10000_GatherOnly(benchmark::State& state)
{
    ScopedPlatform seam(replayedTop());
    message_dispatcher::CDispatcher dispatcher(nullptr);
    CSIManager manager(&dispatcher, nullptr, ConferenceKey("K"), topProvider);
    ASISubcategory* top = manager.provider()->categories()[0]->subcategories()[0];
    for (auto _ : state) {
        SIGrid grid;
        std::vector<std::string> popup;
        top->gatherData(grid, popup);
        benchmark::DoNotOptimize(top->buildInfo(grid, popup));
    }
}
BENCHMARK(BM_TopTable10000_GatherOnly)->Unit(benchmark::kMillisecond);

// ---- live --------------------------------------------------------------------------------

void BM_TopLive(benchmark::State& state)
{
    struct Sink : SIReplySink {
        void sendMessage(const StringMap&) override {}
        std::string conferenceKeyText() const override { return ""; }
    } sink;
    ASIProvider provider(&sink);
    ASICategory category(&provider, "Processes", "processes", false);
    CSITopProcessesSubcategory top(&category, "top", 10000, "Processes");
    for (auto _ : state) {
        SIGrid grid;
        std::vector<std::string> popup;
        top.gatherData(grid, popup);
        benchmark::DoNotOptimize(grid.size());
    }
}
BENCHMARK(BM_TopLive)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_TopLive_Shell(benchmark::State& state)
{
    for (auto _ : state) {
        FILE* p = popen(kTopLine, "r");
        std::string out;
        char buffer[4096];
        size_t n;
        while (p && (n = fread(buffer, 1, sizeof buffer, p)) > 0)
            out.append(buffer, n);
        if (p)
            pclose(p);
        benchmark::DoNotOptimize(out.size());
    }
}
BENCHMARK(BM_TopLive_Shell)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
