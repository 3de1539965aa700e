// Anonymous shares, the transferring-file register, the event objects and
// the partial-file clean-up; the starters and the one-shot requests against
// a second engine and against a listener of the test's own.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <thread>
#include <unistd.h>

#include "filetransfer/TransferEvents.h"
#include "filetransfer/tests/golden_file.h"
#include "filetransfer/tests/ft_test_util.h"
#include "localisation/CTranslator.h"
#include "misc/util/CFile.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "router/CMailbox.h"

using namespace FileTransferService2;
using fttest::EngineOnRouter;
using fttest::request;
using fttest::Tree;

namespace {

struct ClockSkew {
    ~ClockSkew() { clocks::setMonotonicSkewMs(0); }
    void set(int64_t ms) { clocks::setMonotonicSkewMs(ms); }
};

// An engine that records its events and the threads it creates; its
// session values come from the test.
class RecordingEngine : public AFileTransferService {
public:
    struct Streams : public EngineStreams {
        explicit Streams(mrs::CMessageRouter& f, RecordingEngine** owner) : router(f), inner(routerStreams(f)), owner(owner) {}
        std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t h) override
        {
            return inner->createStreamListener(h);
        }
        std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& a, int ms) override
        {
            (*owner)->streamsAsked.fetch_add(1);
            if ((*owner)->refuseStreams)
                return nullptr;
            if ((*owner)->deadStreams) {
                // Open, but its peer's mailbox does not exist: every write fails.
                auto box = router.createMailbox();
                const mrs::RAddress own = box->allocateAddress();
                return std::make_shared<mrs::CStream>(box, mrs::RAddress(own.nodeID, own.routerID, 9999));
            }
            return inner->createStream(a, ms);
        }
        std::string getSessionValue(uint32_t node, const std::string& key) override
        {
            std::lock_guard<std::mutex> hold((*owner)->mutex);
            auto it = (*owner)->sessionValues.find(std::to_string(node) + "/" + key);
            return it == (*owner)->sessionValues.end() ? std::string() : it->second;
        }
        mrs::CMessageRouter& router;
        std::unique_ptr<EngineStreams> inner;
        RecordingEngine** owner;
    };
    explicit RecordingEngine(mrs::CMessageRouter& f) : AFileTransferService(std::make_unique<Streams>(f, &self)) {}
    ~RecordingEngine() override { shutdown(); }

    void record(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(text);
        if (throwing)
            throw std::runtime_error("event operation failed");
    }
    void onUploadTransferEnded(int32_t h, const std::string& r, bool e) override
    {
        record("UploadTransferEnded " + std::to_string(h) + " " + r + (e ? " errors" : ""));
    }
    void onUploadFileEnded(int32_t h, const std::string& r, const StringMap& v, const std::string& d) override
    {
        record("UploadFileEnded " + std::to_string(h) + " " + r + " [" + mapToEscapedString(v) + "] " + d);
    }
    void onDownloadTransferEnded(int32_t h, const std::string& r, bool e) override
    {
        record("DownloadTransferEnded " + std::to_string(h) + " " + r + (e ? " errors" : ""));
    }
    void onDownloadFileEnded(int32_t h, const std::string& r, const StringMap&, const std::string& d) override
    {
        record("DownloadFileEnded " + std::to_string(h) + " " + r + " " + d);
    }
    void onDeleteOperationEnded(int32_t h, const std::string& r, bool e) override
    {
        record("DeleteOperationEnded " + std::to_string(h) + " " + r + (e ? " errors" : ""));
    }
    void onDirectoryListingStarted(int32_t h, const std::string& p, uint32_t c) override
    {
        record("DirectoryListingStarted " + std::to_string(h) + " " + p + " " + std::to_string(c));
    }
    void onDirectoryListingEnded(int32_t h, const std::string& r, const std::string& d) override
    {
        record("DirectoryListingEnded " + std::to_string(h) + " " + r + " " + d);
    }
    void onTempFileDeleted(int32_t h, const std::string& p) override
    {
        record("TempFileDeleted " + std::to_string(h) + " " + p);
    }
    void transferThreadCreated(ATransferThread* thread) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::string text;
        if (auto* send = dynamic_cast<CSendFilesThread*>(thread))
            text = "send [" + joinEscaped(send->files(), ';') + "] token=" + send->localToken();
        else if (auto* receive = dynamic_cast<CReceiveFilesThread*>(thread))
            text = "receive relay=" + receive->relay().toString() + " to=" + receive->transferInfo().localDestination;
        else if (dynamic_cast<CGetDirectoryListingThread*>(thread))
            text = "listing";
        else if (dynamic_cast<CDeleteFilesRequesterThread*>(thread))
            text = "delete requester";
        else if (dynamic_cast<CDeleteFilesResponderThread*>(thread))
            text = "delete responder";
        text += thread->enableResume() ? " resume" : " no-resume";
        text += thread->compress() ? " compress" : " plain";
        created.push_back(text);
    }
    std::vector<std::string> takeEvents()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return std::exchange(events, {});
    }
    std::vector<std::string> takeCreated()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return std::exchange(created, {});
    }

    RecordingEngine* self = this;
    std::mutex mutex;
    std::vector<std::string> events;
    std::vector<std::string> created;
    std::map<std::string, std::string> sessionValues;
    std::atomic<bool> throwing{false};
    std::atomic<bool> refuseStreams{false};
    std::atomic<int> streamsAsked{0};
    std::atomic<bool> deadStreams{false};
};

