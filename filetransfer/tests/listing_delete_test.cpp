// The listing reader against scripted answers, the deletion responder read
// raw, and the deletion requester against the responder and scripted answers.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "filetransfer/SendReceive.h"
#include "filetransfer/TransferThreads.h"
#include "filetransfer/tests/ft_test_util.h"
#include "filetransfer/tests/golden_file.h"
#include "misc/util/CFile.h"
#include "router/CMessageRouter.h"

using namespace FileTransferService2;
using fttest::eventually;
using fttest::field;
using fttest::request;

namespace {

// Records the listing and deletion events.
class Recorder : public AFileTransferService {
public:
    explicit Recorder(mrs::CMessageRouter& r) : AFileTransferService(routerStreams(r)) {}
    // Called here rather than left to the base class: during the base destructor the overrides
    // below no longer take part in virtual calls and the event list is already gone.
    ~Recorder() override { shutdown(); }
    // Events come from the engine's threads while the test's thread reads, hence the lock.
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(mutex);
        events.push_back(text);
    }
    void onDirectoryListingStarted(int32_t, const std::string& kind, uint32_t count) override
    {
        add("started " + kind + " " + std::to_string(count));
    }
    void onDirectoryListingEntries(int32_t, const std::vector<std::string>& entries, uint32_t total,
                                   uint32_t mark) override
    {
        // Puts the number of acknowledgements so far into the text, so a test can see whether a
        // batch came before or after them.
        add("batch " + std::to_string(entries.size()) + " of " + std::to_string(total) + " mark " +
            std::to_string(mark) + " after " + std::to_string(acks.load()) + " acks" +
            (entries.empty() ? std::string() : " last [" + entries.back() + "]"));
        // Counted after the event is stored: a test that sees the count reach n finds n batches in
        // the list. The flag ended and the count deleted are set after their events for the same
        // reason.
        batches.fetch_add(1);
    }
    void onDirectoryListingEnded(int32_t, const std::string& status, const std::string& detail) override
    {
        add("ended " + status + (detail.empty() ? std::string() : " " + detail));
        ended.store(true);
    }
    void onDeleteOperationStarted(int32_t handle, const std::vector<std::string>& paths) override
    {
        add("delete started " + joinEscaped(paths, ';'));
        // Cancelling from inside the start event makes the stop come before the first entry,
        // without depending on timing.
        if (stopOnStart.load())
            cancelTransfer(handle, false);
    }
    void onFileDeleted(int32_t, const std::string& reason) override
    {
        add("deleted [" + reason + "]");
        deleted.fetch_add(1);
    }
    void onDeleteOperationEnded(int32_t, const std::string& status, bool errors) override
    {
        add("delete ended " + status + (errors ? " errors" : ""));
        ended.store(true);
    }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Leaves the list empty, so a later take() returns just what happened since.
        return std::exchange(events, {});
    }
    void acknowledge(int32_t handle)
    {
        // Raised before the engine is told, so a batch that this acknowledgement sets free already
        // reports the new number.
        acks.fetch_add(1);
        acknowledgeListingEntries(handle);
    }
    std::mutex mutex;
    std::vector<std::string> events;
    std::atomic<int> acks{0};
    std::atomic<int> batches{0};
    std::atomic<int> deleted{0};
    std::atomic<bool> ended{false};
    std::atomic<bool> stopOnStart{false};
};

// A listener of the test's own: reads the request, writes the answer through
// a deflating stream (or raw payloads), then waits for `release` and closes.
struct Script {
    // The thread starts within the initializer list and uses listener, release and received; it
    // must stay the last member so that these are constructed before it.
    Script(mrs::CMessageRouter& router, std::string answer, bool raw = false)
        : listener(router.createStreamListener(0))
        , thread([this, answer, raw] {
            auto stream = listener->accept(20000);
            if (!stream || stream->readClosed())
                return;
            std::string one;
            // Stored before the answer is written, so a test that has seen the outcome of a
            // scripted answer can look at the request.
            if (stream->read(one, 20000) > 0)
                received = one;
            if (raw) {
                stream->write(answer.data(), answer.size(), 10000);
            } else {
                mrs::CZlibByteStream out(stream, false, true);
                out.write(answer.data(), answer.size());
                out.flush();
                // Held open until released or the requester closes its side.
                std::string rest;
                // The short read keeps the loop returning to release; a negative result means the
                // requester's side is gone and ends the wait early.
                while (!release.load() && stream->read(rest, 20) >= 0) {
                }
            }
            stream->close();
        })
    {
    }
    ~Script()
    {
        // Release comes first, or the join would wait on a held stream. The joinable() check
        // allows for a test that has joined the thread itself.
        release.store(true);
        if (thread.joinable())
            thread.join();
    }
    std::shared_ptr<mrs::CStreamListener> listener;
    std::atomic<bool> release{false};
    std::string received;
    std::thread thread;
};

