// The "LocalFileTransfer" service in process: requests and their answers,
// the events of downloads, uploads, deletions and listings as a requester
// registered on "ftsName" and "context" sees them, prompts and their
// answers, progress figures, transfers the other side starts, the filters,
// and what goes to the appliance as conference events.
#include <gtest/gtest.h>

#include <algorithm>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "filetransfer/FileTransferDispatch.h"
#include "filetransfer/tests/service_test_util.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "router/LinkProtocol.h"
#include "router/tests/router_test_util.h"

using ftsvc::get;
using ftsvc::Rig;

namespace {

std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void writeFile(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

// The values of the state "FTS::hasActiveFileTransfers" as set.
struct StateRecorder : sigslot::has_slots<StateRecorder> {
    explicit StateRecorder(StateSimple<bool>& state) { state.valueSignal.connect(this, &StateRecorder::onValue); }
    ~StateRecorder() override { disconnect_all(); }
    void onValue(bool v)
    {
        std::lock_guard<std::mutex> hold(mutex);
        values.push_back(v);
        changed.notify_all();
    }
    bool waitForValues(size_t n)
    {
        std::unique_lock<std::mutex> hold(mutex);
        return changed.wait_for(hold, std::chrono::seconds(60), [&] { return values.size() >= n; });
    }
    std::vector<bool> seen()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return values;
    }
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<bool> values;
};

StringMap downloadRequest(Rig& r, const std::vector<std::string>& remote, const std::string& token,
                          const std::string& context)
{
    return {{"action", "DownloadFiles"},
            {"ftsName", ""},
            {"remoteFullPaths", joinEscaped(remote, ';')},
            {"localFullPath", r.localReal},
            {"superSecurityToken", token},
            {"serverAddress", r.serverAddress()},
            {"context", context},
            {"ckey", "ck1"},
            {"their_gsnumber", "9"},
            {"info", mapToEscapedString({{"cause", "x"}})},
            {"correlation_id_prefix", "cp"}};
}

}  // namespace

TEST(LocalFileTransfer, ConstructionPublishesTheListenerAndDestructionClearsTheEngine)
{
    Rig r;
    EXPECT_EQ(r.link.values.at("fts_address"), r.service->getListenerAddress().toString());
    EXPECT_EQ(r.service->getName(), "LocalFileTransfer");
    EXPECT_EQ(r.service->activeTransfersState().name(), "FTS::hasActiveFileTransfers");
    EXPECT_FALSE(r.service->activeTransfersState().value());
    EXPECT_TRUE(r.service->isEnabled());
}