// Two engines on one router: a requests, b serves.
struct TwoEngines {
    mrs::CMessageRouter router{0};
    std::unique_ptr<RecordingEngine> a = std::make_unique<RecordingEngine>(router);
    std::unique_ptr<RecordingEngine> b = std::make_unique<RecordingEngine>(router);
    ~TwoEngines()
    {
        a.reset();
        b.reset();
    }
};

// A listener of the test's own: records each request, answers with the
// given payloads and closes.
struct ScriptedServer {
    ScriptedServer(mrs::CMessageRouter& router, std::vector<std::string> answers)
        : listener(router.createStreamListener(0))
        , answers(std::move(answers))
        , thread([this] {
            auto stream = listener->accept(20000);
            if (!stream || stream->readClosed())
                return;
            std::string one;
            if (stream->read(one, 20000) > 0)
                received = one;
            for (const auto& answer : this->answers)
                stream->write(answer.data(), answer.size(), 10000);
            stream->close();
        })
    {
    }
    ~ScriptedServer()
    {
        if (thread.joinable())
            thread.join();
    }
    std::string take()
    {
        thread.join();
        return received;
    }
    std::shared_ptr<mrs::CStreamListener> listener;
    std::vector<std::string> answers;
    std::string received;
    std::thread thread;
};

}  // namespace

TEST(FtShares, ExpiryOnAMovedClock)
{
    mrs::CMessageRouter router(0);
    RecordingEngine e(router);
    ClockSkew clock;
    AnonymousShare share;
    bool expired = false;
    const std::string forever = e.shareFilesAnonymously({"/a"}, 0);
    const std::string minute = e.shareFilesAnonymously({"/b"}, 60);
    EXPECT_EQ(forever.size(), 20u);
    EXPECT_EQ(forever.find_first_not_of("0123456789"), std::string::npos);
    clock.set(60000);  // the 60th second: still valid
    EXPECT_TRUE(e.lookUpAnonymousShare(minute, share, expired));
    EXPECT_EQ(share.paths, std::vector<std::string>{"/b"});
    clock.set(61000);
    EXPECT_FALSE(e.lookUpAnonymousShare(minute, share, expired));
    EXPECT_TRUE(expired);
    EXPECT_EQ(e.anonymousShareCount(), 2u);
    e.shareFilesAnonymously({"/c"}, 5);  // the next share purges it
    EXPECT_EQ(e.anonymousShareCount(), 2u);
    EXPECT_FALSE(e.lookUpAnonymousShare(minute, share, expired));
    EXPECT_FALSE(expired);
    clock.set(1000LL * 1000 * 1000);
    EXPECT_TRUE(e.lookUpAnonymousShare(forever, share, expired));
    // A re-share under a token replaces its files and its expiry.
    EXPECT_EQ(e.shareFilesAnonymouslyWithToken({"/x", "/y"}, forever, 10), forever);
    ASSERT_TRUE(e.lookUpAnonymousShare(forever, share, expired));
    EXPECT_EQ(share.paths, (std::vector<std::string>{"/x", "/y"}));
    EXPECT_EQ(share.expiry, clocks::monotonicSec().value() + 10);
}

