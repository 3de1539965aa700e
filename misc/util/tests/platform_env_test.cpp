/*
 * Checks what the program learns from its surroundings: program paths, directories, site values,
 * user and process facts, permission presets, and the parsers for release files, mount tables and
 * tar archives. CEnvironment and CCmdLineArgs keep recorded values for the whole process, so the
 * tests that set them use a fixture that clears them afterwards. The parser tests work on texts
 * built in memory, with tarEntry making the archives.
 */
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/FilePerms.h"
#include "misc/util/UserInfo.h"
#include "misc/util/file_functions.h"
#include "misc/util/platform_parsers.h"
#include "misc/util/shexec.h"
#include "misc/util/tests/platform_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The recorded arguments, data directory and site values outlive a test object; left in place,
// they would change the results of a later test in the same process.
class EnvironmentTest : public TempDirTest {
protected:
    void TearDown() override
    {
        CEnvironment::setArgs(std::vector<std::string> {});
        CEnvironment::setDataDir("");
        CCmdLineArgs::clearProcessArgs();
        CEnvironment::ClearSiteValues();
        // The override replaces the base method, so the base cleanup runs only because it is
        // called here.
        TempDirTest::TearDown();
    }
};

TEST_F(EnvironmentTest, ProgramPathsFollowTheRecordedArguments)
{
    // Starts from an empty record, whatever ran before, because the first checks are about the
    // state without arguments.
    CEnvironment::setArgs(std::vector<std::string> {});
    EXPECT_FALSE(CEnvironment::HasArgs());
    try {
        CEnvironment::AppPath();
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "static CPath CEnvironment::AppPath() -- setArgs() has not been called");
    }
    EXPECT_TRUE(CCmdLineArgs().getArgs().empty());

    const char* argv[] = { "/opt/zv/bin/client", "-test", "x" };
    CEnvironment::setArgs(3, argv);
    EXPECT_TRUE(CEnvironment::HasArgs());
    EXPECT_EQ(CEnvironment::AppPath().getPath(), "/opt/zv/bin/client");
    EXPECT_EQ(CEnvironment::AppPath().getName(), "client");
    // Directory paths come back with a trailing slash, file paths without one.
    EXPECT_EQ(CEnvironment::AppDir().getPath(), "/opt/zv/bin/");
    EXPECT_EQ(CEnvironment::ResourceDir().getPath(), "/opt/zv/bin/");

    // Started through PATH: the first argument has no directory.
    CEnvironment::setArgs(std::vector<std::string> { "client" });
    // readlink writes no terminating NUL. The zeroed buffer and the size less one guarantee one,
    // and a failure returns -1, which the assertion catches.
    char self[4096] = {};
    ASSERT_GT(readlink("/proc/self/exe", self, sizeof self - 1), 0);
    EXPECT_EQ(CEnvironment::AppPath().getPath(), self);
    // Recorded again because the checks on the default argument list below look for "-test" at
    // index 1.
    CEnvironment::setArgs(3, argv);

    // The data directory's tmp folder is made owner-only when missing.
    CEnvironment::setDataDir(dir_ + "data");
    EXPECT_EQ(CEnvironment::DataDir().getPath(), dir_ + "data/");
    // The test never creates this directory itself: asking for the path is what makes it.
    CDir appTemp = CEnvironment::AppTempDir();
    EXPECT_EQ(appTemp.getPath(), dir_ + "data/tmp/");
    EXPECT_TRUE(appTemp.isDir());
    EXPECT_EQ(modeOf(dir_ + "data/tmp"), 0700u);

    // The default argument list: the process-wide one first, else the recorded one.
    CCmdLineArgs recorded;
    EXPECT_EQ(recorded.indexOf("-test"), 1);
    CCmdLineArgs::setProcessArgs(CCmdLineArgs(std::vector<std::string> { "prog", "-sendcrash", "dump" }));
    CCmdLineArgs fromProcess;
    EXPECT_EQ(fromProcess.valueAfter("-sendcrash"), "dump");
    // The process-wide list replaces the recorded one and is not merged with it, so "-test" is no
    // longer found.
    EXPECT_EQ(fromProcess.indexOf("-test"), -1);
}

