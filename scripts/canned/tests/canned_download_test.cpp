// A canned script's resource files fetched through this process's real
// "LocalFileTransfer" service from a second engine's anonymous share, with a
// gate in front of that engine that holds a download until the test lets it
// go: the text the shell gets, the renamed file, progress while it is held,
// a plain request meanwhile, an abort, and the errors where nothing can
// download.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <thread>

#include "filetransfer/tests/service_test_util.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "scripts/canned/CannedScriptHandler.h"
#include "scripts/canned/FileTransferDownload.h"

namespace fs = std::filesystem;
using canned::CannedScriptHandler;

namespace {

// One recorded send. The vector of these keeps the order of sending across both send methods,
// which lets a test compare the places of two different actions.
struct Sent {
    std::string to; // service, or "@" and the address for sendMessage
    StringMap map;
};

// The handler's session over the rig's dispatcher; everything runs on the
// test's own loop.
class LoopSession : public canned::CannedScriptSession {
public:
    // The session borrows both pointers, so the rig and the loop have to outlive it. An empty
    // server text stands for a session that knows no file-transfer server.
    LoopSession(message_dispatcher::CDispatcher* d, CallDelegator* c, std::string server)
        : dispatch(d)
        , delegate(c)
        , fileServer(std::move(server))
    {
    }
    std::string sessionKey() override { return "GSKEY"; }
    // Every key but the file server's reads as empty, so a handler that needs a further session
    // value has to have it added here.
    std::string sessionValue(const std::string& key) override
    {
        return key == "brain_file_transfer_server_address" ? fileServer : std::string();
    }
    void sendServiceMessage(const std::string& service, const StringMap& map) override { sent.push_back({service, map}); }
    void sendMessage(const mrs::RAddress& to, const std::string&, const StringMap& map) override
    {
        sent.push_back({"@" + to.toString(), map});
    }
    message_dispatcher::CDispatcher* dispatcher() override { return dispatch; }
    CallDelegator* delegator() override { return delegate; }

    // Returns copies in sending order, so a result stays valid while later sends grow the list.
    // The order between different actions is lost here; use sent itself for that.
    std::vector<Sent> of(const std::string& action) const
    {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (ftsvc::get(s.map, "action") == action)
                out.push_back(s);
        return out;
    }

    message_dispatcher::CDispatcher* dispatch;
    CallDelegator* delegate;
    std::string fileServer;
    std::vector<Sent> sent;
};

// Accepts the download's stream in the engine's place and holds it; once
// opened, it carries that stream and every later one to the engine both ways.
class Gate {
public:
    // The thread starts in the constructor's body, after the initialisers, so run() finds the
    // listener, the mutex and the flags already built although thread_ is declared behind them.
    Gate(mrs::CMessageRouter& router, const mrs::RAddress& engine)
        : router_(router)
        , engine_(engine)
        , listener_(router.createStreamListener(0))
    {
        thread_ = std::thread([this] { run(); });
    }
    // The accepting thread is joined before pipes_ is walked, because run() is what appends to
    // that vector and does so without the lock. pipe() does not look at stop_, so the second join
    // lasts until the carried streams have ended.
    ~Gate()
    {
        {
            std::lock_guard<std::mutex> hold(mutex_);
            stop_ = true;
        }
        changed_.notify_all();
        thread_.join();
        for (std::thread& t : pipes_)
            t.join();
    }
    mrs::RAddress address() const { return listener_->getAddress(); }
    // One way: nothing sets open_ back to false, so a stream that arrives later passes hold() at
    // its first wait.
    void open()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        open_ = true;
        changed_.notify_all();
    }
    // Waits (bounded) until a requester's stream has arrived, or has ended while held.
    bool waitArrived(size_t n = 1) { return wait([&] { return arrived_ >= n; }); }
    bool waitHeldStreamEnded() { return wait([&] { return heldEnded_; }); }
    // A copy taken under the lock, since the gate's thread may append another request while the
    // test reads this one.
    std::vector<StringMap> requests()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return requests_;
    }

