#include "app/ProcessWrappers.h"

#include "misc/util/CEnvironment.h"
#include "misc/util/file_functions.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <sys/mman.h>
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

// Each option with the number of values after it.
const std::map<std::string, int>& options()
{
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
    return kOptions;
}

// How many values follow an argument that is one of the program's options;
// -1 for any other argument. Every "--qc-" option but one takes a value.
int valuesOf(const std::string& arg)
{
    const auto known = options().find(arg);
    if (known != options().end())
        return known->second;
    return arg.compare(0, 5, "--qc-") == 0 ? 1 : -1;
}

// Key information given as text after this option (as hideSecretArguments
// finds it).
bool isKeyText(const std::string& option, const std::string& value)
{
    return (option == "--qc-key-info" || option == "--pinned-setup") && value != "-" && value.rfind('@', 0) != 0;
}

// A sealed memfd of this user's alone holding the text, not closed on exec
// and above the standard streams; -1 (errno set) when one cannot be made.
int keyDescriptor(const std::string& text)
{
    int fd = ::memfd_create("key-info", MFD_ALLOW_SEALING);
    if (fd >= 0 && fd <= 2) {
        const int high = ::fcntl(fd, F_DUPFD, 3);
        const int error = errno;
        ::close(fd);
        fd = high;
        errno = error;
    }
    if (fd < 0)
        return -1;
    bool ok = ::fchmod(fd, 0600) == 0;
    for (size_t done = 0; ok && done < text.size();) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += ok ? static_cast<size_t>(n) : 0;
    }
    ok = ok && ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) == 0;
    if (!ok) {
        const int error = errno;
        ::close(fd);
        errno = error;
        return -1;
    }
    return fd;
}

// The arguments a copy of the program is started with. Its command line is
// readable by every local user from its exec until its own main hides the
// secrets, so none goes there: key information given as text is handed
// over in a descriptor the copy inherits ("@/proc/self/fd/N", which it
// reads like a key file), and "--installer-pwd", which the program only
// takes quietly, is left out with its value. `descriptors` gets what the
// caller closes once the copy runs. False (errno set) when a descriptor
// could not be made; none is left open then.
bool argumentsForACopy(const std::vector<std::string>& args, std::vector<std::string>& copy,
                       std::vector<int>& descriptors)
{
    copy.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && args[i] == "--installer-pwd") {
            ++i;
            continue;
        }
        copy.push_back(args[i]);
        if (i == 0 || i + 1 >= args.size() || !isKeyText(args[i], args[i + 1]))
            continue;
        const int fd = keyDescriptor(args[++i]);
        if (fd < 0) {
            const int error = errno;
            for (const int open : descriptors)
                ::close(open);
            descriptors.clear();
            errno = error;
            return false;
        }
        descriptors.push_back(fd);
        copy.push_back("@/proc/self/fd/" + std::to_string(fd));
    }
    return true;
}

std::vector<char*> pointersTo(std::vector<std::string>& words)
{
    std::vector<char*> pointers;
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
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
    std::vector<std::string> copy;
    std::vector<int> descriptors;
    if (!argumentsForACopy(std::vector<std::string>(argv, argv + argc), copy, descriptors)) {
        std::fprintf(stderr, "--daemon: cannot hand the key over -- %s\n", std::strerror(errno));
        std::exit(1);
    }
    std::vector<char*> copyArgv = pointersTo(copy);
    ::execv(kSelfExe, copyArgv.data());
    std::exit(127);
}

void keepKeyDescriptorsFromChildren(const std::vector<std::string>& args)
{
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        const std::string& value = args[i + 1];
        if ((args[i] == "--qc-key-info" || args[i] == "--pinned-setup") && value.rfind('@', 0) == 0) {
            const int fd = inheritedDescriptorOf(value.substr(1));
            if (fd >= 0)
                ::fcntl(fd, F_SETFD, FD_CLOEXEC);
        }
    }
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
    // The runs get copies: secrets given as text have left this process's
    // own command line (hideSecretArguments, before anything else), which
    // any local user can read for as long as the supervisor lives, and each
    // run gets them in descriptors of its own (argumentsForACopy).
    const std::vector<std::string> kept(argv, argv + argc);
    const std::string programName = kept[0];
    const char* program = programName.c_str();
    for (;;) {
        std::vector<std::string> copy;
        std::vector<int> descriptors;
        if (!argumentsForACopy(kept, copy, descriptors)) {
            std::fprintf(stderr, "%s: cannot start a run -- %s\n", program, std::strerror(errno));
            return 3;
        }
        std::vector<char*> runArgv = pointersTo(copy);
        pid_t child = ::fork();
        if (child < 0) {
            std::fprintf(stderr, "%s: cannot start a run -- %s\n", program, std::strerror(errno));
            for (const int fd : descriptors)
                ::close(fd);
            return 3;
        }
        if (child == 0) {
            ::execv(kSelfExe, runArgv.data());
            std::fprintf(stderr, "%s: cannot run the program -- %s\n", program, std::strerror(errno));
            ::_exit(4);
        }
        for (const int fd : descriptors)
            ::close(fd);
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
    const auto isOption = [](const std::string& arg) { return valuesOf(arg) >= 0 || arg == "-pinned"; };
    std::vector<std::string> unknown;
    for (size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        // The pinned host reads what follows "-pinned" itself.
        if (arg == "-pinned")
            break;
        if (arg.size() < 2 || arg[0] != '-')
            continue;
        const int values = valuesOf(arg);
        if (values >= 0) {
            i += static_cast<size_t>(values);
        } else {
            // Its value (a password, say) is never named: the text after its
            // "=", or else the argument after it, unless that is an option
            // of the program's.
            const size_t eq = arg.find('=');
            unknown.push_back(arg.substr(0, eq));
            if (eq == std::string::npos && i + 1 < args.size() && !isOption(args[i + 1]))
                ++i;
        }
    }
    return unknown;
}

std::vector<std::string> splitOptionValues(const std::vector<std::string>& args)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        const size_t eq = i == 0 || arg.compare(0, 2, "--") != 0 ? std::string::npos : arg.find('=');
        const std::string name = arg.substr(0, eq);
        const int values = i == 0 ? 0 : valuesOf(name);
        if (eq != std::string::npos && values == 1) {
            out.push_back(name);
            out.push_back(arg.substr(eq + 1));
            continue;
        }
        out.push_back(arg);
        // The values of an option are taken as they are.
        for (int v = 0; v < values && i + 1 < args.size(); ++v)
            out.push_back(args[++i]);
    }
    return out;
}

int hideSecretArguments(const std::vector<std::string>& args)
{
    int hidden = 0;
    for (size_t i = 1; i + 1 < args.size(); ++i) {
        const std::string& option = args[i];
        const std::string& value = args[i + 1];
        // Key information named by "-" or "@path" is no secret; the
        // installer's password is one whatever it reads.
        if (isKeyText(option, value) || option == "--installer-pwd")
            hidden += CEnvironment::hideArgumentValue(option, value);
    }
    return hidden;
}
