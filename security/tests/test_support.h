// Shared helpers of the security tests.
#pragma once

#include "security/LinuxCrypto.h"
#include "security/SecureBuffer.h"

#include "logging/blog.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdarg>
#include <cstdio>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <keyutils.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace sectest {

// True when the kernel refuses key-ring calls outright (no key support, or a
// sandbox that forbids them). Any other trouble with the key ring is a fault
// the tests must report, never a reason to skip.
inline bool keyRingRefused()
{
    static const bool refused = [] {
        errno = 0;
        const long rc = ::syscall(SYS_keyctl, KEYCTL_GET_KEYRING_ID, KEY_SPEC_PROCESS_KEYRING, 0);
        return rc < 0 && (errno == EPERM || errno == ENOSYS);
    }();
    return refused;
}

#define REQUIRE_KEYRING()                                                     \
    do {                                                                      \
        if (sectest::keyRingRefused())                                        \
            GTEST_SKIP() << "the kernel refuses key-ring calls here";         \
    } while (0)

using TempDir = zvtest::TempDir;

// Runs fn in a forked child; returns its exit status (fn's result), or -1
// when it did not exit normally.
template <typename Fn>
int inChild(Fn fn)
{
    pid_t pid = fork();
    if (pid == 0) {
        int rc = 1;
        try {
            rc = fn();
        } catch (...) {
            rc = 99;
        }
        _exit(rc);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

template <typename T>
std::basic_string<T> contentOf(const security::SecureBuffer<T>& b)
{
    security::SecureTemp<T> t;
    b.data(t);
    return std::basic_string<T>(t.data(), t.size() - 1);
}

inline std::string str(const security::SecureBuffer<char>& b)
{
    return contentOf(b);
}

// Turns every log category and level on and collects the lines written
// while it lives.
class LogCapture {
public:
    LogCapture() : previous_(blogCurrentBackend())
    {
        text().clear();
        for (auto& row : blogSlots)
            for (auto& slot : row)
                slot.store(&backend_);
        blogInstallBackend(&backend_);
    }
    ~LogCapture()
    {
        for (auto& row : blogSlots)
            for (auto& slot : row)
                slot.store(nullptr);
        blogInstallBackend(previous_);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static std::string& text()
    {
        static std::string t;
        return t;
    }
    static size_t count(const std::string& needle)
    {
        size_t n = 0;
        for (size_t at = text().find(needle); at != std::string::npos; at = text().find(needle, at + 1))
            ++n;
        return n;
    }

private:
    static void vprintfLine(int, int, const char* format, va_list args)
    {
        char line[4096];
        vsnprintf(line, sizeof line, format, args);
        text() += line;
    }
    static void textLine(int, int, const char* t, size_t n, bool)
    {
        text().append(t, n);
        text() += "\n";
    }
    const BlogBackend* previous_;
    BlogBackend backend_{&vprintfLine, nullptr, &textLine, nullptr, nullptr, nullptr, nullptr};
};

} // namespace sectest
