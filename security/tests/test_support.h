// Shared helpers of the security tests.
#pragma once

#include "security/LinuxCrypto.h"
#include "security/SecureBuffer.h"

#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"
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
struct LogCapture : ::LogCapture {
    LogCapture() : ::LogCapture(everything()) {}
};

} // namespace sectest
