// Starts a program as the session tests and the idle benchmark run it: in a
// directory of its own that is also its home, with no proxy from our
// environment, standard input from /dev/null and both outputs appended to
// one file.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace clienttest {

inline pid_t spawnProgram(const std::string& binary, const std::vector<std::string>& argv, const std::string& dir,
                          const std::string& outPath)
{
    const pid_t pid = ::fork();
    if (pid == 0) {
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
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execv(binary.c_str(), args.data());
        ::_exit(91);
    }
    return pid;
}

}  // namespace clienttest
