// Requesting-side transfer operations: the completion and file rules fed
// event by event, the deleted-file entries, cancels, prompts nobody answers,
// the operation contexts, and against the service an anonymous download and
// the watcher of transfers the other side starts.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "filetransfer/TransferOperation.h"
#include "filetransfer/tests/service_test_util.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"

using file_transfer::TransferOperation;
using file_transfer::TransferOperationRemote;
using ftsvc::get;
using ftsvc::Rig;
using message_dispatcher::CDispatchedMessage;

namespace {

// What an operation announces, in order.
struct Signals : sigslot::has_slots<Signals> {
    explicit Signals(TransferOperation& op)
    {
        op.eventStarted.connect(this, [this](TransferOperation*) { seen.push_back("started"); });
        op.eventFileStarted.connect(this, [this](TransferOperation*) { seen.push_back("file"); });
        op.eventProgress.connect(this, [this](TransferOperation*) { seen.push_back("progress"); });
        op.eventFileEnded.connect(this, [this](TransferOperation*, std::string text) {
            seen.push_back("ended:" + text);
        });
        op.eventFinished.connect(this, [this](TransferOperation*) { seen.push_back("finished"); });
    }
    ~Signals() override { disconnect_all(); }
    std::vector<std::string> seen;
};

CDispatchedMessage event(message_dispatcher::CDispatcher* d, const StringMap& values)
{
    return CDispatchedMessage(d, "LocalFileTransfer", values, mrs::RAddress(), mrs::RAddress(), true);
}

// A running remote operation made from a download's Started event.
std::unique_ptr<TransferOperationRemote> started(message_dispatcher::CDispatcher* d, CallDelegator* delegator,
                                                 const std::string& handle = "7")
{
    return TransferOperationRemote::create(
        d, delegator,
        event(d, {{"action", "DownloadTransferStarted"},
                  {"ftsName", ""},
                  {"transferHandle", handle},
                  {"context", "remote_init:9"},
                  {"ckey", "ck"},
                  {"fileCount", "2"},
                  {"remoteFullPaths", "/r/a;/r/b;"},
                  {"localFullPath", "/l"},
                  {"info", mapToEscapedString({{"initiating_gsnumber", "9"}, {"correlation_id_prefix", "cp"}})}}));
}

}  // namespace