TEST(FtShares, AnonymousFileHandedToASendThread)
{
    TwoEngines e;
    Tree t;
    ClockSkew clock;
    LogCapture cap(LogCapture::allLevels(BC_FT));
    // A path holding a NUL is not shared.
    const std::string token = e.b->shareFilesAnonymously(
        {t.file("docs/a.txt"), t.file("docs/sub"), t.file("docs/a.txt") + std::string(1, '\0') + "x"}, 30);
    const std::string other = e.b->shareFilesAnonymouslyWithToken({t.file("docs2")}, "chosen-token", 0);
    EXPECT_EQ(other, "chosen-token");
    fttest::Requester requester(e.router, e.b->getListenerAddress());
    EXPECT_EQ(requester.payloads(request({{"request", "get anonymous file"}, {"token", token}, {"info", "k=v"}})),
              std::vector<std::string>{});
    EXPECT_EQ(e.b->takeCreated(),
              std::vector<std::string>{"send [" + t.file("docs/a.txt") + ";" + t.file("docs/sub") +
                                       ";] token= resume compress"});
    requester.payloads(request({{"request", "get anonymous file"}, {"token", "unknown"}}));
    clock.set(31000);
    requester.payloads(request({{"request", "get anonymous file"}, {"token", token}}));
    EXPECT_EQ(e.b->takeCreated(), std::vector<std::string>{});
    EXPECT_TRUE(cap.contains("invalid anonymous download token: '***'"));
    EXPECT_TRUE(cap.contains("anonymous download token is expired: '***'"));
    EXPECT_TRUE(cap.contains("sharing anonymous with token [***] for 0s"));
    for (const auto& line : cap.lines()) {
        EXPECT_EQ(line.text.find(token), std::string::npos) << line.text;
        EXPECT_EQ(line.text.find("chosen-token"), std::string::npos) << line.text;
    }
}

TEST(FtLocks, SharedSendersAndAnExclusiveReceiver)
{
    mrs::CMessageRouter router(0);
    RecordingEngine one(router);
    RecordingEngine two(router);
    const std::string key = CTransferringFileLock::key(one, "/f");
    EXPECT_NE(key, CTransferringFileLock::key(two, "/f"));
    EXPECT_EQ(key, std::to_string(one.instanceNumber()) + ":/f");
    {
        auto sender1 = std::make_unique<CTransferringFileLock>(key, CTransferringFileLock::kShared);
        auto sender2 = std::make_unique<CTransferringFileLock>(key, CTransferringFileLock::kShared);
        EXPECT_TRUE(sender1->isAcquired());
        EXPECT_TRUE(sender2->isAcquired());
        EXPECT_EQ(CTransferringFileLock::holders(key), 2);
        EXPECT_FALSE(CTransferringFileLock(key, CTransferringFileLock::kExclusive).isAcquired());
        sender1.reset();
        EXPECT_FALSE(CTransferringFileLock(key, CTransferringFileLock::kExclusive).isAcquired());
        sender2.reset();
        EXPECT_EQ(CTransferringFileLock::holders(key), 0);
        CTransferringFileLock receiver(key, CTransferringFileLock::kExclusive);
        EXPECT_TRUE(receiver.isAcquired());
        EXPECT_FALSE(CTransferringFileLock(key, CTransferringFileLock::kShared).isAcquired());
        EXPECT_FALSE(CTransferringFileLock(key, CTransferringFileLock::kExclusive).isAcquired());
        // Another engine's key for the same path is its own.
        EXPECT_TRUE(CTransferringFileLock(CTransferringFileLock::key(two, "/f"), 1).isAcquired());
    }
    EXPECT_EQ(CTransferringFileLock::holders(key), 0);
}

