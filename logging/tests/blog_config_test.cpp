// Configuration texts against the outlets and levels they produce.
#include "logging/BlogConfig.h"
#include "logging/blog.h"
#include "logging/tests/BlogTestSupport.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <regex>

using namespace blogtest;

namespace {

// The descriptions of the outlets of one slot, joined by ",".
std::string slotText(BlogTable table, int category, int level)
{
    // Held until the descriptions are copied: the outlets belong to the registry, and a reload on
    // another thread could replace them meanwhile.
    std::shared_lock<std::shared_mutex> lock(blogConfigLock());
    const OutletList* list = blogSlotList(table, category, level);
    std::string text;
    // A slot without a list gives the same empty text as a list without outlets, so tests can
    // write "" for nothing attached.
    if (!list)
        return text;
    for (ALogOutlet* o : list->outlets)
        text += (text.empty() ? "" : ",") + o->description();
    return text;
}

class BlogConfigTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The default text and the registry are global and outlive the fixture, so they are
        // cleared both before and after each test.
        blogSetDefaultConfig("");
        quietRegistry();
    }
    void TearDown() override
    {
        blogReadConfig("");
        blogSetDefaultConfig("");
        quietRegistry();
    }
    // Writes the text (with @DIR@ replaced) and reads it.
    bool readText(std::string text)
    {
        // Works on its own copy of the text, so the tables can keep their @DIR@ and be used with
        // any directory.
        blog::replaceInString(text, "@DIR@", dir.path(), true);
        writeFile(dir.file("blog.ini"), text);
        return blogReadConfig(dir.file("blog.ini"));
    }
    std::string logPath(const char* name) const { return dir.file(name); }
    TempDir dir;
};

