// The crash handler end to end: a program crashes, ends by its signal, and
// leaves a dump that our reader and lldb can read.
#include "logging/crash/CrashHandler.h"
#include "logging/crash/MinidumpReader.h"
#include "logging/crash/tests/crash_test_util.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <set>
#include <thread>

using namespace crashtest;

namespace {

struct Crash {
    RunResult run;
    std::vector<std::string> dumps;  // paths
};

class CrashRun : public ::testing::Test {
protected:
    // Uses the fixture's directory, so a second call in the same test also finds the dumps the
    // first one left.
    Crash crash(const std::string& mode, std::vector<std::string> env = {}, std::vector<std::string> extraArgs = {})
    {
        return crashIn(tmp.path(), mode, env, extraArgs);
    }
    static Crash crashIn(const std::string& dir, const std::string& mode, std::vector<std::string> env = {},
                         std::vector<std::string> extraArgs = {})
    {
        // Added after the caller's entries. getenv returns the first match, so a
        // ZV_TEST_CRASH_PORT passed in by a test wins over the port 1 appended here. The child
        // sees nothing of the test's own environment.
        env.push_back("TMP=" + dir);
        env.push_back("XDG_STATE_HOME=" + dir + "/state");
        // The sender's upload is refused at once: nothing listens on port 1.
        env.push_back("ZV_TEST_CRASH_PORT=1");
        std::vector<std::string> argv = {victimPath(), mode};
        argv.insert(argv.end(), extraArgs.begin(), extraArgs.end());
        Crash c;
        c.run = runProgram(argv, env);
        // Listed after runProgram has returned, when the program is reaped and, unless time ran
        // out, standard error is closed. The name check skips the state directory and certificates
        // in the same place.
        for (const auto& name : listDir(dir))
            if (zvcrash::isDumpFileName(name))
                c.dumps.push_back(dir + "/" + name);
        return c;
    }

    static zvcrash::Minidump parse(const std::string& path)
    {
        zvcrash::Minidump dump;
        std::string error;
        // A function with a return value cannot use ASSERT, so after a parse error the test goes
        // on with whatever the dump holds.
        EXPECT_TRUE(zvcrash::parseMinidump(readFile(path), dump, error)) << error;
        return dump;
    }

