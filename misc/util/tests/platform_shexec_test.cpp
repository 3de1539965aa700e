#include "misc/util/file_functions.h"
#include "misc/util/shexec.h"
#include "misc/util/string_utils.h"
#include "misc/util/tests/platform_test_util.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <fcntl.h>
#include <cstdlib>
#include <csignal>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

extern char** environ;

namespace {

// Waits (generously) for a file that a detached child writes.
bool waitForFile(const std::string& p, const std::string& expectEnd = "\n")
{
    for (int i = 0; i < 400; ++i) {
        if (pathExists(p)) {
            std::string content = readString(p);
            if (content.size() >= expectEnd.size()
                && content.compare(content.size() - expectEnd.size(), expectEnd.size(), expectEnd) == 0)
                return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return false;
}

TEST(ShexecTest, ForegroundStatusAndOutput)
{
    const std::tuple<const char*, int, const char*, const char*> cases[] = {
        // command, status, whole output, last line
        { "printf 'a\\nb\\n'", 0, "a\nb\n", "b" },
        { "printf 'x\\r\\n'; exit 3", 3, "x\r\n", "x" },
        { "printf 'no newline'", 0, "no newline", "no newline" },
        { "exit 255", 255, "", "" },
        { "kill -TERM $$", 128 + SIGTERM, "", "" },
        { "kill -KILL $$", 128 + SIGKILL, "", "" },
        { "no-such-command-zv 2>/dev/null", 127, "", "" },
        { "echo err >&2; echo out", 0, "out\n", "out" },
    };
    for (const auto& [cmd, status, whole, last] : cases) {
        SCOPED_TRACE(cmd);
        int st = -1;
        EXPECT_EQ(shexec_foreground(cmd, &st, false), whole);
        EXPECT_EQ(st, status);
        EXPECT_EQ(shexec_foreground(cmd, &st, true), last);
        EXPECT_EQ(st, status);
    }
    // A long last line comes back in the line buffer's pieces.
    std::string longLine = shexec_foreground("head -c 5000 /dev/zero | tr '\\0' y", nullptr, true);
    EXPECT_EQ(longLine, std::string(5000 - 4094, 'y'));
}

TEST(ShexecTest, ChildrenGetDefaultSignalHandling)
{
    // The program ignores SIGPIPE; a child must still die of it.
    struct sigaction ignore {}, old {};
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGPIPE, &ignore, &old);
    int st = -1;
    EXPECT_EQ(shexec_foreground("kill -PIPE $$", &st), "");
    EXPECT_EQ(st, 128 + SIGPIPE);
    sigaction(SIGPIPE, &old, nullptr);
}

TEST(ShexecTest, ArgumentVectorsAreNeverReparsed)
{
    const std::vector<std::string> hostile = { "$(touch /tmp/zv-injected)", "a;b", "it's", "\"q\"", "`x`", "",
                                               "two words", "*", "\\n", "--" };
    std::vector<std::string> args = { "printf", "%s|" };
    args.insert(args.end(), hostile.begin(), hostile.end());
    int st = -1;
    std::string out = shexec_foreground_args(args, &st, false, false);
    EXPECT_EQ(st, 0);
    std::string expected;
    for (const auto& h : hostile)
        expected += h + "|";
    EXPECT_EQ(out, expected);
    EXPECT_FALSE(pathExists("/tmp/zv-injected"));

    EXPECT_EQ(shexec_foreground_args({ "sh", "-c", "echo to-stderr >&2" }, &st, true, true), "to-stderr");
    EXPECT_EQ(shexec_foreground_args({ "sh", "-c", "echo to-stderr >&2" }, &st, true, false), "");
}

class BackgroundTest : public TempDirTest {};

TEST_F(BackgroundTest, BackgroundWaitGivesStatusAndTimeout)
{
    pid_t pid = shexec_background_args({ "sh", "-c", "read x; exit 7" });
    ASSERT_GT(pid, 0);
    int st = -1;
    EXPECT_EQ(shexec_bg_wait(pid, 30000, &st), 0); // stdin is /dev/null: read ends at once
    EXPECT_EQ(st, 7);

    pid = shexec_background_args({ "sleep", "30" });
    ASSERT_GT(pid, 0);
    EXPECT_EQ(shexec_bg_wait(pid, 10, &st), 1);
    kill(pid, SIGTERM);
    EXPECT_EQ(shexec_bg_wait(pid, -1, &st), 0);
    EXPECT_EQ(st, 128 + SIGTERM);
    EXPECT_EQ(shexec_bg_wait(pid, 0, &st), 255); // reaped already
    EXPECT_EQ(shexec_bg_wait(1, 0, &st), 255);   // not our child

    // The verification callback sees the child and may refuse it.
    pid_t seen = 0;
    EXPECT_LE(shexec_background_args({ "sleep", "30" }, true, [&](pid_t p) {
        seen = p;
        return false;
    }), 0);
    EXPECT_GT(seen, 0);
    EXPECT_NE(kill(seen, 0), 0); // killed and reaped
}

TEST_F(BackgroundTest, DetachedRunsInItsOwnSession)
{
    std::string out = path("detached.out");
    ASSERT_TRUE(shexec_background_detached_args(
        { "sh", "-c", "ps -o sid= -p $$ > \"$1.tmp\"; [ -t 0 ] || echo nostdin >> \"$1.tmp\"; mv \"$1.tmp\" \"$1\"",
          "sh", out }));
    ASSERT_TRUE(waitForFile(out));
    std::string text = readString(out);
    std::string sid = popToken(text, '\n');
    trim(sid);
    EXPECT_NE(sid, std::to_string(getsid(0)));
    EXPECT_EQ(text, "nostdin\n");

    ASSERT_TRUE(shexec_background_detached("echo plain > '" + path("plain.tmp") + "'; mv '" + path("plain.tmp")
                                           + "' '" + path("plain") + "'"));
    EXPECT_TRUE(waitForFile(path("plain")));

    // general_exec: detached without an id, reapable with one.
    pid_t pid = 0;
    ASSERT_TRUE(general_exec("/bin/sh", "-c 'exit 4'", 0, &pid, true, 0));
    int st = -1;
    EXPECT_EQ(shexec_bg_wait(pid, 30000, &st), 0);
    EXPECT_EQ(st, 4);
    ASSERT_TRUE(general_exec("/bin/sh", "-c 'echo ge > " + path("ge.tmp") + "; mv " + path("ge.tmp") + " " + path("ge") + "'"));
    EXPECT_TRUE(waitForFile(path("ge")));
}

class FindExecutableTest : public TempDirTest {};

TEST_F(FindExecutableTest, FindsCommandsWithoutShell)
{
    env_.unset("SHELL");
    std::string sh = findExecutable("sh");
    EXPECT_TRUE(sh == "/usr/bin/sh" || sh == "/bin/sh") << sh;
    EXPECT_EQ(findExecutable("no-such-command-zv"), "");
    EXPECT_EQ(findExecutable("/bin/sh"), "/bin/sh");
    EXPECT_EQ(findExecutable(""), "");
}

// The PATH is searched in order, as a shell would, without starting one:
// a login shell runs the user's profile, which may take any time.
TEST_F(FindExecutableTest, SearchesThePathWithoutAShell)
{
    const std::string started = path("shell-started");
    const std::string shell = path("slow-login-shell");
    writeFile(shell, "#!/bin/sh\ntouch '" + started + "'\nsleep 8\nexec /bin/sh \"$@\"\n");
    ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
    env_.set("SHELL", shell);

    // first: a directory named like the command; second: a plain file;
    // third: the executable; fourth: another one, never reached.
    for (const char* d : { "first", "second", "third", "fourth" })
        ASSERT_EQ(::mkdir(path(d).c_str(), 0755), 0);
    ASSERT_EQ(::mkdir(path("first/zvcmd").c_str(), 0755), 0);
    writeFile(path("second/zvcmd"), "#!/bin/sh\n");
    writeFile(path("third/zvcmd"), "#!/bin/sh\n");
    writeFile(path("fourth/zvcmd"), "#!/bin/sh\n");
    ASSERT_EQ(::chmod(path("third/zvcmd").c_str(), 0755), 0);
    ASSERT_EQ(::chmod(path("fourth/zvcmd").c_str(), 0755), 0);
    // A relative entry would name whatever directory the process runs in.
    char* here = ::getcwd(nullptr, 0);
    ASSERT_NE(here, nullptr);
    const std::string back = here;
    std::free(here);
    ASSERT_EQ(::chdir(path("fourth").c_str()), 0);
    env_.set("PATH", ".:" + path("first") + ":" + path("second") + "::" + path("third") + "/:" + path("fourth"));
    EXPECT_EQ(findExecutable("zvcmd"), path("third") + "/zvcmd");
    env_.set("PATH", ".");
    EXPECT_EQ(findExecutable("zvcmd"), "");
    ASSERT_EQ(::chdir(back.c_str()), 0);

    // The usual directories after PATH, even with none.
    env_.unset("PATH");
    const std::string ls = findExecutable("ls");
    EXPECT_TRUE(ls == "/usr/bin/ls" || ls == "/bin/ls") << ls;

    // A name with shell syntax is a name, not a command.
    std::string marker = path("pwned");
    EXPECT_EQ(findExecutable("ls; touch " + marker), "");
    EXPECT_EQ(findExecutable("$(touch " + marker + ")"), "");
    EXPECT_FALSE(pathExists(marker));
    EXPECT_FALSE(pathExists(started)) << "no shell was started";
}

// PATH entries that name the working directory, and what a child's PATH
// must be instead: only the absolute entries.
struct RelativePath {
    const char* path;
    const char* absolute;
};
constexpr RelativePath kRelativePaths[] = {
    { ".:/usr/bin:/bin", "/usr/bin:/bin" },
    { "::/usr/bin:/bin", "/usr/bin:/bin" },
    { "bin:/usr/bin:/bin", "/usr/bin:/bin" },
    { "/usr/bin:/bin:.", "/usr/bin:/bin" },
};

class CommandPathTest : public TempDirTest {
protected:
    // A tool of the name in the working directory and in its "bin" that
    // leaves a mark when it runs.
    void plant(const std::string& name)
    {
        ASSERT_EQ(::mkdir(path("bin").c_str(), 0755), 0);
        for (const std::string& at : { path(name), path("bin/" + name) }) {
            writeFile(at, "#!/bin/sh\necho ran >> '" + path("planted-ran") + "'\necho 'Description:\tPLANTED'\n");
            ASSERT_EQ(::chmod(at.c_str(), 0755), 0);
        }
    }
};

// Every way of running a command hands it the PATH of absolute entries
// only: a bare name is never found in the working directory.
TEST_F(CommandPathTest, CommandsNeverFindAToolInTheWorkingDirectory)
{
    plant("zvtool");
    char* here = ::getcwd(nullptr, 0);
    ASSERT_NE(here, nullptr);
    const std::string back = here;
    std::free(here);
    ASSERT_EQ(::chdir(dir_.c_str()), 0);
    for (const RelativePath& row : kRelativePaths) {
        SCOPED_TRACE(row.path);
        env_.set("PATH", row.path);
        EXPECT_EQ(commandSearchPath(), row.absolute);
        int st = -1;
        EXPECT_EQ(shexec_foreground("printf %s \"$PATH\"; zvtool", &st), row.absolute);
        shexec_foreground_args({ "zvtool" }, &st);
        EXPECT_EQ(st, 127); // not found
        pid_t pid = shexec_background_args({ "sh", "-c", "printf %s \"$PATH\" > bg-path; zvtool" });
        ASSERT_GT(pid, 0);
        EXPECT_EQ(shexec_bg_wait(pid, -1, &st), 0);
        EXPECT_EQ(readString(path("bg-path")), row.absolute);
        pid = 0;
        ASSERT_TRUE(general_exec("/bin/sh", "-c 'zvtool; printf %s \"$PATH\" > ge-path'", 0, &pid));
        EXPECT_EQ(shexec_bg_wait(pid, -1, &st), 0);
        EXPECT_EQ(readString(path("ge-path")), row.absolute);
        ::unlink(path("detached-path").c_str());
        ASSERT_TRUE(shexec_background_detached("cd '" + dir_ + "' && zvtool; printf '%s\\n' \"$PATH\" > detached.tmp; "
                                               "mv detached.tmp detached-path"));
        ASSERT_TRUE(waitForFile(path("detached-path")));
        EXPECT_EQ(readString(path("detached-path")), std::string(row.absolute) + "\n");
    }
    ASSERT_EQ(::chdir(back.c_str()), 0);
    EXPECT_FALSE(pathExists(path("planted-ran"))) << readString(path("planted-ran"));
}

// The environment a program started directly gets (the installer is one):
// exactly one PATH, the clean one. A shell takes the last of several PATH
// entries, but a program reads the first, relative entries and all.
TEST_F(CommandPathTest, AProgramStartedWithTheCommandEnvironmentSeesOnePath)
{
    const auto environmentOf = [](const CommandEnvironment& env) {
        int out[2];
        if (::pipe2(out, O_CLOEXEC) != 0)
            return std::vector<std::string>{"pipe failed"};
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::dup2(out[1], 1);
            char arg0[] = "env", arg1[] = "-0";
            char* argv[] = {arg0, arg1, nullptr};
            ::execve("/usr/bin/env", argv, env.envp());
            ::_exit(127);
        }
        ::close(out[1]);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            text.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int status = 0;
        ::waitpid(pid, &status, 0);
        std::vector<std::string> entries;
        for (size_t at = 0, end; (end = text.find('\0', at)) != std::string::npos; at = end + 1)
            entries.push_back(text.substr(at, end - at));
        return entries;
    };
    const auto paths = [](const std::vector<std::string>& entries) {
        std::vector<std::string> found;
        for (const std::string& entry : entries)
            if (entry.rfind("PATH=", 0) == 0)
                found.push_back(entry);
        return found;
    };
    for (const RelativePath& row : kRelativePaths) {
        SCOPED_TRACE(row.path);
        env_.set("PATH", row.path);
        const std::vector<std::string> own = environmentOf(CommandEnvironment());
        EXPECT_EQ(paths(own), std::vector<std::string>{"PATH=" + commandSearchPath()});
        EXPECT_EQ(commandSearchPath(), row.absolute);
        // Given entries, several PATHs among them.
        const std::vector<std::string> given =
            environmentOf(CommandEnvironment({std::string("PATH=") + row.path, "ZV_KEPT=1", "PATH=bin:/usr/bin"}));
        EXPECT_EQ(paths(given), std::vector<std::string>{"PATH=" + commandSearchPath()});
        EXPECT_NE(std::find(given.begin(), given.end(), "ZV_KEPT=1"), given.end());
    }
}

// The operating system's description (every login sends it) never runs an
// lsb_release of the folder the program was started in.
TEST_F(CommandPathTest, TheOsDescriptionNeverRunsALsbReleaseOfTheWorkingDirectory)
{
    plant("lsb_release");
    for (const RelativePath& row : kRelativePaths) {
        SCOPED_TRACE(row.path);
        int out[2];
        ASSERT_EQ(::pipe(out), 0);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addchdir_np(&actions, dir_.c_str());
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        posix_spawn_file_actions_addclose(&actions, out[0]);
        std::string probe = ZV_OS_DESCRIPTION_PROBE, pathEntry = std::string("PATH=") + row.path;
        char* argv[] = { probe.data(), nullptr };
        std::vector<char*> envp;
        for (char** e = environ; *e != nullptr; ++e)
            if (std::string(*e).rfind("PATH=", 0) != 0)
                envp.push_back(*e);
        envp.push_back(pathEntry.data());
        envp.push_back(nullptr);
        pid_t pid = 0;
        const int err = posix_spawn(&pid, probe.c_str(), &actions, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy(&actions);
        ::close(out[1]);
        ASSERT_EQ(err, 0);
        std::string shown;
        char buf[512];
        for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
            shown.append(buf, static_cast<size_t>(n));
        ::close(out[0]);
        int raw = 0;
        ASSERT_EQ(::waitpid(pid, &raw, 0), pid);
        EXPECT_TRUE(WIFEXITED(raw) && WEXITSTATUS(raw) == 0) << raw;
        EXPECT_FALSE(shown.empty());
        EXPECT_EQ(shown.find("PLANTED"), std::string::npos) << shown;
    }
    EXPECT_FALSE(pathExists(path("planted-ran"))) << readString(path("planted-ran"));
}

} // namespace