private:
    // The predicate is tested with the mutex held, so it may read the flags directly. After 60
    // seconds without success the result is false, and the test's ASSERT fails instead of hanging.
    bool wait(const std::function<bool()>& pred)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(60), pred);
    }
    bool stopping()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return stop_;
    }
    // Serves one stream at a time: while hold() keeps one back, the next is not accepted. After
    // the gate opens, each stream gets two pipe threads and the loop is free for the next.
    void run()
    {
        while (!stopping()) {
            // The short timeout brings the loop back to stopping() about ten times a second; an
            // endless accept would block the destructor's join.
            std::shared_ptr<mrs::CStream> in = listener_->accept(100);
            if (!in || (in->readClosed() && in->writeClosed()))
                continue;
            std::string request;
            // The first payload is the download's request. It is parsed for the test to inspect,
            // and the raw text is kept to be passed on unchanged.
            if (in->read(request, 10000) <= 0)
                continue;
            {
                // The request is stored in the same locked step as the count, so once
                // waitArrived() returns true, requests().at(0) exists.
                std::lock_guard<std::mutex> hold(mutex_);
                requests_.push_back(escapedStringToMap(request));
                ++arrived_;
            }
            changed_.notify_all();
            std::vector<std::string> early;
            if (!hold(*in, early))
                continue;
            // The engine is contacted only now, after the gate has opened, so while a download is
            // held the engine has not heard of it.
            std::shared_ptr<mrs::CStream> out = router_.createStream(engine_, 10000);
            if (!out || out->write(request.data(), request.size(), 10000) <= 0)
                continue;
            // Replayed after the request and in arrival order, so the engine reads the same
            // sequence the requester wrote.
            for (const std::string& payload : early)
                out->write(payload.data(), payload.size(), 10000);
            // Both lambdas copy the shared pointers, so the two streams live until the later of
            // the two pipes has finished, even though run() has moved on.
            pipes_.emplace_back([in, out] { pipe(*in, *out); });
            pipes_.emplace_back([in, out] { pipe(*out, *in); });
        }
    }
    // Until the gate opens (true) or the requester ends its stream (false);
    // what the requester says meanwhile goes on once the gate opens.
    bool hold(mrs::CStream& in, std::vector<std::string>& early)
    {
        while (true) {
            {
                // The lock covers only the wait and is released before the read below; otherwise
                // open() and the destructor would be kept out while the stream is polled.
                std::unique_lock<std::mutex> hold(mutex_);
                if (stop_)
                    return false;
                // Waits up to 50 ms for a decision. On a timeout the predicate is still false and
                // control goes on to poll the stream, which is how an abort during the hold is
                // noticed.
                if (changed_.wait_for(hold, std::chrono::milliseconds(50), [&] { return open_ || stop_; }))
                    return !stop_;
            }
            std::string payload;
            // A zero timeout makes this a poll: a negative result is taken as the end of the
            // stream, zero as nothing said yet, and a positive one as a payload to keep.
            const int n = in.read(payload, 0);
            if (n < 0) {
                std::lock_guard<std::mutex> hold(mutex_);
                heldEnded_ = true;
                changed_.notify_all();
                return false;
            }
            if (n > 0)
                early.push_back(payload);
        }
    }
    // Copies one direction until reading or writing fails. A read of zero bytes counts as the end
    // only when the reading side is closed; otherwise it was a quiet 30 seconds and the loop goes
    // on.
    static void pipe(mrs::CStream& from, mrs::CStream& to)
    {
        std::string payload;
        while (true) {
            const int n = from.read(payload, 30000);
            if (n < 0 || (n > 0 && to.write(payload.data(), payload.size(), 30000) < 0))
                break;
            if (n == 0 && from.readClosed())
                break;
        }
        // Both streams are closed whichever side ended first, because the pipe of the other
        // direction works on the same two and has to end as well.
        to.close();
        from.close();
    }

    mrs::CMessageRouter& router_;
    mrs::RAddress engine_;
    std::shared_ptr<mrs::CStreamListener> listener_;
    // Guards stop_, open_, heldEnded_, arrived_ and requests_, which the test and the gate's
    // thread share. pipes_ is outside it and relies on the join order in the destructor.
    std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool open_ = false;
    bool heldEnded_ = false;
    size_t arrived_ = 0;
    std::vector<StringMap> requests_;
    std::thread thread_;
    std::vector<std::thread> pipes_;
};

