// The engine's registry, waits, rate meter and shutdown; security tokens and
// the path policy; the path helpers.
#include <gtest/gtest.h>

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <thread>
#include <unistd.h>

#include "filetransfer/tests/ft_test_util.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"

using namespace FileTransferService2;
using fttest::EngineOnRouter;
using fttest::Tree;

namespace {

// Moves the monotonic clock for one test and puts it back.
struct ClockSkew {
    // As a destructor this also runs when a failed ASSERT leaves the test early, so the next test
    // starts with an unmoved clock.
    ~ClockSkew() { clocks::setMonotonicSkewMs(0); }
    // setMonotonicSkewMs() takes the total skew, not a step, so the steps are summed here: 58500
    // and then 1500 set 60000.
    void add(int64_t ms)
    {
        skew += ms;
        clocks::setMonotonicSkewMs(skew);
    }
    int64_t skew = 0;
};

// A registered thread whose body waits until told to stop.
class IdleThread : public ATransferThread {
public:
    // Registering gives the object its handle. That needs no running body, so a test can use the
    // registry without calling start().
    explicit IdleThread(AFileTransferService* engine) : ATransferThread(engine, {{"k", "v"}}, false, false, true)
    {
        registerSelf();
    }
    // The wait belongs in the most derived destructor: once it returns, this class's part of the
    // object is gone and a body still running would be left with nothing to run on.
    ~IdleThread() override { finishRegistered("IdleThread", 1000); }
    void main() override
    {
        while (!cancelled())
            AThread::sleep(0, 50);
    }
};

}  // namespace

TEST(FtTokens, RightsPrefixAndRandomPart)
{
    EngineOnRouter e;
    Tree t;
    // The rights as d, u and l, the paths and the lifetime that go in, and the prefix that must
    // come out.
    struct Case {
        bool d, u, l;
        std::vector<std::string> paths;
        int64_t lifetime;
        std::string prefix;  // "<empty>": no token
    };
    // The letters stand in the fixed order d, u, l. Without paths a token is still made if it has
    // the upload right, but not with the delete right alone or with no right at all. A lifetime of
    // 0 gives no token even when rights and paths are fine.
    const std::vector<Case> cases = {
        {true, false, true, {t.file("docs")}, 100, "dl:"},
        {false, true, false, {}, 100, "u:"},
        {true, true, true, {}, 100, "dul:"},
        {false, false, false, {t.file("docs")}, 100, ""},
        {false, false, true, {t.file("docs")}, 100, "l:"},
        {false, false, true, {}, 100, "<empty>"},
        {false, false, false, {}, 100, "<empty>"},
        {true, false, false, {t.file("docs")}, 0, "<empty>"},
    };
    for (const auto& c : cases) {
        const std::string token = e.engine->createSecurityToken(c.d, c.u, c.l, c.paths, c.lifetime);
        // An empty prefix is a valid result, that of a token without rights, which is digits
        // alone. So "no token" needs a marker of its own.
        if (c.prefix == "<empty>") {
            EXPECT_EQ(token, "") << c.prefix;
            continue;
        }
        ASSERT_EQ(token.substr(0, c.prefix.size()), c.prefix);
        // What follows the prefix is exactly 20 decimal digits, which makes a "dl:" token 23
        // characters long.
        const std::string digits = token.substr(c.prefix.size());
        EXPECT_EQ(digits.size(), 20u) << token;
        EXPECT_EQ(digits.find_first_not_of("0123456789"), std::string::npos) << token;
    }
    EXPECT_NE(AFileTransferService::makeRandomPart(), AFileTransferService::makeRandomPart());
}

