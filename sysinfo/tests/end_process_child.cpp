// Ends the process given by id as the tests' unprivileged stand-in for the
// service: prints whether the action would be offered, the handler's result
// and its message. "parent": a copy of itself asks to end this process (its
// launcher); "copy": this process asks to end a copy of itself; "replaced":
// the same once this program's file was replaced by a copy of it (as an
// update does) and this process runs the new one. Each then says whether
// the target lived. "threads" and "sleep" only wait, the first with a
// second thread.
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

#include "localisation/CTranslator.h"
#include "sysinfo/SIProcesses.h"

extern char** environ;

namespace {

void endAndReport(pid_t pid)
{
    sysinfo::SIActionResult result;
    const bool ended = sysinfo::endProcessHandler("endProcess", std::to_string(pid), result);
    std::printf("offer=%d\nresult=%d\nmessage=%s\n", sysinfo::mayOfferEndProcess(pid) ? 1 : 0, ended ? 1 : 0,
                unpack_ex_tr(nullptr, result.message).c_str());
    std::fflush(stdout);
}

// Asks to end a copy this process started, then says whether it lived.
int endCopy(pid_t copy)
{
    endAndReport(copy);
    std::printf(waitpid(copy, nullptr, WNOHANG) == 0 ? "copy lives\n" : "copy ended\n");
    ::kill(copy, SIGKILL);
    waitpid(copy, nullptr, 0);
    return 0;
}

pid_t spawnSelf(char* arg0, std::string arg)
{
    char* args[] = {arg0, arg.data(), nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) == 0 ? pid : -1;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc == 3 && std::string(argv[1]) == "end-copy")
        return endCopy(static_cast<pid_t>(std::atoi(argv[2])));
    if (argc != 2)
        return 2;
    const std::string mode = argv[1];
    if (mode == "parent") {
        int status = 0;
        const pid_t child = spawnSelf(argv[0], std::to_string(getpid()));
        if (child <= 0 || waitpid(child, &status, 0) != child)
            return 3;
        std::printf("parent lives\n");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    }
    if (mode == "copy") {
        const pid_t copy = spawnSelf(argv[0], "sleep");
        if (copy <= 0)
            return 3;
        return endCopy(copy);
    }
    if (mode == "replaced") {
        const pid_t copy = spawnSelf(argv[0], "sleep");
        const std::string path = sysinfo::ownProgramPath();
        if (copy <= 0)
            return 3;
        // Written aside and renamed over the old file, which the copy keeps running.
        bool written = false;
        if (!path.empty()) {
            std::ifstream in("/proc/self/exe", std::ios::binary);
            std::ofstream out(path + ".new", std::ios::binary);
            written = static_cast<bool>(out << in.rdbuf());
        }
        if (written && ::chmod((path + ".new").c_str(), 0755) == 0 &&
            ::rename((path + ".new").c_str(), path.c_str()) == 0) {
            std::string end = "end-copy", id = std::to_string(copy);
            char* args[] = {argv[0], end.data(), id.data(), nullptr};
            ::execv(path.c_str(), args);
        }
        ::kill(copy, SIGKILL);
        waitpid(copy, nullptr, 0);
        return 3;
    }
    if (mode == "threads") {
        std::thread([] {
            for (;;)
                pause();
        }).detach();
    }
    if (mode == "sleep" || mode == "threads") {
        for (;;)
            pause();
    }
    endAndReport(std::atoi(argv[1]));
    return 0;
}
