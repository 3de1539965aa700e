/*
 * Checks path handling on two levels: pure text work, where the free functions and the CPath
 * methods must agree on one shared table, and questions to the file system, for which files, links
 * and directories are first made in a temporary directory. A flag given to CPath decides whether a
 * link or its target is examined. Creating and deleting directories gives 0 on success and another
 * value on failure, while a failed status query gives 0 or throws, as the caller chooses.
 */
#include "misc/util/CDir.h"
#include "misc/util/CPath.h"
#include "misc/util/PlatformFactory.h"
#include "misc/util/file_functions.h"
#include "misc/util/tests/platform_test_util.h"

#include <gtest/gtest.h>

#include <set>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// One path with the parts expected of it. An empty string means that the path has no such part.
struct PathCase {
    const char* path;
    const char* baseName;
    const char* stem;
    const char* parent;        // without trailing separator
    const char* parentWithSep; // with
    const char* extension;     // without the dot
    const char* extensionDot;  // with
};

// The less obvious rows: a trailing separator keeps the base name but empties the stem, and the
// parent is then the directory itself; the root is its own parent; only the last dot starts an
// extension; and a leading dot counts as one, so .bashrc has an empty stem.
const PathCase kPathCases[] = {
    { "/a/b/c.txt", "c.txt", "c", "/a/b", "/a/b/", "txt", ".txt" },
    { "/a/b/", "b", "", "/a/b", "/a/b/", "", "" },
    { "/a", "a", "a", "/", "/", "", "" },
    { "/", "", "", "/", "/", "", "" },
    { "name", "name", "name", "", "", "", "" },
    { "dir/arch.tar.gz", "arch.tar.gz", "arch.tar", "dir", "dir/", "gz", ".gz" },
    { "/x.d/file", "file", "file", "/x.d", "/x.d/", "", "" },
    { "/home/u/.bashrc", ".bashrc", "", "/home/u", "/home/u/", "bashrc", ".bashrc" },
    { "", "", "", "", "", "", "" },
};

TEST(PathTextTest, HelpersAgreeOnEveryCase)
{
    for (const auto& c : kPathCases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(pathBaseName(c.path), c.baseName);
        EXPECT_EQ(stemOfPath(c.path), c.stem);
        EXPECT_EQ(getParentPathOf(c.path, false, "/"), c.parent);
        EXPECT_EQ(getParentPathOf(c.path, true, "/"), c.parentWithSep);
        // A string literal converts to bool more readily than to std::string, so without an
        // overload that fits, "/" could be taken as a true flag and the separator would stay on
        // the parent.
        EXPECT_EQ(getParentPathOf(c.path, "/"), c.parent); // the (path, separator) form
        EXPECT_EQ(getExtensionOf(c.path), c.extension);
        EXPECT_EQ(getExtensionOf(c.path, true), c.extensionDot);
        CPath p(c.path, 0, "/");
        EXPECT_EQ(p.getName(), c.baseName);
        EXPECT_EQ(p.getParentPath(false), c.parent);
        EXPECT_EQ(p.getExtension(false), c.extension);
    }
}

TEST(PathTextTest, NormalisationAndTrailingSeparator)
{
    // Surrounding quotes go and repeated separators shrink to one, but a single trailing separator
    // is kept, as in "a/b/".
    const std::pair<const char*, const char*> norm[] = {
        { "/a//b///c", "/a/b/c" },
        { "//server/share", "//server/share" }, // the leading pair stays
        { "\"/quoted path/\"", "/quoted path/" },
        { "a/b/", "a/b/" },
    };
    for (const auto& [in, out] : norm)
        EXPECT_EQ(CPath(in).getPath(), out) << in;

    EXPECT_EQ(withTrailingSeparator("/a", true), "/a/");
    EXPECT_EQ(withTrailingSeparator("/a/", true), "/a/");
    EXPECT_EQ(withTrailingSeparator("/a/", false), "/a");
    // The root keeps its separator even when asked to drop it, since nothing would be left of the
    // path.
    EXPECT_EQ(withTrailingSeparator("/", false), "/");
    EXPECT_EQ(CDir("/tmp").getPath(), "/tmp/");
    // CDir adds a trailing separator, but not to an empty path, which would otherwise turn into
    // the root.
    EXPECT_EQ(CDir("").getPath(), "");
    EXPECT_EQ(CPath("/abs").isAbsolute(), true);
    EXPECT_EQ(CPath("rel/x").isAbsolute(), false);
    EXPECT_TRUE(CPath("/").isRoot());
    EXPECT_TRUE(CPath("/a/.hidden").isHidden());
}

class PathFsTest : public TempDirTest {};