struct ShellRun {
    std::string dir, script;
};

class CannedDownload : public ::testing::Test {
protected:
    // The handler goes first, while the session, the shell id and the loop it was given, and the
    // runs its slot appends to, still exist.
    void TearDown() override { handler.reset(); }

    void make(const std::string& server, bool serviceRuns = true)
    {
        session = std::make_unique<LoopSession>(&r.dispatcher, loop.callDelegator(), server);
        CannedScriptHandler::Options options;
        options.tempDir = tempReal;
        options.downloadMaker = canned::fileTransferDownloadMaker(
            &r.dispatcher, loop.callDelegator(), [serviceRuns]() -> std::optional<std::string> {
                // An empty optional says that no transfer service runs, and the request then has
                // to report that; any text inside the optional counts as a running one.
                if (!serviceRuns)
                    return std::nullopt;
                return std::string();
            });
        handler = std::make_unique<CannedScriptHandler>(session.get(), CannedScriptHandler::ConferenceKey("CKEY"),
                                                        "remote_shell", &shell, std::move(options));
        // The slot leaves errorText alone, so as far as the receiver goes a run counts as
        // successful and its report carries error 0.
        handler->runScript.connect(&slots, [this](ScriptHandler*, std::string, std::string dir, std::string script,
                                                  bool) { runs.push_back({dir, script}); });
    }
    void request(const std::string& commands, StringMap more = {})
    {
        more["commands"] = commands;
        // emplace() does not replace a key that is already there, so a test can pass its own shell
        // or representative in the extra values.
        more.emplace("shellID", shell.toString());
        more.emplace("repGSNumber", "5");
        handler->handleRequest(more);
    }
    void requestWithFiles(const std::string& commands, const std::string& token, const StringMap& names,
                          const std::string& address)
    {
        // The name table is a map of its own, escaped into a single value of the request. Its keys
        // are matched with the extension of an arriving file, and its values are the names those
        // files get.
        request(commands,
                {{"downloadToken", token}, {"responseAddress", address}, {"csfiles", mapToEscapedString(names)}});
    }
    // Slots and session calls run on the test's thread inside this pump, so runs and sent need no
    // lock. The limit is 60 seconds.
    bool pumpUntil(const std::function<bool()>& cond) { return dsptest::pumpUntil(loop, cond, 60000); }
    std::string share(const std::string& name, const std::string& text)
    {
        r.tree.put(name, text);
        return r.server->shareFilesAnonymously({r.tree.file(name)}, 0);
    }
    // Sorted, because a directory is listed in no particular order and the tests compare by index.
    static std::vector<std::string> entries(const std::string& dir)
    {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(dir))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // Declared first and so destroyed last: the loop, the session and the handler all work on top
    // of this rig.
    ftsvc::Rig r;
    ev::RunnableContext loop;
    zvtest::TempDir temp{"zvcanned"};
    // Resolved, with links followed, because the tests compare the start of the shell's directory
    // with this very text.
    std::string tempReal = fs::canonical(temp.path()).string();
    CGuid shell = CGuid::generate();
    std::unique_ptr<LoopSession> session;
    sigslot::has_slots<> slots;
    std::unique_ptr<CannedScriptHandler> handler;
    std::vector<ShellRun> runs;
};

} // namespace

