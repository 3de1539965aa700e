// Shared helpers of the security tests.
#pragma once

#include "security/LinuxCrypto.h"
#include "security/SecureBuffer.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace sectest {

// True when keys can be added to and read from the kernel key ring here.
inline bool keyRingUsable()
{
    static const bool usable = [] {
        if (!security::LinuxCrypto::keyRingAvailable())
            return false;
        try {
            security::LinuxCrypto probe(security::SameProcess, false);
            char clear[16] = {}, cipher[16];
            probe.encrypt(clear, 16, cipher);
            return true;
        } catch (...) {
            return false;
        }
    }();
    return usable;
}

#define REQUIRE_KEYRING()                                                     \
    do {                                                                      \
        if (!sectest::keyRingUsable())                                        \
            GTEST_SKIP() << "the kernel key ring cannot be used here";        \
    } while (0)

// A fresh temporary directory, removed with the object.
class TempDir {
public:
    TempDir()
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "zvsec-XXXXXX").string();
        if (!mkdtemp(tmpl.data()))
            throw std::runtime_error("mkdtemp failed");
        path_ = tmpl;
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    const std::string& path() const { return path_; }

private:
    std::string path_;
};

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

} // namespace sectest
