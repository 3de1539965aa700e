/*
 * Checks file handling on real files in a temporary directory: reading and writing through CFile,
 * the free functions for copying, renaming and touching, and the names that stand for inherited
 * descriptors. A second fixture adds a world-writable directory with a victim file beside it; its
 * tests plant links to the victim and confirm by its content that nothing was written through
 * them. Failure shows in three ways: a false result from open, lock and copy calls, an errno value
 * from rename and remove calls, and an exception from the string reading and writing calls.
 */
#include "misc/util/CEnvironment.h"
#include "misc/util/CFile.h"
#include "misc/util/file_functions.h"
#include "misc/util/md5.h"
#include "misc/util/shexec.h"
#include "misc/util/tests/platform_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class FileTest : public TempDirTest {};

TEST_F(FileTest, WriteReadAndClosingText)
{
    {
        CFile f(path("a.txt"));
        ASSERT_TRUE(f.open("wt"));
        f.setClosingText("END\n");
        // The numbers after the text are offset and length, with -1 for the rest: offset 2 and
        // length 5 cut "three" out of "xxthreexx".
        f.writeString("one\r\ntwo\n", 0, -1);
        f.writeString("xxthreexx", 2, 5);
        // The first text is 9 bytes and "three" is 5, so 14. The closing text is not counted yet;
        // it shows up in the file after close().
        EXPECT_EQ(f.getOpenFileSize(), 14);
        f.close();
    }
    EXPECT_EQ(readString(path("a.txt")), "one\r\ntwo\nthreeEND\n");

    CFile r(path("a.txt"));
    ASSERT_TRUE(r.open("rb"));
    std::string line;
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "one"); // carriage return dropped
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "two");
    ASSERT_TRUE(r.readLine(line));
    EXPECT_EQ(line, "threeEND");
    EXPECT_FALSE(r.readLine(line));
    EXPECT_TRUE(r.isEOF());

    std::string range = ">";
    // readRange takes an offset and a length and appends to the string. Offset 5 is just past
    // "one\r\n"; offset 14 leaves only the 4 bytes of "END\n", and a length of -1 reads up to the
    // end.
    EXPECT_EQ(r.readRange(range, 5, 3), 3);
    EXPECT_EQ(range, ">two");
    EXPECT_EQ(r.readRange(range, 14, -1), 4); // stops at the end
    EXPECT_EQ(range, ">twoEND\n");
    // The read before this one stopped at the end of the file, yet the whole content comes back:
    // readString does not depend on the current position.
    EXPECT_EQ(r.readString(), "one\r\ntwo\nthreeEND\n");

    char buf[8] = {};
    ASSERT_TRUE(r.seek(-4, SEEK_END));
    // Four bytes remain and an item is 2 bytes, so 2 of the 3 requested items are read. The result
    // counts items, not bytes.
    EXPECT_EQ(r.freadItems(buf, 2, 3), 2u);
    EXPECT_EQ(std::string(buf, 4), "END\n");
}

