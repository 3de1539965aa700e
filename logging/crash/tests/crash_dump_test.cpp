// The "-sendcrash" side of ACrashDump: rate limit, state file, which dumps
// it may send and remove, and what a failed upload leaves behind.
#include "config/CINIFileConfigDB.h"
#include "logging/crash/ACrashDump.h"
#include "logging/crash/tests/crash_test_util.h"
#include "misc/util/CCmdLineArgs.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace crashtest;
using Outcome = ACrashDump::SendOutcome;

namespace {

// Each test gets its own temporary directory, used both as the dump directory and as the parent of
// the state directory. Runs within one test share it, so what an earlier run left in the state
// file decides how a later run behaves.
class SendCrash : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The environment belongs to the whole process, so both variables are set before a run
        // asks for a path and are removed again in TearDown.
        setenv("TMP", tmp.path().c_str(), 1);
        setenv("XDG_STATE_HOME", (tmp.path() + "/state").c_str(), 1);
        // A failure is only noted here. Tests that need the TLS server check the flag themselves,
        // so the others still run without openssl.
        pkiReady = makeTestPki(tmp.path(), pki);
    }
    void TearDown() override
    {
        unsetenv("TMP");
        unsetenv("XDG_STATE_HOME");
    }
    std::string makeDump(const std::string& name = "zvcrash-0123456789abcdef-77.dmp")
    {
        const std::string path = tmp.file(name);
        writeFile(path, "MDMP dump bytes of " + name);
        // The mode is set explicitly because the one a stream gives a new file depends on the
        // umask.
        chmod(path.c_str(), 0600);
        return path;
    }
    // One "-sendcrash" run against a server at port (0: none listening).
    Outcome runSender(const std::vector<std::string>& argv, int port, long now, bool (*should)(ACrashDump*) = nullptr)
    {
        // Declared before the dump, which gets a pointer to it, and therefore destroyed after it.
        CCmdLineArgs args(argv);
        ACrashDump dump(&args, should);
        // Port 0 stands for "no server" and becomes port 1, where nothing is expected to listen,
        // so that the connection is refused.
        dump.setServer("localhost", port == 0 ? 1 : port);
        dump.setTrustFile(pki.caFile);
        return dump.runSendCrash(now);
    }
    std::string stateValue(const std::string& key)
    {
        CINIFileConfigDB db(ACrashDump::stateFilePath(), "crash_tests", 0);
        // The default differs from "0", so a missing key cannot pass for a stored zero.
        return db.readValue(key, "<none>");
    }
    static bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }

    TempDir tmp;
    TestPki pki;
    bool pkiReady = false;
};

bool countField(const std::string& request, const std::string& value)
{
    // The closing line break is part of the pattern, so an expected "1" does not match a field
    // holding "10".
    return request.find("name=\"CrashCountSinceLastSend\"\r\n\r\n" + value + "\r\n") != std::string::npos;
}

TEST_F(SendCrash, OneReportAnHourTheRestAreCounted)
{
    if (!pkiReady)
        FAIL() << "openssl cannot make test certificates here";
    TlsServer server(pki, TlsServer::Mode::Reply);
    // The time is an argument of each run, so the test moves through two hours without waiting.
    const long t0 = 1800000000;

    const std::string first = makeDump("zvcrash-0123456789abcdef-1.dmp");
    EXPECT_EQ(runSender({"p", "-sendcrash", first}, server.port(), t0), Outcome::Sent);
    EXPECT_FALSE(exists(first));
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(countField(server.requests()[0], "0"));
    EXPECT_NE(server.requests()[0].find("filename=\"crash.dmp\""), std::string::npos);

    const std::string second = makeDump("zvcrash-0123456789abcdef-2.dmp");
    // 600 seconds after the first report is within the hour: nothing is sent, the dump stays and
    // the count goes from 0 to 1.
    EXPECT_EQ(runSender({"p", "-sendcrash", second}, server.port(), t0 + 600), Outcome::Counted);
    EXPECT_TRUE(exists(second));
    EXPECT_EQ(stateValue("count"), "1");
    EXPECT_EQ(server.requests().size(), 1u);

    const std::string third = makeDump("zvcrash-0123456789abcdef-3.dmp");
    // After 7200 seconds the hour is over. The report carries 1, for the second crash alone, since
    // the third is the report itself. Sending it sets the count back to 0 and moves last-send.
    EXPECT_EQ(runSender({"p", "-sendcrash", third}, server.port(), t0 + 7200), Outcome::Sent);
    ASSERT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(countField(server.requests()[1], "1"));
    EXPECT_EQ(stateValue("count"), "0");
    EXPECT_EQ(stateValue("last-send"), std::to_string(t0 + 7200));
}

