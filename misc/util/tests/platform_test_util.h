// Shared helpers of the platform tests: a fresh directory per test and
// environment variables restored afterwards.
#pragma once

#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <map>
#include <optional>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

class ScopedEnv {
public:
    ~ScopedEnv()
    {
        for (const auto& [name, value] : saved_) {
            if (value)
                setenv(name.c_str(), value->c_str(), 1);
            else
                unsetenv(name.c_str());
        }
    }
    void set(const std::string& name, const std::string& value)
    {
        remember(name);
        setenv(name.c_str(), value.c_str(), 1);
    }
    void unset(const std::string& name)
    {
        remember(name);
        unsetenv(name.c_str());
    }

private:
    void remember(const std::string& name)
    {
        // Only the value found at the first change counts: after set("A", "1") and set("A", "2")
        // the destructor must bring back what was there before "1".
        if (saved_.count(name))
            return;
        const char* v = getenv(name.c_str());
        // The text is copied because a later setenv may invalidate getenv's pointer. nullopt
        // stands for a variable that was not set, which is restored by unsetenv and so stays
        // distinct from an empty one.
        saved_[name] = v ? std::optional<std::string>(v) : std::nullopt;
    }
    std::map<std::string, std::optional<std::string>> saved_;
};

class TempDirTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return dir_ + name; }
    static void writeFile(const std::string& p, const std::string& content)
    {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << p;
        ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
        ::close(fd);
    }
    static mode_t modeOf(const std::string& p)
    {
        struct stat st {};
        // A symbolic link is reported itself, not its target. A missing path gives 0.
        if (::lstat(p.c_str(), &st) != 0)
            return 0;
        return st.st_mode & 07777;
    }

    // Declaration order matters: dir_ is built from tmp_, and env_ is destroyed first, so the
    // environment is restored while tmp_ still exists.
    zvtest::TempDir tmp_{"zvplat"};
    std::string dir_ = tmp_.path() + "/";
    ScopedEnv env_;
};