TEST_F(FileTest, OpenModesLikeStdio)
{
    // One open mode and the behaviour expected of it; the loop below derives the expected size,
    // read result and final content from these flags.
    struct ModeCase {
        const char* mode;
        bool existingOnly; // fails on a missing file
        bool truncates;
        bool canRead;
        bool appends;
    };
    const ModeCase cases[] = {
        { "rb", true, false, true, false },   { "r+", true, false, true, false },
        { "r+b", true, false, true, false },  { "wt", false, true, false, false },
        { "w+b", false, true, true, false },  { "ab", false, false, false, true },
        { "a+b", false, false, true, true },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // Each mode gets its own missing name, because a mode that creates the file would make it
        // exist for the next one.
        CFile missing(path(std::string("missing-") + c.mode));
        EXPECT_EQ(missing.open(c.mode), !c.existingOnly);
        missing.close();

        // Written anew in each round, since the round before may have emptied or changed it.
        writeFile(path("existing"), "0123456789");
        CFile f(path("existing"));
        ASSERT_TRUE(f.open(c.mode));
        EXPECT_EQ(f.getOpenFileSize(), c.truncates ? 0 : 10);
        char buf[4] = {};
        // w+b may read but has just emptied the file, so the two-byte read succeeds only if the
        // mode reads and does not truncate.
        EXPECT_EQ(f.read(buf, 2) == 2, c.canRead && !c.truncates);
        if (c.mode[0] != 'r' || c.mode[1] == '+') {
            // stdio requires a reposition between a read and a following write on an update
            // stream. It also decides the result: r+ goes back to the start and gives AB23456789,
            // while the append modes write at the end whatever the position and give 0123456789AB.
            ASSERT_TRUE(f.seek(0, SEEK_SET));
            EXPECT_EQ(f.write("AB", 2), 2u);
            f.close();
            std::string content = readString(path("existing"));
            EXPECT_EQ(content, c.truncates ? "AB" : c.appends ? "0123456789AB" : "AB23456789");
        }
    }
}

TEST_F(FileTest, FailuresAreReportedNotHidden)
{
    CFile missing(path("no/such/file"));
    EXPECT_FALSE(missing.open("rb"));
    EXPECT_EQ(missing.getLastError(), ENOENT);
    EXPECT_EQ(missing.getOpenFileSize(), -1);
    EXPECT_FALSE(missing.lock());
    EXPECT_THROW(missing.readString(), std::runtime_error);
    EXPECT_THROW(readString(path("nothing")), std::runtime_error);
    EXPECT_FALSE(CFile(path("x")).open("q")); // not a mode

    // This device opens normally but fails every write with ENOSPC, so the error has to come from
    // writing.
    CFile full("/dev/full");
    ASSERT_TRUE(full.open("wb"));
    // Without a buffer the write reaches the device inside writeString. With one, the four bytes
    // could sit in the stream and the error would appear only at a later flush.
    setvbuf(full.getStream(), nullptr, _IONBF, 0);
    try {
        full.writeString("data");
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find(" -- error while writing to file -- "), std::string::npos);
    }
}

TEST_F(FileTest, TruncateLockRenameRemoveAndMd5)
{
    CFile f(path("t"));
    ASSERT_TRUE(f.open("w+b"));
    f.writeText("hello world");
    EXPECT_TRUE(f.truncate(5));
    EXPECT_EQ(f.getOpenFileSize(), 5);
    EXPECT_TRUE(f.lock(false));
    EXPECT_TRUE(f.unlock());
    EXPECT_EQ(f.getMD5(), md5HexOfBuffer("hello"));
    // A stop flag that is already set makes getMD5 give up with an empty string, so callers must
    // not take its result for a digest without checking.
    std::atomic<bool> stop { true };
    EXPECT_EQ(f.getMD5(&stop), "");
    f.close();

    EXPECT_EQ(truncatePath(path("t"), 2), 0);
    EXPECT_EQ(CPath(path("t")).getSize(), 2);
    // A successful rename also moves the object to the new path, which is why the first remove()
    // below deletes t2 and the second finds nothing.
    EXPECT_EQ(f.rename(path("t2")), 0);
    EXPECT_EQ(f.getPath(), path("t2"));
    EXPECT_EQ(f.remove(), 0);
    EXPECT_FALSE(pathExists(path("t2")));
    EXPECT_EQ(f.remove(), ENOENT);

    // A second descriptor's lock is refused while the first holds it.
    CFile a(path("l")), b(path("l"));
    ASSERT_TRUE(a.open("w"));
    ASSERT_TRUE(b.open("r"));
    EXPECT_TRUE(a.lock());
    EXPECT_FALSE(b.lock(false));
    a.unlock();
    EXPECT_TRUE(b.lock(false));
}