TEST(CmdLineArgsTest, IndexOf)
{
    CCmdLineArgs args(std::vector<std::string> { "prog", "-a", "-b", "-a", "" });
    // Each row is the text, the start index and the expected index. From 2, "-a" is found at 3;
    // from 4 and beyond the end the answer is -1. A negative start counts as 0. Matching is by
    // whole argument and case, so "-" and "-A" find nothing, while the empty text finds the empty
    // argument at 4.
    const std::tuple<const char*, int, int> cases[] = {
        { "-a", 0, 1 }, { "-a", 2, 3 }, { "-a", 4, -1 }, { "-a", 5, -1 }, { "-a", 99, -1 },
        { "-A", 0, -1 }, { "-", 0, -1 }, { "", 0, 4 },   { "prog", -3, 0 },
    };
    for (const auto& [text, from, expected] : cases)
        EXPECT_EQ(args.indexOf(text, from), expected) << text << " from " << from;
    EXPECT_EQ(args.get(99), "");
    // The next argument is returned as it is, even when it looks like an option itself.
    EXPECT_EQ(args.valueAfter("-b"), "-a");
    EXPECT_EQ(args.valueAfter(""), ""); // last: nothing after it
}

TEST_F(EnvironmentTest, TempHomeAndDesktopDirectories)
{
    // Each row is TMP, TEMP and the expected directory, with nullptr for an unset variable. TMP
    // wins over TEMP, and an empty value counts as unset. Keep a row that yields "/tmp/" last: the
    // variables stay as it sets them, and the DesktopOrTempDir(false) check below depends on that.
    const std::tuple<const char*, const char*, const char*> cases[] = {
        { "/t1", "/t2", "/t1/" }, { nullptr, "/t2/", "/t2/" }, { nullptr, nullptr, "/tmp/" }, { "", "", "/tmp/" }
    };
    for (const auto& [tmp, temp, expected] : cases) {
        tmp ? env_.set("TMP", tmp) : env_.unset("TMP");
        temp ? env_.set("TEMP", temp) : env_.unset("TEMP");
        EXPECT_EQ(CEnvironment::TempDir().getPath(), expected);
    }
    UserInfo me = UserInfo::effective();
    ASSERT_TRUE(me.isValid());
    EXPECT_EQ(CEnvironment::HomeDir().getPath(), withTrailingSeparator(me.getHomeDir(), true));
    EXPECT_EQ(CEnvironment::DesktopDir().getPath(), CEnvironment::HomeDir().getPath() + "Desktop/");
    EXPECT_EQ(CEnvironment::DesktopOrTempDir(false).getPath(), "/tmp/");
    EXPECT_EQ(CEnvironment::DesktopOrTempDir(true).getPath(), CEnvironment::DesktopDir().getPath());
    EXPECT_EQ(CEnvironment::RootDir().getPath(), "/");
    EXPECT_FALSE(CEnvironment::CurrentDir().empty());
}

TEST_F(EnvironmentTest, SiteValuesAndTheirDefaults)
{
    CEnvironment::SetSiteValues({ { "COMPANY", "acme" }, { "QA", "" } });
    EXPECT_EQ(CEnvironment::GetSiteValue("COMPANY"), "acme");
    EXPECT_EQ(CEnvironment::GetSiteValue("QA", "dflt"), ""); // present, empty
    EXPECT_EQ(CEnvironment::GetSiteValue("HOSTS"), "");
    // Reading an absent key leaves no trace: the default still applies later.
    EXPECT_EQ(CEnvironment::GetSiteValue("HOSTS", "h1/h2"), "h1/h2");
    // Just the two keys set above; had either read of "HOSTS" inserted the key, there would be
    // three.
    EXPECT_EQ(CEnvironment::GetSiteValues().size(), 2u);

}

TEST(EnvironmentFactsTest, MachineAndUser)
{
    EXPECT_EQ(CEnvironment::GetPlatformId(), "linux64-x86-headless");
    EXPECT_EQ(CEnvironment::GetOSType(), 0x41ffffffu);
    std::string os = CEnvironment::GetOSDescription();
    EXPECT_FALSE(os.empty());
    EXPECT_EQ(os, CEnvironment::GetOSDescription());
    // The description must contain the version string, so the two have to agree on the version.
    EXPECT_NE(os.find(CEnvironment::GetOSVersionString()), std::string::npos);
    EXPECT_FALSE(CEnvironment::GetOSVersionString().empty());
    EXPECT_FALSE(CEnvironment::GetLocalHostName("x").empty());
    EXPECT_EQ(CEnvironment::GetHostName("", 2), CEnvironment::GetLocalHostName(""));
    EXPECT_EQ(CEnvironment::GetUserName("nobody?"), UserInfo::effective().getName());
    EXPECT_EQ(CEnvironment::IsRootUser(), geteuid() == 0);
    EXPECT_GT(CEnvironment::GetUptimeSeconds(), 0);
    EXPECT_GE(CEnvironment::GetLoadAverage(), 0.0);
    auto disks = CEnvironment::GetDiskUsage();
    // The list may be empty, in which case nothing is checked here; only the form of the entries
    // present is tested.
    for (const auto& [mount, usage] : disks) {
        EXPECT_EQ(mount[0], '/');
        EXPECT_NE(usage.find(':'), std::string::npos);
    }
    std::string version = CEnvironment::GetBuildVersion();
    EXPECT_NE(version.find('.'), std::string::npos);
    EXPECT_NE(version.find('('), std::string::npos);
    EXPECT_FALSE(isMachineWideInstall());
    EXPECT_FALSE(IsLoginScreenActive());
}

