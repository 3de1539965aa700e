// Requests served over router streams: listings, "mkdir", "rename", the
// kinds handed to transfer threads, and the bound on request threads.
#include <gtest/gtest.h>

#include "filetransfer/SendReceive.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include "filetransfer/tests/file_bytes.h"
#include "filetransfer/tests/ft_test_util.h"
#include "localisation/CTranslator.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"

using namespace FileTransferService2;
using fttest::EngineOnRouter;
using fttest::field;
using fttest::request;
using fttest::Tree;

namespace {

// The row for the virtual top, which has no fullPath because it stands for no directory on disk.
// Tests compare it as a whole string, so both the set of fields and their order count.
const std::string kTopDot = "isNavigable=1;name=.;type=2";

// Always sends a path key, even when path is empty. A request with no path key at all has to be
// built by hand, as the replaced-share test does for "the token's listing".
std::vector<std::string> listing(EngineOnRouter& e, const std::string& token, const std::string& path)
{
    return e.requester.lines(request({{"request", "get directory listing"}, {"token", token}, {"path", path}}));
}

// The entry named name (as shown) among the entry lines, or "".
std::string entryNamed(const std::vector<std::string>& lines, const std::string& name)
{
    // Entry lines start at index 3, after "begin", the count and "unix", and the first match wins.
    // A refused listing such as {"failed"} skips the loop and also gives "", so a test that
    // expects a row to be absent calls expectWellFormed first.
    for (size_t i = 3; i < lines.size(); ++i)
        if (field(lines[i], "name") == name)
            return lines[i];
    return std::string();
}

// Header checks every listing shares: the announced count is the number of
// entry lines that follow.
void expectWellFormed(const std::vector<std::string>& lines)
{
    // Three header lines plus the "." row are the least a listing can hold, and the checks below
    // index up to 3. A fatal assertion here returns from this helper only, so callers that index
    // further rows assert the exact size themselves.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[0], "begin");
    EXPECT_EQ(lines[2], "unix");
    // For the docs share 11 lines arrive, and 11 - 3 gives the announced "8"; the "." row counts
    // as an entry.
    EXPECT_EQ(lines[1], std::to_string(lines.size() - 3));
    EXPECT_EQ(field(lines[3], "name"), ".");
}

// stat follows links, so a link to a directory counts as one. A missing path makes stat fail and
// gives false.
bool isDir(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

TEST(FtListing, SingleSharedDirectoryAndItsEntries)
{
    EngineOnRouter e;
    Tree t;
    // All three permission flags are off and the listings below are still served: browsing needs
    // only a valid token and a path inside its share.
    const std::string token = e.engine->createSecurityToken(false, false, false, {t.file("docs")}, 60);
    const std::string docs = t.file("docs/");

    // The empty path lands in the single share: its "." and no "..".
    auto lines = listing(e, token, "");
    expectWellFormed(lines);
    EXPECT_EQ(lines[1], "8");  // ".", a.txt, .hidden, sub, fifo, sock, in, out
    EXPECT_EQ(field(lines[3], "fullPath"), docs);
    EXPECT_EQ(entryNamed(lines, ".."), "");
    EXPECT_EQ(field(entryNamed(lines, "a.txt"), "type"), "1");
    EXPECT_EQ(field(entryNamed(lines, "a.txt"), "size"), "5");
    EXPECT_EQ(field(entryNamed(lines, "a.txt"), "fullPath"), docs + "a.txt");
    // One character for the kind of file and nine for the mode bits, as in "-rw-r--r--".
    EXPECT_EQ(field(entryNamed(lines, "a.txt"), "perms").size(), 10u);
    EXPECT_FALSE(field(entryNamed(lines, "a.txt"), "user").empty());
    EXPECT_EQ(field(entryNamed(lines, ".hidden"), "isHidden"), "1");
    // A flag that does not apply reads as an empty value, not as "0".
    EXPECT_EQ(field(entryNamed(lines, "a.txt"), "isHidden"), "");
    EXPECT_EQ(field(entryNamed(lines, "sub"), "type"), "2");
    EXPECT_EQ(field(entryNamed(lines, "sub"), "isNavigable"), "1");
    EXPECT_EQ(field(entryNamed(lines, "sub"), "fullPath"), docs + "sub/");
    EXPECT_EQ(field(entryNamed(lines, "fifo"), "type"), "4");
    EXPECT_EQ(field(entryNamed(lines, "sock"), "type"), "5");
    // A link is shown as "name -> target", so it must be looked up by that whole text. The row
    // mixes two sources: type and isNavigable describe the directory it leads to, while isLink and
    // the leading "l" of perms describe the link itself. Its fullPath keeps the link's own name.
    const std::string in = entryNamed(lines, "in -> sub");
    EXPECT_EQ(field(in, "type"), "2");
    EXPECT_EQ(field(in, "isLink"), "1");
    EXPECT_EQ(field(in, "isNavigable"), "1");
    EXPECT_EQ(field(in, "fullPath"), docs + "in/");
    EXPECT_EQ(field(in, "perms").substr(0, 1), "l");
    // A link that leaves the share is still listed as a link; what is refused is opening it, which
    // the Refusals test covers with docs/out.
    EXPECT_EQ(field(entryNamed(lines, "out -> " + t.dir.path() + "/outside"), "isLink"), "1");
    for (size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(field(lines[i], "freeDriveSpace"), "") << lines[i];

    // A subdirectory gets ".." for the share; the share itself none.
    lines = listing(e, token, t.file("docs/sub/"));
    expectWellFormed(lines);
    // The three entries are ".", ".." and b.txt.
    EXPECT_EQ(lines[1], "3");
    EXPECT_EQ(field(entryNamed(lines, ".."), "fullPath"), docs);
    EXPECT_EQ(field(entryNamed(lines, "b.txt"), "fullPath"), docs + "sub/b.txt");
    lines = listing(e, token, t.file("docs"));
    expectWellFormed(lines);
    EXPECT_EQ(entryNamed(lines, ".."), "");
    // Through the link that stays inside.
    lines = listing(e, token, t.file("docs/in"));
    expectWellFormed(lines);
    // Asked for as docs/in, the "." row answers with the resolved docs/sub/, so paths built from
    // it no longer pass through the link.
    EXPECT_EQ(field(lines[3], "fullPath"), docs + "sub/");
}

TEST(FtListing, ShareRootsSpecialFoldersAndCounts)
{
    EngineOnRouter e;
    Tree t;
    t.mk("home");
    t.mk("home/Documents");
    {
        // The folders are replaced under the engine's mutex, and the braces release it before the
        // calls below, any of which would block if it took the same mutex.
        std::lock_guard<std::mutex> hold(e.engine->mutex);
        // A key of the form "Documents-..." or "Home-..." is shown as its first word with the path
        // in brackets and gets its own type, 11 or 10. "Other" has no such suffix and comes out
        // under its plain name as an ordinary directory of type 2.
        e.engine->folders = {{"Documents-E1C2198B-5C8A-4EC8-BC54-FD744726A5C7", CPath(t.file("home/Documents/"))},
                             {"Home-EFA1E183-FB31-4130-AB4A-BABFDFFB5C34", CPath(t.file("home/"))},
                             {"Other", CPath(t.file("docs2/"))}};
    }
    // This token's listing announces 0 although a "." row follows, so it is compared whole:
    // expectWellFormed would want 4 - 3 = 1.
    const std::string none = e.engine->createSecurityToken(true, false, false, {}, 60);
    const std::string two = e.engine->createSecurityToken(true, false, false, {t.file("docs"), t.file("docs2")}, 60);
    // An empty list shares nothing, but a list holding one empty path shares everything. The two
    // must not be confused when a token is made.
    const std::string special = e.engine->createSecurityToken(true, false, false, {""}, 60);

    // No shared paths: the header alone with the count 0.
    EXPECT_EQ(listing(e, none, ""), (std::vector<std::string>{"begin", "0", "unix", kTopDot}));
    // An unknown token gets the bare "failed", without the second line that explains a refused
    // path.
    EXPECT_EQ(listing(e, "forged", ""), (std::vector<std::string>{"failed"}));

    auto lines = listing(e, two, "");
    expectWellFormed(lines);
    EXPECT_EQ(lines[3], kTopDot);
    // Three header lines, "." and two shares. The check is fatal because rows 4 and 5 are indexed
    // next; a share root is named by its full path with a trailing separator.
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(field(lines[4], "name"), t.file("docs/"));
    EXPECT_EQ(field(lines[5], "name"), t.file("docs2/"));
    // One of two shares: ".." is the virtual top, back to the roots.
    lines = listing(e, two, t.file("docs2"));
    expectWellFormed(lines);
    EXPECT_EQ(entryNamed(lines, ".."), "isNavigable=1;name=..;type=2");

    lines = listing(e, special, "");
    expectWellFormed(lines);
    // Three header lines, "." and the three folders set above, whose order the indices below also
    // check.
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(field(lines[4], "type"), "11");
    EXPECT_EQ(field(lines[4], "name"), "Documents [" + t.file("home/Documents/") + "]");
    EXPECT_EQ(field(lines[5], "type"), "10");
    EXPECT_EQ(field(lines[5], "name"), "Home [" + t.file("home/") + "]");
    EXPECT_EQ(field(lines[6], "name"), "Other");
    EXPECT_EQ(field(lines[6], "type"), "2");
    // "/" under a share of everything: ".." is the virtual top.
    lines = listing(e, special, "/");
    expectWellFormed(lines);
    EXPECT_EQ(entryNamed(lines, ".."), "isNavigable=1;name=..;type=2");
    // Browsed up from Home.
    lines = listing(e, special, t.file("home/"));
    expectWellFormed(lines);
    // The parent of home is the tree's own root. Since everything is shared, ".." carries that
    // real path here, not the virtual top.
    EXPECT_EQ(field(entryNamed(lines, ".."), "fullPath"), t.real + "/");
}

TEST(FtListing, Refusals)
{
    EngineOnRouter e;
    Tree t;
    LogCapture cap(LogCapture::allLevels(BC_FT));
    const std::string token = e.engine->createSecurityToken(false, false, false, {t.file("docs")}, 60);
    // A lifetime of 5 seconds, against 60 for the other token, lets the clock step at the end
    // expire it.
    const std::string shortLived = e.engine->createSecurityToken(false, false, false, {t.file("docs")}, 5);
    struct Case {
        std::string token, path;
        std::vector<std::string> expected;
    };
    // A relative path or a bad token gives the bare "failed", while a path that resolves outside
    // the share adds the administrator's text. That includes leaving through a link or "..". A
    // missing name inside the share gets the same text as one outside, and a plain file has its
    // own message.
    const std::vector<Case> cases = {
        {token, "docs", {"failed"}},
        {token, "../" + t.file("docs"), {"failed"}},
        {token, t.file("outside"), {"failed", "Permission denied by administrator"}},
        {token, t.file("docs/out"), {"failed", "Permission denied by administrator"}},
        {token, t.file("docs/../outside"), {"failed", "Permission denied by administrator"}},
        {token, t.file("docs2"), {"failed", "Permission denied by administrator"}},
        {token, t.file("docs/missing"), {"failed", "Permission denied by administrator"}},
        {token, t.file("docs/a.txt"), {"failed", "Not a directory<no line end>"}},
        {"du:1234", t.file("docs"), {"failed"}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(listing(e, c.token, c.path), c.expected) << c.path;
    EXPECT_TRUE(cap.contains("path is not absolute 'docs' for 'get directory listing'"));
    EXPECT_TRUE(cap.contains("failed to verify security token for 'get directory listing'"));
    // Moving the clock 6000 ms ahead passes the 5 second lifetime without sleeping.
    clocks::setMonotonicSkewMs(6000);
    EXPECT_EQ(listing(e, shortLived, t.file("docs")), (std::vector<std::string>{"failed"}));
    // The skew is set through a free function and not on the engine, so it is put back for the
    // tests that follow in the same process.
    clocks::setMonotonicSkewMs(0);
}

TEST(FtRequests, AShareReplacedByAnotherFolderOfItsNameIsRefusedByTheAdministrator)
{
    // The shared folder moved aside and another made under its name after
    // the token was made: every request there is the administrator's
    // refusal, never the system's "Invalid cross-device link".
    EngineOnRouter e;
    Tree t;
    const std::string token = e.engine->createSecurityToken(true, true, true, {t.file("docs")}, 60);
    // Renaming keeps the original directory alive as docs.old, so the docs made next is a
    // different directory under the same name.
    ASSERT_EQ(::rename(t.file("docs").c_str(), t.file("docs.old").c_str()), 0);
    // The new folder gets the same names the cases ask for, so a refusal cannot be put down to a
    // missing path.
    t.mk("docs");
    t.mk("docs/sub");
    t.put("docs/a.txt", "alpha");
    // The two refusals differ only in the case of the first letter, "permission" for mkdir and
    // rename and "Permission" for listings, and the comparison is exact.
    const std::vector<std::string> denied = {"failed", "permission denied by administrator"};
    const std::vector<std::string> listingDenied = {"failed", "Permission denied by administrator"};
    struct Case {
        const char* what;
        StringMap request;
        bool listing;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"mkdir", {{"request", "mkdir"}, {"path", t.file("docs/new")}}, false, denied},
        {"mkdir below", {{"request", "mkdir"}, {"path", t.file("docs/sub/new")}}, false, denied},
        {"rename", {{"request", "rename"}, {"path", t.file("docs/a.txt")}, {"newName", "b.txt"}}, false, denied},
        {"rename below", {{"request", "rename"}, {"path", t.file("docs/sub")}, {"newName", "z"}}, false, denied},
        {"listing of the share", {{"request", "get directory listing"}, {"path", t.file("docs")}}, true,
         listingDenied},
        {"listing below", {{"request", "get directory listing"}, {"path", t.file("docs/sub")}}, true, listingDenied},
        {"the token's listing", {{"request", "get directory listing"}}, true, listingDenied},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A copy, since the table is const. The token is added here so that each case holds only
        // what sets it apart.
        StringMap r = c.request;
        r["token"] = token;
        EXPECT_EQ(c.listing ? e.requester.lines(request(r)) : e.requester.payloads(request(r), 3000), c.expected);
    }
    // The answers alone would not show work done before the refusal, so the replacement folder is
    // checked as well: nothing made, nothing renamed.
    EXPECT_FALSE(CPath(t.file("docs/new")).exists());
    EXPECT_FALSE(CPath(t.file("docs/sub/new")).exists());
    EXPECT_TRUE(CPath(t.file("docs/a.txt")).exists());
    EXPECT_TRUE(isDir(t.file("docs/sub")));
}

TEST(FtListing, AShareRootIsShownWithoutFollowingALinkAtItsName)
{
    // A shared file beside a shared folder: its row is the file's own
    // status, and once the file is replaced by a link to an outside file,
    // never the outside file's.
    EngineOnRouter e;
    Tree t;
    // The two files differ in size, 5 bytes against 13, so the size in a row tells whose status
    // was read.
    t.put("docs2/five", "12345");
    t.put("outside/big", "thirteen byte");
    // With two shares the empty path lists the roots, where with one it would land inside that
    // share.
    const std::string token =
        e.engine->createSecurityToken(true, false, false, {t.file("docs"), t.file("docs2/five")}, 60);
    auto lines = listing(e, token, "");
    expectWellFormed(lines);
    EXPECT_EQ(field(entryNamed(lines, t.file("docs2/five")), "size"), "5");
    EXPECT_EQ(field(entryNamed(lines, t.file("docs2/five")), "perms").substr(0, 1), "-");
    struct stat outside {};
    // Taken before the chmod below, which is harmless for the date check because chmod does not
    // change the modification time.
    ASSERT_EQ(::stat(t.file("outside/big").c_str(), &outside), 0);
    // Mode 0604 reads "-rw----r--", a pattern that gives the outside file away if it turns up in
    // the row.
    ASSERT_EQ(::chmod(t.file("outside/big").c_str(), 0604), 0);
    // The link is made under another name and then renamed over the shared file. rename replaces
    // its target in one step, so the shared name is never missing.
    ASSERT_EQ(::symlink(t.file("outside/big").c_str(), t.file("docs2/link").c_str()), 0);
    ASSERT_EQ(::rename(t.file("docs2/link").c_str(), t.file("docs2/five").c_str()), 0);
    lines = listing(e, token, "");
    expectWellFormed(lines);
    const std::string row = entryNamed(lines, t.file("docs2/five"));
    // Fatal, because on an empty row the inequality checks below would have nothing to compare and
    // would prove nothing.
    ASSERT_FALSE(row.empty()) << ::testing::PrintToString(lines);
    EXPECT_NE(field(row, "size"), "13") << row;
    EXPECT_NE(field(row, "perms"), "-rw----r--") << row;
    EXPECT_NE(field(row, "date"), std::to_string(static_cast<long long>(outside.st_mtime))) << row;
}

TEST(FtListing, ASingleShareThatCannotBeOpenedShowsNoStatusOfWhatStandsAtItsName)
{
    // A local user keeps moving the shared folder away and putting a link
    // to an outside folder at its name: the listing that finds no folder to
    // open shows nothing of the outside folder.
    EngineOnRouter e;
    Tree t;
    t.mk("share");
    t.put("share/x", "x");  // an opened share lists ".", x
    const std::string share = t.file("share");
    const std::string token = e.engine->createSecurityToken(true, false, false, {share}, 60);
    // Mode 0751 reads "drwxr-x--x". Together with the fixed modification time set below, it marks
    // the outside folder so that its status can be recognised in a row.
    ASSERT_EQ(::chmod(t.file("outside").c_str(), 0751), 0);
    const struct timespec when[2] = {{123456789, 0}, {123456789, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, t.file("outside").c_str(), when, 0), 0);
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::thread mover([&] {
        // Each round takes the name through four states: gone, a link to the outside folder, gone
        // again, the real folder back. stop is read only between rounds, so the thread does not
        // quit with the link in place.
        while (!stop.load()) {
            ::rename(share.c_str(), t.file("aside").c_str());
            ::symlink(t.file("outside").c_str(), share.c_str());
            ::unlink(share.c_str());
            ::rename(t.file("aside").c_str(), share.c_str());
            rounds.fetch_add(1);
        }
    });
    // Waits for one full round, so that the listings below run against a mover already at work.
    ASSERT_TRUE(fttest::eventually([&] { return rounds.load() > 0; }));
    for (int i = 0; i < 300; ++i) {
        const auto lines = listing(e, token, "");
        // An opened share gives five lines: three of header, "." and x. Four lines starting with
        // "begin" therefore mean that no folder was opened, the one case of interest here; opened
        // shares and refusals are passed over.
        if (lines.size() != 4 || lines[0] != "begin")
            continue;
        EXPECT_NE(field(lines[3], "date"), "123456789") << lines[3];
        EXPECT_NE(field(lines[3], "perms"), "drwxr-x--x") << lines[3];
        // With no folder opened, the "." row must not carry a size either.
        EXPECT_EQ(field(lines[3], "size"), "") << lines[3];
    }
    stop.store(true);
    mover.join();
    ::rename(t.file("aside").c_str(), share.c_str());
}

TEST(FtMkdir, NewDirectoriesAndRefusals)
{
    EngineOnRouter e;
    Tree t;
    // Only the second flag is on here and only the first on the next token. The cases show that
    // mkdir needs the second.
    const std::string up = e.engine->createSecurityToken(false, true, false, {t.file("docs")}, 60);
    const std::string down = e.engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    const std::vector<std::string> denied = {"failed", "permission denied by administrator"};
    // made is the directory to look for after success, with links resolved; it is empty when the
    // request must be refused.
    struct Case {
        std::string token, path;
        std::vector<std::string> expected;
        std::string made;
    };
    // A parent reached through the link "in" is accepted, and the directory appears under
    // docs/sub. An existing directory gives the system's "File exists", while a missing parent, a
    // path outside, a relative or empty path, a wrong flag and an unknown token all give the
    // administrator's refusal.
    const std::vector<Case> cases = {
        {up, t.file("docs/new"), {"success"}, t.file("docs/new")},
        {up, t.file("docs/new2/"), {"success"}, t.file("docs/new2")},
        {up, t.file("docs/in/deep"), {"success"}, t.file("docs/sub/deep")},
        {up, t.file("docs/sub"), {"failed", "File exists"}, ""},
        {up, t.file("docs/none/x"), denied, ""},
        {up, t.file("docs2/new"), denied, ""},
        {up, t.file("docs/out/new"), denied, ""},
        {up, t.file("docs/.."), denied, ""},
        {up, "docs/rel", denied, ""},
        {up, "", denied, ""},
        {down, t.file("docs/x"), denied, ""},
        {"u:123", t.file("docs/x"), denied, ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(e.requester.payloads(request({{"request", "mkdir"}, {"token", c.token}, {"path", c.path}})),
                  c.expected)
            << c.path;
        if (!c.made.empty()) {
            EXPECT_TRUE(isDir(c.made)) << c.made;
        }
    }
    // The table looks only at directories that should exist. Had the link docs/out been followed,
    // the new directory would have appeared here.
    EXPECT_FALSE(isDir(t.file("outside/new")));

    // Under a share of everything a parent that does not resolve is opened
    // as given, and fails: the name is never made in "/" instead.
    const std::string everything = e.engine->createSecurityToken(false, true, false, {""}, 60);
    // The random part keeps the name from matching something already in "/", which would fail the
    // check below for the wrong reason.
    const std::string name = "zvft-never-" + AFileTransferService::makeRandomPart();
    EXPECT_EQ(e.requester.payloads(request({{"request", "mkdir"}, {"token", everything},
                                            {"path", t.file("missing/") + name}})),
              (std::vector<std::string>{"failed", "No such file or directory"}));
    EXPECT_FALSE(CPath("/" + name, 0).exists());
    // The same token succeeds where the parent exists, so the failure above comes from the missing
    // parent.
    EXPECT_EQ(e.requester.payloads(request({{"request", "mkdir"}, {"token", everything}, {"path", t.file("new3")}})),
              std::vector<std::string>{"success"});
}

TEST(FtRename, RenamesAndRefusals)
{
    EngineOnRouter e;
    Tree t;
    t.put("docs/taken.txt", "t");
    const std::string up = e.engine->createSecurityToken(false, true, false, {t.file("docs")}, 60);
    const std::string down = e.engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    const std::vector<std::string> denied = {"failed", "permission denied by administrator"};
    // Returns the payloads of one rename; on success the second is the new full path.
    auto rename = [&](const std::string& token, const std::string& path, const std::string& newName) {
        return e.requester.payloads(
            request({{"request", "rename"}, {"token", token}, {"path", path}, {"newName", newName}}), 3000);
    };
    // The steps build on each other: a.txt becomes c.txt here, and the refusals further down all
    // use docs/c.txt as their source, so this has to come first.
    EXPECT_EQ(rename(up, t.file("docs/a.txt"), "c.txt"),
              (std::vector<std::string>{"success", t.file("docs/c.txt")}));
    EXPECT_TRUE(CPath(t.file("docs/c.txt")).exists());
    // A directory with a trailing separator keeps its parent.
    EXPECT_EQ(rename(up, t.file("docs/sub/"), "z"), (std::vector<std::string>{"success", t.file("docs/z")}));
    EXPECT_EQ(rename(up, t.file("docs/c.txt"), "a/b"),
              (std::vector<std::string>{"failed", EX_TR("New Name Make Not Contain %s", "/")}));
    // The system's own rename would silently replace taken.txt, so this refusal has to come before
    // that call is made.
    EXPECT_EQ(rename(up, t.file("docs/c.txt"), "taken.txt"),
              (std::vector<std::string>{"failed", EX_TR("File or directory already exists with the new name")}));
    EXPECT_TRUE(CPath(t.file("docs/c.txt")).exists());
    for (const std::string& name : {std::string(), std::string("."), std::string("..")})
        EXPECT_EQ(rename(up, t.file("docs/c.txt"), name), denied) << name;
    // Renaming the root would change an entry of its parent directory, which lies outside the
    // share.
    EXPECT_EQ(rename(up, t.file("docs"), "gone"), denied);  // the shared root itself
    EXPECT_EQ(rename(up, t.file("outside/secret.txt"), "x"), denied);
    EXPECT_EQ(rename(down, t.file("docs/c.txt"), "d.txt"), denied);
    EXPECT_EQ(rename("u:1", t.file("docs/c.txt"), "d.txt"), denied);
    // After all the refusals the file and the shared root still stand under their names.
    EXPECT_TRUE(CPath(t.file("docs/c.txt")).exists());
    EXPECT_TRUE(isDir(t.file("docs")));
}

TEST(FtRequests, KindsHandedToThreadsAndUnknownKinds)
{
    EngineOnRouter e;
    Tree t;
    const std::string all = e.engine->createSecurityToken(true, true, true, {t.file("docs")}, 60);
    // A deletion without paths runs its thread, answers nothing deleted and
    // closes; transfers are driven to their end in transfer_test.cpp.
    setTransferStartPause(0);
    EXPECT_EQ(e.requester.lines(request({{"request", "delete files"}, {"token", all}})),
              (std::vector<std::string>{"0", "0", "status=finished"}));
    // Put back by hand because the pause is set through a free function and would otherwise stay
    // at 0 for later tests.
    setTransferStartPause(250);
    // It took a handle, given back when its thread is gone.
    EXPECT_TRUE(fttest::eventually([&] { return e.engine->registrySize() == 0u; }));
    // An unknown kind gets no payload at all, not even "failed".
    EXPECT_EQ(e.requester.payloads(request({{"request", "format disk"}, {"token", all}})), std::vector<std::string>{});
    // Created only now, so it holds the log of the anonymous request alone. That request is not
    // answered, which leaves the log to show why it was turned down.
    LogCapture cap(LogCapture::allLevels(BC_FT));
    EXPECT_EQ(e.requester.payloads(request({{"request", "get anonymous file"}, {"token", "secret-share"}}), 2000),
              std::vector<std::string>{});
    EXPECT_TRUE(cap.contains("invalid anonymous download token: '***'"));
    EXPECT_FALSE(cap.contains("secret-share"));
}

TEST(FtRequests, APathOrNameWithANulIsRefusedByTheAdministrator)
{
    // The kernel would read each of these cut short at the NUL, as a name
    // in the share.
    EngineOnRouter e;
    Tree t;
    LogCapture cap(LogCapture::allLevels(BC_FT));
    const std::string all = e.engine->createSecurityToken(true, true, true, {t.file("docs")}, 60);
    // Built from a count and a character, since a string made from the literal "\0" would end at
    // its first byte and be empty.
    const std::string nul(1, '\0');
    const std::vector<std::string> denied = {"failed", "permission denied by administrator"};
    struct Case {
        const char* what;
        StringMap request;
        std::vector<std::string> expected;
        bool compressed;
    };
    // For a deletion the request itself is accepted, and the refusal stands in the row of the
    // path, with "1" and "0" as the counts before it. The other kinds answer with the refusal
    // directly.
    const std::vector<Case> cases = {
        {"mkdir", {{"request", "mkdir"}, {"path", t.file("docs/new") + nul + "x"}}, denied, false},
        {"rename to a name", {{"request", "rename"}, {"path", t.file("docs/a.txt")}, {"newName", "c" + nul + "x"}},
         denied, false},
        {"rename of a path", {{"request", "rename"}, {"path", t.file("docs/a.txt") + nul + "x"}, {"newName", "c"}},
         denied, false},
        {"a listing", {{"request", "get directory listing"}, {"path", t.file("docs") + nul + "/../outside"}},
         {"failed", "Permission denied by administrator"}, true},
        {"delete files",
         {{"request", "delete files"}, {"paths", t.file("docs/a.txt") + nul + "x"}},
         {"1", "0",
          mapToEscapedString({{"status", "deleted"},
                              {"path", t.file("docs/a.txt") + nul + "x"},
                              {"fileSize", "0"},
                              {"failureReason", "permission denied by administrator"}}),
          "status=finished"},
         true},
    };
    fttest::NoStartPause noPause;
    // Taken by value, because the token is added to its request.
    for (Case c : cases) {
        SCOPED_TRACE(c.what);
        c.request["token"] = all;
        EXPECT_EQ(c.compressed ? e.requester.lines(request(c.request)) : e.requester.payloads(request(c.request), 3000),
                  c.expected);
        // These are the names a cut path would leave behind: "docs/new" NUL "x" would make
        // docs/new, and "c" NUL "x" would rename a.txt to c. They are checked after every case, so
        // a failure points at the request that caused it.
        EXPECT_FALSE(CPath(t.file("docs/new"), 0).exists());
        EXPECT_FALSE(CPath(t.file("docs/c"), 0).exists());
        EXPECT_EQ(fttest::fileText(t.file("docs/a.txt")), "alpha");
    }
    EXPECT_TRUE(cap.contains("refusing a path holding a NUL"));
    // The log shows the NUL as the four characters \x00, so the line is not cut there and the x
    // after it stays visible.
    EXPECT_TRUE(cap.contains(t.file("docs/a.txt") + "\\x00x"));
}

TEST(FtRequests, RequestLogLineMasksTheToken)
{
    EngineOnRouter e;
    LogCapture cap(LogCapture::allLevels(BC_FT));
    const std::string token = e.engine->createSecurityToken(false, false, false, {""}, 60);
    listing(e, token, "/");
    // Shows that the request line was logged; without it the absence of the token below would
    // prove nothing.
    EXPECT_TRUE(cap.contains("read request: "));
    // Searching for the token without its first character also catches a line that hides only that
    // character.
    EXPECT_FALSE(cap.contains(token.substr(1)));
}

TEST(FtRequests, BurstBeyondTheBoundIsClosed)
{
    EngineOnRouter e;
    // Holding the pointers keeps the streams open. Nothing is sent on them, so each keeps a
    // request thread waiting.
    std::vector<std::shared_ptr<mrs::CStream>> idle;
    for (size_t i = 0; i < AFileTransferService::kMaxRequestThreads; ++i)
        idle.push_back(e.requester.open(""));
    // Fatal, because with fewer threads counted the next streams would still fit under the bound
    // and would not be closed.
    ASSERT_TRUE(fttest::eventually([&] { return e.engine->threadListSize() == AFileTransferService::kMaxRequestThreads; }));
    // The next streams are closed at once.
    for (int i = 0; i < 3; ++i) {
        auto extra = e.requester.open("");
        ASSERT_TRUE(extra);
        std::string out;
        EXPECT_EQ(extra->read(out, 20000), -1);
    }
    EXPECT_EQ(e.engine->threadListSize(), AFileTransferService::kMaxRequestThreads);
    // Their requesters go: every finished thread is reaped in one pass.
    for (auto& s : idle)
        s->close();
    idle.clear();
    const std::string token = e.engine->createSecurityToken(false, false, false, {""}, 60);
    // Each try sends a listing of its own, and the thread serving it may still be in the list, so
    // the test waits for at most 1 and not for 0.
    ASSERT_TRUE(fttest::eventually([&] {
        listing(e, token, "/");
        return e.engine->threadListSize() <= 1;
    }));
    expectWellFormed(listing(e, token, "/"));
}
