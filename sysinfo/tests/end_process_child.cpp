// Ends the process given by id as the tests' unprivileged stand-in for the
// service: prints whether the action would be offered, the handler's result
// and its message. With "parent" it starts a copy of itself that asks to end
// this process (its launcher), and says afterwards whether it lived.
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "localisation/CTranslator.h"
#include "sysinfo/SIProcesses.h"

extern char** environ;

int main(int argc, char** argv)
{
    if (argc != 2)
        return 2;
    if (std::string(argv[1]) == "parent") {
        std::string self = std::to_string(getpid());
        char* args[] = {argv[0], self.data(), nullptr};
        pid_t pid = 0;
        int status = 0;
        if (posix_spawn(&pid, "/proc/self/exe", nullptr, nullptr, args, environ) != 0 || waitpid(pid, &status, 0) != pid)
            return 3;
        std::printf("parent lives\n");
        return WIFEXITED(status) ? WEXITSTATUS(status) : 4;
    }
    sysinfo::SIActionResult result;
    const bool ended = sysinfo::endProcessHandler("endProcess", argv[1], result);
    std::printf("offer=%d\nresult=%d\nmessage=%s\n", sysinfo::mayOfferEndProcess(std::atoi(argv[1])) ? 1 : 0,
                ended ? 1 : 0, unpack_ex_tr(nullptr, result.message).c_str());
    return 0;
}
