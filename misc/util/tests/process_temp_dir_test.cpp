// The process-bound temporary directory: gone after a normal end, and gone
// after an end that runs no destructor (killed, _exit), which is where the
// fuzzers and interrupted benchmarks used to leave theirs behind.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "misc/util/tests/process_temp_dir.h"

namespace {

bool exists(const std::string& path)
{
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

// Waits for a process that is not our child to end (a pidfd becomes readable).
bool waitForEnd(int pidfd)
{
    pollfd p{pidfd, POLLIN, 0};
    return ::poll(&p, 1, 60000) == 1;
}

TEST(ProcessTempDir, NormalEndRemovesTreeAndReapsWatcher)
{
    std::string path;
    pid_t watcher = 0;
    {
        zvtest::ProcessTempDir dir("zvtest-ptd");
        path = dir.path();
        watcher = dir.watcher();
        ASSERT_GT(watcher, 0);
        ASSERT_EQ(::mkdir((path + "/sub").c_str(), 0500), 0);  // read-only part too
        std::ofstream(path + "/f") << "x";
        EXPECT_TRUE(exists(path + "/f"));
    }
    EXPECT_FALSE(exists(path));
    // Reaped by the destructor: no such child is left.
    EXPECT_EQ(::waitpid(watcher, nullptr, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// A process holding a directory ends without any destructor; its watcher
// still removes the tree.
TEST(ProcessTempDir, EndWithoutDestructorsStillRemovesTree)
{
    enum class End { Killed, Exited };
    for (End end : {End::Killed, End::Exited}) {
        SCOPED_TRACE(end == End::Killed ? "SIGKILL" : "_exit");
        int fds[2];
        ASSERT_EQ(::pipe(fds), 0);
        int go[2];
        ASSERT_EQ(::pipe(go), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(fds[0]);
            ::close(go[1]);
            auto* dir = new zvtest::ProcessTempDir("zvtest-ptd");  // never destroyed
            std::ofstream(dir->path() + "/f") << "x";
            const std::string line = std::to_string(dir->watcher()) + " " + dir->path() + "\n";
            if (::write(fds[1], line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                ::_exit(2);
            char c = 0;
            // Waits for the parent's word (or the kill).
            if (::read(go[0], &c, 1) == 1)
                ::_exit(1);
            ::_exit(3);
        }
        ::close(fds[1]);
        ::close(go[0]);
        std::string text;
        char buffer[512];
        ssize_t n = 0;
        while (text.find('\n') == std::string::npos && (n = ::read(fds[0], buffer, sizeof buffer)) > 0)
            text.append(buffer, static_cast<size_t>(n));
        ::close(fds[0]);
        const size_t space = text.find(' ');
        ASSERT_NE(space, std::string::npos) << text;
        const pid_t watcher = std::stoi(text.substr(0, space));
        const std::string path = text.substr(space + 1, text.find('\n') - space - 1);
        ASSERT_GT(watcher, 0);
        EXPECT_TRUE(exists(path + "/f"));
        const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, watcher, 0));
        ASSERT_GE(pidfd, 0);
        if (end == End::Killed)
            ::kill(child, SIGKILL);
        else
            ASSERT_EQ(::write(go[1], "x", 1), 1);
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ::close(go[1]);
        ASSERT_TRUE(waitForEnd(pidfd));
        ::close(pidfd);
        EXPECT_FALSE(exists(path));
    }
}

}  // namespace
