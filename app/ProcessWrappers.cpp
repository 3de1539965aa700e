#include "app/ProcessWrappers.h"

#include "misc/util/CEnvironment.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

// The running image itself: argv[0] may be relative, stale or chosen by
// whoever started us, and the path search could find another program.
constexpr const char kSelfExe[] = "/proc/self/exe";

void removeArgs(int& argc, char** argv, int at, int count)
{
    for (int i = at; i + count <= argc; ++i)
        argv[i] = argv[i + count]; // the terminating null entry moves too
    argc -= count;
}

} // namespace

void handleDaemonArgument(int argc, char** argv)
{
    if (argc < 2 || std::strcmp(argv[1], "--daemon") != 0)
        return;
    if (::daemon(1, 0) != 0) {
        std::fprintf(stderr, "--daemon: cannot detach -- %s\n", std::strerror(errno));
        std::exit(1);
    }
    ::umask(027);
    removeArgs(argc, argv, 1, 1);
    ::execv(kSelfExe, argv);
    std::exit(127);
}

int restartLoopRuns(const char* text)
{
    long long n = std::strtoll(text, nullptr, 10);
    auto runs = static_cast<int32_t>(static_cast<uint64_t>(n) & 0xffffffffu);
    return runs < 1 ? INT32_MAX : runs;
}

int handleRestartLoopArgument(int argc, char** argv)
{
    if (argc < 3 || std::strcmp(argv[1], "--restart-loop") != 0)
        return -1;
    int runs = restartLoopRuns(argv[2]);
    removeArgs(argc, argv, 1, 2);
    // The runs get copies: key information given as text leaves this
    // process's own command line, which any local user can read for as long
    // as the supervisor lives; each run hides its copy once it has read it.
    std::vector<std::string> kept(argv, argv + argc);
    std::vector<char*> runArgv;
    for (std::string& arg : kept)
        runArgv.push_back(arg.data());
    runArgv.push_back(nullptr);
    for (int i = 1; i + 1 < argc; ++i) {
        const std::string value = argv[i + 1];
        if (std::strcmp(argv[i], "--qc-key-info") == 0 && value != "-" && value.rfind('@', 0) != 0)
            CEnvironment::hideArgumentValue(argv[i], value);
    }
    const char* program = runArgv[0];
    for (;;) {
        pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "%s: cannot start a run -- %s\n", program, std::strerror(errno));
            return 3;
        }
        if (child == 0) {
            ::execv(kSelfExe, runArgv.data());
            std::fprintf(stderr, "%s: cannot run the program -- %s\n", program, std::strerror(errno));
            ::_exit(4);
        }
        int status = 0;
        for (;;) {
            status = 0;
            if (::waitpid(child, &status, 0) == child)
                break;
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "%s: waitpid returned unexpected errno %d -- bailing\n", program, errno);
            return 5;
        }
        if (!WIFSIGNALED(status))
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1; // the run's own status
        if (--runs < 1) {
            std::fprintf(stderr, "%s crashed (signal: %d) -- giving up after too many restarts\n", program,
                         WTERMSIG(status));
            return 1;
        }
        std::fprintf(stderr, "%s crashed (signal: %d) -- restarting\n", program, WTERMSIG(status));
        ::sleep(3);
    }
}

std::vector<std::string> unknownOptions(const std::vector<std::string>& args)
{
    // Each option with the number of values after it.
    static const std::map<std::string, int> kOptions{
        {"-test", 0},          {"--test", 0},          {"--getlocalelist", 0},     {"--daemon", 0},
        {"--restart-loop", 1}, {"--kill-image-process", 1}, {"--pinned-setup", 1}, {"--qc-key-info", 1},
        {"--qc-ephemeral", 0}, {"-launched-from-pinned", 1}, {"-service:run", 0},  {"-kill", 0},
        {"-status", 0},        {"-proxydetect", 0},    {"-elevate", 0},            {"-service:remove", 0},
        {"-drone", 0},         {"-multi", 0},          {"-install1", 0},           {"-install2", 0},
        {"-uninstall", 0},     {"--cxn-factory-proxy-detect", 6},
        // Installer options the program is given and has no use for.
        {"--pushed", 0},       {"--silent", 0},        {"--install-dir", 1},       {"--installer-pwd", 1},
        {"-already-elevated", 0}, {"--cb-upgrade", 0}, {"--cbdir", 1}};
    const auto isOption = [](const std::string& arg) {
        return kOptions.count(arg) != 0 || arg.compare(0, 5, "--qc-") == 0 || arg == "-pinned";
    };
    std::vector<std::string> unknown;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The pinned host reads what follows "-pinned" itself.
        if (arg == "-pinned")
            break;
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        const auto known = kOptions.find(arg);
        if (known != kOptions.end()) {
            i += static_cast<size_t>(known->second);
        } else if (arg.compare(0, 5, "--qc-") == 0) {
            ++i;  // the set-up options, each with its value
        } else {
            unknown.push_back(arg);
            // What follows may be its value (a password, say): never named,
            // unless it is an option of the program's.
            if (i + 1 < args.size() && !isOption(args[i + 1]))
                ++i;
        }
    }
    return unknown;
}