TEST(FtTokens, VerificationRightsAndExpiry)
{
    EngineOnRouter e;
    ClockSkew clock;
    // The capture has to start before the first token is made, because the line about its creation
    // is checked too.
    LogCapture cap(LogCapture::allLevels(BC_FT));
    // An empty path shares the whole file system, which is why "/" can be asked for further down.
    const std::string all = e.engine->createSecurityToken(true, true, false, {""}, 60);
    const std::string del = e.engine->createSecurityToken(true, true, true, {""}, 60);
    struct Case {
        std::string token;
        bool d, u, l, expected;
    };
    // The flags are the rights asked for, and each one set must be held: all has no delete right,
    // so the fourth row fails. Asking for none checks that the token exists, and "du:123" fails
    // even that, whatever its prefix says.
    for (const Case& c : std::vector<Case>{{all, false, false, false, true},
                                           {all, true, false, false, true},
                                           {all, false, true, false, true},
                                           {all, false, false, true, false},
                                           {del, true, true, true, true},
                                           {"du:123", false, false, false, false},
                                           {"", false, false, false, false}})
        EXPECT_EQ(e.engine->verifySecurityToken(c.token, c.d, c.u, c.l), c.expected)
            << c.token << c.d << c.u << c.l;
    // The expiry is the whole second the token was made in plus its lifetime,
    // on a clock that goes on under the test: a second and a half before it
    // the token holds at any fraction of that second.
    clock.add(58500);
    // With numbers: a token made at 100.7 s expires at 160. After the first step the clock reads
    // 159.2 and the token holds; after the second it reads 160.7 and the token is too old.
    EXPECT_TRUE(e.engine->verifySecurityToken(all, false, false, false));
    clock.add(1500);  // from the second the expiry equals the clock
    EXPECT_FALSE(e.engine->verifySecurityToken(all, false, false, false));
    // Expiry also ends the token's hold on paths, although it shares everything.
    EXPECT_FALSE(e.engine->isPathAllowedByToken(all, "/"));
    // No token text in any line, the look-ups' included.
    EXPECT_TRUE(cap.contains("token too old -- [***]"));
    EXPECT_TRUE(cap.contains("token not found -- [***]"));
    EXPECT_TRUE(cap.contains("generated FT security token [***] (1, 1, 1, [;], 60)"));
    // substr(3) drops "du:", so a line fails the check if it holds just the digits.
    for (const auto& line : cap.lines())
        EXPECT_EQ(line.text.find(all.substr(3)), std::string::npos) << line.text;
    // A later token's creation removes the expired ones.
    e.engine->createSecurityToken(true, false, false, {""}, 60);
    SecurityToken record;
    EXPECT_FALSE(e.engine->findToken(all, record));
}