TEST_F(FileTest, FreeFunctions)
{
    writeFile(path("src"), std::string(200000, 'z'));
    EXPECT_TRUE(copyFile(path("src"), path("dst")));
    EXPECT_EQ(readString(path("dst")), std::string(200000, 'z'));
    // One byte is copied over a target of 200000, so any old tail left behind would show in the
    // content read back.
    writeFile(path("small"), "s");
    EXPECT_TRUE(copyFile(path("small"), path("dst"))); // replaces
    EXPECT_EQ(readString(path("dst")), "s");
    EXPECT_FALSE(copyFile(path("none"), path("dst2")));

    EXPECT_EQ(renameFile(path("dst"), path("moved")), 0);
    // An empty source name counts as nothing to do and gives 0, as it does for removeFile, whereas
    // a named file that is missing gives ENOENT.
    EXPECT_EQ(renameFile("", path("moved")), 0);
    EXPECT_EQ(renameFile(path("gone"), path("x")), ENOENT);
    EXPECT_EQ(removeFile(path("moved")), 0);
    EXPECT_EQ(removeFile(path("moved")), ENOENT);
    EXPECT_EQ(removeFile(""), 0);

    EXPECT_EQ(touchPath(path("new"), false), ENOENT);
    EXPECT_TRUE(changeMode(path("small"), 0640));
    EXPECT_EQ(modeOf(path("small")), 0640u);
    EXPECT_FALSE(changeMode(path("absent"), 0640));
    EXPECT_TRUE(changeOwner(path("small"), UserInfo(), ProcessGroupInfo()));
    EXPECT_GT(maxFileSize(), 0);
    EXPECT_FALSE(isTerminalStream(static_cast<FILE*>(nullptr)));
}

// The one spelling of an inherited descriptor: above the standard streams
// (their own forms are "-" and the streams themselves; "2" would read
// standard error as a key and close it) and of a length no int overflows
// on; every other spelling is -1, never a throw.
TEST(InheritedDescriptor, OnlyTheExactSpellingAboveTheStandardStreams)
{
    // Nine digits is the longest number accepted: 999999999 passes, while 1000000000 is refused
    // although it would fit an int. Leading zeros, signs, spaces and other routes to the same
    // descriptor are refused as well.
    struct Case {
        const char* path;
        int fd;
    } cases[] = {
        {"/proc/self/fd/3", 3},
        {"/proc/self/fd/10", 10},
        {"/proc/self/fd/999999999", 999999999},
        {"/proc/self/fd/0", -1},
        {"/proc/self/fd/1", -1},
        {"/proc/self/fd/2", -1},
        {"/proc/self/fd/1000000000", -1},
        {"/proc/self/fd/2147483647", -1},
        {"/proc/self/fd/2147483648", -1},
        {"/proc/self/fd/99999999999999999999", -1},
        {"/proc/self/fd/", -1},
        {"/proc/self/fd/03", -1},
        {"/proc/self/fd/00", -1},
        {"/proc/self/fd/-3", -1},
        {"/proc/self/fd/+3", -1},
        {"/proc/self/fd/ 3", -1},
        {"/proc/self/fd/3 ", -1},
        {"/proc/self/fd/3/", -1},
        {"/proc/self/fd/3x", -1},
        {"/proc/self/fd/0x3", -1},
        {"/proc/self//fd/3", -1},
        {"/proc/self/fd//3", -1},
        {"/proc/thread-self/fd/3", -1},
        {"/dev/fd/3", -1},
        {"proc/self/fd/3", -1},
        {"/PROC/self/fd/3", -1},
        {"", -1},
    };
    for (const Case& c : cases) {
        // Starts at a value that no row expects, so a throw cannot leave behind a -1 that looks
        // like a proper refusal.
        int fd = -2;
        EXPECT_NO_THROW(fd = inheritedDescriptorOf(c.path)) << c.path;
        EXPECT_EQ(fd, c.fd) << c.path;
    }
    // A NUL ends no spelling early.
    EXPECT_EQ(inheritedDescriptorOf(std::string("/proc/self/fd/3\0", 16)), -1);
    // The literal is split because \03 would be read as a single octal escape. This way the string
    // is the 14-character prefix, a NUL and a 3, which makes 16.
    EXPECT_EQ(inheritedDescriptorOf(std::string("/proc/self/fd/\0" "3", 16)), -1);
}