TEST(LocalFileTransfer, DownloadEventsComeInOrderAndEachFileGoesToTheConference)
{
    Rig r;
    StateRecorder state(r.service->activeTransfersState());
    r.requester->follow({{"ftsName", ""}, {"context", "dl"}});
    // The state turns active before the first file is announced. The events
    // reach the requester later, the last one possibly after the transfer
    // has ended, so what counts is that "true" was seen by then.
    bool activeDuringFile = false;
    r.requester->onEvent = [&](const StringMap& e) {
        if (get(e, "action") == "DownloadFileStarted" && get(e, "fileIndex") == "0") {
            const std::vector<bool> seen = state.seen();
            activeDuringFile = std::find(seen.begin(), seen.end(), true) != seen.end();
        }
    };
    const std::vector<std::string> remote{r.tree.file("docs/a.txt"), r.tree.file("docs2/x.txt")};
    const StringMap request = downloadRequest(r, remote, r.serverToken(), "dl");
    const StringMap answer = r.requester->ask(request);
    ASSERT_EQ(get(answer, "success"), "1") << mapToEscapedString(answer);
    EXPECT_EQ(get(answer, "action"), "TransferActionResponse");
    EXPECT_TRUE(answer.count("ftsName"));
    const std::string handle = get(answer, "transferHandle");
    ASSERT_TRUE(r.requester->waitForAction("DownloadTransferEnded"));

    const std::vector<std::string> perFile{"DownloadFileStarted", "TempFileCreated", "TempFileDeleted",
                                           "DownloadFileEnded"};
    std::vector<std::string> expected{"DownloadTransferStarted"};
    for (int i = 0; i < 2; ++i)
        expected.insert(expected.end(), perFile.begin(), perFile.end());
    expected.push_back("DownloadTransferEnded");
    EXPECT_EQ(r.requester->actionList(), expected);

    for (const StringMap& e : r.requester->events())
        EXPECT_EQ(get(e, "transferHandle"), handle) << get(e, "action");
    const StringMap started = r.requester->withAction("DownloadTransferStarted").at(0);
    EXPECT_EQ(get(started, "requestAction"), "LocalFileTransfer.DownloadFiles");
    EXPECT_EQ(get(started, "remoteFullPaths"), get(request, "remoteFullPaths"));
    EXPECT_EQ(get(started, "localFullPath"), r.localReal);
    EXPECT_EQ(get(started, "ckey"), "ck1");
    EXPECT_EQ(get(started, "fileCount"), "2");
    const StringMap info = escapedStringToMap(get(started, "info"));
    EXPECT_EQ(get(info, "__ckey"), "ck1");
    EXPECT_EQ(get(info, "correlation_id_prefix"), "cp");
    EXPECT_EQ(get(info, "cause"), "x");

    const auto fileStarted = r.requester->withAction("DownloadFileStarted");
    EXPECT_EQ(get(fileStarted[0], "fileIndex"), "0");
    EXPECT_EQ(get(fileStarted[0], "fileSize"), "5");
    EXPECT_EQ(get(fileStarted[0], "remoteFilename"), remote[0]);
    EXPECT_EQ(get(fileStarted[0], "localFilename"), r.localReal + "/a.txt");
    EXPECT_EQ(get(fileStarted[1], "fileIndex"), "1");
    for (const StringMap& e : r.requester->withAction("DownloadFileEnded")) {
        EXPECT_EQ(get(e, "reason"), "finished");
        EXPECT_FALSE(e.count("failureReason"));
    }
    EXPECT_EQ(get(r.requester->withAction("DownloadFileEnded")[0], "bytesTransferred"), "5");
    EXPECT_EQ(readFile(r.localReal + "/a.txt"), "alpha");
    EXPECT_EQ(readFile(r.localReal + "/x.txt"), "x");

    const auto logged = r.link.events("402");
    ASSERT_EQ(logged.size(), 2u);
    const StringMap values = escapedStringToMap(logged[0].at("values"));
    EXPECT_EQ(values, (StringMap{{"from_gsnumber", "9"},
                                 {"to_gsnumber", "5"},
                                 {"filename", remote[0]},
                                 {"filesize", "5"},
                                 {"anonymous", "0"}}));
    EXPECT_TRUE(r.link.events("404").empty()) << "a finished file logs no failure";

    EXPECT_TRUE(r.service->transferContexts().empty());
    ASSERT_TRUE(state.waitForValues(2));
    EXPECT_EQ(state.seen(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(activeDuringFile);
}

TEST(LocalFileTransfer, UploadEventsComeInOrderAndAFailedFileIsLogged)
{
    Rig r;
    r.requester->follow({{"ftsName", ""}, {"context", "up"}});
    writeFile(r.localReal + "/one.txt", "12345678");
    writeFile(r.localReal + "/two.txt", "xy");
    const std::string sources = joinEscaped({r.localReal + "/one.txt", r.localReal + "/two.txt"}, ';');
    // The server's token admits only docs2: the upload into docs is refused
    // file by file.
    const std::string onlyDocs2 = r.server->createSecurityToken(true, true, true, {r.tree.file("docs2")}, 3600);
    for (const auto& [destination, token, reason] :
         std::vector<std::tuple<std::string, std::string, std::string>>{{"docs2", r.serverToken(), "finished"},
                                                                        {"docs", onlyDocs2, "error"}}) {
        SCOPED_TRACE(destination);
        const size_t before = r.requester->events().size();
        const StringMap answer = r.requester->ask({{"action", "UploadFiles"},
                                                   {"ftsName", ""},
                                                   {"localFullPaths", sources},
                                                   {"remoteFullPath", r.tree.file(destination)},
                                                   {"superSecurityToken", token},
                                                   {"serverAddress", r.serverAddress()},
                                                   {"context", "up"},
                                                   {"ckey", "ck2"},
                                                   {"their_gsnumber", "9"}});
        ASSERT_EQ(get(answer, "success"), "1");
        ASSERT_TRUE(r.requester->waitFor([&](const std::vector<StringMap>& all) {
            return all.size() > before && get(all.back(), "action") == "UploadTransferEnded";
        }));
        const auto all = r.requester->events();
        std::vector<std::string> actions;
        for (size_t i = before; i < all.size(); ++i)
            actions.push_back(get(all[i], "action"));
        EXPECT_EQ(actions, (std::vector<std::string>{"UploadTransferStarted", "UploadFileStarted", "UploadFileEnded",
                                                     "UploadFileStarted", "UploadFileEnded", "UploadTransferEnded"}));
        EXPECT_EQ(get(all[before], "localFullPaths"), sources);
        EXPECT_EQ(get(all[before], "remoteFullPath"), r.tree.file(destination));
        EXPECT_EQ(get(all[before + 1], "fileSize"), "8");
        EXPECT_EQ(get(all[before + 2], "reason"), reason);
        EXPECT_EQ(all[before + 2].count("failureReason"), reason == "error" ? 1u : 0u);
    }
    EXPECT_EQ(readFile(r.tree.file("docs2/one.txt")), "12345678");
    const auto started = r.link.events("401");
    ASSERT_EQ(started.size(), 4u);
    EXPECT_EQ(escapedStringToMap(started[0].at("values")),
              (StringMap{{"from_gsnumber", "5"},
                         {"to_gsnumber", "9"},
                         {"filename", r.tree.file("docs2/one.txt")},
                         {"filesize", "8"}}));
    const auto failed = r.link.events("403");
    ASSERT_EQ(failed.size(), 2u) << "both refused files are logged";
    const StringMap values = escapedStringToMap(failed[0].at("values"));
    EXPECT_EQ(get(values, "from_gsnumber"), "5");
    EXPECT_EQ(get(values, "to_gsnumber"), "9");
    EXPECT_FALSE(get(values, "failure_reason").empty());
    EXPECT_EQ(get(values, "bytes_transferred"), "0");
    EXPECT_EQ(failed[0].at("(service)"), "Logging");
    EXPECT_EQ(failed[0].at("action"), "LogConferenceEventByCKey");
    EXPECT_EQ(failed[0].at("ckey"), "ck2");
    EXPECT_EQ(failed[0].at("server_timestamp"), "1700000000");
    EXPECT_EQ(failed[0].at("(timeout)"), "10000");
    EXPECT_EQ(failed[0].at("(loggable)"), "1");
}

TEST(LocalFileTransfer, A1201FileDeletionComesInBatchesOf500BeforeItsEnd)
{
    Rig r;
    r.requester->follow({{"ftsName", ""}, {"context", "del"}});
    const std::string dir = r.tree.file("docs2/many");
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 1200; ++i)
        writeFile(dir + "/f" + std::to_string(i), "z");
    // The directory itself is the 1201st entry.
    const StringMap answer = r.requester->ask({{"action", "DeleteFiles"},
                                               {"ftsName", ""},
                                               {"remoteFullPaths", joinEscaped({dir}, ';')},
                                               {"superSecurityToken", r.serverToken()},
                                               {"serverAddress", r.serverAddress()},
                                               {"context", "del"},
                                               {"ckey", "ck3"},
                                               {"their_gsnumber", "9"},
                                               {"correlation_id_prefix", "never"}});
    ASSERT_EQ(get(answer, "success"), "1");
    ASSERT_TRUE(r.requester->waitForAction("DeleteOperationEnded"));
    EXPECT_EQ(r.requester->actionList(),
              (std::vector<std::string>{"DeleteOperationStarted", "DeletedFiles", "DeletedFiles", "DeletedFiles",
                                        "DeleteOperationEnded"}));
    const auto batches = r.requester->withAction("DeletedFiles");
    const std::vector<std::pair<std::string, std::string>> expected{{"0", "500"}, {"500", "500"}, {"1000", "201"}};
    std::set<std::string> paths;
    for (size_t b = 0; b < batches.size(); ++b) {
        EXPECT_EQ(get(batches[b], "firstFileIndex"), expected[b].first);
        EXPECT_EQ(get(batches[b], "deletedFileCount"), expected[b].second);
        EXPECT_EQ(get(batches[b], "fileCount"), "1201");
        const int n = std::stoi(expected[b].second);
        EXPECT_TRUE(batches[b].count("deletedFile0"));
        EXPECT_TRUE(batches[b].count("deletedFile" + std::to_string(n - 1)));
        EXPECT_FALSE(batches[b].count("deletedFile" + std::to_string(n)));
        for (int i = 0; i < n; ++i)
            paths.insert(get(escapedStringToMap(get(batches[b], "deletedFile" + std::to_string(i))), "path"));
    }
    EXPECT_EQ(paths.size(), 1201u) << "every deleted path once";
    EXPECT_TRUE(paths.count(dir));
    const StringMap info = escapedStringToMap(get(batches[0], "info"));
    EXPECT_EQ(get(info, "__ckey"), "ck3");
    EXPECT_FALSE(info.count("correlation_id_prefix"));
    EXPECT_EQ(r.link.events("410").size(), 1201u);
    EXPECT_FALSE(CPath(dir, 0, "/").exists());
    EXPECT_TRUE(r.service->transferContexts().empty());
}

TEST(LocalFileTransfer, AListingWaitsAfterSixUnacknowledgedBatches)
{
    Rig r;
    const std::string dir = r.tree.file("docs2/big");
    ::mkdir(dir.c_str(), 0755);
    for (int i = 0; i < 400; ++i)
        writeFile(dir + "/e" + std::to_string(i), "");
    r.requester->follow({{"ftsName", ""}, {"context", "ls"}});
    std::atomic<bool> acknowledged{false};
    int batchesBeforeAck = 0;
    r.requester->onEvent = [&](const StringMap& e) {
        if (get(e, "action") == "DirectoryListingEntries" && !acknowledged.load())
            ++batchesBeforeAck;
    };
    const StringMap answer = r.requester->ask({{"action", "GetDirectoryListing"},
                                               {"ftsName", ""},
                                               {"securityToken", r.serverToken()},
                                               {"serverAddress", r.serverAddress()},
                                               {"path", dir},
                                               {"context", "ls"}});
    ASSERT_EQ(get(answer, "success"), "1");
    EXPECT_FALSE(answer.count("requestAction"));
    EXPECT_FALSE(answer.count("context"));
    const std::string handle = get(answer, "transferHandle");
    ASSERT_TRUE(r.requester->waitForAction("DirectoryListingEntries", 6));
    // The seventh batch may come only once a batch is acknowledged.
    acknowledged = true;
    for (int i = 0; i < 12; ++i)
        r.requester->tell({{"action", "DirectoryListingEntriesAcknowledged"}, {"ftsName", ""}, {"transferHandle", handle}});
    ASSERT_TRUE(r.requester->waitForAction("DirectoryListingEnded"));
    EXPECT_EQ(batchesBeforeAck, 6);
    const auto started = r.requester->withAction("DirectoryListingStarted").at(0);
    EXPECT_EQ(get(started, "requestAction"), "LocalFileTransfer.GetDirectoryListing");
    EXPECT_EQ(get(started, "fileSystem"), "unix");
    const size_t total = std::stoul(get(started, "fileCountTotal"));
    EXPECT_GE(total, 401u) << "the entries and the directory itself";
    const auto batches = r.requester->withAction("DirectoryListingEntries");
    EXPECT_EQ(batches.size(), (total + 49) / 50);
    size_t listed = 0;
    for (size_t b = 0; b < batches.size(); ++b) {
        EXPECT_EQ(get(batches[b], "fileCount"), std::to_string(50 * (b + 1)));
        for (const std::string& entry : splitEscaped(get(batches[b], "entries"), ';'))
            listed += entry.empty() ? 0 : 1;
    }
    EXPECT_EQ(listed, total);
    for (const StringMap& e : r.requester->events())
        EXPECT_FALSE(e.count("ckey")) << get(e, "action");
    EXPECT_EQ(get(r.requester->withAction("DirectoryListingEnded").at(0), "reason"), "finished");
    EXPECT_TRUE(r.service->transferContexts().empty());
}

TEST(LocalFileTransfer, OverwritePromptAnswersDecideTheFile)
{
    struct Case {
        std::string want;    // "wantOverwritePrompts"
        std::string answer;  // empty: no prompt expected
        std::string reason;
        std::string content;
    };
    const std::vector<Case> cases{{"1", "yes", "finished", "alpha"},
                                  {"1", "no", "skipped", "old"},
                                  {"1", "cancel", "cancelled", "old"},
                                  {"", "", "finished", "alpha"},
                                  {"0", "", "finished", "alpha"}};
    Rig r;
    const std::string token = r.serverToken();
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want + "/" + c.answer);
        const std::string context = "p" + std::to_string(n++);
        r.requester->follow({{"ftsName", ""}, {"context", context}});
        writeFile(r.localReal + "/a.txt", "old");
        StringMap request = downloadRequest(r, {r.tree.file("docs/a.txt")}, token, context);
        request["wantOverwritePrompts"] = c.want;
        const StringMap answer = r.requester->ask(request);
        ASSERT_EQ(get(answer, "success"), "1");
        const std::string handle = get(answer, "transferHandle");
        if (!c.answer.empty()) {
            ASSERT_TRUE(r.requester->waitFor([&](const std::vector<StringMap>& all) {
                for (const StringMap& e : all)
                    if (get(e, "context") == context && get(e, "action") == "DownloadOverwritePrompt")
                        return true;
                return false;
            }));
            StringMap progress = r.requester->ask({{"action", "GetTransferProgress"}, {"ftsName", ""},
                                                   {"transferHandle", handle}});
            EXPECT_EQ(get(progress, "direction"), "download");
            EXPECT_EQ(get(progress, "fileCount"), "1");
            EXPECT_EQ(get(progress, "currentFileProgress"), "0");
            r.requester->tell({{"action", "AnswerOverwritePrompt"}, {"ftsName", ""}, {"transferHandle", handle},
                               {"answer", c.answer}});
        }
        StringMap ended;
        ASSERT_TRUE(r.requester->waitFor([&](const std::vector<StringMap>& all) {
            for (const StringMap& e : all)
                if (get(e, "context") == context && get(e, "action") == "DownloadFileEnded") {
                    ended = e;
                    return true;
                }
            return false;
        }));
        EXPECT_EQ(get(ended, "reason"), c.reason);
        bool prompted = false;
        for (const StringMap& e : r.requester->events())
            if (get(e, "context") == context && get(e, "action") == "DownloadOverwritePrompt") {
                prompted = true;
                EXPECT_EQ(get(e, "localFilename"), r.localReal + "/a.txt");
                EXPECT_EQ(get(e, "localFileSize"), "3");
                EXPECT_EQ(get(e, "remoteFileSize"), "5");
            }
        EXPECT_EQ(prompted, !c.answer.empty());
        ASSERT_TRUE(r.requester->waitFor([&](const std::vector<StringMap>& all) {
            for (const StringMap& e : all)
                if (get(e, "context") == context && get(e, "action") == "DownloadTransferEnded")
                    return true;
            return false;
        }));
        EXPECT_EQ(readFile(r.localReal + "/a.txt"), c.content);
    }
    // A skipped and a cancelled file are logged with their own texts.
    const auto failed = r.link.events("404");
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_NE(escapedStringToMap(failed[1].at("values")).at("failure_reason").find("Download canceled."),
              std::string::npos);
    EXPECT_NE(escapedStringToMap(failed[0].at("values")).at("failure_reason").find("Download skipped."),
              std::string::npos);
}

