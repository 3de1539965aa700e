// The command filter and the shell recorder beside their bare parts, in the
// same run. Goals: checkLine on a full 25x80 screen within 2x of one search
// of the same pattern over the same text; recordOutput of 100 MiB to a
// mailbox of an in-process router within 1.1x of bare CMailbox::write of the
// same 8193-byte records.
#include <benchmark/benchmark.h>

#include <boost/regex.hpp>

#include <memory>
#include <string>

#include "remote_shell/RemoteShellRecorder.h"
#include "remote_shell/ShellCommandFilter.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace {

constexpr size_t kVolume = 100u * 1024 * 1024;
const std::string kPrompt = "^[^$]*\\$ ";
const std::string kBlock = "rm( .*)?";

// 24 full rows of output, then a prompt with a command filling its row.
std::string fullScreen()
{
    std::string out;
    for (int row = 0; row < 24; ++row)
        out += std::string(80, static_cast<char>('a' + row % 26)) + (row < 23 ? "\r\n" : "");
    out += "\r\nme:~$ ls -l " + std::string(68, 'x');
    return out;
}

void BM_CheckLine(benchmark::State& state)
{
    ShellCommandFilter filter({kPrompt}, {kBlock}, false);
    const std::string screen = fullScreen();
    filter.receiveShellOutput(screen.data(), screen.size());
    for (auto _ : state)
        benchmark::DoNotOptimize(filter.checkLine());
}
BENCHMARK(BM_CheckLine);

// The same pattern searched once over the screen's text.
void BM_OneSearch(benchmark::State& state)
{
    ShellCommandFilter filter({kPrompt}, {kBlock}, false);
    const std::string screen = fullScreen();
    filter.receiveShellOutput(screen.data(), screen.size());
    std::wstring text;
    for (const Cell& c : filter.currentScreen().image().first(25 * 80))
        text.push_back(static_cast<wchar_t>(c.character));
    const boost::wregex pattern(std::wstring(kPrompt.begin(), kPrompt.end()) + L"\n",
                                boost::regex_constants::egrep | boost::regex_constants::nosubs |
                                    boost::regex_constants::optimize);
    for (auto _ : state) {
        boost::wsmatch m;
        benchmark::DoNotOptimize(boost::regex_search(text, m, pattern));
    }
}
BENCHMARK(BM_OneSearch);

class LocalLink : public ShellLogLink {
public:
    explicit LocalLink(mrs::CMessageRouter& router, mrs::RAddress log)
        : router_(router)
        , log_(log)
    {
    }
    std::string sessionKey() override { return "K"; }
    bool requestFromBrain(const std::string&, StringMap&, StringMap& reply, int) override
    {
        reply = {{"recorderInfo", "R"}};
        return true;
    }
    bool requestFromNodeBrain(int32_t, const std::string&, StringMap&, StringMap& reply, int) override
    {
        reply = {{"success", "1"}, {"logAddress", log_.toString()}};
        return true;
    }
    bool sendToNode(int32_t, const std::string&, const StringMap&, int) override { return true; }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override
    {
        return router_.createMailbox();
    }

private:
    mrs::CMessageRouter& router_;
    mrs::RAddress log_;
};

// Drains the log mailbox after each 64 KiB chunk, outside the timing.
void drain(mrs::CMailbox& log)
{
    std::string payload;
    while (log.queuedFrames() > 0 && log.readPayload(payload, 0)) {
    }
}

void BM_RecordOutput(benchmark::State& state)
{
    mrs::CMessageRouter router(0);
    auto log = router.createMailbox();
    const mrs::RAddress address = log->allocateAddress();
    LocalLink link(router, address);
    ShellLogSession session(link, {}, {}, mrs::RAddress(0, 1, 0));
    const std::string chunk(64 * 1024, 'o');
    for (auto _ : state) {
        for (size_t done = 0; done < kVolume; done += chunk.size()) {
            session.recordOutput(chunk.data(), chunk.size());
            state.PauseTiming();
            drain(*log);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}
// Repeat with --benchmark_repetitions: the first run warms the queues.
BENCHMARK(BM_RecordOutput)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_BareWrite(benchmark::State& state)
{
    mrs::CMessageRouter router(0);
    auto log = router.createMailbox();
    const mrs::RAddress address = log->allocateAddress();
    auto box = router.createMailbox();
    const std::string record = "D" + std::string(8192, 'o');
    const size_t perChunk = 8; // 64 KiB of output
    for (auto _ : state) {
        for (size_t done = 0; done < kVolume; done += perChunk * 8192) {
            for (size_t i = 0; i < perChunk; ++i)
                box->write(address, record, 4000);
            state.PauseTiming();
            drain(*log);
            state.ResumeTiming();
        }
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * kVolume));
}
BENCHMARK(BM_BareWrite)->Unit(benchmark::kMillisecond)->Iterations(1);

} // namespace

BENCHMARK_MAIN();