TEST_F(SendCrash, FailedUploadKeepsTheDumpAndTheCount)
{
    if (!pkiReady)
        FAIL() << "openssl cannot make test certificates here";
    const long t0 = 1800000000;
    struct Case {
        const char* what;
        bool listening;
        const char* reply;
    };
    const Case cases[] = {
        {"server error", true, "HTTP/1.1 500 Internal Server Error\r\n\r\n"},
        {"nobody listening", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Without this the first case's successful send at t0 + 60 would still be on record when
        // the second case starts at t0.
        std::remove(ACrashDump::stateFilePath().c_str());
        // Started in both cases, but the second one passes port 0 and so does not reach it.
        TlsServer failing(pki, TlsServer::Mode::Reply, c.reply);
        const std::string path = makeDump();
        EXPECT_EQ(runSender({"p", "-sendcrash", path}, c.listening ? failing.port() : 0, t0), Outcome::Failed);
        EXPECT_TRUE(exists(path));
        // The failed attempt is counted as one unreported crash. last-send stays 0, so the retry
        // 60 seconds later is not held back by the hourly limit.
        EXPECT_EQ(stateValue("count"), "1");
        EXPECT_EQ(stateValue("last-send"), "0");

        // The next crash, a minute later, reports both.
        TlsServer good(pki, TlsServer::Mode::Reply);
        EXPECT_EQ(runSender({"p", "-sendcrash", path}, good.port(), t0 + 60), Outcome::Sent);
        ASSERT_EQ(good.requests().size(), 1u);
        EXPECT_TRUE(countField(good.requests()[0], "1"));
        EXPECT_FALSE(exists(path));
    }
}

// Crashes of several processes within the hour: each one is counted.
TEST_F(SendCrash, CrashesOfManyProcessesAreAllCounted)
{
    const long t0 = 1800000000;
    // With last-send at t0, runs at t0 + 60 fall within the hour, so the children only count and
    // need no server.
    CINIFileConfigDB(ACrashDump::stateFilePath(), "crash_tests", 0).writeValue("last-send", std::to_string(t0));
    constexpr int kProcesses = 8;
    constexpr int kCrashes = 25;
    std::vector<pid_t> children;
    for (int p = 0; p < kProcesses; ++p) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int rc = 0;
            for (int i = 0; i < kCrashes; ++i)
                if (runSender({"p"}, 0, t0 + 60) != Outcome::Counted)
                    rc = 1;
            // Leaves without running the fixture's destructors or gtest's own exit code in the
            // child. A gtest failure recorded here would stay in the child's copy of memory, so
            // the exit status carries the result instead.
            _exit(rc);
        }
        children.push_back(pid);
    }
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    // 8 processes with 25 crashes each make 200. If two processes read the same old count and both
    // wrote it back plus one, the total would fall short. It is read after all children have been
    // waited for.
    EXPECT_EQ(stateValue("count"), std::to_string(kProcesses * kCrashes));
    EXPECT_EQ(stateValue("last-send"), std::to_string(t0));
}

TEST_F(SendCrash, DeclinedByCallbackTouchesNothing)
{
    const std::string path = makeDump();
    // The callback's refusal comes before any state is written: the crash is not even counted, as
    // the missing state file shows.
    EXPECT_EQ(runSender({"p", "-sendcrash", path}, 0, 1800000000, [](ACrashDump*) { return false; }),
              Outcome::Declined);
    EXPECT_TRUE(exists(path));
    EXPECT_FALSE(exists(ACrashDump::stateFilePath()));
}

TEST_F(SendCrash, WithoutADumpPathTheReportHasNoFilePart)
{
    if (!pkiReady)
        FAIL() << "openssl cannot make test certificates here";
    TlsServer server(pki, TlsServer::Mode::Reply);
    // A valid dump lies in the dump directory but is not named on the command line. The sender
    // must neither pick it up nor remove it.
    const std::string bystander = makeDump();
    EXPECT_EQ(runSender({"p", "-sendcrash"}, server.port(), 1800000000), Outcome::Sent);
    ASSERT_EQ(server.requests().size(), 1u);
    EXPECT_EQ(server.requests()[0].find("filename="), std::string::npos);
    EXPECT_NE(server.requests()[0].find("name=\"VXPlatform\"\r\n\r\nLinux\r\n"), std::string::npos);
    EXPECT_TRUE(exists(bystander));
}