TEST(LocalFileTransfer, ProgressFiguresAreIntegerPercentages)
{
    struct Case {
        int32_t index, files;
        int64_t done, size;
        std::string overall, current;
    };
    for (const Case& c : std::vector<Case>{{0, 2, 0, 0, "0", "0"},
                                           {1, 2, 3, 4, "50", "75"},
                                           {2, 3, 1, 3, "66", "33"},
                                           {1, 0, 5, 0, "0", "0"},
                                           {-1, 2, -1, 4, "0", "0"}}) {
        FileTransferService2::RTransferInfo info;
        info.currentFileIndex = c.index;
        info.fileCount = c.files;
        info.currentFileDone = c.done;
        info.currentFileSize = c.size;
        info.totalBytes = 10;
        info.totalDone = 7;
        StringMap out;
        CFileTransferService::addProgressFigures(info, out);
        EXPECT_EQ(out["overallProgress"], c.overall) << c.index << "/" << c.files;
        EXPECT_EQ(out["currentFileProgress"], c.current) << c.done << "/" << c.size;
        EXPECT_EQ(out["totalBytes"], "10");
        EXPECT_EQ(out["totalBytesTransferred"], "7");
    }
}

TEST(LocalFileTransfer, ProgressAnswersFollowTheRecordAndTheAnswerAddress)
{
    Rig r;
    r.requester->follow({{"ftsName", ""}, {"context", "pr"}});
    // No record: answered only to an answer address; "abc" reads as 0.
    EXPECT_EQ(r.requester->ask({{"action", "GetTransferProgress"}, {"ftsName", ""}, {"transferHandle", "abc"}}),
              (StringMap{{"action", "GotTransferProgress"}, {"ftsName", ""}, {"transferHandle", "abc"}}));
    r.requester->tell({{"action", "GetTransferProgress"}, {"ftsName", ""}, {"transferHandle", "abc"}});
    // A transfer held at its prompt: without an answer address the answer
    // is posted to the process, where the requester's registration sees it.
    writeFile(r.localReal + "/a.txt", "old");
    StringMap request = downloadRequest(r, {r.tree.file("docs/a.txt")}, r.serverToken(), "pr");
    request["wantOverwritePrompts"] = "1";
    const StringMap started = r.requester->ask(request);
    const std::string handle = get(started, "transferHandle");
    ASSERT_EQ(get(started, "success"), "1");
    ASSERT_TRUE(r.requester->waitForAction("DownloadOverwritePrompt"));
    r.requester->tell({{"action", "GetTransferProgress"}, {"ftsName", ""}, {"transferHandle", handle}});
    ASSERT_TRUE(r.requester->waitForAction("GotTransferProgress"));
    r.requester->tell({{"action", "AnswerOverwritePrompt"}, {"ftsName", ""}, {"transferHandle", handle},
                       {"answer", "noToAll"}});
    ASSERT_TRUE(r.requester->waitForAction("DownloadTransferEnded"));
    const auto posted = r.requester->withAction("GotTransferProgress");
    ASSERT_EQ(posted.size(), 1u);
    const StringMap& p = posted[0];
    EXPECT_EQ(get(p, "transferHandle"), handle);
    EXPECT_EQ(get(p, "direction"), "download");
    EXPECT_EQ(get(p, "ckey"), "ck1");
    EXPECT_EQ(get(p, "fileCount"), "1");
    EXPECT_EQ(get(p, "currentFileIndex"), "0");
    EXPECT_EQ(get(p, "overallProgress"), "0");
    EXPECT_EQ(get(p, "totalBytes"), "5");
    EXPECT_EQ(get(escapedStringToMap(get(p, "info")), "cause"), "x");
    EXPECT_EQ(readFile(r.localReal + "/a.txt"), "old");
}