TEST_F(CannedDownload, TheSharedFileArrivesUnderItsNameAndTheScriptCatsIt)
{
    const std::string token = share("notes.res", "line one\nline two\n");
    make(r.serverAddress());
    // The shared file is notes.res, so the key "res" picks the new name. That name holds a space,
    // which makes the quoting in the script matter.
    requestWithFiles("cat %RESOURCE_FILE%\r\n", token, {{"res", "my notes.txt"}}, "9.8.7");
    EXPECT_TRUE(handler->hasDownload());
    ASSERT_TRUE(pumpUntil([&] { return !runs.empty(); })) << "the script never ran";
    ASSERT_EQ(runs.size(), 1u);
    const std::string dir = runs[0].dir;
    ASSERT_EQ(dir.rfind(tempReal + "/cs-", 0), 0u) << dir;
    EXPECT_EQ(runs[0].script, "cat \"" + dir + "my notes.txt\"\n");
    std::ifstream in(dir + "my notes.txt");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text, "line one\nline two\n");
    // Only the marker and the renamed file: no partial or leftover names.
    const std::vector<std::string> names = entries(dir);
    // Checked before the indexes below are used. In sorted order "my notes.txt" comes ahead of the
    // marker, as m sorts before z.
    ASSERT_EQ(names.size(), 2u);
    EXPECT_EQ(names[0], "my notes.txt");
    EXPECT_EQ(names[1].rfind("zorvan", 0), 0u);
    EXPECT_FALSE(handler->hasDownloadTimer());
    EXPECT_TRUE(session->of("MessageToConference").empty());
    ASSERT_EQ(session->of("TransferComplete").size(), 1u);
    const auto done = session->of("CannedScriptComplete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].map.at("error"), "0");
    // The report follows the transfer's.
    size_t transfer = 0, complete = 0;
    // The two counts above are both 1, so the last match is the only one. Were either left at its
    // starting 0 by mistake, the strict comparison could not pass by accident with both equal.
    for (size_t i = 0; i < session->sent.size(); ++i) {
        const std::string action = ftsvc::get(session->sent[i].map, "action");
        if (action == "TransferComplete")
            transfer = i;
        if (action == "CannedScriptComplete")
            complete = i;
    }
    EXPECT_LT(transfer, complete);
}

TEST_F(CannedDownload, AHeldDownloadReportsProgressToItsOwnAddressThroughAPlainRequestAndRunsOnce)
{
    const std::string token = share("run.sh", "echo from-resource\n");
    // The gate takes the server's place in the session and connects onward to the real engine, so
    // the handler needs no knowledge of it.
    Gate gate(r.router, r.server->getListenerAddress());
    make(gate.address().toString());
    requestWithFiles("sh %RESOURCE_FILE%", token, {{"sh", "run.sh"}}, "9.8.7");
    ASSERT_TRUE(gate.waitArrived());
    EXPECT_EQ(ftsvc::get(gate.requests().at(0), "request"), "get anonymous file");
    EXPECT_EQ(ftsvc::get(gate.requests().at(0), "token"), token);
    ASSERT_TRUE(handler->hasDownloadTimer());
    // The timer asks the service; its answer goes to the download's address.
    ASSERT_TRUE(pumpUntil([&] { return !session->of("GotTransferProgress").empty(); }));

    // A plain request meanwhile runs at once and clears the shared address.
    request("echo newer");
    // Nothing has been pumped since the request, so this also shows that a request without files
    // runs before handleRequest() returns.
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].script, "echo newer\n");
    // Counting first makes the next wait stand for a progress message sent after the plain
    // request, not for one from before it.
    const size_t before = session->of("GotTransferProgress").size();
    ASSERT_TRUE(pumpUntil([&] { return session->of("GotTransferProgress").size() > before; }));
    for (const Sent& p : session->of("GotTransferProgress")) {
        EXPECT_EQ(p.to, "@" + mrs::RAddress("9.8.7").toString());
        EXPECT_EQ(p.map.at("shellID"), shell.toString());
    }

    gate.open();
    ASSERT_TRUE(pumpUntil([&] { return runs.size() >= 2; }));
    EXPECT_EQ(runs[1].script, "sh \"" + runs[1].dir + "run.sh\"\n");
    EXPECT_NE(runs[1].dir, runs[0].dir);
    EXPECT_TRUE(fs::exists(runs[1].dir + "run.sh"));
    // The download has ended: it ran its own script, once.
    EXPECT_FALSE(handler->hasDownloadTimer());
    EXPECT_EQ(runs.size(), 2u);
    EXPECT_EQ(session->of("TransferComplete").size(), 1u);
    // One report belongs to the plain request and one to the download, while the single
    // TransferComplete belongs to the download alone.
    EXPECT_EQ(session->of("CannedScriptComplete").size(), 2u);
}