TEST(FtEvents, EndedOnceOnEveryWayOut)
{
    mrs::CMessageRouter router(0);
    RecordingEngine e(router);
    const std::string unexpected = EX_TR("The transfer ended unexpectedly.");
    {
        onUTSECaller_t transfer(&e, 7, {"/a"});
        {
            onUFSECaller_t file(transfer);
            file.values["k"] = "v";
        }
        {
            onUFSECaller_t file(transfer);
            file.setFinished();
        }
        {
            onUFSECaller_t file(transfer);
            file.setSkipped("exists");
        }
        {
            onUFSECaller_t file(transfer);
            file.setCancelled();
        }
    }
    EXPECT_EQ(e.takeEvents(), (std::vector<std::string>{"UploadFileEnded 7 error [k=v] " + unexpected,
                                                         "UploadFileEnded 7 finished [] ", "UploadFileEnded 7 skipped [] exists",
                                                         "UploadFileEnded 7 canceled [] " + unexpected,
                                                         // The first file, left as "error", counts.
                                                         "UploadTransferEnded 7 canceled errors"}));
    // An exception through the scopes still ends each once.
    try {
        onDTSECaller_t transfer(&e, 8, {"/d"}, {"/s"});
        onDFSECaller_t file(transfer);
        file.setError("disk full");
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(e.takeEvents(), (std::vector<std::string>{"DownloadFileEnded 8 error disk full",
                                                         "DownloadTransferEnded 8 finished errors"}));
    {
        onDTSECaller_t transfer(&e, 9, {}, {});
        onDFSECaller_t file(transfer);
        file.setCancelled();
    }
    EXPECT_EQ(e.takeEvents(), (std::vector<std::string>{"DownloadFileEnded 9 cancelled " + unexpected,
                                                         "DownloadTransferEnded 9 cancelled"}));
    {
        onDLSECaller_t listing(&e, 10, "/p", 3);
        onDLSECaller_t failed(&e, 11, "/q", 0);
        failed.setError("no such");
    }
    EXPECT_EQ(e.takeEvents(), (std::vector<std::string>{"DirectoryListingStarted 10 /p 3", "DirectoryListingStarted 11 /q 0",
                                                         "DirectoryListingEnded 11 error no such",
                                                         "DirectoryListingEnded 10 finished "}));
    // A throwing event operation is logged and the destruction completes.
    LogCapture cap(LogCapture::allLevels(BC_FT));
    e.throwing.store(true);
    {
        onDOSECaller_t deletion(&e, 12, {"/x"});
        deletion.setHadErrors();
    }
    e.throwing.store(false);
    EXPECT_EQ(e.takeEvents(), std::vector<std::string>{"DeleteOperationEnded 12 finished errors"});
    EXPECT_EQ(cap.count(BC_FT, BL_NOTICE, "~onDOSECaller_t(): ignoring exception -- event operation failed"), 1u);
}

TEST(FtEvents, PartialFileCleanup)
{
    mrs::CMessageRouter router(0);
    RecordingEngine e(router);
    Tree t;
    t.put("docs/part.n$t", "partial");
    {
        CFile file(t.file("docs/part.n$t"));
        ASSERT_TRUE(file.openWithMode("ab"));
        PartialFileCleanup cleanup(&e, 3, file);
    }
    EXPECT_FALSE(CPath(t.file("docs/part.n$t")).exists());
    EXPECT_EQ(e.takeEvents(), std::vector<std::string>{"TempFileDeleted 3 " + t.file("docs/part.n$t")});
    {
        // Already gone: the removal fails, so no event.
        CFile file(t.file("docs/part.n$t"));
        PartialFileCleanup cleanup(&e, 4, file);
    }
    {
        CFile file(t.file("docs/a.txt"));
        PartialFileCleanup cleanup(&e, 5, file);
        cleanup.release();
    }
    EXPECT_EQ(e.takeEvents(), std::vector<std::string>{});
    EXPECT_TRUE(CPath(t.file("docs/a.txt")).exists());
}

TEST(FtStarters, RelayRule)
{
    TwoEngines e;
    const mrs::RAddress b = e.b->getListenerAddress();
    const std::string token = e.b->createSecurityToken(true, true, true, {""}, 60);
    struct Case {
        std::string relay;
        std::string shown;
        bool resume;
    };
    for (const Case& c : std::vector<Case>{{"", "0:0:0", true},
                                           {"5:0:7", "0:0:0", true},
                                           {"5:9:0", "0:0:0", true},
                                           {"5:9:7", "5:9:7", false}}) {
        {
            std::lock_guard<std::mutex> hold(e.a->mutex);
            e.a->sessionValues[std::to_string(b.nodeID) + "/ft_relay_address"] = c.relay;
        }
        EXPECT_EQ(e.a->relayAddress(b.nodeID).toString(), c.shown);
        EXPECT_GT(e.a->startDownloadFiles({"/r"}, "/local", b, token, "", {}, true, false, true), 0);
        EXPECT_GT(e.a->startAnonymousDownload("/anon", b, "t", {}, true, false, false), 0);
        const std::string resume = c.resume ? " resume" : " no-resume";
        EXPECT_EQ(e.a->takeCreated(), (std::vector<std::string>{"receive relay=" + c.shown + " to=/local" + resume + " compress",
                                                                "receive relay=" + c.shown + " to=/anon" + resume + " plain"}))
            << c.relay;
    }
}

TEST(FtStarters, FailuresLeaveNothing)
{
    TwoEngines e;
    const mrs::RAddress b = e.b->getListenerAddress();
    std::string error;
    std::string newPath;
    e.a->refuseStreams.store(true);
    EXPECT_EQ(e.a->startGetDirectoryListing("/", b, "t", error), 0);
    EXPECT_EQ(error, "error connecting");
    EXPECT_EQ(e.a->startDeleteFiles({"/x"}, b, "t", {}), 0);
    EXPECT_EQ(e.a->startUploadFiles({"/x"}, "/y", b, "t", "", {}, true, false, false), 0);
    EXPECT_FALSE(e.a->makeRemoteDirectory("/x", b, "t", error));
    EXPECT_EQ(error, "");
    EXPECT_FALSE(e.a->renameRemote("/x", "y", b, "t", error, newPath));
    e.a->refuseStreams.store(false);
    // A stream that takes no write: the send fails.
    e.a->deadStreams.store(true);
    EXPECT_EQ(e.a->startGetDirectoryListing("/", b, "t", error), 0);
    EXPECT_EQ(error, "error sending request");
    EXPECT_EQ(e.a->startDownloadFiles({"/x"}, "/l", b, "t", "", {}, true, false, false), 0);
    EXPECT_FALSE(e.a->makeRemoteDirectory("/x", b, "t", error));
    EXPECT_FALSE(e.a->renameRemote("/x", "y", b, "t", error, newPath));
    e.a->deadStreams.store(false);
    // Too large for one payload: refused like a failed send, never thrown.
    const std::vector<std::string> many(2000, std::string(20, 'p'));
    EXPECT_EQ(e.a->startGetDirectoryListing(std::string(20000, 'p'), b, "t", error), 0);
    EXPECT_EQ(error, "error sending request");
    EXPECT_EQ(e.a->startDeleteFiles(many, b, "t", {}), 0);
    EXPECT_EQ(e.a->startDownloadFiles(many, "/l", b, "t", "", {}, true, false, false), 0);
    EXPECT_FALSE(e.a->makeRemoteDirectory(std::string(20000, 'p'), b, "t", error));
    EXPECT_FALSE(e.a->renameRemote("/x", std::string(20000, 'n'), b, "t", error, newPath));
    EXPECT_EQ(e.a->threadListSize(), 0u);
    EXPECT_EQ(e.a->registrySize(), 0u);
    EXPECT_EQ(e.a->takeCreated(), std::vector<std::string>{});
}

TEST(FtStarters, APathOrNameWithANulStartsNothing)
{
    TwoEngines e;
    const mrs::RAddress b = e.b->getListenerAddress();
    const std::string nul = std::string("/x") + '\0' + "y";
    std::string error;
    std::string newPath;
    EXPECT_EQ(e.a->startGetDirectoryListing(nul, b, "t", error), 0);
    EXPECT_EQ(error, EX_TR("Permission denied by administrator"));
    EXPECT_FALSE(e.a->makeRemoteDirectory(nul, b, "t", error));
    EXPECT_EQ(error, "permission denied by administrator");
    EXPECT_FALSE(e.a->renameRemote("/x", "y" + nul, b, "t", error, newPath));
    EXPECT_EQ(error, "permission denied by administrator");
    EXPECT_EQ(e.a->startDeleteFiles({"/x", nul}, b, "t", {}), 0);
    EXPECT_EQ(e.a->startUploadFiles({nul}, "/y", b, "t", "", {}, true, false, false), 0);
    EXPECT_EQ(e.a->startUploadFiles({"/x"}, nul, b, "t", "", {}, true, false, false), 0);
    EXPECT_EQ(e.a->startDownloadFiles({nul}, "/l", b, "t", "", {}, true, false, false), 0);
    EXPECT_EQ(e.a->startDownloadFiles({"/x"}, nul, b, "t", "", {}, true, false, false), 0);
    EXPECT_EQ(e.a->startAnonymousDownload(nul, b, "4242", {}, true, false, true), 0);
    EXPECT_EQ(e.a->streamsAsked.load(), 0);
    EXPECT_EQ(e.a->takeCreated(), std::vector<std::string>{});
}

TEST(FtStarters, MkdirAndRenameOnAnotherEngine)
{
    TwoEngines e;
    Tree t;
    const mrs::RAddress b = e.b->getListenerAddress();
    const std::string up = e.b->createSecurityToken(false, true, false, {t.file("docs")}, 60);
    std::string error;
    std::string newPath;
    EXPECT_TRUE(e.a->makeRemoteDirectory(t.file("docs/made"), b, up, error));
    EXPECT_TRUE(CPath(t.file("docs/made"), 0).isDir());
    EXPECT_FALSE(e.a->makeRemoteDirectory(t.file("docs/made"), b, up, error));
    EXPECT_EQ(error, "File exists");
    EXPECT_FALSE(e.a->makeRemoteDirectory(t.file("outside/x"), b, up, error));
    EXPECT_EQ(error, "permission denied by administrator");
    EXPECT_TRUE(e.a->renameRemote(t.file("docs/made"), "moved", b, up, error, newPath));
    EXPECT_EQ(newPath, t.file("docs/moved"));
    EXPECT_FALSE(e.a->renameRemote(t.file("docs/moved"), "a.txt", b, up, error, newPath));
    EXPECT_EQ(error, EX_TR("File or directory already exists with the new name"));
    EXPECT_FALSE(e.a->renameRemote(t.file("docs/moved"), "x", b, "u:1", error, newPath));
    EXPECT_EQ(error, "permission denied by administrator");
    // A listing and a deletion are started and registered.
    EXPECT_GT(e.a->startGetDirectoryListing(t.file("docs"), b, up, error), 0);
    EXPECT_GT(e.a->startDeleteFiles({}, b, up, {}), 0);
    EXPECT_EQ(e.a->takeCreated(), (std::vector<std::string>{"listing no-resume compress", "delete requester no-resume compress"}));
}

TEST(FtStarters, RequestsAsSentAndShortAnswers)
{
    mrs::CMessageRouter router(0);
    RecordingEngine e(router);
    std::string error;
    std::string newPath;
    {
        ScriptedServer server(router, {"success"});
        EXPECT_TRUE(e.renameRemote("/x/y/", "z", server.listener->getAddress(), "u:1", error, newPath));
        EXPECT_EQ(newPath, "");
        EXPECT_EQ(server.take(), "newName=z;path=/x/y/;request=rename;token=u:1");
    }
    {
        ScriptedServer server(router, {"maybe"});
        EXPECT_FALSE(e.makeRemoteDirectory("/n", server.listener->getAddress(), "u:1", error));
        EXPECT_EQ(server.take(), "path=/n;request=mkdir;token=u:1");
    }
    auto g = fttest::golden();
    ASSERT_FALSE(g.empty());
    struct Case {
        std::function<int32_t(const mrs::RAddress&)> start;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {[&](const mrs::RAddress& a) { return e.startDownloadFiles({"/r1", "/r2"}, "/l", a, "d:1", "", {{"k", "v"}}, true, false, true); },
         g["request.get_files.preserve"]},
        {[&](const mrs::RAddress& a) { return e.startDownloadFiles({"/r"}, "/l", a, "d:1", "", {}, true, false, false); },
         g["request.get_files.plain"]},
        {[&](const mrs::RAddress& a) { return e.startUploadFiles({"/l"}, "/r", a, "u:1", "", {}, true, false, true); },
         g["request.put_files"]},
        {[&](const mrs::RAddress& a) { return e.startDeleteFiles({}, a, "l:1", {}); },
         g["request.delete_files.none"]},
        {[&](const mrs::RAddress& a) { return e.startDeleteFiles({"/x", "/y"}, a, "l:1", {}); },
         g["request.delete_files.xy"]},
        {[&](const mrs::RAddress& a) { return e.startAnonymousDownload("/l", a, "4242", {}, true, false, true); },
         g["request.anonymous"]},
        {[&](const mrs::RAddress& a) { return e.startGetDirectoryListing("/p", a, "d:1", error); },
         g["request.listing.p"]},
    };
    for (const auto& c : cases) {
        ScriptedServer server(router, {});
        EXPECT_GT(c.start(server.listener->getAddress()), 0);
        EXPECT_EQ(server.take(), c.expected);
    }
}