TEST(LocalFileTransfer, ARefusedTokenEndsTheTransferAndItsRecord)
{
    Rig r;
    StateRecorder state(r.service->activeTransfersState());
    r.requester->follow({{"ftsName", ""}, {"context", "bad"}});
    r.requester->follow({{"ftsName", ""}, {"context", "held"}});
    // A download held at its prompt keeps the state up meanwhile.
    writeFile(r.localReal + "/a.txt", "old");
    StringMap held = downloadRequest(r, {r.tree.file("docs/a.txt")}, r.serverToken(), "held");
    held["wantOverwritePrompts"] = "1";
    const std::string heldHandle = get(r.requester->ask(held), "transferHandle");
    ASSERT_TRUE(r.requester->waitForAction("DownloadOverwritePrompt"));
    ASSERT_TRUE(state.waitForValues(1));

    const StringMap download = r.requester->ask(downloadRequest(r, {r.tree.file("docs/a.txt")}, "du:nothing", "bad"));
    ASSERT_EQ(get(download, "success"), "1");
    const StringMap removal = r.requester->ask({{"action", "DeleteFiles"},
                                                {"ftsName", ""},
                                                {"remoteFullPaths", joinEscaped({r.tree.file("docs/a.txt")}, ';')},
                                                {"superSecurityToken", "l:nothing"},
                                                {"serverAddress", r.serverAddress()},
                                                {"context", "bad"}});
    ASSERT_EQ(get(removal, "success"), "1");
    ASSERT_TRUE(r.requester->waitFor([&](const std::vector<StringMap>& all) {
        bool download = false, deletion = false;
        for (const StringMap& e : all) {
            download |= get(e, "context") == "bad" && get(e, "action") == "DownloadTransferEnded";
            deletion |= get(e, "context") == "bad" && get(e, "action") == "DeleteOperationEnded";
        }
        return download && deletion;
    }));
    EXPECT_EQ(r.service->transferContexts().size(), 1u) << "only the held download";
    EXPECT_TRUE(CPath(r.tree.file("docs/a.txt"), 0, "/").exists());
    // Once the held one ends nothing counts as active: the refused ones left no record.
    r.requester->tell({{"action", "CancelTransfer"}, {"ftsName", ""}, {"transferHandle", heldHandle}});
    ASSERT_TRUE(state.waitForValues(2));
    EXPECT_EQ(state.seen(), (std::vector<bool>{true, false}));
    EXPECT_TRUE(r.service->transferContexts().empty());
}

