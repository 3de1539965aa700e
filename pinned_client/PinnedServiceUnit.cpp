#include "pinned_client/PinnedServiceUnit.h"

#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/shexec.h"

#include <cerrno>
#include <cstring>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace pinned {

std::string serviceUnitDirectory(bool systemScope)
{
    if (const char* dir = std::getenv("ZV_UNIT_DIR"); dir != nullptr && dir[0] == '/') {
        std::string out = dir;
        return out.back() == '/' ? out : out + "/";
    }
    if (systemScope)
        return "/etc/systemd/system/";
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config != nullptr && config[0] == '/')
        return std::string(config) + "/systemd/user/";
    return CEnvironment::HomeDir().getPath() + ".config/systemd/user/";
}

bool systemdIsRunning()
{
    const char* dir = std::getenv("ZV_SYSTEMD_RUN_DIR");
    struct stat st {};
    return ::stat(dir != nullptr && dir[0] == '/' ? dir : "/run/systemd/system", &st) == 0 && S_ISDIR(st.st_mode);
}

bool removeServiceUnit(const std::string& serviceName, const SystemctlRunner& run)
{
    if (serviceName.empty() || serviceName.find('/') != std::string::npos)
        return false;
    const SystemctlRunner runner = run ? run : [](const std::vector<std::string>& args) {
        int status = 0;
        shexec_foreground_args(args, &status, false, true);
    };
    const std::string unit = serviceName + ".service";
    bool removed = false;
    for (const bool systemScope : {true, false}) {
        if (systemScope && !CEnvironment::IsRootUser())
            continue;
        const std::string path = serviceUnitDirectory(systemScope) + unit;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0)
            continue;
        const std::string scope = systemScope ? "--system" : "--user";
        const bool live = systemdIsRunning();
        if (live)
            runner({"systemctl", scope, "disable", unit});
        if (::unlink(path.c_str()) != 0) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot delete the service unit %s -- %s\n", path.c_str(),
                        std::strerror(errno));
            continue;
        }
        removed = true;
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "service unit %s deleted\n", path.c_str());
        if (live) {
            runner({"systemctl", scope, "daemon-reload"});
            // Last and without waiting: the stopped process may be this one,
            // which then ends through its termination signal.
            runner({"systemctl", scope, "--no-block", "stop", unit});
        }
    }
    return removed;
}

// ---- termination signals --------------------------------------------------------

namespace {
int gSignalPipe = -1;

extern "C" void onTerminationSignal(int signal)
{
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signal);
    if (gSignalPipe >= 0)
        (void)!::write(gSignalPipe, &byte, 1);
    errno = saved;
}
} // namespace

struct TerminationSignals::State {
    int fds[2] = {-1, -1};
    struct sigaction oldTerm {};
    struct sigaction oldInt {};
    std::thread watcher;
};

TerminationSignals::TerminationSignals(std::function<void(int)> onSignal)
    : state_(new State)
{
    if (::pipe2(state_->fds, O_CLOEXEC) != 0) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "no termination signal pipe -- %s\n", std::strerror(errno));
        return;
    }
    const int readEnd = state_->fds[0];
    state_->watcher = std::thread([readEnd, onSignal = std::move(onSignal)] {
        for (;;) {
            unsigned char byte = 0;
            const ssize_t n = ::read(readEnd, &byte, 1);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0 || byte == 0)
                return;
            onSignal(byte);
        }
    });
    gSignalPipe = state_->fds[1];
    struct sigaction action {};
    action.sa_handler = onTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, &state_->oldTerm);
    ::sigaction(SIGINT, &action, &state_->oldInt);
}

TerminationSignals::~TerminationSignals()
{
    if (state_->fds[1] >= 0) {
        ::sigaction(SIGTERM, &state_->oldTerm, nullptr);
        ::sigaction(SIGINT, &state_->oldInt, nullptr);
        gSignalPipe = -1;
        const unsigned char stop = 0;
        (void)!::write(state_->fds[1], &stop, 1);
        if (state_->watcher.joinable())
            state_->watcher.join();
        ::close(state_->fds[0]);
        ::close(state_->fds[1]);
    }
    delete state_;
}

} // namespace pinned
