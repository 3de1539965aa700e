// A 16 KiB canned script (a mailbox message holds at most 16384 bytes)
// dense with both resource variables and carriage-return line ends, made
// into the text the shell gets, beside the same passes done with plain
// std::string find/replace in place, each later pass rescanning the whole
// text. Goal, as project / reference time:
//   BM_PrepareScript / BM_FindReplacePasses <= 1.2.
// A canned script with a 10 MiB resource file, from the request to the text
// handed to the shell (download through the "LocalFileTransfer" service,
// rename, substitution, run signal), beside the bare anonymous download of
// that file on an engine of its own, in the same run. Goal:
//   BM_CannedScriptWithResource / BM_BareAnonymousDownload <= 1.1.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unistd.h>

#include "bench/filetransfer/one_router_services.h"
#include "misc/util/escaped_map.h"
#include "scripts/canned/CannedScriptHandler.h"
#include "scripts/canned/FileTransferDownload.h"

namespace {

const std::string kDir = "/home/user/.local/share/app/tmp/cs-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/";
const std::string kFile = kDir + "resource file.sh";

std::string denseScript()
{
    const std::string line = "cat %RESOURCE_FILE% \"%RESOURCE_FILE%\" \"%RESOURCE_DIR%x\" %RESOURCE_DIR%y\r\n";
    std::string text;
    while (text.size() + line.size() <= 16384)
        text += line;
    return text;
}

void replacePass(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string findReplacePasses(std::string text)
{
    const std::string qf = "\"" + kFile + "\"";
    const std::string qd = "\"" + kDir + "\"";
    replacePass(text, "\"%RESOURCE_FILE%\"", qf);
    replacePass(text, "%RESOURCE_FILE%", qf);
    replacePass(text, "\"%RESOURCE_DIR%\"", qd);
    replacePass(text, "\"%RESOURCE_DIR%", "\"" + kDir);
    replacePass(text, "%RESOURCE_DIR%", qd);
    text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
    replacePass(text, "\r\n", "\n");
    replacePass(text, "\r", "\n");
    text += '\n';
    return text;
}

void BM_PrepareScript(benchmark::State& st)
{
    const std::string script = denseScript();
    for (auto _ : st)
        benchmark::DoNotOptimize(canned::prepareScript(script, kDir, kFile));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * script.size()));
}

void BM_FindReplacePasses(benchmark::State& st)
{
    const std::string script = denseScript();
    if (findReplacePasses(script) != canned::prepareScript(script, kDir, kFile)) {
        st.SkipWithError("the two forms differ");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(findReplacePasses(script));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * script.size()));
}

// ---- the resource download --------------------------------------------------

constexpr int64_t kResourceBytes = 10LL * 1024 * 1024;

// The handler's session: reports go nowhere.
class QuietSession : public canned::CannedScriptSession {
public:
    QuietSession(message_dispatcher::CDispatcher* d, CallDelegator* c, std::string server)
        : dispatch(d)
        , delegate(c)
        , fileServer(std::move(server))
    {
    }
    std::string sessionKey() override { return "GSKEY"; }
    std::string sessionValue(const std::string& key) override
    {
        return key == "brain_file_transfer_server_address" ? fileServer : std::string();
    }
    void sendServiceMessage(const std::string&, const StringMap&) override {}
    void sendMessage(const mrs::RAddress&, const std::string&, const StringMap&) override {}
    message_dispatcher::CDispatcher* dispatcher() override { return dispatch; }
    CallDelegator* delegator() override { return delegate; }

    message_dispatcher::CDispatcher* dispatch;
    CallDelegator* delegate;
    std::string fileServer;
};

struct World : benchft::OneRouterServices {
    World() : OneRouterServices("zvcanned-bench", {"/share", "/out", "/cs"})
    {
        std::string block;
        while (block.size() < (1 << 20))
            block += "a line of the representative's resource text\n";
        block.resize(1 << 20);
        benchft::writeRepeated(dir + "/share/resource.txt", kResourceBytes, block);
        token = server->shareFilesAnonymously({dir + "/share/resource.txt"}, 0);
        direct = std::make_unique<benchft::DirectRequester>(FileTransferService2::routerStreams(router));
        session = std::make_unique<QuietSession>(&dispatcher, loop.callDelegator(),
                                                 server->getListenerAddress().toString());
    }
    ~World()
    {
        session.reset();
        service.reset();
        direct.reset();
    }

    std::unique_ptr<benchft::DirectRequester> direct;
    std::unique_ptr<QuietSession> session;
    std::string token;
};

World& world()
{
    static World* w = new World();
    return *w;
}

void BM_CannedScriptWithResource(benchmark::State& state)
{
    World& w = world();
    const std::string request = mapToEscapedString({{"txt", "notes.txt"}});
    for (auto _ : state) {
        state.PauseTiming();
        canned::CannedScriptHandler::Options options;
        options.tempDir = w.dir + "/cs";
        options.downloadMaker = canned::fileTransferDownloadMaker(
            &w.dispatcher, w.loop.callDelegator(), []() -> std::optional<std::string> { return std::string(); });
        const CGuid shell = CGuid::generate();
        auto handler = std::make_unique<canned::CannedScriptHandler>(
            w.session.get(), canned::CannedScriptHandler::ConferenceKey("CKEY"), "remote_shell", &shell,
            std::move(options));
        std::string script;
        sigslot::has_slots<> slots;
        handler->runScript.connect(&slots, [&script, &w](ScriptHandler*, std::string, std::string, std::string text,
                                                         bool) {
            script = std::move(text);
            // Ends the loop below once the handler has finished this call.
            w.loop.callDelegator()->defer([] { throw ev::ExitException(0, "ran"); });
        });
        state.ResumeTiming();
        handler->handleRequest({{"shellID", shell.toString()},
                                {"commands", "cat %RESOURCE_FILE%"},
                                {"repGSNumber", "5"},
                                {"downloadToken", w.token},
                                {"responseAddress", "1.2.3"},
                                {"csfiles", request}});
        if (handler->hasDownloadTimer())
            w.loop.exec(120000);
        state.PauseTiming();
        struct stat st {};
        const std::string file = handler->getResourceDirectory() + "notes.txt";
        if (script != "cat \"" + file + "\"\n" || ::stat(file.c_str(), &st) != 0 || st.st_size != kResourceBytes) {
            state.SkipWithError("the script did not get the downloaded file");
            break;
        }
        handler.reset(); // its directory goes with it
        state.ResumeTiming();
    }
    state.SetBytesProcessed(state.iterations() * kResourceBytes);
}

void BM_BareAnonymousDownload(benchmark::State& state)
{
    World& w = world();
    const std::string target = w.dir + "/out/resource.txt";
    for (auto _ : state) {
        state.PauseTiming();
        ::unlink(target.c_str());
        state.ResumeTiming();
        if (w.direct->startAnonymousDownload(w.dir + "/out", w.server->getListenerAddress(), w.token, {}, false, true,
                                             true) < 1) {
            state.SkipWithError("the download did not start");
            break;
        }
        if (w.direct->wait() != "finished") {
            state.SkipWithError("the download did not finish");
            break;
        }
    }
    state.SetBytesProcessed(state.iterations() * kResourceBytes);
}

} // namespace

BENCHMARK(BM_PrepareScript);
BENCHMARK(BM_FindReplacePasses);
BENCHMARK(BM_CannedScriptWithResource)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK(BM_BareAnonymousDownload)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(10);
BENCHMARK_MAIN();