TEST_F(CannedDownload, AnAbortWhileHeldCancelsTheTransferAndRunsNothing)
{
    const std::string token = share("big.dat", std::string(100000, 'x'));
    Gate gate(r.router, r.server->getListenerAddress());
    make(gate.address().toString());
    requestWithFiles("cat %RESOURCE_FILE%", token, {{"dat", "big.dat"}}, "9.8.7");
    // Waiting for the arrival makes sure that the abort meets a transfer already under way rather
    // than one still being set up.
    ASSERT_TRUE(gate.waitArrived());
    const std::string dir = handler->getResourceDirectory();
    handler->abortCannedScript();
    EXPECT_FALSE(handler->hasDownload());
    EXPECT_FALSE(handler->hasDownloadTimer());
    // The service ends the engine's transfer: its stream goes.
    ASSERT_TRUE(gate.waitHeldStreamEnded());
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(session->sent.empty());
    // The abort leaves the request's directory and its marker in place; only the downloaded
    // content must be absent.
    const std::vector<std::string> names = entries(dir);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_EQ(names[0].rfind("zorvan", 0), 0u);
}

TEST_F(CannedDownload, WithoutAServerOrAServiceTheRequestReportsWhy)
{
    struct Case {
        bool address;
        bool service;
        // A fragment of the error text that tells the two causes apart.
        const char* why;
    } cases[] = {{false, true, "file-transfer server"}, {true, false, "file-transfer service"}};
    const std::string token = share("a.txt", "a");
    for (const Case& c : cases) {
        runs.clear();
        // A fresh session comes with each call, so the single report expected below belongs to
        // this case.
        make(c.address ? r.serverAddress() : std::string(), c.service);
        requestWithFiles("cat %RESOURCE_FILE%", token, {{"txt", "a.txt"}}, "9.8.7");
        EXPECT_TRUE(runs.empty());
        EXPECT_FALSE(handler->hasDownload());
        const auto done = session->of("CannedScriptComplete");
        ASSERT_EQ(done.size(), 1u) << c.why;
        EXPECT_EQ(done[0].map.at("error"), "1");
        EXPECT_NE(done[0].map.at("errmsg").find(c.why), std::string::npos) << done[0].map.at("errmsg");
    }
}

TEST_F(CannedDownload, ATokenTheServerRefusesRunsNothing)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    make(r.serverAddress());
    requestWithFiles("cat %RESOURCE_FILE%", "not-a-share", {{"txt", "a.txt"}}, "9.8.7");
    // The log line is the signal to wait for, because a refused token leaves runs empty from start
    // to end.
    ASSERT_TRUE(pumpUntil([&] { return log.contains("Resource transfer download failed for reason"); }))
        << log.text();
    EXPECT_FALSE(handler->hasDownloadTimer());
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(session->of("TransferComplete").empty());
    // A line feed straight after the colon and blank would mean that the reason was left out.
    EXPECT_FALSE(log.contains("Resource transfer download failed for reason: \n")) << "a reason is given";
    const auto done = session->of("CannedScriptComplete");
    ASSERT_EQ(done.size(), 1u) << "the representative hears of it";
    EXPECT_EQ(done[0].map.at("error"), "1");
}
