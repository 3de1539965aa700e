// The installer start: the '#' rule for ".desktop" files, detached and
// foreground starts of a real script, and the verified start that refuses
// bad, foreign, missing-tool and swapped installers.
#include "session/update/InstallerRun.h"
#include "session/update/UpdateExchange.h"
#include "session/update/tests/update_test_util.h"

#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <filesystem>

using namespace updtest;

namespace {

// Checks that prependHash shifts a whole file by one byte without losing, repeating or reordering
// any. The sizes sit on and beside multiples of 4096, where a block-wise shift could go wrong,
// plus the empty file, which must become just "#". A missing file must give false.
TEST(InstallerPrependHash, EveryBlockBoundary)
{
    zvtest::TempDir dir("prepend");
    for (size_t size : {size_t(0), size_t(1), size_t(4095), size_t(4096), size_t(4097), size_t(8192), size_t(10000)}) {
        std::string content;
        // The step of 7 and the i / 4096 term make equal offsets in neighbouring blocks differ:
        // offset 0 is 'a', offset 4096 is (28672 + 1) % 26 = 21, so 'v'. A block written twice or
        // in the wrong place therefore shows up in the comparison.
        for (size_t i = 0; i < size; ++i)
            content.push_back(static_cast<char>('a' + (i * 7 + i / 4096) % 26));
        const std::string path = dir.file("f" + std::to_string(size) + ".desktop");
        writeFile(path, content);
        ASSERT_TRUE(update::prependHash(path)) << size;
        EXPECT_EQ(readFile(path), "#" + content) << size;
    }
    EXPECT_FALSE(update::prependHash(dir.file("missing.desktop")));
}

class InstallerStartTest : public ::testing::Test {
protected:
    // NothingStartsWithoutAGoodSignature calls this again before each case, so it must bear
    // repeating: it restores toolPath and caCerts, which the cases change, and create_directories
    // accepts directories that exist. It leaves terminated_ alone.
    void SetUp() override
    {
        ::unsetenv("QS_AU_LOG_FILENAME");
        ::unsetenv("QS_VERBOSE_INSTALLER");
        std::filesystem::create_directories(dir_.file("app"));
        std::filesystem::create_directories(dir_.file("tmp"));
        ::chmod(dir_.file("tmp").c_str(), 0700);
        req_.toolPath = ZV_SIGNTOOL;
        req_.appDir = dir_.file("app") + "/";
        req_.tempDir = dir_.file("tmp");
        req_.caCerts = ca_->certPem;
        req_.terminate = [this]() { ++terminated_; };
        record_ = dir_.file("record.txt");
    }
    void TearDown() override
    {
        ::unsetenv("QS_AU_LOG_FILENAME");
        ::unsetenv("QS_VERBOSE_INSTALLER");
    }
    // Keys and certificates are made once for the suite. The two CAs come first because
    // makeIdentity signs with the issuer's key; signer_ chains to the CA given in the request,
    // stranger_ to one that is not in it.
    static void SetUpTestSuite()
    {
        ca_ = new Identity(makeIdentity("Update CA", nullptr, true));
        otherCa_ = new Identity(makeIdentity("Other CA", nullptr, true));
        signer_ = new Identity(makeIdentity("Publisher", ca_, false, -3600, 86400, "codeSigning"));
        stranger_ = new Identity(makeIdentity("Stranger", otherCa_, false, -3600, 86400, "codeSigning"));
    }
    static void TearDownTestSuite()
    {
        delete ca_;
        delete otherCa_;
        delete signer_;
        delete stranger_;
    }