TEST(TransferOperation, CompletionAndFileRules)
{
    struct Case {
        std::vector<std::string> files;  // file end reasons; "open" leaves a file open
        std::string reason;              // of the end event
        std::string hadErrors;
        int32_t result;
        std::string text;
        std::vector<std::string> signals;  // after "started"
    };
    const std::vector<Case> cases{
        {{"finished"}, "finished", "", 1, "", {"file", "ended:", "finished"}},
        {{"skipped"}, "finished", "", 3, "", {"file", "ended:why", "finished"}},
        {{"finished"}, "finished", "1", 3, "", {"file", "ended:", "finished"}},
        {{"open"}, "finished", "", 1, "", {"file", "ended:unknown", "finished"}},
        {{"canceled"}, "canceled", "", 2, "", {"file", "ended:why", "finished"}},
        {{"cancelled"}, "cancelled", "", 2, "", {"file", "ended:why", "finished"}},
        {{"error", "finished"}, "finished", "", 3, "", {"file", "ended:why", "file", "ended:", "finished"}},
        {{}, "strange", "", 4, "internal error", {"finished"}},
    };
    message_dispatcher::CDispatcher dispatcher(nullptr);
    LogCapture log({{BC_FT, BL_ERROR}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.reason + "/" + (c.files.empty() ? "" : c.files[0]));
        auto op = started(&dispatcher, nullptr);
        ASSERT_TRUE(op);
        EXPECT_EQ(op->getKind(), TransferOperation::kDownload);
        EXPECT_EQ(op->getTheirGsnumber(), "9");
        EXPECT_EQ(op->getCorrelationIdPrefix(), "cp");
        EXPECT_EQ(op->getFileCount(), 2);
        Signals s(*op);
        for (size_t i = 0; i < c.files.size(); ++i) {
            op->onFileTransferEvent(event(&dispatcher, {{"action", "DownloadFileStarted"},
                                                        {"fileIndex", std::to_string(i)},
                                                        {"fileSize", "12"},
                                                        {"localFilename", "/l/f"}}));
            if (c.files[i] != "open")
                op->onFileTransferEvent(event(&dispatcher, {{"action", "DownloadFileEnded"},
                                                            {"reason", c.files[i]},
                                                            {"failureReason", "why"},
                                                            {"is_tag", "t1"}}));
        }
        op->onFileTransferEvent(
            event(&dispatcher, {{"action", "DownloadTransferEnded"}, {"reason", c.reason}, {"hadErrors", c.hadErrors}}));
        EXPECT_EQ(op->getResult(), c.result);
        EXPECT_EQ(op->getResultText(), c.text);
        EXPECT_EQ(s.seen, c.signals);
        EXPECT_EQ(op->getState(), TransferOperation::kFinished);
        // Later events change nothing.
        EXPECT_TRUE(op->onFileTransferEvent(event(&dispatcher, {{"action", "DownloadTransferEnded"}, {"reason", "x"}})));
        EXPECT_EQ(op->getResult(), c.result);
    }
    EXPECT_EQ(log.count(BC_FT, BL_ERROR, "unhandled reason code [strange] when transfer ended"), 1u);
    // A file's cancelled spellings both count as cancelled.
    for (const char* word : {"canceled", "cancelled"}) {
        auto op = started(&dispatcher, nullptr);
        op->onFileTransferEvent(event(&dispatcher, {{"action", "UploadFileStarted"}}));
        op->onFileTransferEvent(event(&dispatcher, {{"action", "UploadFileEnded"}, {"reason", word}}));
        EXPECT_EQ(op->getFileResult(), TransferOperation::kFileCancelled) << word;
    }
    auto op = started(&dispatcher, nullptr);
    EXPECT_FALSE(op->onFileTransferEvent(event(&dispatcher, {{"action", "SomethingElse"}})));
}

// Sizes and indexes read as a stream reads them, whichever way the text is read.
TEST(TransferOperation, NumbersReadAsAStreamReadsThem)
{
    struct Case {
        std::string text;
        int64_t size;   // as "fileSize" (signed)
        int64_t index;  // as "fileIndex" (unsigned)
    };
    const std::vector<Case> cases{
        {"12", 12, 12},
        {"12abc", 12, 12},
        {"0007", 7, 7},
        {" 7", 7, 7},
        {"+8", 8, 8},
        {"-3", -3, 0},
        {"-", 0, 0},
        {"--5", 0, 0},
        {"abc", 0, 0},
        {"", 0, 0},
        {"9223372036854775807", 9223372036854775807LL, 9223372036854775807LL},
        {"99999999999999999999", 0, 0},
        {"-99999999999999999999", 0, 0},
    };
    message_dispatcher::CDispatcher dispatcher(nullptr);
    auto op = started(&dispatcher, nullptr);
    for (const Case& c : cases) {
        op->onFileTransferEvent(
            event(&dispatcher, {{"action", "DownloadFileStarted"}, {"fileSize", c.text}, {"fileIndex", c.text}}));
        EXPECT_EQ(op->getCurrentFileSize(), c.size) << "[" << c.text << "]";
        EXPECT_EQ(op->getCurrentFileIndex(), c.index) << "[" << c.text << "]";
    }
}