TEST(FtTokens, SharedPathsAreCanonical)
{
    EngineOnRouter e;
    Tree t;
    LogCapture cap(LogCapture::allLevels(BC_FT));
    // With the tree as working directory the relative name "docs2" does exist. It is therefore
    // dropped for being relative and not for being missing.
    ASSERT_EQ(::chdir(t.real.c_str()), 0);
    // Three of the six paths survive. The link docs/in is stored as its target docs/sub/, a
    // directory gets a trailing slash and a file none, and the empty path stays empty. The last
    // path ends in a NUL byte: read as a C string it would name docs, so it has to be rejected by
    // its full length.
    const std::string token = e.engine->createSecurityToken(
        true, false, false,
        {t.file("docs/in"), t.file("docs/a.txt"), "", t.file("missing"), "docs2",
         t.file("docs") + std::string(1, '\0')},
        60);
    SecurityToken record;
    ASSERT_TRUE(e.engine->findToken(token, record));
    EXPECT_EQ(record.paths, (std::vector<std::string>{t.file("docs/sub/"), t.file("docs/a.txt"), ""}));
    EXPECT_TRUE(cap.contains("ignoring path to be shared because it is not absolute: 'docs2'"));
    // The working directory belongs to the process, and the tree it points into goes away with
    // this test.
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(FtPathPolicy, Admission)
{
    EngineOnRouter e;
    Tree t;
    ::symlink("../docs2", t.file("docs/to2").c_str());
    // The four tokens share a directory, a single file, everything and nothing. The last one has
    // the download right but no path to use it on.
    const std::string docs = e.engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    const std::string file = e.engine->createSecurityToken(true, false, false, {t.file("docs/a.txt")}, 60);
    const std::string everything = e.engine->createSecurityToken(true, false, false, {""}, 60);
    const std::string none = e.engine->createSecurityToken(true, false, false, {}, 60);
    struct Case {
        std::string token, path;
        bool admitted;
    };
    // The asked path is resolved first and then compared with the stored root. That root ends in a
    // slash, so docs/ does not match docs2. "docs/../outside" starts with the root as text but
    // resolves to a place beyond it, while "docs/sub/../a.txt" comes back inside and is admitted.
    // A path that does not exist is refused.
    const std::vector<Case> cases = {
        {docs, t.file("docs"), true},
        {docs, t.file("docs/"), true},
        {docs, t.file("docs/sub/b.txt"), true},
        {docs, t.file("docs/in"), true},      // a link that stays inside
        {docs, t.file("docs2"), false},       // a name that only begins the same
        {docs, t.file("docs2/x.txt"), false},
        {docs, t.file("docs/to2"), false},    // a link that leads out
        {docs, t.file("docs/out/secret.txt"), false},
        {docs, t.file("docs/../outside"), false},
        {docs, t.file("docs/sub/../a.txt"), true},
        {docs, t.file("docs/missing"), false},
        {docs, "", false},
        {file, t.file("docs/a.txt"), true},
        {file, t.file("docs/sub/b.txt"), false},
        {file, t.file("docs"), false},
        {everything, "/etc", true},
        {everything, t.file("outside/secret.txt"), true},
        {none, t.file("docs"), false},
        {"forged", t.file("docs"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(e.engine->isPathAllowedByToken(c.token, c.path), c.admitted) << c.path;

    // An admission splits the resolved path in two: the root keeps its trailing slash and the
    // relative part has no leading one. For a token that shares everything the root is "/", so
    // "/etc" leaves "etc".
    Admission a = e.engine->admitPath(docs, t.file("docs/sub/b.txt"));
    EXPECT_EQ(a.root, t.file("docs/"));
    EXPECT_EQ(a.relative, "sub/b.txt");
    a = e.engine->admitPath(everything, "/etc");
    EXPECT_EQ(a.root, "/");
    EXPECT_EQ(a.relative, "etc");
}

TEST(FtPathPolicy, LinkSwappedInAfterTheCheckLeadsNowhere)
{
    EngineOnRouter e;
    Tree t;
    const std::string docs = e.engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    // The admission is taken once and used again after the tree has changed, which is the gap
    // between check and use that this test is about.
    const Admission admitted = e.engine->admitPath(docs, t.file("docs/sub"));
    ASSERT_TRUE(admitted.admitted);
    {
        UniqueFd fd = openBeneath(admitted, O_RDONLY | O_DIRECTORY);
        EXPECT_TRUE(fd.valid());
        // The caller's flags do not include O_CLOEXEC, so openBeneath() has to add it. Without it
        // a child process would inherit the descriptor.
        EXPECT_EQ(::fcntl(fd.get(), F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    }
    // sub becomes a link to the outside between the check and the use.
    ASSERT_EQ(::rename(t.file("docs/sub").c_str(), t.file("docs/sub.old").c_str()), 0);
    // The new sub is a link to a directory that exists, so a plain open would succeed and land
    // outside. The old directory is kept as sub.old for the positive check at the end.
    ASSERT_EQ(::symlink(t.file("outside").c_str(), t.file("docs/sub").c_str()), 0);
    // The last argument selects one of two ways to open, and both must give the same answers.
    for (bool openat2 : {true, false}) {
        // O_PATH gives a descriptor that serves as a starting point for other opens without
        // opening the directory for reading.
        UniqueFd root(::open(admitted.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        UniqueFd fd = openBeneathFd(root.get(), admitted.relative, O_RDONLY | O_DIRECTORY, openat2);
        EXPECT_FALSE(fd.valid()) << openat2;
    }
    EXPECT_FALSE(openBeneath(admitted, O_RDONLY | O_DIRECTORY).valid());
    // A relative part that climbs out is refused as well.
    UniqueFd root(::open(admitted.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    // "/etc" is absolute and "../outside" climbs, and both name real directories, so a failure is
    // a refusal and not a missing file. The open of sub.old/b.txt shows that the root descriptor
    // itself works.
    for (bool openat2 : {true, false}) {
        EXPECT_FALSE(openBeneathFd(root.get(), "../outside", O_RDONLY | O_DIRECTORY, openat2).valid());
        EXPECT_FALSE(openBeneathFd(root.get(), "/etc", O_RDONLY | O_DIRECTORY, openat2).valid());
        EXPECT_TRUE(openBeneathFd(root.get(), "sub.old/b.txt", O_RDONLY, openat2).valid());
    }
}

TEST(FtPathPolicy, AShareSwappedSinceItsTokenWasMadeIsRefused)
{
    // The share was resolved when its token was made: whatever its name
    // holds by the time of the use, only that directory is used.
    EngineOnRouter e;
    Tree t;
    const std::string docs = e.engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    const Admission admitted = e.engine->admitPath(docs, t.file("docs/sub"));
    ASSERT_TRUE(admitted.admitted);
    // The admission works before the swap, so the failures below come from the swap alone.
    EXPECT_TRUE(openBeneath(admitted, O_RDONLY | O_DIRECTORY).valid());
    ASSERT_EQ(::rename(t.file("docs").c_str(), t.file("docs.kept").c_str()), 0);
    // what names the case in a failure trace, and put creates the thing that takes the place of
    // docs.
    struct Case {
        const char* what;
        std::function<void()> put;  // what takes the share's name
    };
    // In the last two cases sub exists under the new docs, so looking the name up would succeed.
    // The third has no link at all, so refusing links is not enough: the directory must be
    // recognised as the one the token was made for.
    const Case cases[] = {
        {"a link out", [&] { ::symlink(t.file("outside").c_str(), t.file("docs").c_str()); }},
        {"a link to a directory that has its name's contents",
         [&] {
             t.mk("copy");
             t.mk("copy/sub");
             ::symlink(t.file("copy").c_str(), t.file("docs").c_str());
         }},
        {"another directory", [&] {
             t.mk("docs");
             t.mk("docs/sub");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.put();
        // Cleared so that a value left by an earlier call cannot pass for the EXDEV expected
        // below.
        errno = 0;
        EXPECT_FALSE(openBeneath(admitted, O_RDONLY | O_DIRECTORY).valid());
        EXPECT_EQ(errno, EXDEV);
        // remove_all() removes a link and not its target, so outside and copy survive the first
        // two cases.
        std::filesystem::remove_all(t.file("docs"));
    }
    // Back under its name, the original directory is accepted again with the same admission. A
    // refusal does not wear the admission out.
    ASSERT_EQ(::rename(t.file("docs.kept").c_str(), t.file("docs").c_str()), 0);
    EXPECT_TRUE(openBeneath(admitted, O_RDONLY | O_DIRECTORY).valid());
}

TEST(FtPathHelpers, CalculateRemotePath)
{
    Tree t;
    t.mk("dir");
    t.mk("dir/a");
    t.put("dir/a/b.txt", "b");
    struct Case {
        std::string root, path, destination, kind, system, expected;
    };
    const std::string d = t.file("dir");
    // With "dir" as the destination's kind, the root's last name and the rest of the path are
    // appended: root dir and file a/b.txt under C:\In give C:\In\dir\a\b.txt. With "file" the
    // destination is taken as it is. For "dos" the slashes of the destination are turned as well,
    // so D:/x becomes D:\x, and a separator already at the end is not doubled.
    const std::vector<Case> cases = {
        {d, d + "/a/b.txt", "C:\\In", "dir", "dos", "C:\\In\\dir\\a\\b.txt"},
        {d, d + "/a/b.txt", "C:\\In\\", "dir", "dos", "C:\\In\\dir\\a\\b.txt"},
        {d, d + "/a/b.txt", "/tmp", "dir", "unix", "/tmp/dir/a/b.txt"},
        {d, d + "/a/b.txt", "/tmp/", "dir", "unix", "/tmp/dir/a/b.txt"},
        {d + "/a/b.txt", d + "/a/b.txt", "/tmp/new.txt", "file", "unix", "/tmp/new.txt"},
        {d + "/a/b.txt", d + "/a/b.txt", "/tmp", "dir", "unix", "/tmp/b.txt"},
        {d + "/a/b.txt", d + "/a/b.txt", "D:/x", "dir", "dos", "D:\\x\\b.txt"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(calculateRemotePath(c.root, c.path, c.destination, c.kind, c.system), c.expected) << c.path;
    // A directory root without a separator before its last name.
    ASSERT_EQ(::chdir(t.real.c_str()), 0);
    // The directory has to exist under its relative name. Its path "ab/" has one slash, the
    // trailing one, so the search for the slash before the last name finds nothing and must end in
    // the exception.
    t.mk("ab");
    EXPECT_EQ(zvtest::exceptionText([] { calculateRemotePath("ab/", "ab/x", "/tmp", "dir", "unix"); }),
              "calculateRemotePath -- next-to-last slash not found in path 'ab/'");
    ASSERT_EQ(::chdir("/"), 0);
}

TEST(FtPathHelpers, CollectFilesOrderAndLinks)
{
    EngineOnRouter e;
    Tree t;
    // The last argument decides where a directory stands relative to its contents: false puts it
    // before them, as creating a copy needs, and true after them, as deleting needs, since a
    // directory must be empty to be removed.
    std::vector<std::pair<std::string, std::string>> first;
    e.engine->collectFiles("R", t.file("docs/"), first, false);
    std::vector<std::pair<std::string, std::string>> last;
    e.engine->collectFiles("R", t.file("docs/"), last, true);
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first.front().second, t.file("docs/"));
    EXPECT_EQ(last.back().second, t.file("docs/"));
    // Gives the index of a path in the list, or -1 when it is absent. The checks on links below
    // use both results.
    auto pos = [](const std::vector<std::pair<std::string, std::string>>& v, const std::string& p) {
        for (size_t i = 0; i < v.size(); ++i)
            if (v[i].second == p)
                return static_cast<int>(i);
        return -1;
    };
    EXPECT_LT(pos(first, t.file("docs/sub/")), pos(first, t.file("docs/sub/b.txt")));
    EXPECT_GT(pos(last, t.file("docs/sub/")), pos(last, t.file("docs/sub/b.txt")));
    // Links are entries of their own, never entered.
    EXPECT_GE(pos(first, t.file("docs/out")), 0);
    // docs/out leads to a directory outside. Following it would put that directory's files into a
    // copy or a deletion of docs.
    EXPECT_EQ(pos(first, t.file("docs/out/secret.txt")), -1);
    EXPECT_EQ(first.size(), last.size());
    // The first half of each pair is the caller's own text, passed through unchanged.
    for (const auto& entry : first)
        EXPECT_EQ(entry.first, "R");
    std::vector<std::pair<std::string, std::string>> one;
    // A plain file gives a list of one, itself.
    e.engine->collectFiles("R", t.file("docs/a.txt"), one, false);
    EXPECT_EQ(one, (std::vector<std::pair<std::string, std::string>>{{"R", t.file("docs/a.txt")}}));
}

TEST(FtRegistry, HandlesInfoAndUnknownHandles)
{
    EngineOnRouter e;
    // The handles of a new engine count up from 1. The threads are not started, as registering is
    // enough here.
    auto a = std::make_unique<IdleThread>(e.engine.get());
    auto b = std::make_unique<IdleThread>(e.engine.get());
    EXPECT_EQ(a->getHandle(), 1);
    EXPECT_EQ(b->getHandle(), 2);
    RTransferInfo info;
    ASSERT_TRUE(e.engine->getTransferInfo(1, info));
    EXPECT_EQ(info.info.at("k"), "v");
    EXPECT_EQ(info.direction, 1);
    EXPECT_EQ(info.transferRate, 0);
    // Destroying the thread object takes it out of the registry, so its handle finds nothing
    // afterwards.
    a.reset();
    EXPECT_FALSE(e.engine->getTransferInfo(1, info));
    auto c = std::make_unique<IdleThread>(e.engine.get());
    // The freed handle 1 is not given out again. Otherwise a late cancel meant for the finished
    // transfer could hit a new one.
    EXPECT_EQ(c->getHandle(), 3);
    // Unknown handles change nothing.
    e.engine->cancelTransfer(99, true);
    e.engine->answerOverwritePrompt(99, 1);
    e.engine->acknowledgeListingEntries(99);
    e.engine->unregisterTransferThread(99);
    // b is still registered, so it would show a cancel that went to the wrong thread.
    EXPECT_FALSE(b->cancelled());
    EXPECT_EQ(e.engine->registrySize(), 2u);
    // The second argument is the wish to keep the partial file. It must reach the thread together
    // with the cancel.
    e.engine->cancelTransfer(2, true);
    EXPECT_TRUE(b->cancelled());
    EXPECT_TRUE(b->isStopping());
    EXPECT_TRUE(b->keepPartial());
}

TEST(FtRegistry, RateMeterOnAMovedClock)
{
    EngineOnRouter e;
    ClockSkew clock;
    IdleThread t(e.engine.get());
    // The thread does not run here. The test feeds the meter itself, so the bytes and the moved
    // clock are what shape the rates.
    t.resetRateMeter();
    t.addTransferredBytes(5000);  // no second has passed: no sample
    EXPECT_EQ(t.currentRate(), 0);
    clock.add(2000);
    // Bytes count from the last mark, so the 5000 from before the step are included: 10000 over 2
    // s is a sample of 5000.
    t.addTransferredBytes(5000);  // 10000 bytes in 2 s
    EXPECT_EQ(t.currentRate(), 5000);
    clock.add(8000);
    // Adding no bytes still takes a sample. The rate is the mean of the samples, here 5000 and
    // 1000, which is 3000.
    t.addTransferredBytes(0);  // 10000 in 10 s: a sample, then a new mark
    EXPECT_EQ(t.currentRate(), (5000 + 1000) / 2);
    // 64 samples of 300 B/s push the first two out of the ring.
    for (int i = 0; i < 64; ++i) {
        clock.add(1000);
        t.addTransferredBytes(300);
        t.resetRateMeter();
    }
    // Were the 1000 still averaged in with the 64 new samples, the result would be (64 * 300 +
    // 1000) / 65, about 310.
    EXPECT_EQ(t.currentRate(), 300);
    RTransferInfo info;
    ASSERT_TRUE(e.engine->getTransferInfo(t.getHandle(), info));
    EXPECT_EQ(info.transferRate, 300);
}

namespace {

// A thread that waits for an overwrite answer or its listing
// acknowledgements, and records what it got.
class WaitingThread : public ATransferThread {
public:
    // listing chooses which of the two waits main() enters.
    WaitingThread(AFileTransferService* engine, bool listing) : ATransferThread(engine, {}, false, false, true), listing(listing)
    {
        registerSelf();
    }
    ~WaitingThread() override { finishRegistered("WaitingThread", 1000); }
    void main() override
    {
        if (listing) {
            // The call blocks until the batch is acknowledged or the transfer is cancelled. The
            // count read next tells the two apart: 0 after an acknowledgement, 1 after a cancel.
            engine()->deliverListingEntries(this, getHandle(), true, {"x"}, 1, 1);
            result.store(pendingAcknowledgements());
        } else {
            // The result is the answer given to the prompt, 0 if the transfer was cancelled, or 2
            // if no prompt was raised.
            result.store(engine()->waitForUploadOverwriteAnswer(this, getHandle(), "/l", "r", "1", "2"));
        }
        // Set after result, so a test that has seen done can read the final result.
        done.store(true);
    }
    bool listing;
    // Differs from each value the tests expect, so a result that was not stored cannot pass.
    std::atomic<int> result{-1};
    std::atomic<bool> done{false};
};

// Tries up to 4000 times with 5 ms between, so about 20 seconds at the least before it gives up.
// The last call of cond() decides the outcome, and a wait that is not woken shows as a failure and
// not as a hang.
bool waitFor(const std::function<bool()>& cond)
{
    for (int i = 0; i < 4000 && !cond(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
}

}  // namespace

TEST(FtWaits, WokenByAnswerCancelAndAcknowledgement)
{
    EngineOnRouter e;
    {
        WaitingThread t(e.engine.get(), false);
        t.start();
        // The counter shows that the body has reached its prompt, so the answer goes to a wait
        // that is under way.
        ASSERT_TRUE(waitFor([&] { return e.engine->prompts.load() == 1; }));
        e.engine->answerOverwritePrompt(t.getHandle(), 4);
        ASSERT_TRUE(waitFor([&] { return t.done.load(); }));
        EXPECT_EQ(t.result.load(), 4);
    }
    {
        WaitingThread t(e.engine.get(), false);
        t.start();
        // prompts belongs to the engine and goes on counting across the blocks, hence 2 here. The
        // same holds for batches below.
        ASSERT_TRUE(waitFor([&] { return e.engine->prompts.load() == 2; }));
        e.engine->cancelTransfer(t.getHandle(), false);
        ASSERT_TRUE(waitFor([&] { return t.done.load(); }));
        EXPECT_EQ(t.result.load(), 0);
    }
    {
        // No prompt raised: yes to all at once.
        e.engine->promptAnswer.store(false);
        WaitingThread t(e.engine.get(), false);
        t.start();
        ASSERT_TRUE(waitFor([&] { return t.done.load(); }));
        EXPECT_EQ(t.result.load(), 2);
    }
    {
        WaitingThread t(e.engine.get(), true);
        t.start();
        ASSERT_TRUE(waitFor([&] { return e.engine->batches.load() == 1; }));
        // The batch is out but not acknowledged, so the body must still be inside the delivery.
        EXPECT_FALSE(t.done.load());
        e.engine->acknowledgeListingEntries(t.getHandle());
        ASSERT_TRUE(waitFor([&] { return t.done.load(); }));
        EXPECT_EQ(t.result.load(), 0);
    }
    {
        WaitingThread t(e.engine.get(), true);
        t.start();
        ASSERT_TRUE(waitFor([&] { return e.engine->batches.load() == 2; }));
        e.engine->cancelTransfer(t.getHandle(), false);
        ASSERT_TRUE(waitFor([&] { return t.done.load(); }));
        // The cancel wakes the wait without settling the batch, so one acknowledgement stays open.
        EXPECT_EQ(t.result.load(), 1);
    }
}

TEST(FtEngine, ShutdownTwiceAndThreadsInTheList)
{
    EngineOnRouter e;
    // addThread() takes ownership of this object. After shutdown() the raw pointer must not be
    // used.
    auto* raw = new IdleThread(e.engine.get());
    raw->start();
    e.engine->addThread(std::unique_ptr<ATransferThread>(raw));
    EXPECT_EQ(e.engine->threadListSize(), 1u);
    // An IdleThread's body ends only when cancelled, so shutdown() has to cancel it before it can
    // wait for it. Destroying the thread also clears its registry entry.
    e.engine->shutdown();
    EXPECT_EQ(e.engine->threadListSize(), 0u);
    EXPECT_EQ(e.engine->registrySize(), 0u);
    // The second call finds no threads and must return without waiting for any.
    e.engine->shutdown();
    EXPECT_EQ(e.engine->threadListSize(), 0u);
}

TEST(FtEngine, NoListenerIsAnError)
{
    class NoListener : public EngineStreams {
    public:
        // The constructor asks for its listener at once. Given none it must throw, so an engine
        // that could not be reached does not come into being.
        std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t) override { return nullptr; }
        std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress&, int) override { return nullptr; }
        std::string getSessionValue(uint32_t, const std::string&) override { return ""; }
    };
    EXPECT_EQ(zvtest::exceptionText([] { AFileTransferService engine(std::make_unique<NoListener>()); }),
              "error creating stream listener for file transfer service");
}

namespace {

// A body that outlives its class's timed wait and then uses its members.
class SlowThread : public ATransferThread {
public:
    // done belongs to the test and outlives the thread object, so it can still be read once the
    // object is destroyed.
    SlowThread(AFileTransferService* engine, std::atomic<bool>& done)
        : ATransferThread(engine, {}, false, false, true), done(done)
    {
        registerSelf();
    }
    // The timed wait of 1 ms runs out long before the body ends. The test itself cancels nothing,
    // so the cancel that lets the body leave its first loop has to come from here.
    ~SlowThread() override { finishRegistered("SlowThread", 1); }
    void main() override
    {
        while (!cancelled())
            AThread::sleep(0, 10);
        // Still busy well after the destructor's 1 ms wait ran out.
        const int64_t until = clocks::monotonicMs() + 300;
        // The body keeps growing the vector after its cancel. A destructor that went on after its
        // timed wait would destroy the vector under these writes.
        while (clocks::monotonicMs() < until)
            members.push_back(std::string(64, 'm'));
        members.clear();
        // The last action of the body, so a true value means that members is no longer in use.
        done.store(true);
    }
    std::atomic<bool>& done;
    std::vector<std::string> members;
};

}  // namespace

TEST(FtEngine, DestructionJoinsBeforeMembersGo)
{
    EngineOnRouter e;
    LogCapture cap(LogCapture::allLevels(BC_FT));
    std::atomic<bool> done{false};
    {
        // The scope ends right after start(), so destruction begins while the body is still
        // starting or in its first loop.
        SlowThread t(e.engine.get(), done);
        t.start();
    }
    // The body ran to its end before its members went.
    EXPECT_TRUE(done.load());
    EXPECT_EQ(e.engine->registrySize(), 0u);
}