// entries(2) gives "e0\ne1\n", so the last text of a batch tells how far the reader got.
std::string entries(int n)
{
    std::string text;
    for (int i = 0; i < n; ++i)
        text += "e" + std::to_string(i) + "\n";
    return text;
}

}  // namespace

TEST(FtListing, BatchesAndEndings)
{
    struct Case {
        std::string answer;
        bool raw;
        std::vector<std::string> events;
    };
    const std::string ofP = "/p";
    // A full batch holds 49 texts, and the mark grows by 50 per batch. The reader also hands on
    // the empty text it gets at the stream's end: 10 entries make one batch of 11, and 98 make 49,
    // 49 and 1. A count of -1 appears as 4294967295. Where no header arrives, the kind is empty,
    // hence the two blanks in "started  0".
    const std::vector<Case> cases = {
        {"begin\n10\nunix\n" + entries(10), false,
         {"started unix 10", "batch 11 of 10 mark 50 after 0 acks", "ended finished"}},
        {"begin\n98\nunix\n" + entries(98), false,
         {"started unix 98", "batch 49 of 98 mark 50 after 0 acks last [e48]",
          "batch 49 of 98 mark 100 after 0 acks last [e97]", "batch 1 of 98 mark 150 after 0 acks",
          "ended finished"}},
        // Broken off mid-line: the piece read is the last batch's last text.
        {"begin\n3\nunix\ne0\ne1\ne", false,
         {"started unix 3", "batch 3 of 3 mark 50 after 0 acks last [e]", "ended finished"}},
        {"begin\n-1\ndos\n", false,
         {"started dos 4294967295", "batch 1 of 4294967295 mark 50 after 0 acks",
          "ended error Unable to get entire directory listing for /p"}},
        {"failed\nPath does not exist\n", false, {"started  0", "ended error Path does not exist"}},
        {"failed\n", false, {"started  0", "ended error Unable to get directory listing for /p"}},
        {"what\n", false, {"started  0", "ended error Unable to get directory listing for /p"}},
        {"", false, {"started  0", "ended error Unable to get directory listing for /p"}},
        // No deflate data at all.
        {"this is not deflate data at all, not one bit of it........", true,
         {"started  0", "ended error Unable to get directory listing for /p"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.substr(0, 40));
        // A new router, engine and server per case, so that flags, counts and events start afresh.
        mrs::CMessageRouter router(0);
        Recorder e(router);
        Script server(router, c.answer, c.raw);
        std::string error;
        const int32_t h = e.startGetDirectoryListing(ofP, server.listener->getAddress(), "u:1", error);
        ASSERT_GT(h, 0) << error;
        // Does not cut the answer short: the script looks at the flag after writing it all, and
        // then closes the stream, which gives the listing its end.
        server.release.store(true);
        ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
        std::vector<std::string> got = e.take();
        // Only the batch's last text matters where given.
        for (size_t i = 0; i < got.size() && i < c.events.size(); ++i)
            if (c.events[i].find(" last [") == std::string::npos && got[i].find(" last [") != std::string::npos)
                got[i] = got[i].substr(0, got[i].find(" last ["));
        EXPECT_EQ(got, c.events);
        EXPECT_EQ(fttest::field(server.received, "request"), "get directory listing");
        EXPECT_EQ(fttest::field(server.received, "path"), "/p");
    }
}

TEST(FtListing, CorruptDeflateAfterEntriesEndsInError)
{
    // A good start, then bytes that are no continuation of the deflate stream.
    mrs::CMessageRouter router(0);
    Recorder e(router);
    auto listener = router.createStreamListener(0);
    // The server needs its own thread because accept() and read() block until the engine, started
    // below, connects and asks.
    std::thread server([&] {
        auto stream = listener->accept(20000);
        std::string one;
        stream->read(one, 20000);
        {
            mrs::CZlibByteStream out(stream, false, true);
            const std::string head = "begin\n5\nunix\na\nb\n";
            out.write(head.data(), head.size());
            // Pushes the header and the two entries out first, so the reader has a good start
            // before the bad bytes arrive.
            out.flush();
            // Mid-stream, not after its end (where the rest would be ignored).
            const std::string junk(64, '\xff');
            // Written to the stream beneath the deflater, so the bytes reach the reader's inflater
            // uncompressed and in the middle of its data.
            stream->write(junk.data(), junk.size(), 10000);
            stream->close();
        }
    });
    std::string error;
    ASSERT_GT(e.startGetDirectoryListing("/p", listener->getAddress(), "u:1", error), 0);
    ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
    server.join();
    const auto got = e.take();
    ASSERT_FALSE(got.empty());
    // The word "entire" marks a failure after the header was read; without a header the text lacks
    // it. The number of batches before the failure is left open.
    EXPECT_EQ(got.back(), "ended error Unable to get entire directory listing for /p");
}

TEST(FtListing, SixthBatchWaitsForEveryAcknowledgement)
{
    mrs::CMessageRouter router(0);
    Recorder e(router);
    Script server(router, "begin\n400\nunix\n" + entries(400));
    std::string error;
    const int32_t h = e.startGetDirectoryListing("/p", server.listener->getAddress(), "u:1", error);
    ASSERT_GT(h, 0);
    // Six batches come without a single acknowledgement; the seventh is held back.
    ASSERT_TRUE(eventually([&] { return e.batches.load() >= 6; }));
    for (int i = 0; i < 5; ++i)
        e.acknowledge(h);
    // Five acknowledgements for six batches must not free the next one; the sixth, below, does.
    EXPECT_EQ(e.batches.load(), 6);
    e.acknowledge(h);
    ASSERT_TRUE(eventually([&] { return e.batches.load() >= 7; }));
    const auto got = e.take();
    ASSERT_GE(got.size(), 8u);
    // Index 0 is the start event, so index 6 is the sixth batch: 6 * 49 = 294 entries, the last
    // being e293. The seventh ends at 343 entries, e342, and was sent after the sixth
    // acknowledgement.
    EXPECT_EQ(got[6], "batch 49 of 400 mark 300 after 0 acks last [e293]");
    EXPECT_EQ(got[7], "batch 49 of 400 mark 350 after 6 acks last [e342]");
    // The script still holds its stream open, so the cancel, not the end of the stream, finishes
    // the listing.
    e.cancelTransfer(h, false);
    ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
    EXPECT_EQ(e.take().back(), "ended canceled");
}

TEST(FtListing, CancelledBeforeTheFirstEntry)
{
    mrs::CMessageRouter router(0);
    Recorder e(router);
    // Announces two entries but sends none and keeps the stream open, so the reader is still
    // waiting when the cancel comes.
    Script server(router, "begin\n2\nunix\n");
    std::string error;
    const int32_t h = e.startGetDirectoryListing("/p", server.listener->getAddress(), "u:1", error);
    ASSERT_TRUE(eventually([&] {
        // Looks at the list under its lock instead of calling take(), which would remove the start
        // event checked below.
        std::lock_guard<std::mutex> hold(e.mutex);
        return !e.events.empty();
    }));
    e.cancelTransfer(h, false);
    ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
    const auto got = e.take();
    EXPECT_EQ(got.front(), "started unix 2");
    // Listings end as "canceled", with one l, while deletions report "cancelled"; the two texts
    // are not interchangeable.
    EXPECT_EQ(got.back(), "ended canceled");
}

// ---- deletion ------------------------------------------------------------------------
namespace {

// Gives each test two engines on one router, a raw requester and a small tree. Member order
// matters: the engines need the router, and raw asks the server for its listener address during
// construction.
struct DeletionFixture : public ::testing::Test {
    fttest::NoStartPause noPause;
    mrs::CMessageRouter router{0};
    std::unique_ptr<Recorder> server = std::make_unique<Recorder>(router);
    std::unique_ptr<Recorder> client = std::make_unique<Recorder>(router);
    fttest::Requester raw{router, server->getListenerAddress()};
    zvtest::TempDir dir{"zvftdel"};
    // Resolved first, because the temporary directory may lie behind a link and the tests compare
    // full path texts.
    std::string root = CPath(dir.path(), CPath::kFollowLinks, "/").getRealPath(false);
    std::string token;

    void SetUp() override
    {
        mk("share");
        mk("share/d");
        put("share/d/f", "ffff");
        mk("share/d/s");
        put("share/d/s/g", "gg");
        mk("target");
        put("target/keep", "k");
        ::symlink((root + "/target").c_str(), (root + "/share/link").c_str());
        put("outside", "o");
        // Grants the third right alone, deletion, for share; outside and target lie beside it.
        token = server->createSecurityToken(false, false, true, {root + "/share"}, 3600);
    }
    void TearDown() override
    {
        // The engines end before the router and the temporary directory, which go later as members
        // of the fixture.
        client.reset();
        server.reset();
    }
    std::string at(const std::string& name) const { return root + "/" + name; }
    void mk(const std::string& name) const { ::mkdir(at(name).c_str(), 0755); }
    void put(const std::string& name, const std::string& text) const
    {
        FILE* f = std::fopen(at(name).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
    bool exists(const std::string& name) const
    {
        struct stat st {};
        // lstat looks at the link itself, so a link counts as existing whether or not its target
        // does.
        return ::lstat(at(name).c_str(), &st) == 0;
    }
    // Returns the responder's raw lines: entry count, total size, one line per entry, then the
    // final status.
    std::vector<std::string> answer(const std::vector<std::string>& paths, const std::string& tok)
    {
        return raw.lines(request({{"request", "delete files"}, {"token", tok}, {"paths", joinEscaped(paths, ';')}}));
    }
};

}  // namespace

// Directory and link sizes depend on the file system, so the tests measure them; a missing path
// counts as 0, as it does in the answer.
int64_t sizeOf(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

TEST_F(DeletionFixture, ResponderListsContentsBeforeTheirDirectories)
{
    // Measured before the request, which removes these entries. The 4 and 2 are the bytes of f and
    // g.
    const int64_t total = sizeOf(at("share/d")) + sizeOf(at("share/d/s")) + 4 + 2 + sizeOf(at("share/link"));
    // Without the trailing "/" the entries below are the same; the own entry keeps the text.
    const auto lines = answer({at("share/d"), at("share/link"), at("share/missing")}, token);
    // Two opening lines, six entries (f, g, s, d, the link and the missing path) and the final
    // status make nine.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_EQ(lines[0], "6");
    EXPECT_EQ(lines[1], std::to_string(total));
    std::vector<std::string> paths;
    for (size_t i = 2; i < 8; ++i) {
        EXPECT_EQ(field(lines[i], "status"), "deleted");
        paths.push_back(field(lines[i], "path"));
    }
    // The file system may list f and s in either order, so two sequences are accepted; in both, g
    // precedes s, and d follows its whole contents. A directory found on the way gets a trailing
    // "/", while a requested one keeps its text.
    const std::vector<std::string> fFirst = {at("share/d/f"), at("share/d/s/g"), at("share/d/s/"), at("share/d"),
                                             at("share/link"), at("share/missing")};
    const std::vector<std::string> sFirst = {at("share/d/s/g"), at("share/d/s/"), at("share/d/f"), at("share/d"),
                                             at("share/link"), at("share/missing")};
    EXPECT_TRUE(paths == fFirst || paths == sFirst) << joinEscaped(paths, ';');
    for (size_t i = 2; i < 7; ++i)
        EXPECT_EQ(field(lines[i], "failureReason"), "") << lines[i];
    // A missing path still takes up an entry, with size 0 and a reason, and does not keep the run
    // from ending as finished.
    EXPECT_EQ(field(lines[7], "failureReason"), "internal error -- unhandled file type");
    EXPECT_EQ(field(lines[7], "fileSize"), "0");
    EXPECT_EQ(field(lines[8], "status"), "finished");
    EXPECT_FALSE(exists("share/d"));
    EXPECT_FALSE(exists("share/link"));
    EXPECT_TRUE(exists("target/keep"));  // the link went, not what it pointed at
}

TEST_F(DeletionFixture, ResponderDeletesOnlyWhatTheTokenAdmits)
{
    // Outside the share, through a link out of it, a relative path, "..",
    // the share's own root with and without its trailing "/"
    ::symlink(root.c_str(), at("share/up").c_str());
    const auto lines = answer({at("outside"), at("share/up/outside"), "share/d", at("share/.."), at("share"),
                               at("share/"), at("share/d/f")},
                              token);
    // Seven paths give seven entries, plus two opening lines and the status. The refused share
    // root counts as one entry: its contents are not listed.
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_EQ(lines[0], "7");
    for (size_t i = 2; i < 8; ++i)
        EXPECT_EQ(field(lines[i], "failureReason"), "permission denied by administrator") << lines[i];
    EXPECT_EQ(field(lines[8], "path"), at("share/d/f"));
    EXPECT_EQ(field(lines[8], "failureReason"), "");
    EXPECT_EQ(field(lines[9], "status"), "finished");
    EXPECT_TRUE(exists("outside"));
    EXPECT_FALSE(exists("share/d/f"));
    EXPECT_TRUE(exists("share/d/s/g"));
    EXPECT_TRUE(exists("share/link"));
    // A token without the delete right gets nothing done.
    const std::string readOnly = server->createSecurityToken(true, true, false, {root + "/share"}, 3600);
    answer({at("share/d/s/g")}, readOnly);
    EXPECT_TRUE(exists("share/d/s/g"));
}

TEST_F(DeletionFixture, ResponderAnswerIsTheGoldenText)
{
    std::string text;
    for (const auto& line : answer({at("share/d/f"), at("outside")}, token))
        text += line + "\n";
    // The temporary root differs from run to run, so it is replaced by the golden file's /srv.
    // Searching from the start again ends, as the replacement does not contain the root. Within
    // this loop, at is a position and hides the fixture's at().
    for (size_t at = text.find(root); at != std::string::npos; at = text.find(root))
        text.replace(at, root.size(), "/srv");
    EXPECT_EQ(text, fttest::golden()["delete.answer"]);
}

TEST_F(DeletionFixture, ResponderStoppedBetweenEntriesEndsCancelled)
{
    server->stopOnStart.store(true);
    const auto lines = answer({at("share/d")}, token);
    // The count 4 (f, g, s, d) and the total are still sent; the status follows at once, with no
    // entry line between.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "4");
    EXPECT_EQ(field(lines[2], "status"), "cancelled");
    EXPECT_TRUE(exists("share/d/f"));
    // The answer can reach this side before the server has reported its own end, so wait for the
    // event.
    ASSERT_TRUE(eventually([&] { return server->ended.load(); }));
    const auto events = server->take();
    EXPECT_EQ(events.back(), "delete ended cancelled");
}

TEST_F(DeletionFixture, RequesterAgainstTheResponder)
{
    const int32_t h = client->startDeleteFiles({at("share/d/"), at("outside")}, server->getListenerAddress(), token, {});
    ASSERT_GT(h, 0);
    ASSERT_TRUE(eventually([&] { return client->ended.load(); }));
    const auto got = client->take();
    // One start, four entries for d and its contents, one refusal and one end make seven events.
    ASSERT_EQ(got.size(), 7u);
    EXPECT_EQ(got[0], "delete started " + joinEscaped({at("share/d/"), at("outside")}, ';'));
    EXPECT_EQ(got[5], "deleted [permission denied by administrator]");
    // A refused entry does not change the status; it is reported through the separate errors flag,
    // on the serving side too.
    EXPECT_EQ(got[6], "delete ended finished errors");
    EXPECT_FALSE(exists("share/d"));
    EXPECT_TRUE(exists("outside"));
    ASSERT_TRUE(eventually([&] { return server->ended.load(); }));
    EXPECT_EQ(server->take().back(), "delete ended finished errors");
}

TEST(FtDeletionRequester, ScriptedAnswers)
{
    fttest::NoStartPause noPause;
    const std::string ok = mapToEscapedString({{"status", "deleted"}, {"path", "/a"}, {"fileSize", "3"}}) + "\n";
    const std::string bad =
        mapToEscapedString({{"failureReason", "nope"}, {"status", "deleted"}, {"path", "/b"}, {"fileSize", "1"}}) + "\n";
    const std::string fin = mapToEscapedString({{"status", "finished"}}) + "\n";
    const std::string can = mapToEscapedString({{"status", "cancelled"}}) + "\n";
    // The spelling with one l is accepted from a server as well, and reported as "cancelled" like
    // the other.
    const std::string can1 = mapToEscapedString({{"status", "canceled"}}) + "\n";
    struct Case {
        std::string answer;
        std::vector<std::string> events;
    };
    // An answer opens with the entry count and the total size, each on its own line. The start
    // event lists the requested paths and comes even if the answer is empty; without both opening
    // lines the run ends with errors and no deleted event.
    const std::vector<Case> cases = {
        {"2\n4\n" + ok + bad + fin, {"delete started /a;/b;", "deleted []", "deleted [nope]", "delete ended finished errors"}},
        {"1\n3\n" + ok + fin, {"delete started /a;/b;", "deleted []", "delete ended finished"}},
        {"1\n3\n" + ok + can, {"delete started /a;/b;", "deleted []", "delete ended cancelled"}},
        {"1\n3\n" + ok + can1, {"delete started /a;/b;", "deleted []", "delete ended cancelled"}},
        // Cut off before the last line: not every entry was reported.
        {"2\n4\n" + ok, {"delete started /a;/b;", "deleted []", "delete ended finished errors"}},
        {"2\n4\n" + ok + "{status=gone}\n", {"delete started /a;/b;", "deleted []", "delete ended finished"}},
        // The opening lines never come.
        {"", {"delete started /a;/b;", "delete ended finished errors"}},
        {"2\n", {"delete started /a;/b;", "delete ended finished errors"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        mrs::CMessageRouter router(0);
        Recorder e(router);
        Script server(router, c.answer);
        // Set before the request, so the script closes as soon as the answer is written and the
        // cut-off cases meet a real end of stream.
        server.release.store(true);
        ASSERT_GT(e.startDeleteFiles({"/a", "/b"}, server.listener->getAddress(), "u:1", {{"k", "v"}}), 0);
        ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
        EXPECT_EQ(e.take(), c.events);
        EXPECT_EQ(field(server.received, "request"), "delete files");
        EXPECT_EQ(field(server.received, "paths"), "/a;/b;");
        EXPECT_EQ(field(server.received, "token"), "u:1");
    }
    // Corrupt deflate data before the opening lines: ended once all the same.
    mrs::CMessageRouter router(0);
    Recorder e(router);
    Script server(router, "garbage", true);
    ASSERT_GT(e.startDeleteFiles({"/a"}, server.listener->getAddress(), "u:1", {}), 0);
    ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
    // Comparing the whole list also shows that the end is reported a single time.
    EXPECT_EQ(e.take(), (std::vector<std::string>{"delete started /a;", "delete ended finished errors"}));
}

TEST(FtDeletionRequester, StoppedAfterAnEntry)
{
    fttest::NoStartPause noPause;
    mrs::CMessageRouter router(0);
    Recorder e(router);
    // Announces two entries, sends one and holds the stream open, so the requester is waiting for
    // the second when it is stopped.
    Script server(router, "2\n4\n" + mapToEscapedString({{"status", "deleted"}, {"path", "/a"}, {"fileSize", "3"}}) + "\n");
    const int32_t h = e.startDeleteFiles({"/a", "/b"}, server.listener->getAddress(), "u:1", {});
    // Waits until the first entry has been reported, so that the cancel falls between entries and
    // not before them.
    ASSERT_TRUE(eventually([&] { return e.deleted.load() == 1; }));
    e.cancelTransfer(h, false);
    ASSERT_TRUE(eventually([&] { return e.ended.load(); }));
    EXPECT_EQ(e.take().back(), "delete ended cancelled");
    // Its side of the stream is closed: the server sees the end.
    server.thread.join();
}