TEST(TransferOperation, DeletedFileEntriesAreFilesOfTheirOwn)
{
    message_dispatcher::CDispatcher dispatcher(nullptr);
    auto op = started(&dispatcher, nullptr);
    Signals s(*op);
    op->onFileTransferEvent(event(&dispatcher, {{"action", "DeletedFiles"},
                                                {"firstFileIndex", "500"},
                                                {"deletedFileCount", "2"},
                                                {"deletedFile0", mapToEscapedString({{"path", "/a"}, {"fileSize", "3"}})},
                                                {"deletedFile1", mapToEscapedString({{"path", "/b"},
                                                                                     {"fileSize", "4"},
                                                                                     {"failureReason", "busy"}})}}));
    EXPECT_EQ(s.seen, (std::vector<std::string>{"file", "ended:", "file", "ended:busy"}));
    EXPECT_EQ(op->getCurrentFileIndex(), 502);
    EXPECT_EQ(op->getLocalFilename(), "/b");
    EXPECT_EQ(op->getCurrentFileSize(), 4);
    EXPECT_TRUE(op->getHadFileError());
    // Entries are found by their index's own text only; a missing one is an empty entry.
    std::vector<std::string> paths;
    op->eventFileStarted.connect(&s, [&](TransferOperation* o) { paths.push_back(o->getLocalFilename()); });
    op->onFileTransferEvent(event(&dispatcher, {{"action", "DeletedFiles"},
                                                {"firstFileIndex", "0"},
                                                {"deletedFileCount", "3"},
                                                {"deletedFile0", mapToEscapedString({{"path", "/0"}})},
                                                {"deletedFile02", mapToEscapedString({{"path", "/02"}})},
                                                {"deletedFile1", mapToEscapedString({{"path", "/1"}})},
                                                {"deletedFile10", mapToEscapedString({{"path", "/10"}})},
                                                {"deletedFile+2", mapToEscapedString({{"path", "/+2"}})}}));
    EXPECT_EQ(paths, (std::vector<std::string>{"/0", "/1", ""}));
    EXPECT_EQ(op->getCurrentFileIndex(), 3);
    // A count beyond what the message can hold reports no more files than
    // the message has values.
    paths.clear();
    op->onFileTransferEvent(event(&dispatcher, {{"action", "DeletedFiles"},
                                                {"firstFileIndex", "0"},
                                                {"deletedFileCount", "2000000000"},
                                                {"deletedFile0", mapToEscapedString({{"path", "/0"}})}}));
    EXPECT_EQ(paths, (std::vector<std::string>{"/0", "", "", ""}));
    op->onFileTransferEvent(event(&dispatcher, {{"action", "DeleteOperationEnded"}, {"reason", "finished"}}));
    EXPECT_EQ(op->getResult(), TransferOperation::kFinishedWithErrors);
}

TEST(TransferOperation, CancelsEndTheOperationHereWhateverTheDispatch)
{
    // No feeder: every dispatch fails.
    message_dispatcher::CDispatcher dispatcher(nullptr);
    LogCapture log({{BC_FT, BL_ERROR}});
    file_transfer::AnonymousDownloadOperation before(&dispatcher, nullptr, "", mrs::RAddress(), "tok", "/l");
    Signals quiet(before);
    before.cancelTransfer(0);
    EXPECT_EQ(before.getState(), TransferOperation::kFinished);
    EXPECT_EQ(before.getResult(), 0);
    EXPECT_TRUE(quiet.seen.empty());
    EXPECT_FALSE(log.contains("Failed to dispatch message")) << "nothing is sent before the start";

    auto running = started(&dispatcher, nullptr);
    running->onFileTransferEvent(event(&dispatcher, {{"action", "DownloadFileStarted"}}));
    Signals s(*running);
    running->cancelTransfer(1);
    EXPECT_TRUE(log.contains("Failed to dispatch message"));
    EXPECT_EQ(running->getResult(), TransferOperation::kCancelled);
    EXPECT_EQ(running->getResultText(), "Canceled");
    EXPECT_EQ(s.seen, (std::vector<std::string>{"ended:Canceled", "finished"}));
    running->onFileTransferEvent(event(&dispatcher, {{"action", "DownloadTransferEnded"}, {"reason", "finished"}}));
    EXPECT_EQ(running->getResult(), TransferOperation::kCancelled);
}