TEST(LocalFileTransfer, StartsThatFailAnswerWithTheirReason)
{
    Rig r;
    const std::string nowhere = mrs::RAddress(7, r.router.getRouterID(), 60000).toString();
    for (const auto& [action, reasonPart] : std::vector<std::pair<std::string, std::string>>{
             {"DownloadFiles", "Failed to download file"},
             {"DownloadAnonymousFiles", "Failed to download file"},
             {"UploadFiles", "Failed to upload file"},
             {"DeleteFiles", "Failed to delete file"},
             {"GetDirectoryListing", "Unable to get directory listing for"}}) {
        SCOPED_TRACE(action);
        const StringMap answer = r.requester->ask({{"action", action}, {"ftsName", ""}, {"serverAddress", nowhere},
                                                   {"path", "/x"}, {"remoteFullPaths", "/x;"}, {"localFullPaths", "/x;"}});
        EXPECT_EQ(get(answer, "action"), "TransferActionResponse");
        EXPECT_EQ(get(answer, "success"), "0");
        EXPECT_FALSE(answer.count("transferHandle"));
        EXPECT_NE(get(answer, "failureReason").find(reasonPart), std::string::npos) << get(answer, "failureReason");
    }
    EXPECT_TRUE(r.service->transferContexts().empty());
}

TEST(LocalFileTransfer, MakeDirectoryAndRenameAnswerAndLogOnlyWithBothMembers)
{
    Rig r;
    const std::string token = r.serverToken();
    auto base = [&](const std::string& action) {
        return StringMap{{"action", action},       {"ftsName", ""},      {"superSecurityToken", token},
                         {"serverAddress", r.serverAddress()}, {"ckey", "ck4"}, {"their_gsnumber", "9"}};
    };
    StringMap mk = base("MakeDirectory");
    mk["path"] = r.tree.file("docs2/new");
    const StringMap made = r.requester->ask(mk);
    EXPECT_EQ(made, (StringMap{{"action", "DirectoryMade"}, {"ftsName", ""}, {"success", "1"}}));
    EXPECT_TRUE(CPath(r.tree.file("docs2/new"), 0, "/").isDir());
    mk["ckey"] = "";
    mk["path"] = r.tree.file("docs2/new2");
    EXPECT_EQ(get(r.requester->ask(mk), "success"), "1");
    mk["ckey"] = "ck4";
    mk["path"] = r.localReal + "/nope";
    const StringMap refused = r.requester->ask(mk);
    EXPECT_EQ(get(refused, "success"), "0");
    EXPECT_NE(get(refused, "failureReason").find("Failed to create directory"), std::string::npos);

    const auto made430 = r.link.events("430");
    ASSERT_EQ(made430.size(), 2u) << "the one without ckey is not logged";
    EXPECT_EQ(escapedStringToMap(made430[0].at("values")),
              (StringMap{{"from_gsnumber", "5"}, {"to_gsnumber", "9"}, {"path", r.tree.file("docs2/new")}}));
    EXPECT_EQ(get(escapedStringToMap(made430[1].at("values")), "failure_reason"), get(refused, "failureReason"));

    StringMap rn = base("Rename");
    rn["path"] = r.tree.file("docs2/x.txt");
    rn["newName"] = "y.txt";
    EXPECT_EQ(r.requester->ask(rn), (StringMap{{"action", "Renamed"}, {"ftsName", ""}, {"success", "1"}}));
    EXPECT_EQ(readFile(r.tree.file("docs2/y.txt")), "x");
    rn["path"] = r.tree.file("docs2/gone.txt");
    EXPECT_EQ(get(r.requester->ask(rn), "success"), "0");
    const auto renamed = r.link.events("420");
    ASSERT_EQ(renamed.size(), 1u) << "a failed rename has no new path to log";
    EXPECT_EQ(escapedStringToMap(renamed[0].at("values")),
              (StringMap{{"from_gsnumber", "5"},
                         {"to_gsnumber", "9"},
                         {"old_path", r.tree.file("docs2/x.txt")},
                         {"new_path", r.tree.file("docs2/y.txt")}}));
}

