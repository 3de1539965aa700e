#include "app/ProcessWrappers.h"

#include "misc/util/CEnvironment.h"
#include "misc/util/file_functions.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <csignal>
#include <ctime>
#include <map>
#include <sys/mman.h>
#include <sys/prctl.h>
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

bool isKeyOption(const std::string& option)
{
    return option == "--qc-key-info" || option == "--pinned-setup";
}

// Key information given as text after this option (as hideSecretArguments
// finds it).
bool isKeyText(const std::string& option, const std::string& value)
{
    return isKeyOption(option) && value != "-" && value.rfind('@', 0) != 0;
}

// Whether key information is to be read from standard input ("-").
bool readsStandardInput(const std::vector<std::string>& args)
{
    for (size_t i = 1; i + 1 < args.size(); ++i)
        if (isKeyOption(args[i]) && args[i + 1] == "-")
            return true;
    return false;
}

// As much as the program reads of a key file.
constexpr size_t kMaxKeyInfo = 64 * 1024;

// Standard input to its end, once: the daemon's copy reads /dev/null and a
// supervised run after a crash would read nothing, so the wrapper reads it
// and hands it on as it hands on key text. False with `why` set when it
// cannot be read or is longer than any key information.
bool readStandardInput(std::string& text, std::string& why)
{
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(0, buf, sizeof buf);
        if (n == 0)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            why = std::string("cannot read standard input -- ") + std::strerror(errno);
            return false;
        }
        text.append(buf, static_cast<size_t>(n));
        if (text.size() > kMaxKeyInfo) {
            why = "key information too long";
            return false;
        }
    }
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
// reads like a key file), as is what standard input gave for "-"
// (`standardInput`, when the caller read it), and "--installer-pwd", which
// the program only takes quietly, is left out with its value.
// `descriptors` gets what the caller closes once the copy runs. False
// (errno set) when a descriptor could not be made; none is left open then.
bool argumentsForACopy(const std::vector<std::string>& args, const std::string* standardInput,
                       std::vector<std::string>& copy, std::vector<int>& descriptors)
{
    copy.clear();
    for (size_t i = 0; i < args.size(); ++i) {
        if (i > 0 && args[i] == "--installer-pwd") {
            ++i;
            continue;
        }
        copy.push_back(args[i]);
        if (i == 0 || i + 1 >= args.size() || !isKeyOption(args[i]))
            continue;
        const std::string& value = args[i + 1];
        const bool fromInput = value == "-" && standardInput != nullptr;
        if (!fromInput && !isKeyText(args[i], value))
            continue;
        ++i;
        const int fd = keyDescriptor(fromInput ? *standardInput : value);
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
    // Before detaching: daemon(3) gives the copy /dev/null for "-", and
    // this is the last moment a failure can still be told.
    const std::vector<std::string> args(argv, argv + argc);
    std::string input, why;
    const bool readsInput = readsStandardInput(args);
    if (readsInput && !readStandardInput(input, why)) {
        std::fprintf(stderr, "--daemon: cannot hand the key over -- %s\n", why.c_str());
        std::exit(1);
    }
    if (::daemon(1, 0) != 0) {
        std::fprintf(stderr, "--daemon: cannot detach -- %s\n", std::strerror(errno));
        std::exit(1);
    }
    ::umask(027);
    removeArgs(argc, argv, 1, 1);
    std::vector<std::string> copy;
    std::vector<int> descriptors;
    if (!argumentsForACopy(std::vector<std::string>(argv, argv + argc), readsInput ? &input : nullptr, copy,
                           descriptors)) {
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
        if (isKeyOption(args[i]) && value.rfind('@', 0) == 0) {
            // Open now, before the program opens anything of its own: the
            // only number the key may be taken from later.
            const int fd = inheritedDescriptorOf(value.substr(1));
            if (fd >= 0 && ::fcntl(fd, F_SETFD, FD_CLOEXEC) == 0)
                keepInheritedDescriptor(fd);
        }
    }
}

int restartLoopRuns(const char* text)
{
    long long n = std::strtoll(text, nullptr, 10);
    auto runs = static_cast<int32_t>(static_cast<uint64_t>(n) & 0xffffffffu);
    return runs < 1 ? INT32_MAX : runs;
}

namespace {

// The requests to end that the supervisor passes on to its run.
constexpr int kPassedOn[] = {SIGTERM, SIGINT, SIGHUP};
// The current run (0: none) and the first request to end.
volatile sig_atomic_t gRun = 0;
volatile sig_atomic_t gEndRequest = 0;

void passOn(int signal)
{
    const int error = errno;
    if (gEndRequest == 0)
        gEndRequest = signal;
    const pid_t run = gRun;
    if (run > 0)
        ::kill(run, signal);
    errno = error;
}

sigset_t passedOnSet()
{
    sigset_t set;
    sigemptyset(&set);
    for (const int signal : kPassedOn)
        sigaddset(&set, signal);
    return set;
}

// Catches the requests to end, but one this process was started ignoring
// (a background job's SIGINT, the hangup "nohup" was meant to outlive) or
// blocking (`startMask`): its runs inherit either, and the supervisor
// leaves it as it was too. Returns the signals it caught.
sigset_t catchEndRequests(const sigset_t& startMask)
{
    sigset_t caught;
    sigemptyset(&caught);
    struct sigaction action {};
    action.sa_handler = passOn;
    action.sa_mask = passedOnSet();
    for (const int signal : kPassedOn) {
        struct sigaction old {};
        if (sigismember(&startMask, signal) == 0 && ::sigaction(signal, nullptr, &old) == 0 &&
            old.sa_handler != SIG_IGN && ::sigaction(signal, &action, nullptr) == 0)
            sigaddset(&caught, signal);
    }
    return caught;
}

// Back to the default action of each caught request (an ignored one stays
// ignored).
void uncatchEndRequests()
{
    for (const int signal : kPassedOn) {
        struct sigaction old {};
        if (::sigaction(signal, nullptr, &old) == 0 && old.sa_handler == passOn)
            ::signal(signal, SIG_DFL);
    }
}

// The supervisor ends as it was asked to: by the signal itself, so that
// whoever waits for it sees why.
int endBy(int signal, const sigset_t& mask)
{
    uncatchEndRequests();
    ::raise(signal);
    ::sigprocmask(SIG_SETMASK, &mask, nullptr);
    return 128 + signal;
}

// The pause between a crash and the next run; false when a request to end
// came instead. Only the caught requests count (they are blocked here): the
// kernel keeps a signal pending while it is blocked even when it is
// ignored, and one the supervisor leaves alone is no request.
bool pauseBeforeTheNextRun(int seconds, const sigset_t& set)
{
    timespec deadline {};
    ::clock_gettime(CLOCK_MONOTONIC, &deadline);
    deadline.tv_sec += seconds;
    for (;;) {
        timespec now {};
        ::clock_gettime(CLOCK_MONOTONIC, &now);
        timespec left {deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
        if (left.tv_nsec < 0) {
            left.tv_nsec += 1000000000;
            --left.tv_sec;
        }
        if (left.tv_sec < 0)
            return true;
        const int signal = ::sigtimedwait(&set, nullptr, &left);
        if (signal > 0) {
            if (gEndRequest == 0)
                gEndRequest = signal;
            return false;
        }
        if (errno == EAGAIN)
            return true;
    }
}

} // namespace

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
    // Whoever started the program chose its name: escaped, as a peer's text.
    const std::string shownName = escapeForConsole(kept[0]);
    const char* program = shownName.c_str();
    // "-" is read once, here: a run after a crash would find standard input
    // read to its end.
    std::string input, why;
    const bool readsInput = readsStandardInput(kept);
    if (readsInput && !readStandardInput(input, why)) {
        std::fprintf(stderr, "%s: cannot start a run -- %s\n", program, why.c_str());
        return 3;
    }
    // A request to end goes on to the current run, and the supervisor ends
    // with it. Blocked but while a run is waited for, so that none falls
    // between a run's start and its number being known.
    const pid_t supervisor = ::getpid();
    const sigset_t passedOn = passedOnSet();
    sigset_t mask;
    ::sigprocmask(SIG_BLOCK, &passedOn, &mask);
    const sigset_t caught = catchEndRequests(mask);
    // Only the caught ones stay blocked: an ignored one that came meanwhile
    // is dropped as it is let through again.
    sigset_t outside;
    sigorset(&outside, &mask, &caught);
    ::sigprocmask(SIG_SETMASK, &outside, nullptr);
    for (;;) {
        if (gEndRequest != 0)
            return endBy(gEndRequest, mask);
        std::vector<std::string> copy;
        std::vector<int> descriptors;
        if (!argumentsForACopy(kept, readsInput ? &input : nullptr, copy, descriptors)) {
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
            // A supervisor killed outright takes its run along. Asked for
            // before anything else; a supervisor gone before the request
            // left this run to another parent, and it ends at once.
            if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0 || ::getppid() != supervisor)
                ::_exit(4);
            // A request sent to this run before its exec acts on it.
            uncatchEndRequests();
            ::sigprocmask(SIG_SETMASK, &mask, nullptr);
            ::execv(kSelfExe, runArgv.data());
            std::fprintf(stderr, "%s: cannot run the program -- %s\n", program, std::strerror(errno));
            ::_exit(4);
        }
        gRun = child;
        for (const int fd : descriptors)
            ::close(fd);
        ::sigprocmask(SIG_SETMASK, &mask, nullptr);
        // Waited for without reaping it: until the requests are blocked
        // again the handler may still pass one on to the run, whose number
        // must not be free for another process by then.
        for (;;) {
            siginfo_t ended {};
            if (::waitid(P_PID, static_cast<id_t>(child), &ended, WEXITED | WNOWAIT) == 0)
                break;
            if (errno == EINTR)
                continue;
            std::fprintf(stderr, "%s: waitpid returned unexpected errno %d -- bailing\n", program, errno);
            return 5;
        }
        ::sigprocmask(SIG_BLOCK, &caught, nullptr);
        gRun = 0;
        int status = 0;
        while (::waitpid(child, &status, 0) != child) {
            if (errno != EINTR) {
                std::fprintf(stderr, "%s: waitpid returned unexpected errno %d -- bailing\n", program, errno);
                return 5;
            }
            status = 0;
        }
        if (!WIFSIGNALED(status))
            return WIFEXITED(status) ? WEXITSTATUS(status) : 1; // the run's own status
        if (gEndRequest != 0)
            return endBy(gEndRequest, mask); // no restart for a run asked to end
        if (--runs < 1) {
            std::fprintf(stderr, "%s crashed (signal: %d) -- giving up after too many restarts\n", program,
                         WTERMSIG(status));
            return 1;
        }
        std::fprintf(stderr, "%s crashed (signal: %d) -- restarting\n", program, WTERMSIG(status));
        if (!pauseBeforeTheNextRun(3, caught))
            return endBy(gEndRequest, mask);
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