TEST_F(PathFsTest, KindsFollowTheLinkFlag)
{
    writeFile(path("file"), "12345");
    ASSERT_EQ(mkdir(path("dir").c_str(), 0755), 0);
    ASSERT_EQ(symlink(path("dir").c_str(), path("link").c_str()), 0);
    ASSERT_EQ(symlink(path("missing").c_str(), path("dangling").c_str()), 0);
    ASSERT_EQ(mkfifo(path("fifo").c_str(), 0600), 0);

    EXPECT_TRUE(CPath(path("file")).isFile());
    EXPECT_EQ(CPath(path("file")).getSize(), 5);
    EXPECT_TRUE(CPath(path("dir")).isDir());
    EXPECT_TRUE(CPath(path("fifo")).isFifo());
    EXPECT_TRUE(CPath("/dev/null").isDevice());

    CPath linkFollowed(path("link"), CPath::kFollowLinks);
    CPath linkItself(path("link"), 0);
    EXPECT_TRUE(linkFollowed.isDir());
    EXPECT_FALSE(linkItself.isDir());
    EXPECT_TRUE(linkItself.isSymlink());
    EXPECT_EQ(linkItself.readLink(), path("dir"));
    // Both sides are resolved, so the comparison also holds if the temporary directory is itself
    // reached through a link. The true argument adds the separator that is appended by hand on the
    // right.
    EXPECT_EQ(linkFollowed.getRealPath(true), CPath(path("dir")).getRealPath(false) + "/");

    // A dangling link exists as a name but not as a target, so the answer depends on the flag, and
    // there is no real path to give.
    EXPECT_TRUE(pathExists(path("dangling"), false));
    EXPECT_FALSE(pathExists(path("dangling"), true));
    EXPECT_FALSE(CPath(path("dangling"), CPath::kFollowLinks).exists());
    EXPECT_EQ(CPath(path("dangling"), CPath::kFollowLinks).getRealPath(), "");
}

TEST_F(PathFsTest, StatusFailuresGiveZeroOrThrow)
{
    CPath missing(path("nope"));
    // With false, a missing file gives 0, the same as an empty one; callers that need to tell them
    // apart must pass true or ask exists().
    EXPECT_EQ(missing.getSize(false), 0);
    EXPECT_EQ(missing.getModificationTime(false), 0);
    try {
        missing.getModificationTime(true);
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(" -- path did not exist or was inaccessible"), std::string::npos);
        EXPECT_NE(std::string(e.what()).find(path("nope")), std::string::npos);
    }

    // The cache is refreshed when the file changes through the object.
    CPath p(path("f"));
    // This first query matters: it lets the object see the file as missing, so the later answers
    // show that touch() did not leave the old status behind.
    EXPECT_FALSE(p.exists());
    EXPECT_TRUE(p.touch(true));
    EXPECT_TRUE(p.exists());
    EXPECT_TRUE(p.setModificationTime(1000000000));
    EXPECT_EQ(p.getModificationTime(true), 1000000000);
}

TEST_F(PathFsTest, ModeStringLikeLs)
{
    // The special bits share the execute columns: lower case s or t if the execute bit is set too,
    // upper case if not. So 04755 shows rws for the owner, while 02644 shows r-S for the group.
    const std::pair<mode_t, const char*> modes[] = {
        { 0644, "-rw-r--r--" }, { 0755, "-rwxr-xr-x" }, { 04755, "-rwsr-xr-x" },
        { 02644, "-rw-r-Sr--" }, { 01777, "-rwxrwxrwt" }, { 01666, "-rw-rw-rwT" },
    };
    writeFile(path("m"), "");
    for (const auto& [mode, text] : modes) {
        ASSERT_EQ(::chmod(path("m").c_str(), mode), 0);
        EXPECT_EQ(CPath(path("m")).getModeString(), text) << std::oct << mode;
    }
    ASSERT_EQ(mkdir(path("d").c_str(), 0700), 0);
    EXPECT_EQ(CPath(path("d")).getModeString(), "drwx------");
    EXPECT_FALSE(CPath(path("d")).getOwnerName().empty());
}