namespace {

// Holds the feeder's thread in a recipient of its own until released, so
// that nothing leaves the feeder's mailbox meanwhile.
class FeederStall {
public:
    explicit FeederStall(message_dispatcher::CDispatcher& dispatcher) : registrar_(&dispatcher)
    {
        registrar_.registerRecipient(
            [this](const CDispatchedMessage&) {
                std::unique_lock<std::mutex> hold(mutex_);
                entered_ = true;
                changed_.notify_all();
                // Bounded: a failing test still ends.
                changed_.wait_for(hold, std::chrono::seconds(120), [&] { return released_; });
                return true;
            },
            "FtTestStall", 0, &direct_);
        dispatcher.asyncDispatch("FtTestStall", {{"action", "hold"}}, 5000, true);
    }
    ~FeederStall()
    {
        release();
        registrar_.unregisterAllRecipients();
    }
    bool waitEntered()
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::seconds(60), [&] { return entered_; });
    }
    void release()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    DirectCallDelegator direct_;
    message_dispatcher::CRecipientRegistrar registrar_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool entered_ = false;
    bool released_ = false;
};

}  // namespace

// The feeder's mailbox is full when the cancel is sent: the cancel waits
// for room (a bound of seconds, not one millisecond) and reaches the
// service, which ends the engine's transfer.
TEST(TransferOperation, ACancelWaitsOutAFullFeederAndReachesTheEngine)
{
    Rig r;
    ev::RunnableContext loop;
    // A download held at its overwrite prompt: it runs until it is told.
    std::ofstream(r.localReal + "/x.txt") << "old";
    const std::string token = r.server->shareFilesAnonymously({r.tree.file("docs2/x.txt")}, 0);
    file_transfer::OperationFactory factory(&r.dispatcher, loop.callDelegator(), "", r.server->getListenerAddress(),
                                            "");
    auto op = factory.createAnonymousDownloadOperation(token, r.localReal);
    op->setFirstFlag(true);
    bool prompted = false;
    sigslot::has_slots<> owner;
    op->eventOverwritePrompt.connect(&owner, [&](TransferOperation*, const file_transfer::OverwritePromptParameters&) {
        prompted = true;
    });
    op->start();
    ASSERT_EQ(op->getState(), TransferOperation::kRunning);
    ASSERT_TRUE(dsptest::pumpUntil(loop, [&] { return prompted; }, 60000));
    ASSERT_EQ(r.service->transferContexts().size(), 1u);

    LogCapture log({{BC_MRS_MB, BL_DBG2}, {BC_FT, BL_ERROR}});
    FeederStall stall(r.dispatcher);
    ASSERT_TRUE(stall.waitEntered());
    // Fill the feeder's mailbox until a write that does not wait is refused.
    auto filler = r.router.createMailbox();
    filler->allocateAddress();
    const std::string pad = message_dispatcher::makeTextPayload(
        "FtTestFiller", mapToEscapedString({{"pad", std::string(16000, 'p')}}));
    bool full = false;
    for (int i = 0; i < 4096 && !full; ++i)
        full = filler->write(r.feeder->getAddress(), pad, 0) == 0;
    ASSERT_TRUE(full);
    // Released once the cancel is seen waiting for room.
    std::thread releaser([&] {
        for (int i = 0; i < 60000 && !log.contains("receive queue is full.. having to wait"); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        stall.release();
    });
    op->cancelTransfer(0);
    releaser.join();
    EXPECT_TRUE(log.contains("receive queue is full.. having to wait"));
    EXPECT_FALSE(log.contains("Failed to dispatch message"));
    EXPECT_EQ(op->getResult(), TransferOperation::kCancelled);
    EXPECT_EQ(op->getResultText(), "Canceled");
    // The engine's transfer ends: the service drops its record.
    EXPECT_TRUE(dsptest::pumpUntil(loop, [&] { return r.service->transferContexts().empty(); }, 60000));
    owner.disconnect_all();
}

TEST(TransferOperation, ContextsCountUpAndSettersHoldOnlyBeforeTheStart)
{
    const std::string a = file_transfer::newOperationContext();
    const std::string b = file_transfer::newOperationContext();
    const std::string c = file_transfer::newOperationContext();
    ASSERT_EQ(a.rfind("filexferops:", 0), 0u);
    const unsigned long first = std::stoul(a.substr(12));
    EXPECT_EQ(b, "filexferops:" + std::to_string(first + 1));
    EXPECT_EQ(c, "filexferops:" + std::to_string(first + 2));

    message_dispatcher::CDispatcher dispatcher(nullptr);
    auto op = started(&dispatcher, nullptr);
    op->setFirstFlag(true);
    op->setTransferHandle("99");
    op->setIdentity("x", "y", "z");
    EXPECT_FALSE(op->getFirstFlag());
    EXPECT_EQ(op->getTransferHandle(), "7");
    EXPECT_EQ(op->getCkey(), "ck");
}

TEST(TransferOperation, RequestsOfARunningOperationReachTheService)
{
    Rig r;
    r.requester->recordRequests = true;
    r.requester->follow({{"ftsName", ""}, {"transferHandle", "7"}});
    ev::RunnableContext loop;
    auto op = started(&r.dispatcher, loop.callDelegator());
    // A prompt with no slot connected is answered "no" at once.
    op->onFileTransferEvent(event(&r.dispatcher, {{"action", "DownloadOverwritePrompt"}, {"remoteFilename", "/r/a"}}));
    op->getTransferProgress();
    bool prompted = false;
    Signals s(*op);
    op->eventOverwritePrompt.connect(&s, [&](TransferOperation* o, const file_transfer::OverwritePromptParameters& p) {
        prompted = p.remoteFileDate == 1700000000 && p.localFileSize == 3;
        o->answerOverwritePrompt(2);
    });
    op->onFileTransferEvent(event(&r.dispatcher, {{"action", "UploadOverwritePrompt"},
                                                  {"remoteFileDate", "1700000000"},
                                                  {"localFileSize", "3"}}));
    EXPECT_TRUE(prompted);
    op->cancelTransfer(1);
    ASSERT_TRUE(r.requester->waitFor([](const std::vector<StringMap>& all) { return all.size() >= 4; }));
    const auto requests = r.requester->events();
    EXPECT_EQ(get(requests[0], "action"), "AnswerOverwritePrompt");
    EXPECT_EQ(get(requests[0], "answer"), "no");
    EXPECT_EQ(get(requests[1], "action"), "GetTransferProgress");
    EXPECT_EQ(get(requests[2], "answer"), "yesToAll");
    EXPECT_EQ(get(requests[3], "action"), "CancelTransfer");
    EXPECT_EQ(get(requests[3], "keepPartial"), "1");
}

TEST(TransferOperation, AnAnonymousDownloadThroughTheServiceReportsItsFileAndItsEnd)
{
    Rig r;
    ev::RunnableContext loop;
    const std::string token = r.server->shareFilesAnonymously({r.tree.file("docs2/x.txt")}, 0);
    file_transfer::OperationFactory factory(&r.dispatcher, loop.callDelegator(), "", r.server->getListenerAddress(),
                                            "unused");
    r.requester->recordRequests = true;
    r.requester->follow({{"ftsName", ""}, {"action", "DownloadAnonymousFiles"}});
    auto op = factory.createAnonymousDownloadOperation(token, r.localReal);
    op->setIdentity("ck5", "9", "cp-");
    Signals s(*op);
    op->start();
    EXPECT_EQ(op->getState(), TransferOperation::kRunning);
    EXPECT_FALSE(op->getTransferHandle().empty());
    ASSERT_TRUE(dsptest::pumpUntil(loop, [&] { return op->getState() == TransferOperation::kFinished; }, 60000));
    EXPECT_EQ(op->getResult(), TransferOperation::kAllFinished);
    EXPECT_EQ(s.seen, (std::vector<std::string>{"started", "file", "ended:", "finished"}));
    EXPECT_EQ(op->getLocalFilename(), r.localReal + "/x.txt");
    op->start();  // a second start sends nothing
    ASSERT_TRUE(r.requester->waitForAction("DownloadAnonymousFiles"));
    const StringMap sent = r.requester->withAction("DownloadAnonymousFiles").at(0);
    const std::string context = get(sent, "context");
    EXPECT_EQ(context.rfind("filexferops:", 0), 0u);
    EXPECT_EQ(sent, (StringMap{{"action", "DownloadAnonymousFiles"},
                               {"ftsName", ""},
                               {"path", r.localReal},
                               {"serverAddress", r.server->getListenerAddress().toString()},
                               {"downloadToken", token},
                               {"wantOverwritePrompts", "0"},
                               {"info", ""},
                               {"context", context},
                               {"impersonate", "0"},
                               {"ckey", "ck5"},
                               {"their_gsnumber", "9"},
                               {"correlation_id_prefix", "cp-"},
                               {"responseAddress", get(sent, "responseAddress")},
                               {"(loggable)", "0"}}));
    // A token the server does not know: the service starts, the server refuses.
    auto refused = factory.createAnonymousDownloadOperation("nope", r.localReal + "/none");
    refused->start();
    ASSERT_TRUE(dsptest::pumpUntil(loop, [&] { return refused->getState() == TransferOperation::kFinished; }, 90000));
    EXPECT_NE(refused->getResult(), TransferOperation::kAllFinished);
}

TEST(TransferOperation, TheWatcherOffersTransfersOfItsConferenceAndDeletesWhatNobodyTakes)
{
    Rig r;
    ev::RunnableContext loop;
    file_transfer::TransferOperationRemoteWatcher mine(&r.dispatcher, loop.callDelegator(), "");
    file_transfer::TransferOperationRemoteWatcher other(&r.dispatcher, loop.callDelegator(), "");
    file_transfer::TransferOperationRemoteWatcher any(&r.dispatcher, loop.callDelegator(), "");
    mine.storeTextAndUpdate("rk");
    other.storeTextAndUpdate("elsewhere");
    any.storeTextAndUpdate("");
    std::unique_ptr<TransferOperationRemote> kept;
    int offeredToOther = 0, offeredToAny = 0;
    sigslot::has_slots<> owner;
    mine.eventRemoteOperation.connect(&owner, [&](TransferOperationRemote* op, bool* taken) {
        kept.reset(op);
        *taken = true;
    });
    other.eventRemoteOperation.connect(&owner, [&](TransferOperationRemote*, bool*) { ++offeredToOther; });
    any.eventRemoteOperation.connect(&owner, [&](TransferOperationRemote*, bool*) { ++offeredToAny; });
    const std::string token = r.service->createSecurityToken(true, true, true, {r.localReal}, 3600);
    ASSERT_GT(r.server->startUploadFiles({r.tree.file("docs2/x.txt")}, r.localReal, r.service->getListenerAddress(),
                                         token, std::string(), {{"__ckey", "rk"}}, false, true, false),
              0);
    ASSERT_TRUE(dsptest::pumpUntil(loop, [&] { return kept && kept->getState() == TransferOperation::kFinished; },
                                   60000));
    EXPECT_EQ(kept->getResult(), TransferOperation::kAllFinished);
    EXPECT_EQ(kept->getCkey(), "rk");
    EXPECT_EQ(kept->getKind(), TransferOperation::kDownload);
    EXPECT_EQ(kept->getPath(), r.localReal);
    EXPECT_EQ(offeredToOther, 0);
    EXPECT_EQ(offeredToAny, 1);
    owner.disconnect_all();
}