TEST_F(SendCrash, SendsAndRemovesOnlyOwnDumpsInTheDumpDirectory)
{
    // Target of the symbolic link below, and at the end the control that shows an ordinary dump in
    // the same directory is accepted.
    const std::string real = makeDump("zvcrash-0123456789abcdef-5.dmp");
    mkdir(tmp.file("sub").c_str(), 0700);
    struct Case {
        const char* what;
        std::string path;
    };
    std::vector<Case> cases;
    const std::string soft = tmp.file("zvcrash-0123456789abcdef-6.dmp");
    // The link has a valid dump name and a valid target, so being a link is the one thing that can
    // get it refused.
    ASSERT_EQ(symlink(real.c_str(), soft.c_str()), 0);
    cases.push_back({"symbolic link", soft});
    cases.push_back({"not named like a dump", makeDump("report.dmp")});
    // The file name itself is valid here; just the directory is one level too deep.
    cases.push_back({"outside the dump directory", makeDump("sub/zvcrash-0123456789abcdef-7.dmp")});
    const std::string hard = tmp.file("zvcrash-0123456789abcdef-8.dmp");
    // Both names now refer to one file with a link count of 2, which sets it apart from an
    // ordinary dump.
    ASSERT_EQ(::link(makeDump("zvcrash-0123456789abcdef-9.dmp").c_str(), hard.c_str()), 0);
    cases.push_back({"hard link", hard});
    mkdir(tmp.file("zvcrash-0123456789abcdef-10.dmp").c_str(), 0700);
    cases.push_back({"directory", tmp.file("zvcrash-0123456789abcdef-10.dmp")});
    cases.push_back({"missing", tmp.file("zvcrash-0123456789abcdef-11.dmp")});
    // Giving a file to another user needs root, so this row is left out in other runs.
    if (geteuid() == 0) {
        const std::string other = makeDump("zvcrash-0123456789abcdef-12.dmp");
        ASSERT_EQ(chown(other.c_str(), 4242, 4242), 0);
        cases.push_back({"another user's file", other});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::string reason;
        EXPECT_FALSE(ACrashDump::isSendableDump(c.path, reason));
        // Refused rather than Failed shows that the path was turned down before an upload to the
        // closed port could fail.
        EXPECT_EQ(runSender({"p", "-sendcrash", c.path}, 0, 1800000000), Outcome::Refused);
    }
    EXPECT_TRUE(exists(real));
    std::string reason;
    EXPECT_TRUE(ACrashDump::isSendableDump(real, reason)) << reason;
    EXPECT_FALSE(exists(ACrashDump::stateFilePath()));
    // Placed last so that all the other rows have been checked before the test is marked as
    // skipped.
    if (geteuid() != 0)
        GTEST_SKIP() << "needs root for the row of another user's file";
}

TEST_F(SendCrash, StateLivesInAPrivatePerUserDirectory)
{
    const std::string dir = tmp.path() + "/state/zvcrash";
    // This call also creates the directory, which the lstat below relies on.
    EXPECT_EQ(ACrashDump::stateFilePath(), dir + "/qscs-" + std::to_string(getuid()) + ".ini");
    struct stat st;
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    chmod(dir.c_str(), 0777);
    // Asking for the directory again resets its mode from 0777 to 0700 instead of accepting what
    // it finds.
    EXPECT_EQ(ACrashDump::privateStateDir(), dir);
    ASSERT_EQ(lstat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    // A link planted in its place is not followed.
    rmdir(dir.c_str());
    mkdir(tmp.file("elsewhere").c_str(), 0700);
    // Works only because the directory was still empty and rmdir could remove it; otherwise the
    // name would be taken. An empty string is how privateStateDir reports that it has no usable
    // directory.
    ASSERT_EQ(symlink(tmp.file("elsewhere").c_str(), dir.c_str()), 0);
    EXPECT_EQ(ACrashDump::privateStateDir(), "");
}

} // namespace
