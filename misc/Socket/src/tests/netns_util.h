#pragma once
// Running part of a test in a child process inside a fresh network
// namespace (and a user namespace where we are not root), so nothing it
// sends leaves the machine. Where namespaces are refused the test skips.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

namespace netnstest {

// The child's exit status for "no namespace here".
constexpr int kSkip = 77;

inline bool writeFile(const char* path, const std::string& text)
{
    const int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    const bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

inline bool enterNamespace(bool withMounts)
{
    const int extra = withMounts ? CLONE_NEWNS : 0;
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET | extra) == 0)
            return true;
    }
    const uid_t uid = geteuid();
    const gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET | extra) != 0)
        return false;
    writeFile("/proc/self/setgroups", "deny");
    return writeFile("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1")
        && writeFile("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1");
}

// A shell command, its output dropped; true when it succeeded.
inline bool sh(const std::string& command)
{
    return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

// Runs body in a child inside a new network namespace once prepare (run
// there first) succeeded; the child reports failures through a pipe. Skips
// where the namespace or prepare is refused.
inline void inNetns(bool withMounts, const std::function<bool()>& prepare,
                    const std::function<void(std::string& failures)>& body)
{
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(fds[0]);
        if (!enterNamespace(withMounts) || !prepare())
            _exit(kSkip);
        std::string failures;
        body(failures);
        if (write(fds[1], failures.data(), failures.size()) < 0)
            _exit(3);
        _exit(failures.empty() ? 0 : 1);
    }
    close(fds[1]);
    std::string failures;
    char buffer[512];
    ssize_t n;
    while ((n = read(fds[0], buffer, sizeof buffer)) > 0)
        failures.append(buffer, static_cast<size_t>(n));
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFEXITED(status) && WEXITSTATUS(status) == kSkip)
        GTEST_SKIP() << "network namespaces are not available here";
    EXPECT_TRUE(WIFEXITED(status)) << "child died";
    EXPECT_EQ(failures, "");
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

// Runs this test binary again under `unshare` with the given options and
// envVar=1 in its environment, only the named test, and expects that run to
// pass (the test sees envVar and does its work there). For work that needs
// programs of its own in the namespace, where a forked child would not do.
// Skips where unshare is refused, or with the reason the run there skipped
// for. launcher goes before unshare (e.g. a "timeout N").
inline void rerunUnderUnshare(const std::string& options, const std::string& envVar, const std::string& test,
                              const std::string& launcher = "")
{
    if (!sh("unshare " + options + " true"))
        GTEST_SKIP() << "network namespaces are not available here";
    char self[4096];
    const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    const std::string command = envVar + "=1 " + launcher + "unshare " + options + " '" + std::string(self)
                              + "' --gtest_filter=" + test + " 2>&1";
    FILE* out = ::popen(command.c_str(), "r");
    ASSERT_NE(out, nullptr);
    std::string text;
    char buf[4096];
    size_t got;
    while ((got = std::fread(buf, 1, sizeof buf, out)) > 0)
        text.append(buf, got);
    const int status = ::pclose(out);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << text;
    // A skip in there is this test's skip, with its reason (the line after
    // gtest's "Skipped").
    const size_t skipped = text.find(": Skipped\n");
    if (skipped != std::string::npos && text.find("[  SKIPPED ] 1 test") != std::string::npos) {
        const size_t from = skipped + 10;
        GTEST_SKIP() << text.substr(from, text.find('\n', from) - from);
    }
    EXPECT_NE(text.find("[  PASSED  ] 1 test"), std::string::npos) << text;
}

} // namespace netnstest