TEST(EnvironmentFactsTest, ProcessInstancesAreRecognised)
{
    std::string self = CEnvironment::GetProcessStartTime(getpid());
    // The text is the process id, a colon and the start time. For id 1234 the first two take 5
    // characters, so a longer text proves that a start time follows.
    ASSERT_GT(self.size(), std::to_string(getpid()).size() + 1);
    EXPECT_TRUE(CEnvironment::IsProcessInstanceAlive(self));

    pid_t child = fork();
    // _exit skips the exit handlers and the flushing of output buffers inherited from the test
    // program, which would otherwise run a second time in the child.
    if (child == 0)
        _exit(0);
    int raw;
    // Until it is waited for, an ended child stays in the process table as a zombie. After this
    // call its id names no process, as the next check needs.
    waitpid(child, &raw, 0);
    EXPECT_EQ(CEnvironment::GetProcessStartTime(child), std::to_string(child) + ":");

    // In turn: empty, no id, no colon, an id that is no number, negative or zero, an ended
    // process, and this live process with a wrong start time. The last shows that a live id is not
    // enough, since the system reuses ids.
    const std::string bad[] = { "", ":", "123", "abc:Mon", "-5:Mon", "0:x", std::to_string(child) + ":whenever",
                                std::to_string(getpid()) + ":Thu Jan  1 00:00:00 1970" };
    for (const auto& text : bad)
        EXPECT_FALSE(CEnvironment::IsProcessInstanceAlive(text)) << text;
}

TEST(UserInfoTest, RecordsAndPresets)
{
    UserInfo me(geteuid());
    EXPECT_TRUE(me.isValid());
    EXPECT_FALSE(me.getName().empty());
    EXPECT_FALSE(me.getLoginShell().empty());
    UserInfo none;
    EXPECT_FALSE(none.isSet());
    EXPECT_TRUE(none.getLoginShell().empty());
    EXPECT_EQ(ProcessGroupInfo().getId(), getgid());

    // Each row is the preset, whether it is unset, the file mode and the directory mode. Directory
    // modes add the execute bit wherever reading is allowed, because entering a directory needs
    // it: 0644 becomes 0755.
    const std::tuple<const FilePerms*, bool, mode_t, mode_t> presets[] = {
        { &FilePerms::unsetPerms(), true, 0, 0 },
        { &FilePerms::ownerOnly(), false, 0600, 0700 },
        { &FilePerms::ownerWriteAllRead(), false, 0644, 0755 },
        { &FilePerms::allReadWrite(), false, 0666, 0777 },
    };
    for (const auto& [perms, unset, file, dir] : presets) {
        EXPECT_EQ(perms->isUnset(), unset);
        EXPECT_EQ(perms->getFileMode(), file);
        EXPECT_EQ(perms->getDirMode(), dir);
        EXPECT_FALSE(perms->getUser().isSet()); // never an owner change
        EXPECT_FALSE(perms->getGroup().isSet());
    }
}