// A kept descriptor is taken once; any other never.
TEST(InheritedDescriptor, OnlyAKeptDescriptorIsTakenAndOnlyOnce)
{
    // Keeping -1 registers nothing, so taking it gives EBADF, like a number that was never kept. A
    // taken number stays remembered as taken, which is why the last call still gives EALREADY.
    keepInheritedDescriptor(-1);
    EXPECT_EQ(takeInheritedDescriptor(-1), EBADF);
    EXPECT_EQ(takeInheritedDescriptor(123456), EBADF);
    keepInheritedDescriptor(123457);
    EXPECT_EQ(takeInheritedDescriptor(123457), 0);
    EXPECT_EQ(takeInheritedDescriptor(123457), EALREADY);
    keepInheritedDescriptor(123457); // kept again: still taken
    EXPECT_EQ(takeInheritedDescriptor(123457), EALREADY);
}

TEST_F(FileTest, RemoveOnDestroy)
{
    {
        TempFileMaker tmp(path("scratch"));
        ASSERT_TRUE(tmp.isOpen());
        tmp.writeText("abc");
        EXPECT_EQ(modeOf(path("scratch")), 0600u);
    }
    EXPECT_FALSE(pathExists(path("scratch"), false));
}

// Files made in a directory everyone can write to: exclusive, owner-only,
// never through a link planted there.
class SharedDirTest : public TempDirTest {
protected:
    void SetUp() override
    {
        TempDirTest::SetUp();
        shared_ = path("shared/");
        ASSERT_EQ(mkdir(shared_.c_str(), 0700), 0);
        // The mode given to mkdir is reduced by the umask, so the exact bits are set afterwards:
        // writable by everyone, with the sticky bit, as is usual for /tmp.
        ASSERT_EQ(::chmod(shared_.c_str(), 01777), 0);
        writeFile(path("victim"), "original");
    }
    std::string shared_;
};

TEST_F(SharedDirTest, CreatedFilesAreOwnerOnly)
{
    // With a zero umask the bits seen are those the creating calls asked for; a umask of 077 would
    // turn even 0666 into 0600 and hide a difference. It belongs to the whole process, so it is
    // put back at the end.
    mode_t old = umask(0);
    EXPECT_TRUE(isSharedDirectory(shared_));
    EXPECT_EQ(touchPath(shared_ + "touched", true), 0);
    EXPECT_EQ(modeOf(shared_ + "touched"), 0600u);
    CFile f(shared_ + "written");
    ASSERT_TRUE(f.open("w"));
    f.close();
    EXPECT_EQ(modeOf(shared_ + "written"), 0600u);
    ASSERT_TRUE(copyFile(path("victim"), shared_ + "copy"));
    EXPECT_EQ(modeOf(shared_ + "copy"), 0600u);

    // Elsewhere touchPath keeps the ordinary 0666 before the umask.
    EXPECT_EQ(touchPath(path("plain"), true), 0);
    EXPECT_EQ(modeOf(path("plain")), 0666u);
    umask(old);
}

TEST_F(SharedDirTest, PlantedLinksAreNotFollowed)
{
    ASSERT_EQ(symlink(path("victim").c_str(), (shared_ + "trap").c_str()), 0);
    EXPECT_NE(touchPath(shared_ + "trap", true), 0);
    CFile f(shared_ + "trap");
    EXPECT_FALSE(f.open("w"));
    EXPECT_FALSE(copyFile(path("victim"), shared_ + "trap"));
    TempFileMaker tmp(shared_ + "trap");
    EXPECT_FALSE(tmp.isOpen());
    EXPECT_EQ(readString(path("victim")), "original");
    EXPECT_TRUE(pathExists(shared_ + "trap", false)); // not removed either
}