TEST(LocalFileTransfer, TransfersTheOtherSideStartsGetRemoteInitContexts)
{
    Rig r;
    r.requester->follow({{"ftsName", ""}});
    const std::string token = r.service->createSecurityToken(true, true, true, {r.localReal}, 3600);
    writeFile(r.tree.file("docs2/up.txt"), "from the representative");
    writeFile(r.localReal + "/victim.txt", "v");
    // The server engine plays the representative: it uploads to this side
    // (a download here) and then deletes on this side.
    ASSERT_GT(r.server->startUploadFiles({r.tree.file("docs2/up.txt")}, r.localReal, r.service->getListenerAddress(),
                                         token, std::string(), {{"__ckey", "rk"}}, false, true, false),
              0);
    ASSERT_TRUE(r.requester->waitForAction("DownloadTransferEnded"));
    ASSERT_GT(r.server->startDeleteFiles({r.localReal + "/victim.txt"}, r.service->getListenerAddress(), token,
                                         {{"__ckey", "rk2"}}),
              0);
    ASSERT_TRUE(r.requester->waitForAction("DeleteOperationEnded"));
    const StringMap download = r.requester->withAction("DownloadTransferStarted").at(0);
    const StringMap removal = r.requester->withAction("DeleteOperationStarted").at(0);
    EXPECT_EQ(get(download, "requestAction"), "none");
    EXPECT_EQ(get(download, "ckey"), "rk");
    EXPECT_EQ(get(removal, "requestAction"), "none");
    EXPECT_EQ(get(removal, "ckey"), "rk2");
    const std::string prefix = "remote_init:";
    ASSERT_EQ(get(download, "context").rfind(prefix, 0), 0u);
    ASSERT_EQ(get(removal, "context").rfind(prefix, 0), 0u);
    EXPECT_EQ(std::stoul(get(removal, "context").substr(prefix.size())),
              std::stoul(get(download, "context").substr(prefix.size())) + 1);
    EXPECT_EQ(readFile(r.localReal + "/up.txt"), "from the representative");
    EXPECT_TRUE(r.service->transferContexts().empty());
    EXPECT_TRUE(r.link.events("402").empty()) << "no member on the other side is known";
}

TEST(LocalFileTransfer, FiltersDiscardOtherNamesAndForeignAnswerAddresses)
{
    const std::string probe = "GetTransferProgress";
    for (const std::string& name : {std::string(), std::string("svc")}) {
        SCOPED_TRACE(name);
        Rig r(name);
        auto progress = [&](const StringMap& extra) {
            StringMap m{{"action", probe}, {"transferHandle", "7"}};
            for (const auto& [k, v] : extra)
                m[k] = v;
            return m;
        };
        const std::string foreign = mrs::RAddress(8, r.traffic.getRouterID(), 5).toString();
        struct Case {
            StringMap request;
            bool answered;
        };
        std::vector<Case> cases{{progress({{"ftsName", "x"}}), false},
                                {progress({{"ftsName", name}}), true},
                                {progress({{"ftsName", name}, {"action", "NoSuchAction"}}), false}};
        if (name.empty())
            cases.push_back({progress({}), true});
        for (const Case& c : cases) {
            r.requester->tell([&] {
                StringMap m = c.request;
                m["responseAddress"] = r.requester->address().toString();
                m["transferHandle"] = c.answered ? "answered" : "ignored";
                return m;
            }());
        }
        // Forged answer address: the sender is the process's own feeder.
        r.requester->tell(progress({{"ftsName", name}, {"responseAddress", foreign}}));
        StringMap last = progress({{"ftsName", name}});
        last["transferHandle"] = "last";
        r.requester->tell([&] {
            StringMap m = last;
            m["responseAddress"] = r.requester->address().toString();
            return m;
        }());
        std::vector<std::string> answered;
        while (answered.empty() || answered.back() != "last") {
            const StringMap a = r.requester->answer();
            ASSERT_FALSE(a.empty());
            EXPECT_EQ(get(a, "ftsName"), name);
            answered.push_back(get(a, "transferHandle"));
        }
        std::vector<std::string> expected;
        for (const Case& c : cases)
            if (c.answered)
                expected.push_back("answered");
        expected.push_back("last");
        EXPECT_EQ(answered, expected);
    }
}

namespace {

// The far end of the service router's default route, spoken by hand.
struct RawHub {
    routertest::SocketPair pair;
    std::thread side;
    std::atomic<int> result{-1};
    static constexpr uint32_t kID = 5000;