TEST(PlatformParsersTest, ReleaseFilesAndMounts)
{
    const std::string osRelease = "NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\nID=debian\n";
    EXPECT_EQ(zvplatform::releaseFileValue(osRelease, "PRETTY_NAME"), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(zvplatform::releaseFileValue(osRelease, "ID"), "debian");
    EXPECT_EQ(zvplatform::releaseFileValue(osRelease, "NAME"), "Debian");
    // The value is a \"b in single quotes: the outer quotes go, the backslash stays.
    EXPECT_EQ(zvplatform::releaseFileValue("X='a \\\"b'\n", "X"), "a \\\"b");
    EXPECT_EQ(zvplatform::releaseFileValue(osRelease, "VERSION"), "");
    EXPECT_EQ(zvplatform::lsbDescription("No LSB\nDescription:\tUbuntu 22.04 LTS\n"), "Ubuntu 22.04 LTS");
    EXPECT_EQ(zvplatform::kernelReleaseNumbers("6.1.0-18-amd64"), "6.1.0");
    // A dot with no number after it is dropped.
    EXPECT_EQ(zvplatform::kernelReleaseNumbers("5.15."), "5.15");

    const std::string mounts = "/dev/sda1 / ext4 rw 0 0\n"
                               "proc /proc proc rw 0 0\n"
                               "overlay /var/lib/x overlay rw 0 0\n"
                               "/dev/sdb1 /mnt/with\\040space xfs rw 0 0\n"
                               "server:/x /net nfs rw 0 0\n"
                               "tmpfs /run tmpfs rw 0 0\n"
                               "/dev/sda1 / ext4 rw 0 0\n";
    // proc, nfs and tmpfs mounts are left out, the root listed twice appears once, and the octal
    // escape \040 is turned back into a space.
    EXPECT_EQ(zvplatform::localMountPoints(mounts),
              (std::vector<std::string> { "/", "/var/lib/x", "/mnt/with space" }));
}

// A ustar header and data for one entry, as tar writes it.
std::string tarEntry(const std::string& name, char type, const std::string& data)
{
    // One 512-byte header block; whatever is not written below stays NUL. The name field has 100
    // bytes, so pass no longer name.
    std::string h(512, '\0');
    h.replace(0, name.size(), name);
    // Writes width - 1 octal digits with leading zeros and leaves the field's last byte alone. A
    // size of 10 in the 12-byte field becomes 00000000012 and the NUL already there.
    auto octal = [&](size_t at, size_t width, unsigned long value) {
        char buf[32];
        snprintf(buf, sizeof buf, "%0*lo", static_cast<int>(width - 1), value);
        h.replace(at, width - 1, buf);
    };
    octal(100, 8, 0755);
    octal(108, 8, 0);
    octal(116, 8, 0);
    octal(124, 12, data.size());
    octal(136, 12, 0);
    h[156] = type;
    // The explicit length keeps the NUL that belongs to the magic; a plain literal would end
    // before it.
    h.replace(257, 6, std::string("ustar\0", 6));
    h.replace(263, 2, "00");
    // The checksum is defined over the header with its own field filled with spaces, so this comes
    // after all other fields and before the sum.
    h.replace(148, 8, "        ");
    unsigned long sum = 0;
    // Summed as unsigned char, so that bytes from 0x80 up in a name do not count as negative.
    for (unsigned char ch : h)
        sum += ch;
    octal(148, 7, sum);
    std::string padded = data;
    // Rounds up to whole blocks: 10 bytes become 512, 512 stay 512, and no data adds no block.
    padded.resize((data.size() + 511) / 512 * 512, '\0');
    return h + padded;
}

TEST(PlatformParsersTest, TarReaderKeepsFilesInside)
{
    // Type '5' is a directory, '0' a regular file and '2' a symbolic link. The 1024 zero bytes are
    // the two empty blocks that end an archive.
    std::string good = tarEntry("./bin/", '5', "") + tarEntry("./bin/tool", '0', "#!/bin/sh\n")
        + tarEntry("link", '2', "") + std::string(1024, '\0');
    std::vector<zvplatform::TarEntry> entries;
    ASSERT_TRUE(zvplatform::readTarArchive(good, entries));
    ASSERT_EQ(entries.size(), 2u); // the link is skipped
    // The leading "./" and the trailing slash are removed from the stored name.
    EXPECT_EQ(entries[0].name, "bin");
    EXPECT_TRUE(entries[0].isDirectory);
    EXPECT_EQ(entries[1].name, "bin/tool");
    EXPECT_EQ(entries[1].data, "#!/bin/sh\n");
    EXPECT_EQ(entries[1].mode, 0755u);

    // Parent steps at the start, parent steps that climb out only after entering "a", and an
    // absolute path. Clearing the list first makes the check below show that a refused archive
    // adds no entry.
    for (const char* bad : { "../escape", "a/../../b", "/etc/passwd" }) {
        entries.clear();
        EXPECT_FALSE(zvplatform::readTarArchive(tarEntry(bad, '0', "x"), entries)) << bad;
        EXPECT_TRUE(entries.empty());
    }
    std::string corrupt = tarEntry("f", '0', "data");
    // Changing 'f' to 'g' raises the byte sum by one, while the stored checksum stays.
    corrupt[0] = 'g'; // checksum no longer matches
    EXPECT_FALSE(zvplatform::readTarArchive(corrupt, entries));
    // 514 bytes are the full header and two of the four data bytes, so the header is valid and
    // only the data falls short.
    EXPECT_FALSE(zvplatform::readTarArchive(tarEntry("f", '0', "data").substr(0, 514), entries)); // data cut short
}

} // namespace
