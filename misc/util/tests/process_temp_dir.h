// Test helper: a private directory that goes when the process ends, however
// it ends. The destructor removes it on a normal exit (hold it in a static);
// a small watcher process in its own session removes it when this process
// is killed, crashes or leaves through _exit (a fuzzer's crash, time-out or
// interrupt, a benchmark stopped by hand), which no destructor or atexit
// hook survives. The watcher waits for the end of a socket pair that only
// this process holds; the destructor tells it the directory is gone already.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <optional>
#include <string>

#include "misc/util/tests/temp_dir.h"

extern char** environ;

namespace zvtest {

class ProcessTempDir {
public:
    explicit ProcessTempDir(const std::string& stem) : dir_(std::in_place, stem) { startWatcher(); }
    ~ProcessTempDir()
    {
        dir_.reset();
        if (watch_ >= 0) {
            static const char gone[] = "gone\n";
            // A watcher that is gone already must not raise SIGPIPE here.
            [[maybe_unused]] const ssize_t n = ::send(watch_, gone, sizeof gone - 1, MSG_NOSIGNAL);
            ::close(watch_);
        }
        if (watcher_ > 0) {
            int status = 0;
            while (::waitpid(watcher_, &status, 0) < 0 && errno == EINTR) {
            }
        }
    }
    ProcessTempDir(const ProcessTempDir&) = delete;
    ProcessTempDir& operator=(const ProcessTempDir&) = delete;

    const std::string& path() const { return dir_->path(); }
    // The watcher's process id (0 when none could be started).
    pid_t watcher() const { return watcher_; }

private:
    void startWatcher()
    {
        int fds[2];
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
            return;
        posix_spawn_file_actions_t actions;
        posix_spawnattr_t attr;
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // Only the other end of the pair, as its input: a copy of any other
        // descriptor would keep this process's sockets and files open.
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        posix_spawn_file_actions_addclosefrom_np(&actions, 3);
        // Its own session: a terminal's interrupt for this process's group
        // must not end the watcher with it.
        sigset_t none;
        sigset_t defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int s : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT})
            sigaddset(&defaults, s);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
        // The path travels as an argument, never as shell text.
        std::string path = dir_->path();
        char sh[] = "/bin/sh";
        char name[] = "zv-tempdir-watch";
        char flag[] = "-c";
        char script[] = "read -r word; [ \"$word\" = gone ] || exec rm -rf -- \"$1\"";
        char* argv[] = {sh, flag, script, name, path.data(), nullptr};
        pid_t pid = 0;
        const int rc = ::posix_spawn(&pid, sh, &actions, &attr, argv, environ);
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
        ::close(fds[0]);
        if (rc != 0) {
            ::close(fds[1]);
            return;
        }
        watcher_ = pid;
        watch_ = fds[1];
    }

    std::optional<TempDir> dir_;
    pid_t watcher_ = 0;
    int watch_ = -1;
};

}  // namespace zvtest