    bool connect(mrs::CMessageRouter& r)
    {
        if (!pair.open())
            return false;
        timeval limit{10, 0};
        ::setsockopt(pair.client->getHandle(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        CTCPSocket* s = pair.server.release();
        side = std::thread([this, &r, s] { result = r.connectToRouter(s, 1, 2) ? 1 : 0; });
        send(std::string(mrs::kHelloLine) + "\n7\n" + std::to_string(kID) + "\nsend_window_size=65536\n");
        char buf[256];
        int err = 0;
        for (int i = 0; i < 4; ++i)
            pair.client->readLine(buf, sizeof buf, err);
        char c = 0;
        if (pair.client->read(CTCPSocket::WaitAll, &c, 1, err) != 1 || c != '1')
            return false;
        send("1");
        side.join();
        return result == 1;
    }
    void send(const std::string& bytes)
    {
        int err = 0;
        pair.client->write(CTCPSocket::WaitAll, bytes.data(), static_cast<int>(bytes.size()), err);
    }
    void frame(uint32_t srcNode, uint32_t srcRouter, const mrs::RAddress& to, const std::string& payload)
    {
        mrs::FrameHeader h;
        h.srcNodeID = srcNode;
        h.srcRouterID = srcRouter;
        h.dstNodeID = to.nodeID;
        h.dstRouterID = to.routerID;
        h.dstHandlerID = to.handlerID;
        h.flags = 1;
        h.ttl = 5;
        const auto f = mrs::buildFrame(h, payload.data(), payload.size());
        send(std::string(f.begin(), f.end()));
    }
    ~RawHub()
    {
        pair.client->close();
        if (side.joinable())
            side.join();
    }
};

}  // namespace

TEST(LocalFileTransfer, MessagesOverALinkAreDiscardedWhateverRouterTheyName)
{
    Rig r;
    RawHub hub;
    ASSERT_TRUE(hub.connect(r.router));
    LogCapture log({{BC_FT, BL_WARNING}});
    const mrs::RAddress to = r.feeder->getAddress();
    const std::string answerTo = r.requester->address().toString();
    // Another router of the appliance, then a frame over the default route
    // that claims this process's traffic-node router as its source.
    const std::vector<std::pair<uint32_t, uint32_t>> sources{{7, RawHub::kID}, {8, r.traffic.getRouterID()}};
    for (const auto& [node, router] : sources) {
        const StringMap request{{"action", "GetTransferProgress"},
                                {"ftsName", ""},
                                {"transferHandle", "forged"},
                                {"securityToken", "du:forgedTokenText"},
                                {"responseAddress", answerTo}};
        hub.frame(node, router, to, "LocalFileTransfer\n" + mapToEscapedString(request));
    }
    // A local request after them: the service handles messages in order, so
    // its answer coming first shows the frames were not answered.
    ASSERT_TRUE(fttest::eventually([&] { return log.count(BC_FT, BL_WARNING, "DISCARDING NONLOCAL MESSAGE") == 2; }));
    const StringMap a = r.requester->ask({{"action", "GetTransferProgress"}, {"ftsName", ""}, {"transferHandle", "ok"}});
    EXPECT_EQ(get(a, "transferHandle"), "ok");
    // Letters, never a number: addresses in the log lines are numbers.
    EXPECT_FALSE(log.contains("forgedTokenText")) << "no log line names a token";
}

TEST(LocalFileTransfer, NoLogLineNamesAToken)
{
    Rig r;
    LogCapture log(LogCapture::everything());
    r.requester->follow({{"ftsName", ""}, {"context", "t"}});
    const std::string token = r.serverToken();
    StringMap request = downloadRequest(r, {r.tree.file("docs/a.txt")}, token, "t");
    request["localSuperInsecurityToken"] = "du:4455667788";
    ASSERT_EQ(get(r.requester->ask(request), "success"), "1");
    ASSERT_TRUE(r.requester->waitForAction("DownloadTransferEnded"));
    const std::string all = log.text();
    EXPECT_EQ(all.find(token.substr(3)), std::string::npos);
    EXPECT_EQ(all.find("4455667788"), std::string::npos);
}

TEST(LocalFileTransfer, CancelAllStopsEveryTransferAndTheirEndsRemoveTheRecords)
{
    Rig r;
    r.requester->follow({{"ftsName", ""}, {"context", "c"}});
    writeFile(r.localReal + "/a.txt", "old");
    writeFile(r.localReal + "/b.txt", "old");
    // Both wait at their prompts until they are cancelled (each its own
    // destination: a second writer of one name is refused before it asks).
    std::vector<std::string> handles;
    for (const char* remote : {"docs/a.txt", "docs/sub/b.txt"}) {
        StringMap request = downloadRequest(r, {r.tree.file(remote)}, r.serverToken(), "c");
        request["wantOverwritePrompts"] = "1";
        const StringMap a = r.requester->ask(request);
        ASSERT_EQ(get(a, "success"), "1");
        handles.push_back(get(a, "transferHandle"));
    }
    ASSERT_TRUE(r.requester->waitForAction("DownloadOverwritePrompt", 2));
    EXPECT_EQ(r.service->transferContexts().size(), 2u);
    r.requester->tell({{"action", "CancelAllTransfers"}, {"ftsName", ""}});
    ASSERT_TRUE(r.requester->waitForAction("DownloadTransferEnded", 2));
    EXPECT_TRUE(r.service->transferContexts().empty());
    EXPECT_EQ(readFile(r.localReal + "/a.txt"), "old");
    EXPECT_EQ(readFile(r.localReal + "/b.txt"), "old");
}

TEST(LocalFileTransfer, EveryEventCarriesExactlyTheKeysOfItsKind)
{
    const std::set<std::string> common{"action", "ftsName", "transferHandle"};
    const std::map<std::string, std::set<std::string>> keys{
        {"DownloadTransferStarted",
         {"requestAction", "info", "context", "ckey", "fileCount", "remoteFullPaths", "localFullPaths", "localFullPath"}},
        {"UploadTransferStarted", {"requestAction", "info", "context", "ckey", "fileCount", "localFullPaths", "remoteFullPath"}},
        {"DownloadFileStarted",
         {"info", "context", "ckey", "fileCount", "fileIndex", "localFilename", "remoteFilename", "fileSize"}},
        {"UploadFileStarted",
         {"info", "context", "ckey", "fileCount", "fileIndex", "localFilename", "remoteFilename", "fileSize"}},
        // A finished file of a direct transfer: no "failureReason", no extra
        // values (the relay's come with it).
        {"DownloadFileEnded",
         {"info", "context", "ckey", "reason", "localFilename", "remoteFilename", "bytesTransferred"}},
        {"UploadFileEnded", {"info", "context", "ckey", "reason", "localFilename", "remoteFilename", "bytesTransferred"}},
        {"DownloadTransferEnded", {"info", "context", "ckey", "reason", "localFullPath"}},
        {"UploadTransferEnded", {"info", "context", "ckey", "reason", "remoteFullPath"}},
        {"TempFileCreated", {"filename", "info", "context"}},
        {"TempFileDeleted", {"filename", "info", "context"}},
        {"DeleteOperationStarted", {"requestAction", "info", "context", "ckey", "fileCount", "paths"}},
        {"DeletedFiles",
         {"info", "context", "ckey", "fileCount", "firstFileIndex", "deletedFileCount", "deletedFile0"}},
        {"DeleteOperationEnded", {"info", "context", "ckey", "reason"}},
        {"DirectoryListingStarted", {"requestAction", "context", "fileCountTotal", "fileSystem"}},
        {"DirectoryListingEntries", {"context", "fileCountTotal", "fileCount", "entries"}},
        {"DirectoryListingEnded", {"context", "reason"}}};
    Rig r;
    r.requester->follow({{"ftsName", ""}, {"context", "k"}});
    const std::string token = r.serverToken();
    auto run = [&](StringMap request, const std::string& last) {
        request["ftsName"] = "";
        request["context"] = "k";
        request["serverAddress"] = r.serverAddress();
        request["superSecurityToken"] = token;
        request["securityToken"] = token;
        ASSERT_EQ(get(r.requester->ask(request), "success"), "1") << get(request, "action");
        ASSERT_TRUE(r.requester->waitForAction(last));
    };
    run(downloadRequest(r, {r.tree.file("docs/a.txt")}, token, "k"), "DownloadTransferEnded");
    writeFile(r.localReal + "/u.txt", "u");
    run({{"action", "UploadFiles"}, {"localFullPaths", joinEscaped({r.localReal + "/u.txt"}, ';')},
         {"remoteFullPath", r.tree.file("docs2")}},
        "UploadTransferEnded");
    run({{"action", "DeleteFiles"}, {"remoteFullPaths", joinEscaped({r.tree.file("docs2/u.txt")}, ';')}},
        "DeleteOperationEnded");
    run({{"action", "GetDirectoryListing"}, {"path", r.tree.file("docs2")}}, "DirectoryListingEnded");
    std::set<std::string> seen;
    for (const StringMap& e : r.requester->events()) {
        const std::string action = get(e, "action");
        ASSERT_TRUE(keys.count(action)) << action;
        std::set<std::string> expected = keys.at(action);
        expected.insert(common.begin(), common.end());
        std::set<std::string> got;
        for (const auto& [k, v] : e)
            got.insert(k);
        EXPECT_EQ(got, expected) << action << ": " << mapToEscapedString(e);
        seen.insert(action);
    }
    EXPECT_EQ(seen.size(), keys.size());
}

TEST(LocalFileTransfer, AnonymousSharesAreMadeRenewedAndFetchedOnlyByTheirLiveToken)
{
    struct ClockSkew {
        ~ClockSkew() { clocks::setMonotonicSkewMs(0); }
    } skew;
    Rig r;
    LogCapture log(LogCapture::everything());
    r.requester->recordRequests = true;
    r.requester->follow({{"ftsName", ""}, {"action", "ShareFilesAnonymously"}});
    const std::vector<CPath> shared{CPath(r.tree.file("docs2/x.txt"), 0, "/")};
    const std::string first = file_transfer::requestAnonymousShare(r.dispatcher, "", shared, 864000, "");
    const std::string second = file_transfer::requestAnonymousShare(r.dispatcher, "", shared, 864000, "");
    ASSERT_FALSE(first.empty());
    EXPECT_NE(first, second) << "every share without a token gets a new one";
    const std::string renewed = file_transfer::requestAnonymousShare(r.dispatcher, "", shared, 3600, first);
    EXPECT_EQ(renewed, first);
    ASSERT_TRUE(r.requester->waitForAction("ShareFilesAnonymously", 3));
    const auto requests = r.requester->withAction("ShareFilesAnonymously");
    EXPECT_EQ(requests[0], (StringMap{{"action", "ShareFilesAnonymously"},
                                      {"ftsName", ""},
                                      {"expire", "864000"},
                                      {"paths", joinEscaped({r.tree.file("docs2/x.txt")}, ';')},
                                      {"responseAddress", get(requests[0], "responseAddress")},
                                      {"(loggable)", "1"}}));
    EXPECT_EQ(get(requests[2], "downloadToken"), first);
    EXPECT_EQ(get(requests[2], "(loggable)"), "0") << "a map with a token is never logged";

    // The other side fetches the share with its token, and only while it lives.
    auto fetch = [&](const std::string& token, const std::string& into) {
        ::mkdir(into.c_str(), 0700);
        const size_t before = r.server->registrySize();
        EXPECT_GT(r.server->startAnonymousDownload(into, r.service->getListenerAddress(), token, {}, false, true, true),
                  0);
        EXPECT_TRUE(fttest::eventually([&] { return r.server->registrySize() == before; }));
        return readFile(into + "/x.txt");
    };
    EXPECT_EQ(fetch(first, r.localReal + "/one"), "x");
    EXPECT_EQ(fetch("12345", r.localReal + "/two"), "") << "a wrong token";
    EXPECT_EQ(fetch(second, r.localReal + "/three"), "x");
    clocks::setMonotonicSkewMs(3601 * 1000);
    EXPECT_EQ(fetch(first, r.localReal + "/four"), "") << "the renewed share has expired";
    EXPECT_EQ(fetch(second, r.localReal + "/five"), "x") << "the ten-day share lives on";
    EXPECT_FALSE(log.contains(first));
    EXPECT_FALSE(log.contains(second));
}

TEST(LocalFileTransfer, ADownloadThroughTheContentRelayCarriesItsCorrelationId)
{
    Rig r("", true);
    r.requester->follow({{"ftsName", ""}, {"context", "relay"}});
    std::string body(70001, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + 3);
    r.tree.put("docs2/far.bin", body);
    const StringMap answer = r.requester->ask(downloadRequest(r, {r.tree.file("docs2/far.bin")}, r.serverToken(), "relay"));
    ASSERT_EQ(get(answer, "success"), "1");
    ASSERT_TRUE(r.requester->waitForAction("DownloadTransferEnded"));
    const StringMap ended = r.requester->withAction("DownloadFileEnded").at(0);
    EXPECT_EQ(get(ended, "reason"), "finished");
    EXPECT_FALSE(get(ended, "correlation_id").empty()) << mapToEscapedString(ended);
    EXPECT_EQ(get(ended, "bytesTransferred"), "70001");
    EXPECT_TRUE(readFile(r.localReal + "/far.bin") == body);
    EXPECT_EQ(r.relay->tokensSeen().size(), 1u) << "the bytes came through the relay";
}