    TempDir tmp;
};

// Gives a second opinion on the build id, independent of our reader. The result is empty when
// readelf is missing or the file has no id.
std::string readelfBuildId(const std::string& file)
{
    std::string out;
    FILE* p = popen(("readelf -n '" + file + "' 2>/dev/null").c_str(), "r");
    if (!p)
        return out;
    char line[512];
    while (fgets(line, sizeof line, p)) {
        std::string l = line;
        size_t at = l.find("Build ID: ");
        if (at != std::string::npos) {
            // "Build ID: " has 10 characters, so "    Build ID: 3fa9" plus line break becomes
            // "3fa9" after trimming. Reading goes on to the end so that readelf can finish its
            // output.
            out = l.substr(at + 10);
            while (!out.empty() && (out.back() == '\n' || out.back() == ' '))
                out.pop_back();
        }
    }
    pclose(p);
    return out;
}

struct SignalCase {
    const char* mode;
    int signal;
};

TEST_F(CrashRun, EndsByTheOriginalSignalAndLeavesOnePrivateDump)
{
    const SignalCase cases[] = {
        {"segv", SIGSEGV},
        {"abort", SIGABRT},
        {"fpe", SIGFPE},
        {"ill", SIGILL},
        {"double", SIGSEGV},  // two threads fault at once: one dump
        {"thread-segv", SIGSEGV},
        {"overflow", SIGSEGV},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        // A directory for each case, so that the check for exactly one dump is not disturbed by
        // earlier cases.
        TempDir fresh;
        Crash r = crashIn(fresh.path(), c.mode);
        // The handler must not turn the crash into a normal exit: the parent has to see the signal
        // that caused it.
        ASSERT_TRUE(WIFSIGNALED(r.run.status)) << r.run.status << " " << r.run.stderrText;
        EXPECT_EQ(WTERMSIG(r.run.status), c.signal);
        ASSERT_EQ(r.dumps.size(), 1u) << r.run.stderrText;
        struct stat st;
        ASSERT_EQ(lstat(r.dumps[0].c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        zvcrash::Minidump dump = parse(r.dumps[0]);
        ASSERT_GE(dump.threads.size(), 1u);
        // The unary plus passes a plain value, because the macro takes its arguments by reference.
        // The exception code is the signal number, for example 11 for SIGSEGV.
        EXPECT_EQ(+dump.exception.exception.exceptionCode, static_cast<uint32_t>(c.signal));
        // The crashing thread is expected at index 0; the other tests rely on this order.
        EXPECT_EQ(+dump.exception.threadId, dump.threads[0].id);
    }
}

TEST_F(CrashRun, FaultInsideTheHandlerEndsTheProcessAtOnce)
{
    // The filter faults while the first fault is being handled. The process must neither loop nor
    // hang, and no dump may be left behind.
    Crash r = crash("nested");
    ASSERT_TRUE(WIFSIGNALED(r.run.status)) << r.run.status;
    EXPECT_EQ(WTERMSIG(r.run.status), SIGSEGV);
    EXPECT_TRUE(r.dumps.empty());
}

TEST_F(CrashRun, DumpHoldsTheCrashingThreadModulesAndSystem)
{
    Crash r = crash("segv");
    ASSERT_EQ(r.dumps.size(), 1u) << r.run.stderrText;
    zvcrash::Minidump dump = parse(r.dumps[0]);

    const uint32_t streams[] = {zvcrash::md::kThreadList, zvcrash::md::kModuleList,    zvcrash::md::kMemoryList,
                                zvcrash::md::kException,  zvcrash::md::kSystemInfo,    zvcrash::md::kLinuxMaps,
                                zvcrash::md::kLinuxProcStatus};
    for (uint32_t s : streams)
        EXPECT_TRUE(dump.streams.count(s)) << "stream " << std::hex << s;

    ASSERT_GE(dump.threads.size(), 1u);
    const zvcrash::DumpThread& t = dump.threads[0];
    ASSERT_TRUE(t.hasContext);
    // Other flag bits may be set too, so the value is masked before the comparison.
    EXPECT_EQ(+t.context.contextFlags & zvcrash::md::kContextFull, zvcrash::md::kContextFull);
    EXPECT_EQ(+dump.exception.exception.exceptionAddress, 0u);  // the null pointer written to
    // The faulting instruction lies in the program, the stack pointer in the saved stack.
    const zvcrash::DumpModule* where = dump.moduleAt(uint64_t(t.context.rip));
    // Fatal on null, because the pointer is used right below and again for the build id.
    ASSERT_NE(where, nullptr);
    EXPECT_NE(where->name.find("crash_victim"), std::string::npos);
    // The saved stack covers stackStart up to, but not including, stackStart plus its size, and
    // the stack pointer must lie in that range.
    EXPECT_GE(uint64_t(t.context.rsp), t.stackStart);
    EXPECT_LT(uint64_t(t.context.rsp), t.stackStart + t.stack.size());
    // The memory list has one block for each thread in the same order, so block 0 is the crashing
    // thread's stack.
    ASSERT_EQ(dump.memory.size(), dump.threads.size());
    EXPECT_EQ(dump.memory[0].start, t.stackStart);
    EXPECT_EQ(dump.memory[0].bytes, t.stack);

    EXPECT_TRUE(dump.hasSystemInfo);
    EXPECT_EQ(+dump.systemInfo.processorArchitecture, zvcrash::md::kArchAmd64);
    EXPECT_EQ(+dump.systemInfo.platformId, zvcrash::md::kPlatformLinux);
    EXPECT_FALSE(dump.osVersion.empty());
    EXPECT_NE(dump.maps.find("crash_victim"), std::string::npos);
    EXPECT_NE(dump.status.find("Pid:"), std::string::npos);

    // Compares the id in the dump with the one in the file on disk, which is what ties a dump to
    // the right binary.
    const std::string expected = readelfBuildId(victimPath());
    if (expected.empty())
        FAIL() << "readelf gave no build id";
    EXPECT_EQ(where->buildId, expected);
    // Shared libraries carry theirs too.
    bool libc = false;
    for (const auto& m : dump.modules)
        if (m.name.find("libc.so") != std::string::npos)
            libc = !m.buildId.empty() && m.buildId == readelfBuildId(m.name);
    EXPECT_TRUE(libc);
}

TEST_F(CrashRun, OtherThreadsAreCapturedWithTheirRegistersAndStacks)
{
    Crash r = crash("threads-segv");
    ASSERT_TRUE(WIFSIGNALED(r.run.status));
    EXPECT_EQ(WTERMSIG(r.run.status), SIGSEGV);
    ASSERT_EQ(r.dumps.size(), 1u) << r.run.stderrText;
    zvcrash::Minidump dump = parse(r.dumps[0]);
    // The main thread and three parked ones make at least 4. More are accepted, since a runtime
    // may add threads of its own.
    ASSERT_GE(dump.threads.size(), 4u);
    EXPECT_EQ(+dump.exception.threadId, dump.threads[0].id);  // the crashing one comes first
    EXPECT_EQ(dump.memory.size(), dump.threads.size());
    // A thread recorded twice would leave fewer distinct ids than entries.
    std::set<uint32_t> ids;
    for (const auto& t : dump.threads) {
        ids.insert(t.id);
        EXPECT_TRUE(t.hasContext);
        EXPECT_NE(uint64_t(t.context.rip), 0u);
        EXPECT_FALSE(t.stack.empty());
        EXPECT_GE(uint64_t(t.context.rsp), t.stackStart);
    }
    EXPECT_EQ(ids.size(), dump.threads.size());
}

TEST_F(CrashRun, DumpCarriesNeitherCommandLineNorEnvironment)
{
    // Linux places arguments and environment at the top of the main thread's stack, so saving that
    // stack without a limit would carry these markers into the dump.
    const std::string envMark = "ZvEnvSecretMarker7f3a";
    const std::string argMark = "ZvArgSecretMarker9c1d";
    Crash r = crash("segv", {"PROXY_PASSWORD=" + envMark}, {argMark});
    // One dump must exist, or the searches below would succeed on nothing.
    ASSERT_EQ(r.dumps.size(), 1u) << r.run.stderrText;
    // The raw bytes are searched instead of the parsed streams, so a marker is found wherever it
    // ends up.
    const std::string bytes = readFile(r.dumps[0]);
    EXPECT_EQ(bytes.find(envMark), std::string::npos);
    EXPECT_EQ(bytes.find(argMark), std::string::npos);
}

TEST_F(CrashRun, LldbNamesTheCrashingFunction)
{
    if (std::system("lldb-14 --version >/dev/null 2>&1") != 0)
        FAIL() << "lldb-14 cannot run here";
    Crash r = crash("segv");
    ASSERT_EQ(r.dumps.size(), 1u) << r.run.stderrText;
    std::string out;
    FILE* p = popen(("lldb-14 -b -c '" + r.dumps[0] + "' -o bt 2>&1").c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024];
    while (fgets(buf, sizeof buf, p))
        out += buf;
    pclose(p);
    // An error message alone is tolerated as long as lldb printed a first frame.
    if (out.find("error: ") != std::string::npos && out.find("frame #0") == std::string::npos)
        FAIL() << "lldb could not load the dump: " << out;
    // Relies on victimCrashHere being a separate function with a plain name.
    EXPECT_NE(out.find("victimCrashHere"), std::string::npos) << out;
}

TEST_F(CrashRun, CrashIsUploadedAndOnlyThenItsDumpRemoved)
{
    TestPki pki;
    if (!makeTestPki(tmp.path(), pki))
        FAIL() << "openssl cannot make test certificates here";
    TlsServer server(pki, TlsServer::Mode::Reply);
    // The port given here comes before the default that crashIn appends, so the child uses it. The
    // CA file lets it verify the test server's certificate.
    Crash r = crash("segv", {"ZV_TEST_CRASH_PORT=" + std::to_string(server.port()), "ZV_TEST_CRASH_CA=" + pki.caFile});
    ASSERT_TRUE(WIFSIGNALED(r.run.status));
    EXPECT_EQ(WTERMSIG(r.run.status), SIGSEGV);
    ASSERT_EQ(server.requests().size(), 1u) << r.run.stderrText;
    const std::string req = server.requests()[0];
    // The MDMP signature must follow the part's blank line directly, which shows that the dump's
    // bytes are sent from the start and unencoded.
    EXPECT_NE(req.find("filename=\"crash.dmp\"\r\nContent-Type: application/octet-stream\r\n\r\nMDMP"),
              std::string::npos);
    EXPECT_NE(req.find("name=\"VXProduct\"\r\n\r\ntest\r\n"), std::string::npos);
    // The server answered 200, so the dump is gone. FailedForkStillEndsTheProcessBySignal covers
    // the other side, where nothing is sent and the dump remains.
    EXPECT_TRUE(r.dumps.empty());
}

TEST_F(CrashRun, SenderEndsWithStatusZeroWhateverHappens)
{
    const std::vector<std::string> cases[] = {
        {"-sendcrash"},                                   // no dump: report without a file, refused upload
        {"-sendcrash", "/etc/passwd"},                    // not a dump of ours
        {"-sendcrash", tmp.file("zvcrash-0123456789abcdef-1.dmp")},  // missing
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(args.back());
        std::vector<std::string> argv = {victimPath()};
        argv.insert(argv.end(), args.begin(), args.end());
        RunResult r = runProgram(argv, {"TMP=" + tmp.path(), "XDG_STATE_HOME=" + tmp.path() + "/state",
                                        "ZV_TEST_CRASH_PORT=1"});
        // The status must come from a normal exit; a sender that crashed itself would fail here
        // before its exit code is read.
        ASSERT_TRUE(WIFEXITED(r.status)) << r.status;
        EXPECT_EQ(WEXITSTATUS(r.status), 0);
    }
}

TEST_F(CrashRun, FailedForkStillEndsTheProcessBySignal)
{
    Crash r = crash("segv", {"ZV_TEST_REFUSE_FORK=1"});
    ASSERT_TRUE(WIFSIGNALED(r.run.status)) << r.run.status;
    EXPECT_EQ(WTERMSIG(r.run.status), SIGSEGV);
    // The message proves that the fork really was refused, and the single dump below that writing
    // it does not depend on starting the sender.
    EXPECT_NE(r.run.stderrText.find("Cannot send crash: cannot exec"), std::string::npos) << r.run.stderrText;
    EXPECT_EQ(r.dumps.size(), 1u);
}

TEST_F(CrashRun, SenderInheritsOnlyTheStandardDescriptors)
{
    const std::string report = tmp.file("fds.txt");
    Crash r = crash("segv", {"ZV_TEST_FD_REPORT=" + report});
    ASSERT_TRUE(WIFSIGNALED(r.run.status));
    // The crashing process holds an extra copy of descriptor 2 without close-on-exec, so an
    // inherited one would show up as a further number. If the sender did not run, the file is
    // missing and reads as empty, which fails as well. The trailing space comes from the report's
    // format.
    EXPECT_EQ(readFile(report), "0 1 2 ");
}

struct OptOutCase {
    const char* env;
    bool dumped;
    bool handled;  // our handler ran (without it a sanitizer runtime may end the process its own way)
};

TEST_F(CrashRun, OptOutAndDisabledWriteNoDump)
{
    // Only the exact value "1" opts out: "0" and "1 " with a trailing space still give a dump. In
    // the last row the handler runs but writes none.
    const OptOutCase cases[] = {
        {"ZV_NO_CRASHDUMP=1", false, false},
        {"ZV_NO_CRASHDUMP=0", true, true},
        {"ZV_NO_CRASHDUMP=1 ", true, true},
        {"ZV_TEST_CRASH_DISABLED=1", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.env);
        // The cases share one directory, so a dump from the previous row would be counted again.
        // The state directory may stay, as its name does not match a dump.
        for (const auto& name : listDir(tmp.path()))
            std::remove(tmp.file(name).c_str());
        Crash r = crash("segv", {c.env});
        // Without our handler the way the process ends is not ours to check, so just the absence
        // of a dump counts.
        if (c.handled) {
            ASSERT_TRUE(WIFSIGNALED(r.run.status));
            EXPECT_EQ(WTERMSIG(r.run.status), SIGSEGV);
        }
        EXPECT_EQ(r.dumps.size(), c.dumped ? 1u : 0u);
    }
}

TEST(CrashHandler, EveryNewThreadHasAnAlternateSignalStack)
{
    TempDir tmp;
    ASSERT_TRUE(zvcrash::installHandler(tmp.path(), nullptr, nullptr, nullptr));
    // A second installation while the first is active reports false.
    EXPECT_FALSE(zvcrash::installHandler(tmp.path(), nullptr, nullptr, nullptr));
    bool has = false;
    std::thread([&] {
        // The alternate stack is a property of each thread, so the new thread has to ask for
        // itself. A null first argument reads the setting without changing it.
        stack_t ss{};
        has = sigaltstack(nullptr, &ss) == 0 && !(ss.ss_flags & SS_DISABLE);
    }).join();
    // The handler sits in the test process itself and must not stay active for later tests. The
    // prefix can still be read afterwards.
    zvcrash::uninstallHandler();
    EXPECT_TRUE(has);
    EXPECT_EQ(zvcrash::dumpPathPrefix().rfind(tmp.path() + "/zvcrash-", 0), 0u);
}

TEST(CrashHandler, DumpFileNames)
{
    // A valid name has 16 lowercase hex digits, a dash, decimal digits and the ending. The rows
    // break one rule each: no number, uppercase, 15 digits, a further suffix, a letter in the
    // number, a directory part, and an empty name.
    const std::pair<const char*, bool> cases[] = {
        {"zvcrash-0123456789abcdef-42.dmp", true},
        {"zvcrash-0123456789abcdef-.dmp", false},
        {"zvcrash-0123456789ABCDEF-42.dmp", false},
        {"zvcrash-0123456789abcde-42.dmp", false},
        {"zvcrash-0123456789abcdef-42.dmp.txt", false},
        {"zvcrash-0123456789abcdef-4x2.dmp", false},
        {"../zvcrash-0123456789abcdef-42.dmp", false},
        {"", false},
    };
    for (const auto& [name, ok] : cases)
        EXPECT_EQ(zvcrash::isDumpFileName(name), ok) << name;
}

TEST(MinidumpReader, RejectsMalformedDumps)
{
    zvcrash::md::Header h{zvcrash::md::kSignature, zvcrash::md::kVersion, 1, 32, 0, 0, 0};
    std::string good(reinterpret_cast<const char*>(&h), sizeof h);
    // One stream of 3 bytes at offset 44, which is the 32 byte header plus this 12 byte entry.
    // With "abc" appended the file has 47 bytes.
    zvcrash::md::Directory d{zvcrash::md::kLinuxMaps, {3, 44}};
    good.append(reinterpret_cast<const char*>(&d), sizeof d);
    good += "abc";
    zvcrash::Minidump dump;
    std::string error;
    ASSERT_TRUE(zvcrash::parseMinidump(good, dump, error)) << error;
    EXPECT_EQ(dump.maps, "abc");

    // Dropping the last byte leaves 46, so the stream would end at 47, past the file. Cutting at
    // 40 already splits the directory entry, which runs from 32 to 44.
    const std::pair<std::string, std::string> bad[] = {
        {"", "header"},
        {"XDMP" + good.substr(4), "not a minidump"},
        {good.substr(0, good.size() - 1), "outside the file"},
        {good.substr(0, 40), "outside the file"},
    };
    for (const auto& [bytes, why] : bad) {
        EXPECT_FALSE(zvcrash::parseMinidump(bytes, dump, error));
        EXPECT_NE(error.find("MinidumpReader -- "), std::string::npos);
        // Checks the reason too, so a row cannot pass by being rejected for something else.
        EXPECT_NE(error.find(why), std::string::npos) << error;
    }
}

} // namespace