    // A signed installer file in the download place; its path.
    std::string installer(const std::string& name, const std::string& script, const Identity* by = nullptr)
    {
        const Identity* who = by ? by : signer_;
        const std::string path = dir_.file(name);
        writeFile(path, update::codesign::signedFile(script, who->certPem, who->keyPem));
        return path;
    }
    std::string fakeTool(const std::string& body)
    {
        const std::string path = dir_.file("fake_signtool");
        writeFile(path, "#!/bin/sh\n" + body + "\n", 0755);
        return path;
    }
    std::vector<std::string> recordedArgs() const
    {
        std::vector<std::string> out;
        std::istringstream in(readFile(record_));
        // Keeps the order of the arguments and their spaces, as the recorder writes one per line:
        // "arg=two words" gives "two words". An argument with a line break would come back cut at
        // the break.
        for (std::string line; std::getline(in, line);)
            if (line.rfind("arg=", 0) == 0)
                out.push_back(line.substr(4));
        return out;
    }
    bool nothingLeftInTemp() const
    {
        return std::filesystem::is_empty(dir_.file("tmp"));
    }

    static Identity* ca_;
    static Identity* otherCa_;
    static Identity* signer_;
    static Identity* stranger_;
    zvtest::TempDir dir_{"installer"};
    update::InstallerStart req_;
    std::string record_;
    // Counts over the whole test, across repeated starts and SetUp calls, so a zero checked in a
    // later loop pass covers the earlier passes too.
    int terminated_ = 0;
};
Identity* InstallerStartTest::ca_ = nullptr;
Identity* InstallerStartTest::otherCa_ = nullptr;
Identity* InstallerStartTest::signer_ = nullptr;
Identity* InstallerStartTest::stranger_ = nullptr;

TEST_F(InstallerStartTest, GoodSignatureStartsDetachedThenTerminates)
{
    req_.installerPath = installer("setup.sh", recorderScript(record_));
    req_.args = {"--quiet", "two words"};
    req_.logFile = dir_.file("client.log");
    req_.behaviour = update::ExecuteAndTerminate;
    const std::string before = std::filesystem::current_path().string();
    // The caller hears of the start once the checks passed, before it runs.
    int told = 0;
    req_.beforeStart = [&] {
        ++told;
        EXPECT_FALSE(exists(record_));
    };
    // Both flags start at the opposite of the expected result, so a call that leaves them
    // untouched fails the test.
    bool owned = true, started = false;
    update::verifyAndStartInstaller(req_, owned, &started);
    EXPECT_TRUE(started);
    EXPECT_FALSE(owned);
    EXPECT_EQ(terminated_, 1);
    EXPECT_EQ(told, 1);
    // A detached script runs on its own time, so the record may not be there when the call
    // returns; reading it before "done" could show half of it.
    ASSERT_TRUE(waitForRecord(record_));
    const std::vector<std::string> args = recordedArgs();
    // Two arguments from the caller, then the pair "--old-dir" and appDir that the start appends.
    ASSERT_EQ(args.size(), 4u);
    EXPECT_EQ(args[0], "--quiet");
    EXPECT_EQ(args[1], "two words");
    EXPECT_EQ(args[2], "--old-dir");
    EXPECT_EQ(args[3], req_.appDir);
    const std::string rec = readFile(record_);
    EXPECT_NE(rec.find("cwd=/\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("log=" + req_.logFile + "\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("verbose=1\n"), std::string::npos) << rec;
    // It ran from the verified private copy, whose name it keeps.
    EXPECT_NE(rec.find("zero=" + dir_.file("tmp") + "/zvtempfile-"), std::string::npos) << rec;
    EXPECT_NE(rec.find("/setup.sh\n"), std::string::npos) << rec;
    EXPECT_EQ(std::filesystem::current_path().string(), before);
}

TEST_F(InstallerStartTest, ContinueStartsDetachedWithoutLogVariables)
{
    req_.installerPath = installer("setup.sh", recorderScript(record_));
    req_.behaviour = update::ExecuteAndContinue;
    bool owned = true, started = false;
    update::verifyAndStartInstaller(req_, owned, &started);
    EXPECT_TRUE(started);
    EXPECT_FALSE(owned);
    EXPECT_EQ(terminated_, 0);
    ASSERT_TRUE(waitForRecord(record_));
    const std::string rec = readFile(record_);
    // The recorder prints "unset" only when the variable does not exist, so a variable set to an
    // empty value would fail here too.
    EXPECT_NE(rec.find("log=unset\n"), std::string::npos) << rec;
    EXPECT_NE(rec.find("verbose=unset\n"), std::string::npos) << rec;
}

TEST_F(InstallerStartTest, ForegroundAlwaysThrowsWithLastLineAndStatus)
{
    // Status 0 is in the list because success too comes back as an UpdateException: the caller
    // learns the result from the exception's text and status, not from a normal return.
    for (int status : {0, 3}) {
        ::unlink(record_.c_str());
        req_.installerPath = installer("setup.msi", recorderScript(record_, "last words", status));
        req_.behaviour = update::ExecuteAndWait;
        bool owned = false;
        try {
            update::verifyAndStartInstaller(req_, owned);
            ADD_FAILURE() << "no exception";
        } catch (const update::UpdateException& e) {
            EXPECT_STREQ(e.what(), "last words");
            EXPECT_EQ(e.status(), status);
        }
        EXPECT_TRUE(owned) << "the file is the client's again after the run";
        EXPECT_TRUE(exists(record_));
        EXPECT_EQ(recordedArgs(), (std::vector<std::string>{"--old-dir", req_.appDir}));
        EXPECT_TRUE(nothingLeftInTemp()) << "the private copy goes after a foreground run";
    }
    EXPECT_EQ(terminated_, 0);
}

TEST_F(InstallerStartTest, NothingStartsWithoutAGoodSignature)
{
    const std::string script = recorderScript(record_);
    std::string tampered = update::codesign::signedFile(script, signer_->certPem, signer_->keyPem);
    // Changed after signing, so the signature no longer fits the content. In the script, offset 12
    // is the 'f' of "for", after the ten bytes of "#!/bin/sh\n" and the two of "{ "; flipping bit
    // 0x20 makes it 'F' and keeps the length.
    tampered[12] ^= 0x20;
    struct Case {
        const char* name;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"tampered", [&] { writeFile(dir_.file("setup.sh"), tampered); }},
        {"signed by another CA", [&] { installer("setup.sh", script, stranger_); }},
        {"not signed", [&] { writeFile(dir_.file("setup.sh"), script); }},
        {"site without CA text",
         [&] {
             installer("setup.sh", script);
             req_.caCerts.clear();
         }},
        {"tool missing",
         [&] {
             installer("setup.sh", script);
             req_.toolPath = dir_.file("no_such_tool");
         }},
        {"tool not usable",
         [&] {
             installer("setup.sh", script);
             // Fails the "usable" probe with a message and status 1 but answers 0 to any other
             // call, so a start here would mean the probe's answer was ignored.
             req_.toolPath = fakeTool("[ \"$1\" = usable ] && { echo broken; exit 1; }; exit 0");
         }},
        {"tool that says yes to everything but the probe",
         [&] {
             installer("setup.sh", script);
             req_.toolPath = fakeTool("[ \"$1\" = usable ] && exit 3; exit 0");
         }},
    };
    for (const Case& c : cases) {
        // Undoes what the previous case did to caCerts and toolPath; without it, the emptied CA
        // text would carry over and later cases could be refused for that reason alone.
        SetUp();
        c.prepare();
        req_.installerPath = dir_.file("setup.sh");
        int told = 0;
        req_.beforeStart = [&] { ++told; };
        bool owned = false, started = true;
        // A refusal is not an error: the call returns normally with started false and hands the
        // file back through owned. Exceptions are how failed starts and foreground runs report.
        EXPECT_NO_THROW(update::verifyAndStartInstaller(req_, owned, &started)) << c.name;
        EXPECT_FALSE(started) << c.name;
        EXPECT_EQ(told, 0) << c.name;
        EXPECT_TRUE(owned) << c.name;
        EXPECT_EQ(terminated_, 0) << c.name;
        EXPECT_FALSE(exists(record_)) << c.name;
        EXPECT_TRUE(nothingLeftInTemp()) << c.name << ": the copy and the CA file go";
    }
}

// Tampers with the verified private copy through the afterVerify hook, which runs between the
// check and the start. The start must notice and refuse, so neither the swapped script's file nor
// the record may appear.
TEST_F(InstallerStartTest, CopySwappedAfterVerificationNeverRuns)
{
    req_.installerPath = installer("setup.sh", recorderScript(record_));
    const std::string evil = dir_.file("evil.txt");
    const std::string swapped = "#!/bin/sh\necho pwned > '" + evil + "'\n";
    // Two kinds of swap: false rewrites the same file in place, keeping its inode, and true
    // renames another file over the name, giving it a new inode. Comparing inodes alone would miss
    // the first, and looking only through an already open descriptor would miss the second.
    for (bool replaceFile : {false, true}) {
        req_.afterVerify = [&](const std::string& copy) {
            if (replaceFile) {
                const std::string other = copy + ".new";
                writeFile(other, swapped, 0700);
                std::filesystem::rename(other, copy);
            } else {
                writeFile(copy, swapped, 0700);
            }
        };
        bool owned = false, started = true;
        update::verifyAndStartInstaller(req_, owned, &started);
        EXPECT_FALSE(started);
        EXPECT_TRUE(owned);
        EXPECT_EQ(terminated_, 0);
        EXPECT_FALSE(exists(evil));
        EXPECT_FALSE(exists(record_));
    }
}

TEST_F(InstallerStartTest, DownloadSwappedAfterVerificationDoesNotReachTheStart)
{
    // The download itself replaced after the check: the verified copy runs,
    // never the new file.
    req_.installerPath = installer("setup.sh", recorderScript(record_));
    const std::string evil = dir_.file("evil.txt");
    // The hook ignores the copy's path and overwrites the download, which then carries no
    // signature. The call must still start the copy.
    req_.afterVerify = [&](const std::string&) {
        writeFile(req_.installerPath, "#!/bin/sh\necho pwned > '" + evil + "'\n", 0700);
    };
    req_.behaviour = update::ExecuteAndContinue;
    bool owned = true;
    update::verifyAndStartInstaller(req_, owned);
    ASSERT_TRUE(waitForRecord(record_));
    EXPECT_FALSE(exists(evil));
}

TEST_F(InstallerStartTest, FailedStartIsAFailureAndDoesNotTerminate)
{
    // The signature is good, so the checks pass and the failure comes from the system, which
    // cannot find the interpreter named after "#!".
    req_.installerPath = installer("setup.sh", "#!/nonexistent/interpreter\nexit 0\n");
    for (auto [behaviour, text] : {std::pair{update::ExecuteAndTerminate, "error spawning update installer (1)"},
                                   std::pair{update::ExecuteAndContinue, "error spawning update installer (2)"}}) {
        req_.behaviour = behaviour;
        bool owned = false;
        try {
            update::verifyAndStartInstaller(req_, owned);
            ADD_FAILURE() << "no exception";
        } catch (const update::UpdateException& e) {
            EXPECT_STREQ(e.what(), text);
            EXPECT_EQ(e.status(), -1);
        }
        // A failed start gives the file back to the client and must not end it, even under
        // ExecuteAndTerminate.
        EXPECT_TRUE(owned);
        EXPECT_EQ(terminated_, 0);
    }
    req_.behaviour = update::ExecuteAndWait;
    bool waitOwned = false;
    try {
        update::verifyAndStartInstaller(req_, waitOwned);
        ADD_FAILURE() << "no exception";
    } catch (const update::UpdateException& e) {
        // The foreground path reports a failed start as 128 rather than -1, and its text is
        // checked only for the common part of the message.
        EXPECT_EQ(e.status(), 128);
        EXPECT_NE(std::string(e.what()).find("error spawning update installer"), std::string::npos);
    }
    req_.behaviour = 7;
    bool owned = false;
    EXPECT_THROW(update::verifyAndStartInstaller(req_, owned), std::runtime_error);
}

TEST_F(InstallerStartTest, DesktopFileGetsItsHashBeforeStarting)
{
    // Served without the leading '#', so "#!" appears only once prepended.
    const std::string script = recorderScript(record_).substr(1);
    // The signature covers the text without '#', so the prepending has to come after the check,
    // and on the private copy: there "!/bin/sh" becomes "#!/bin/sh".
    req_.installerPath = installer("launcher.desktop", script);
    req_.behaviour = update::ExecuteAndWait;
    bool owned = false;
    try {
        update::verifyAndStartInstaller(req_, owned);
    } catch (const update::UpdateException& e) {
        EXPECT_EQ(e.status(), 0) << e.what();
        EXPECT_STREQ(e.what(), "installed");
    }
    EXPECT_TRUE(exists(record_));
    EXPECT_EQ(readFile(req_.installerPath).substr(0, 2), "!/") << "the download itself is left as verified";
}

// The installer, and every tool its script names bare, sees only the
// absolute PATH entries.
TEST(InstallerRunForeground, TheInstallerGetsOnlyTheAbsolutePathEntries)
{
    zvtest::TempDir dir("fg");
    const std::string s = dir.file("s.sh");
    writeFile(s, "#!/bin/sh\nprintf '%s\\n' \"$PATH\"\n", 0700);
    const char* was = std::getenv("PATH");
    // Copied at once, because the setenv below may invalidate the pointer that getenv returned.
    const std::string saved = was != nullptr ? was : "";
    ::setenv("PATH", ".:bin::/usr/bin:/bin", 1);
    int status = 0;
    // Of the entries ".", "bin", "", "/usr/bin" and "/bin", the first three depend on the working
    // directory, as an empty entry means the current one. Only the last two may reach the child.
    const std::string shown = update::runForeground({s}, status);
    ::setenv("PATH", saved.c_str(), 1);
    EXPECT_EQ(shown, "/usr/bin:/bin");
    EXPECT_EQ(status, 0);
}

TEST(InstallerRunForeground, StatusOfSignalsAndOutputTail)
{
    zvtest::TempDir dir("fg");
    const std::string s = dir.file("s.sh");
    writeFile(s, "#!/bin/sh\necho one\necho two >&2\nprintf 'tail\\r\\n'\nkill -TERM $$\n", 0700);
    int status = 0;
    EXPECT_EQ(update::runForeground({s}, status), "tail");
    // Death by a signal is reported the way shells do it: SIGTERM is 15, so the status is 143.
    EXPECT_EQ(status, 128 + SIGTERM);
    // No "#!": the shell runs it, as a shell would.
    writeFile(s, "echo plain\nexit 4\n", 0700);
    EXPECT_EQ(update::runForeground({s}, status), "plain");
    EXPECT_EQ(status, 4);
}

// The installer's own exit ends the run, whatever a child it left in the
// background keeps open: here one that holds the merged output until killed.
TEST(InstallerRunForeground, EndsWithTheInstallerNotWithItsOutput)
{
    zvtest::TempDir dir("fg-child");
    const std::string s = dir.file("s.sh");
    const std::string pidFile = dir.file("child.pid");
    for (const int code : {3, 0}) {
        SCOPED_TRACE(code);
        writeFile(s,
                  "#!/bin/sh\necho starting\nsleep 3600 &\necho $! > " + pidFile + "\necho started\nexit " +
                      std::to_string(code) + "\n",
                  0700);
        int status = -1;
        // Waiting for end of file on the output would block here until the sleep of 3600 seconds
        // ends, since the background child inherited that output.
        EXPECT_EQ(update::runForeground({s}, status), "started");
        EXPECT_EQ(status, code);
        const pid_t child = static_cast<pid_t>(std::atoi(readFile(pidFile).c_str()));
        // atoi gives 0 for an empty or missing file, and kill with pid 0 would hit the test's own
        // process group, so the test stops here first.
        ASSERT_GT(child, 0);
        EXPECT_EQ(::kill(child, 0), 0) << "the child outlives the installer";
        ::kill(child, SIGKILL);
    }
}

} // namespace