TEST_F(SharedDirTest, ExistingFilesAreWrittenOnlyWhenOurs)
{
    // Opening for writing without creating must not follow a planted link
    // either, nor write through a second name of someone's file.
    ASSERT_EQ(symlink(path("victim").c_str(), (shared_ + "trap").c_str()), 0);
    // A hard link is an ordinary directory entry, so refusing to follow symbolic links does not
    // stop it. The victim now has two names, and writing through either would change the same
    // content.
    ASSERT_EQ(link(path("victim").c_str(), (shared_ + "hard").c_str()), 0);
    for (const char* name : { "trap", "hard" }) {
        SCOPED_TRACE(name);
        // Neither mode creates a file, so exclusive creation cannot do the refusing here; the
        // existing file itself has to be judged.
        for (const char* mode : { "r+", "r+b" }) {
            CFile f(shared_ + name);
            EXPECT_FALSE(f.open(mode)) << mode;
        }
        EXPECT_NE(touchPath(shared_ + name, false), 0);
        EXPECT_NE(truncatePath(shared_ + name, 0), 0);
        EXPECT_FALSE(CFile(shared_ + name).truncate(0));
        CFile reader(shared_ + name);
        EXPECT_TRUE(reader.open("rb")); // reading is not refused
    }
    EXPECT_EQ(readString(path("victim")), "original");

    // A file of our own there is opened as asked.
    writeFile(shared_ + "own", "abc");
    CFile own(shared_ + "own");
    ASSERT_TRUE(own.open("r+"));
    // r+ starts at offset 0 and does not truncate, so X replaces only the first letter of abc.
    own.writeString("X");
    own.close();
    EXPECT_EQ(readString(shared_ + "own"), "Xbc");
    EXPECT_EQ(touchPath(shared_ + "own", false), 0);
    EXPECT_EQ(truncatePath(shared_ + "own", 1), 0);
    EXPECT_EQ(readString(shared_ + "own"), "X");
}

TEST_F(FileTest, TempFilePathsAreReservedAndUnique)
{
    env_.set("TMP", dir_);
    std::string a = CEnvironment::MakeTempFilePath("zvtempfile", ".tmp");
    std::string b = CEnvironment::MakeTempFilePath("zvtempfile", "", 0);
    // The second argument is a directory here. It does not exist, so no file can be reserved, but
    // a name is still returned: getting a name back does not prove that a file was made.
    std::string c = CEnvironment::MakeTempFilePath("pd", path("sub-does-not-exist"), 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.rfind(dir_ + "zvtempfile", 0), 0u);
    EXPECT_EQ(b.substr(b.size() - 4), ".tmp");
    EXPECT_EQ(modeOf(a), 0600u);
    EXPECT_EQ(CPath(a).getSize(), 0);
    EXPECT_FALSE(pathExists(c)); // nothing could be reserved there
    EXPECT_EQ(pathBaseName(c).rfind("pd", 0), 0u);

    // A reserved name is usable by the temporary-file object.
    TempFileMaker tmp(a);
    EXPECT_TRUE(tmp.isOpen());
}

TEST_F(FileTest, DescriptorsDoNotLeakIntoChildren)
{
    CFile f(path("open"));
    ASSERT_TRUE(f.open("w"));
    int ours = fileno(f.getStream());
    int foreign = ::open(path("open").c_str(), O_RDONLY); // opened without close-on-exec
    ASSERT_GE(foreign, 0);
    EXPECT_NE(fcntl(ours, F_GETFD) & FD_CLOEXEC, 0);
    for (int fd : { ours, foreign }) {
        // The shell looks for the number under its own process id ($$). The second descriptor is
        // inheritable, so "closed" for it means that the command runner does not rely on the
        // close-on-exec flag alone.
        std::string probe = "if [ -e /proc/$$/fd/" + std::to_string(fd) + " ]; then echo leaked; else echo closed; fi";
        EXPECT_EQ(shexec_foreground(probe, nullptr, true), "closed") << fd;
    }
    ::close(foreign);
}

} // namespace