TEST_F(PathFsTest, DirCreateAppliesPermsToEachCreatedLevel)
{
    // Fixes the umask so that the default mode below can be predicted: 0777 without 022 is 0755.
    mode_t old = umask(022);
    CDir nested(path("a/b/c"));
    EXPECT_EQ(nested.create(false), ENOENT);
    EXPECT_EQ(nested.create(true, FilePerms::ownerOnly()), 0);
    // The parent made on the way is checked too, because applying the mode only to the last level
    // would leave a and b open to others.
    EXPECT_EQ(modeOf(path("a")), 0700u);
    EXPECT_EQ(modeOf(path("a/b/c")), 0700u);
    EXPECT_EQ(CDir(path("a")).create(false), EEXIST);
    EXPECT_EQ(nested.create(true), 0); // exists already: nothing to do

    // An unset FilePerms leaves the umask's mode.
    EXPECT_EQ(CDir(path("plain")).create(false, FilePerms()), 0);
    EXPECT_EQ(modeOf(path("plain")), 0755u);
    umask(old);

    CDir listing(path("a"));
    ASSERT_TRUE(listing.open());
    std::set<std::string> names;
    // An empty name marks the end of the listing. The entries "." and ".." are returned as well,
    // so the count further down is 3 for a directory holding only b.
    for (std::string n = listing.readNextEntry(); !n.empty(); n = listing.readNextEntry())
        names.insert(n);
    EXPECT_EQ(names, (std::set<std::string> { ".", "..", "b" }));
    ASSERT_TRUE(listing.open());
    EXPECT_EQ(listing.countEntries(), 3);
    EXPECT_FALSE(CDir(path("none")).open());
}

TEST_F(PathFsTest, RecursiveDeleteNeverLeavesThroughALink)
{
    ASSERT_EQ(mkdir(path("outside").c_str(), 0755), 0);
    writeFile(path("outside/keep"), "precious");
    ASSERT_EQ(CDir(path("tree/sub/deeper")).create(true), 0);
    writeFile(path("tree/sub/file"), "x");
    ASSERT_EQ(symlink(path("outside").c_str(), path("tree/sub/link").c_str()), 0);
    ASSERT_EQ(::chmod(path("tree/sub/deeper").c_str(), 0500), 0); // removable: empty

    // The link inside the tree must be removed as a name; descending into it would delete the file
    // in outside.
    EXPECT_EQ(CDir(path("tree")).recursiveDelete(false), 0);
    EXPECT_FALSE(pathExists(path("tree"), false));
    EXPECT_TRUE(pathExists(path("outside/keep")));

    // A missing directory reports an error and throws nothing.
    EXPECT_NE(CDir(path("tree")).recursiveDelete(false), 0);
    EXPECT_EQ(CDir(path("outside")).rmdir(), ENOTEMPTY);
}

TEST_F(PathFsTest, RecursiveDeleteTooDeepFailsWithoutLeakingDescriptors)
{
    // The count includes ".", ".." and the descriptor used for the listing itself. These add the
    // same amount to each call, so two counts can still be compared.
    auto openDescriptors = [] {
        CDir fds("/proc/self/fd");
        return fds.open() ? fds.countEntries() : -1;
    };
    std::string deep = path("deep");
    ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    // Builds 300 levels below deep, enough for the recursive delete to give up partway. The
    // descriptor count afterwards shows whether directories opened on the way down were closed on
    // that failure path.
    for (int i = 0; i < 300; ++i) {
        deep += "/d";
        ASSERT_EQ(mkdir(deep.c_str(), 0700), 0);
    }
    int before = openDescriptors();
    ASSERT_GT(before, 0);
    EXPECT_NE(CDir(path("deep")).recursiveDelete(false), 0);
    EXPECT_EQ(openDescriptors(), before);
    EXPECT_TRUE(pathExists(path("deep"), false)); // failure reported, nothing claimed
}

TEST_F(PathFsTest, SpecialFoldersOnlyThoseThatExist)
{
    auto folders = CDir("").getSpecialFolders();
    std::set<std::string> keys;
    for (const auto& [key, p] : folders) {
        keys.insert(key);
        EXPECT_TRUE(p.isDir()) << p.getPath();
    }
    // The home folder always exists for a user with a password entry.
    EXPECT_EQ(keys.count("Home-EFA1E183-FB31-4130-AB4A-BABFDFFB5C34"), 1u);
}

TEST(PlatformFactoryTest, MakesSharedObjects)
{
    // The three kinds treat separators differently: the path only has its double one reduced, the
    // directory gains a trailing one, and the file loses it, so "/tmp/x/" becomes "/tmp/x".
    auto p = PlatformFactory::createPath("/tmp//x", 1, "/");
    auto d = PlatformFactory::createDir("/tmp", 0, "/");
    auto f = PlatformFactory::createFile("/tmp/x/", 0, "/");
    EXPECT_EQ(p->getPath(), "/tmp/x");
    EXPECT_EQ(p->getFlags(), 1);
    EXPECT_EQ(d->getPath(), "/tmp/");
    EXPECT_EQ(f->getPath(), "/tmp/x");
}

} // namespace