// The rows also fix which sections count. "blog/" without a name, "blogx", "other" and the output
// of "blog/common" give no outlet, and neither does a section with enabled=0 or a blank output.
// Disabling "blog/common" disables the file's other sections too. A section whose file cannot be
// opened is skipped and the next one still works.
TEST_F(BlogConfigTest, TextsGiveOutletsAndLevels)
{
    struct Expect {
        int category;
        int level;
        const char* outlets; // descriptions, "@DIR@" for the directory
    };
    struct Case {
        const char* text;
        std::vector<Expect> expect;
    };
    // A level switches on its slot and the more severe ones: user=info fills INFO but not DBG1.
    // Key and level names match in any case. A trailing star matches by prefix, so MRS* covers
    // MRS_P2P_IL but not SOCK. A later key overrides an earlier one: US*=NONE takes USER away
    // again. ALL reaches category 167 but not 166, while a lone star reaches 166 as well.
    const Case cases[] = {
        {"[blog/a]\noutput=@DIR@/a.log\ncategory.user=info\n",
         {{BC_USER, BL_INFO, "@DIR@/a.log"}, {BC_USER, BL_DBG1, ""}, {BC_NONE, BL_FATAL, ""}}},
        {"[blog/a]\noutput=@DIR@/a.log\nCATEGORY.MRS*=DBG2\n",
         {{BC_MRS, BL_DBG2, "@DIR@/a.log"}, {BC_MRS_P2P_IL, BL_FATAL, "@DIR@/a.log"}, {BC_MRS, BL_DBG3, ""},
          {BC_SOCK, BL_FATAL, ""}}},
        {"[blog/a]\noutput=@DIR@/a.log\nCATEGORY.ALL=ALL\n",
         {{BC_TEST, BL_DEVEL, "@DIR@/a.log"}, {167, BL_DEVEL, "@DIR@/a.log"}, {BC_TEST, BL_DBG4, ""},
          {166, BL_FATAL, ""}}},
        {"[blog/a]\noutput=@DIR@/a.log\nCATEGORY.*=DEBUG4\n",
         {{166, BL_DBG4, "@DIR@/a.log"}, {BC_THIN, BL_DBG4, "@DIR@/a.log"}}},
        {"[blog/a]\noutput=@DIR@/a.log\nCATEGORY.USER=INFO\nCATEGORY.US*=NONE\nCATEGORY.SOCK=fatal\n",
         {{BC_USER, BL_FATAL, ""}, {BC_SOCK, BL_FATAL, "@DIR@/a.log"}, {BC_SOCK, BL_ERROR, ""}}},
        {"[blog/]\noutput=@DIR@/a.log\ncategory.user=info\n[blogx]\noutput=@DIR@/b.log\ncategory.user=info\n"
         "[blog/common]\noutput=@DIR@/c.log\ncategory.user=info\n[other]\noutput=@DIR@/d.log\ncategory.user=info\n",
         {{BC_USER, BL_FATAL, ""}}},
        {"[blog/a]\nenabled=0\noutput=@DIR@/a.log\ncategory.user=info\n[blog/b]\noutput=  \ncategory.user=info\n"
         "[blog/c]\noutput=@DIR@/c.log\ncategory.user=Info\n[blog/d]\noutput=@DIR@/d.log\ncategory.user=error\n",
         {{BC_USER, BL_ERROR, "@DIR@/c.log,@DIR@/d.log"}, {BC_USER, BL_INFO, "@DIR@/c.log"}}},
        {"[blog/common]\nenabled=0\n[blog/a]\noutput=@DIR@/a.log\ncategory.user=info\n", {{BC_USER, BL_FATAL, ""}}},
        {"[blog/nodir]\noutput=@DIR@/missing/x.log\ncategory.user=info\n[blog/ok]\noutput=@DIR@/ok.log\n"
         "category.user=info\n",
         {{BC_USER, BL_INFO, "@DIR@/ok.log"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        // Each text replaces the configuration of the row before, so rows can reuse the same file
        // names.
        ASSERT_TRUE(readText(c.text));
        for (const Expect& e : c.expect) {
            std::string want = e.outlets;
            blog::replaceInString(want, "@DIR@", dir.path(), true);
            EXPECT_EQ(slotText(blogOutletTable(), e.category, e.level), want) << e.category << "/" << e.level;
        }
    }
}

// Events have a table of their own: the same category and level is on for events and off for
// ordinary logging. Such a section also receives none of the library's announcements.
TEST_F(BlogConfigTest, EventSectionsFillTheEventTableOnly)
{
    ASSERT_TRUE(readText("[blog/events/x]\noutput=@DIR@/ev.log\ncategory.EVENT=info\n"));
    EXPECT_TRUE(blogEventEnabled(BC_EVENT, BL_INFO));
    EXPECT_FALSE(blogEnabled(BC_EVENT, BL_INFO));
    std::shared_lock<std::shared_mutex> lock(blogConfigLock());
    EXPECT_TRUE(blogAnnounceOutlets().empty());
}

TEST_F(BlogConfigTest, AnnouncementsReportProblemsOfTheText)
{
    // Section a is the one that collects the reports, including those about the sections after it.
    // b fails because its directory does not exist, u because its address has no port, and c opts
    // out of announcements.
    ASSERT_TRUE(readText("[blog/a]\noutput=@DIR@/a.log\nCATEGORY.NOPE=INFO\nCATEGORY.USER=LOUD\nCATEGORY.X\x1b[2J=INFO\n"
                         "[blog/b]\noutput=@DIR@/nodir/b.log\n[blog/u]\noutput=udp:nohost\n"
                         "[blog/c]\nannouncements=0\noutput=@DIR@/c.log\n"));
    const std::string text = readFile(logPath("a.log"));
    EXPECT_NE(text.find("blogReadConfig -- ignoring unknown category name 'NOPE'"), std::string::npos);
    EXPECT_NE(text.find("blogReadConfig -- ignoring unknown level 'LOUD' for category 'USER'"), std::string::npos);
    // The library's own lines escape control bytes like any other.
    EXPECT_NE(text.find("blogReadConfig -- ignoring unknown category name 'X\\x1b[2J'"), std::string::npos) << text;
    EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
    // The closing 2 is ENOENT, for the missing directory.
    EXPECT_NE(text.find("blogReadConfig -- exception while loading configuration -- error opening file: '"
                        + dir.path() + "/nodir/b.log' -- 2"),
              std::string::npos);
    EXPECT_NE(text.find("blogReadConfig -- blog configuration read from '" + logPath("blog.ini") + "'"),
              std::string::npos);
    // The file's text is shown, each of its lines a log line.
    EXPECT_NE(text.find("NONE:NOTICE>[blog/a]\n"), std::string::npos) << text;
    EXPECT_NE(text.find("NONE:NOTICE>output=" + dir.path() + "/a.log\n"), std::string::npos) << text;
    EXPECT_EQ(readFile(logPath("c.log")), "");
    // c.log is listed though nothing was written to it; b.log was never opened and is absent.
    EXPECT_EQ(blogLogFiles(), (std::vector<std::string>{logPath("a.log"), logPath("c.log")}));
}

TEST_F(BlogConfigTest, SkippedSectionsFileIsNotListedAsInUse)
{
    // A relative save directory that cannot be made (a file stands in its way)
    // fails the section after its log file was opened.
    writeFile(logPath("blocker"), "");
    // The path leads through a regular file, so the directory cannot be made even when the test
    // runs as root. It is expressed relative to the start directory to exercise a relative
    // setting.
    const std::string saveDir =
        std::filesystem::relative(logPath("blocker") + "/saved", blogStartDirectory()).string();
    ASSERT_TRUE(readText("[blog/a]\noutput=@DIR@/a.log\ncategory.user=info\n"
                         "[blog/b]\noutput=@DIR@/b.log\nfile_save_to_dir=" + saveDir + "\ncategory.sock=info\n"));
    // The failed section loses its categories as well as its file; nothing of it stays attached.
    EXPECT_EQ(slotText(blogOutletTable(), BC_SOCK, BL_INFO), "");
    EXPECT_EQ(blogLogFiles(), std::vector<std::string>{logPath("a.log")});
    EXPECT_NE(readFile(logPath("a.log")).find("exception while loading configuration -- cannot create the save directory"),
              std::string::npos);
}

TEST_F(BlogConfigTest, FileSizeSettings)
{
    struct Case {
        const char* keys;
        int64_t limit;
        int64_t retainBytes;
        int32_t retainedFiles;
    };
    // Limits below the minimum are raised, so 3000 becomes 8192. A retained size that is not below
    // the limit is cut to the limit less 4096: 2M with a limit of 1M keeps 1044480 bytes. The
    // suffix F counts files instead of bytes, so 5F sets retainedFiles and leaves retainBytes at
    // 0. Without a limit key the limit is 2000 MiB.
    const Case cases[] = {
        {"file_size_limit=3000\n", 8192, 0, 0},
        {"file_size_limit=1M\nfile_size_limit_retain=2M\n", 1048576, 1048576 - 4096, 0},
        {"file_size_limit_retain=5F\n", 2097152000, 0, 5},
        {"file_size_limit=10K\nfile_size_limit_retain=4K\n", 10240, 4096, 0},
        {"", 2097152000, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.keys);
        ASSERT_TRUE(readText(std::string("[blog/a]\noutput=@DIR@/a.log\n") + c.keys));
        BlogConfigWriteLock lock;
        ASSERT_EQ(blogOwnedOutlets().size(), 1u);
        // The cast gives null for any other kind of outlet, and the assertion then stops the test
        // before the fields are read.
        auto* outlet = dynamic_cast<CPathLogOutlet*>(blogOwnedOutlets()[0]);
        ASSERT_NE(outlet, nullptr);
        EXPECT_EQ(outlet->sizeLimit, c.limit);
        EXPECT_EQ(outlet->retainBytes, c.retainBytes);
        EXPECT_EQ(outlet->retainedFiles, c.retainedFiles);
    }
}

// The two settings behave differently on the next read: the program name returns to its default
// when its key is absent, while the precision stays at 1 even though the new text sets
// want_microseconds=0.
TEST_F(BlogConfigTest, CommonKeysAndPrecisionPersistence)
{
    ASSERT_TRUE(readText("[blog/common]\nwant_milliseconds=1\nwant_exe_name=0\n"));
    EXPECT_EQ(blogPrefixSettings().precision, 1);
    EXPECT_FALSE(blogPrefixSettings().includeProgramName);
    ASSERT_TRUE(readText("[blog/common]\nwant_microseconds=0\n"));
    EXPECT_EQ(blogPrefixSettings().precision, 1); // kept until a reset
    EXPECT_TRUE(blogPrefixSettings().includeProgramName);
    blogReset(true);
    EXPECT_EQ(blogPrefixSettings().precision, 0);
}

TEST_F(BlogConfigTest, DefaultTextIsReadFromMemoryOnlyWithAFile)
{
    // Without prefix and announcements the file holds just the message text, which lets the end of
    // the test compare it exactly.
    const std::string defaults = "[blog/d1]\nannouncements=0\noutput=" + logPath("default.log")
        + "\ncategory.USER=Info\ninclude_prefix=0\n";
    blogSetDefaultConfig(defaults);
    EXPECT_EQ(blogGetDefaultConfig(), defaults);

    // Without a configuration file nothing changes.
    EXPECT_FALSE(blogReadConfig(logPath("absent.ini")));
    EXPECT_FALSE(blogEnabled(BC_USER, BL_INFO));

    // With one, the default text is read first; disabling the file keeps it.
    TempDir tmp;
    // Points TMP at an empty directory, so that a temporary file made during the read would be
    // found there afterwards.
    setenv("TMP", tmp.path().c_str(), 1);
    ASSERT_TRUE(readText("[blog/common]\nenabled=0\n[blog/a]\noutput=@DIR@/a.log\ncategory.user=info\n"));
    unsetenv("TMP");
    EXPECT_EQ(slotText(blogOutletTable(), BC_USER, BL_INFO), logPath("default.log"));
    EXPECT_TRUE(std::filesystem::is_empty(tmp.path())); // no temporary copy of the text
    blogPrintf(BC_USER, BL_INFO, "plain\n");
    {
        BlogConfigWriteLock lock;
        // The file has to be closed before it is read back, so that everything written has reached
        // it.
        clearOutlets(); // closes the file
    }
    EXPECT_EQ(readFile(logPath("default.log")), "plain\n");
}

TEST_F(BlogConfigTest, OutputVariablesAndDescriptors)
{
    setenv("BLOG_INSTANCE", "inst7", 1);
    // The variables are needed only during the read, when the path is expanded. Descriptor 999 is
    // not open, so duplicating it fails and the report lands in the file of section a.
    ASSERT_TRUE(readText("[blog/a]\noutput=@DIR@/$BLOG_INSTANCE-$PID-$START_DATE.log\ncategory.user=info\n"
                         "[blog/fd]\noutput=&2\nannouncements=0\ncategory.sock=info\n[blog/bad]\noutput=&999\n"));
    unsetenv("BLOG_INSTANCE");
    // A file outlet describes itself by its path, so this text also serves as the name of the file
    // to read.
    const std::string files = slotText(blogOutletTable(), BC_USER, BL_INFO);
    EXPECT_TRUE(std::regex_match(files, std::regex(dir.path() + "/inst7-" + std::to_string(getpid()) + "-\\d{8}\\.log")))
        << files;
    EXPECT_EQ(slotText(blogOutletTable(), BC_SOCK, BL_INFO), "&2");
    EXPECT_NE(readFile(files).find("exception while loading configuration -- error duplicating file descriptor 999"),
              std::string::npos);

    // An unset BLOG_INSTANCE becomes X, while WWW_HOST is not a variable the expansion replaces
    // and stays as written.
    std::string unset = "$BLOG_INSTANCE/$WWW_HOST";
    blogExpandOutputPath(unset);
    EXPECT_EQ(unset, "X/$WWW_HOST");
}

TEST_F(BlogConfigTest, ConfiguredGroupMakesFilesGroupReadable)
{
    // The process's own group, given as a number: a file's owner may assign it without being root.
    const std::string group = std::to_string(getgid());
    ASSERT_TRUE(readText("[blog/a]\noutput=@DIR@/g.log\nfile_group=" + group + "\ncategory.user=info\n"
                         "[blog/b]\noutput=@DIR@/p.log\ncategory.user=info\n"));
    struct stat st {};
    ASSERT_EQ(stat(logPath("g.log").c_str(), &st), 0);
    // The mask drops the file type bits. A configured group adds read access for it, 0640; without
    // one only the owner has access, 0600.
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    EXPECT_EQ(st.st_gid, getgid());
    ASSERT_EQ(stat(logPath("p.log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(BlogConfigTest, ChangedFileIsReadAgainByTheWriterThread)
{
    ASSERT_TRUE(readText("[blog/a]\noutput=@DIR@/a.log\ncategory.user=info\n"));
    writeFile(dir.file("blog.ini"), "[blog/b]\noutput=" + logPath("b.log") + "\ncategory.sock=info\n");
    // A clearly newer modification time, whatever the clock granularity.
    struct timespec times[2] = {{0, UTIME_OMIT}, {time(nullptr) + 5, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, dir.file("blog.ini").c_str(), times, 0), 0);
    // Only asks for the check. The reload happens on another thread, which is why the next line
    // polls.
    blogScheduleReloadCheckNow();
    EXPECT_TRUE(eventually([] { return blogEnabled(BC_SOCK, BL_INFO); }));
    // The new text replaces the old one and is not merged with it: section a is gone.
    EXPECT_FALSE(blogEnabled(BC_USER, BL_INFO));
}

TEST(BlogConfigTrust, RootReadsOnlyRootOwnedFilesNobodyElseCanWrite)
{
    struct Case {
        uid_t owner;
        gid_t group;
        mode_t mode;
        uid_t reader;
        bool trusted;
    };
    // Read by root, a file must belong to root, and nobody outside root's group may have write
    // access: 0664 passes with group 0 and fails with group 100. A file of user 1000 is refused
    // even at 0600. For a reader who is not root, his own file passes even at 0666.
    const Case cases[] = {
        {0, 0, 0644, 0, true},     {0, 0, 0664, 0, true},      {0, 100, 0664, 0, false},
        {0, 0, 0646, 0, false},    {1000, 1000, 0600, 0, false}, {1000, 1000, 0666, 1000, true},
    };
    for (const Case& c : cases) {
        // The rule is applied to a hand-made stat record, so root's cases can be checked without
        // being root.
        struct stat st {};
        st.st_uid = c.owner;
        st.st_gid = c.group;
        st.st_mode = S_IFREG | c.mode;
        EXPECT_EQ(blogConfigFileTrusted(st, c.reader), c.trusted) << c.owner << " " << std::oct << c.mode;
    }
}

TEST_F(BlogConfigTest, AsRootAFileOwnedBySomeoneElseIsRefused)
{
    // Changing a file's owner needs root, and so does being the reader for whom the rule is
    // strict.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root";
    writeFile(dir.file("blog.ini"), "[blog/a]\noutput=" + logPath("a.log") + "\ncategory.user=info\n");
    ASSERT_EQ(chown(dir.file("blog.ini").c_str(), 65534, 65534), 0);
    EXPECT_FALSE(blogReadConfig(dir.file("blog.ini")));
    EXPECT_FALSE(blogEnabled(BC_USER, BL_INFO));
    // The refusal comes before the text takes effect, so its log file is not even created.
    EXPECT_FALSE(std::filesystem::exists(logPath("a.log")));
    ASSERT_EQ(chown(dir.file("blog.ini").c_str(), 0, 0), 0);
    // Now the owner is right and write access for everyone is the only reason left to refuse.
    ASSERT_EQ(chmod(dir.file("blog.ini").c_str(), 0666), 0);
    EXPECT_FALSE(blogReadConfig(dir.file("blog.ini")));
    // The text has not changed since the first attempt, so owner and mode alone decided the
    // refusals.
    ASSERT_EQ(chmod(dir.file("blog.ini").c_str(), 0644), 0);
    EXPECT_TRUE(blogReadConfig(dir.file("blog.ini")));
}

} // namespace
