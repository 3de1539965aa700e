// Runs a program in a mount namespace of its own in which a fresh directory
// covers the user's home directory from the password database. The
// program's updater downloads there whatever $HOME says, so a process test
// keeps those files in its own tree this way. As root a mount namespace is
// enough; otherwise a user namespace that maps the caller to itself comes
// with it. Mounts are made private first, so nothing reaches the host's.
#pragma once

#include <fcntl.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace pinnedtest {

// The effective user's home directory as the password database has it.
inline std::string passwordHome()
{
    passwd entry{};
    passwd* found = nullptr;
    std::vector<char> buf(16384);
    if (::getpwuid_r(::geteuid(), &entry, buf.data(), buf.size(), &found) != 0 || found == nullptr
        || entry.pw_dir == nullptr)
        return std::string();
    return entry.pw_dir;
}

namespace detail {

inline bool writeText(const char* path, const char* text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const size_t n = std::strlen(text);
    const bool ok = ::write(fd, text, n) == static_cast<ssize_t>(n);
    ::close(fd);
    return ok;
}

} // namespace detail

enum CoverResult { kCovered = 0, kNamespacesRefused = 1, kBindFailed = 2 };

// In a freshly forked child only (no allocation): makes `cover` the home.
inline int coverHome(const char* cover, const char* home)
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWNS) != 0) {
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
            return kNamespacesRefused;
        char map[64];
        std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
        if (!detail::writeText("/proc/self/setgroups", "deny") || !detail::writeText("/proc/self/uid_map", map))
            return kNamespacesRefused;
        std::snprintf(map, sizeof map, "%u %u 1\n", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
        if (!detail::writeText("/proc/self/gid_map", map))
            return kNamespacesRefused;
    }
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return kNamespacesRefused;
    if (::mount(cover, home, nullptr, MS_BIND, nullptr) != 0)
        return kBindFailed;
    return kCovered;
}

// Whether this machine lets a child cover the home: a CoverResult, or -1
// when the child could not be run.
inline int probeCoveredHome(const std::string& cover, const std::string& home)
{
    const pid_t pid = ::fork();
    if (pid < 0)
        return -1;
    if (pid == 0)
        ::_exit(coverHome(cover.c_str(), home.c_str()));
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// spawnProgram's start (directory and $HOME `dir`, no proxy, standard input
// from /dev/null, both outputs appended to `outPath`) with `cover` over
// `home`. A child that cannot cover the home ends with 93.
inline pid_t spawnWithCoveredHome(const std::string& binary, const std::vector<std::string>& argv,
                                  const std::string& dir, const std::string& outPath, const std::string& cover,
                                  const std::string& home)
{
    std::vector<char*> args;
    for (const auto& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (coverHome(cover.c_str(), home.c_str()) != kCovered)
            ::_exit(93);
        ::setenv("HOME", dir.c_str(), 1);
        ::unsetenv("http_proxy");
        ::unsetenv("HTTP_PROXY");
        if (::chdir(dir.c_str()) != 0)
            ::_exit(90);
        const int in = ::open("/dev/null", O_RDONLY);
        const int out = ::open(outPath.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        ::dup2(in, 0);
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execv(binary.c_str(), args.data());
        ::_exit(91);
    }
    return pid;
}

} // namespace pinnedtest
