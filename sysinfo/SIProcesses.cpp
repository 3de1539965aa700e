#include "sysinfo/SIProcesses.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <mutex>

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/string_utils.h"
#include "sysinfo/SIPlatform.h"

namespace sysinfo {

namespace {

// A positive decimal id: blanks, then digits only.
bool parsePid(const std::string& text, pid_t& pid)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    if (i == text.size())
        return false;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
        if (value > INT_MAX)
            return false;
    }
    if (value <= 0)
        return false;
    pid = static_cast<pid_t>(value);
    return true;
}

int pidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int pidfdSignal(int fd, int sig) { return static_cast<int>(syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// The start time was read: something follows "pid:".
bool hasStartTime(const std::string& text)
{
    const size_t colon = text.find(':');
    return colon != std::string::npos && colon + 1 < text.size();
}

bool fail(SIActionResult& result, const std::string& reason)
{
    result.message = EX_TR("Failed to end process. %1$s", reason);
    return false;
}

// The thread group (process) the id belongs to; 0 when unknown.
pid_t threadGroupOf(pid_t id)
{
    std::ifstream status("/proc/" + std::to_string(id) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Tgid:", 0) == 0)
            return static_cast<pid_t>(std::atoi(line.c_str() + 5));
    return 0;
}

// The state letter of /proc/ID/stat ('Z' for a zombie); '?' when unknown.
char stateOf(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t paren = line.rfind(')');
    return paren != std::string::npos && paren + 2 < line.size() ? line[paren + 2] : '?';
}

std::mutex gOwnLock;
OwnProgram& ownProgramRecord()
{
    static OwnProgram own;
    return own;
}

OwnProgram ownProgram()
{
    std::lock_guard<std::mutex> hold(gOwnLock);
    return ownProgramRecord();
}

// The path the process was started from: a file replaced (an update
// renames the new one over it) or removed since reads "<path> (deleted)".
std::string startedFrom(pid_t pid)
{
    const std::string link = pid == 0 ? "/proc/self/exe" : "/proc/" + std::to_string(pid) + "/exe";
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink(link.c_str(), buffer, sizeof buffer);
    if (n <= 0 || static_cast<size_t>(n) >= sizeof buffer)
        return std::string();
    std::string path(buffer, static_cast<size_t>(n));
    static const std::string kDeleted = " (deleted)";
    if (path.size() > kDeleted.size() && path.compare(path.size() - kDeleted.size(), kDeleted.size(), kDeleted) == 0)
        path.resize(path.size() - kDeleted.size());
    return path;
}

// The process runs this program: the same file, or one started from this
// program's path or the installation's (the file there may have been
// replaced since either process started). So the pinned client that
// started this session (detached, so not the parent), the restart
// supervisor that is the parent, and this program's other processes.
bool runsThisProgram(pid_t pid, const OwnProgram& own)
{
    struct stat self {}, other {};
    if (::stat("/proc/self/exe", &self) == 0 && ::stat(("/proc/" + std::to_string(pid) + "/exe").c_str(), &other) == 0 &&
        self.st_dev == other.st_dev && self.st_ino == other.st_ino)
        return true;
    const std::string path = startedFrom(pid);
    return !path.empty() && (path == startedFrom(0) || path == own.installedPath);
}

bool isDependency(pid_t pid, const OwnProgram& own)
{
    return std::find(own.dependencies.begin(), own.dependencies.end(), pid) != own.dependencies.end();
}

// Why the id must not be signalled, or nothing. A thread id would signal
// its whole process, so only process ids of other processes qualify.
std::string refusalFor(pid_t pid)
{
    if (pid <= 1)
        return "it is the init process or names a process group";
    if (pid == getpid())
        return "it is this process";
    const pid_t group = threadGroupOf(pid);
    if (group == getpid())
        return "it is a thread of this process";
    if (group != 0 && group != pid)
        return "it is a thread, not a process";
    const OwnProgram own = ownProgram();
    if (runsThisProgram(pid, own))
        return "it runs this program (the pinned client or its supervisor)";
    if (isDependency(pid, own))
        return "this process depends on it";
    return std::string();
}

// The id is the parsed number: the item id's own text never reaches the log.
bool refuse(SIActionResult& result, pid_t pid, const std::string& why)
{
    BLOG_PRINTF(BC_SI, BL_WARNING, "endProcess -- not ending %d: %s\n", static_cast<int>(pid), why.c_str());
    return fail(result, "SIGTERM " + std::to_string(EINVAL));
}

struct Descriptor {
    int fd = -1;
    ~Descriptor()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

}  // namespace

constexpr int64_t kMaxProcessors = 8192;

void setOwnProgram(OwnProgram own)
{
    std::lock_guard<std::mutex> hold(gOwnLock);
    ownProgramRecord() = std::move(own);
}

std::string ownProgramPath() { return startedFrom(0); }

bool mayOfferEndProcess(pid_t pid)
{
    if (pid <= 1 || pid == getpid() || ::kill(pid, 0) != 0)
        return false;
    const OwnProgram own = ownProgram();
    return !runsThisProgram(pid, own) && !isDependency(pid, own);
}

// ---- the table -------------------------------------------------------------------

CSITopProcessesSubcategory::CSITopProcessesSubcategory(ASICategory* category, const std::string& topPath, int count,
                                                       const std::string& title)
    : CSICmdOutputTableSubcategory("HOME=/zorvanbogus COLUMNS=384 " + shellQuote(topPath) +
                                       " -c -b -n 1 | sed -n '/^$/,$p' | head -" + std::to_string(count + 2),
                                   12, " ", true, true, category, title, "top_" + std::to_string(count) + "_processes")
{
    formats() = {"number", "", "", "number", "", "", "", "", "number", "number", "", "", "itemID", "actions"};
    SIAction end;
    end.label = EX_TR("End Process");
    end.icon = 2;
    end.shortLabel = EX_TR("End Process");
    end.confirmation = "Do you want to end '%1$s'?";
    end.handler = endProcessHandler;
    addAction("endProcess", end);
}

CSITopProcessesSubcategory::~CSITopProcessesSubcategory() = default;

void CSITopProcessesSubcategory::addItemCells(SIGrid& grid)
{
    const std::string offered = joinEscaped({"endProcess"}, ';');
    for (auto& [row, cells] : grid) {
        const int32_t k = cells.empty() ? 0 : cells.rbegin()->first + 1;
        pid_t pid = 0;
        const auto first = cells.find(0);
        if (first == cells.end() || !parsePid(first->second, pid)) {
            // No process here: nothing to name, nothing to offer.
            cells.try_emplace(cells.end(), k);
            cells.try_emplace(cells.end(), k + 1);
            continue;
        }
        cells.try_emplace(cells.end(), k, std::to_string(pid));
        cells.try_emplace(cells.end(), k + 1, mayOfferEndProcess(pid) ? offered : std::string());
    }
}

void CSITopProcessesSubcategory::gatherData(SIGrid& grid, std::vector<std::string>& popup)
{
    CSICmdOutputTableSubcategory::gatherData(grid, popup);
    addItemCells(grid);
}

// ---- ending a process --------------------------------------------------------------

bool waitForProcessEnd(pid_t pid, const std::string& startTime, bool& ended, int pidfd)
{
    const Platform& p = platform();
    ended = false;
    int waited = 0;
    for (;;) {
        const int r = pidfd >= 0 ? pidfdSignal(pidfd, 0) : ::kill(pid, 0);
        if (r != 0 && errno != ESRCH)
            return false;
        // A zombie still takes signals, but it has ended: only its parent's
        // reaping is left.
        if (r != 0 || stateOf(pid) == 'Z')
            ended = true;
        if (!ended) {
            const std::string now = p.processStartTime(pid);
            // Unknown start times prove nothing; only one read and different does.
            if (hasStartTime(now) && hasStartTime(startTime) && now != startTime)
                ended = true;
        }
        if (!ended) {
            // The descriptor turns readable as the process exits.
            if (pidfd >= 0)
                ended = p.waitReadable(pidfd, 100);
            else
                p.sleepStep();
            waited += 100;
        }
        if (waited > 4999)
            return true;
        if (ended)
            return true;
    }
}

bool endProcessHandler(const std::string&, const std::string& itemID, SIActionResult& result)
{
    result = SIActionResult();
    pid_t pid = 0;
    if (!parsePid(itemID, pid))
        return refuse(result, 0, "the item id is not a process id");

    const Platform& p = platform();
    Descriptor pidfd;
    if (p.usePidfd) {
        pidfd.fd = pidfdOpen(pid);
        if (pidfd.fd < 0 && errno == ESRCH)
            return fail(result, "SIGTERM " + std::to_string(ESRCH));
        // Refused for a thread id: kill() would reach the thread's whole process.
        if (pidfd.fd < 0 && errno == EINVAL)
            return refuse(result, pid, "it is not a process");
    }
    // Checked while the descriptor holds the id, so it cannot change hands.
    const std::string why = refusalFor(pid);
    if (!why.empty())
        return refuse(result, pid, why);
    const std::string start = p.processStartTime(pid);
    auto signal = [&](int sig) { return pidfd.fd >= 0 ? pidfdSignal(pidfd.fd, sig) : ::kill(pid, sig); };
    // The descriptor still names a live process, so the start time read is its own.
    if (pidfd.fd >= 0 && signal(0) != 0)
        return fail(result, "SIGTERM " + std::to_string(errno));
    if (signal(SIGTERM) != 0)
        return fail(result, "SIGTERM " + std::to_string(errno));
    bool ended = false;
    if (!waitForProcessEnd(pid, start, ended, pidfd.fd))
        return fail(result, "Error waiting on process to end");
    if (ended)
        return true;
    if (signal(SIGKILL) != 0) {
        if (errno == ESRCH)
            return true;
        return fail(result, "SIGKILL " + std::to_string(errno));
    }
    if (!waitForProcessEnd(pid, start, ended, pidfd.fd))
        return fail(result, "Error waiting on process to end");
    if (!ended)
        return fail(result, "Timed out waiting for process to end");
    return true;
}

// ---- the summary -----------------------------------------------------------------

CSISystemSummarySubcategory::CSISystemSummarySubcategory(ASICategory* category)
    : ASISubcategory(category, EX_TR("System Summary"), "sys_summary", "list", 0, 0, "ascending")
{
}

CSISystemSummarySubcategory::~CSISystemSummarySubcategory() = default;

void CSISystemSummarySubcategory::gatherData(SIGrid& grid, std::vector<std::string>&)
{
    const Platform& p = platform();
    int32_t n = 0;
    auto item = [&](const std::string& label, const std::string& value) {
        grid[0][n] = label;
        grid[1][n] = value;
        ++n;
    };
    auto trimmed = [](std::string text) { return trim(text); };

    item(EX_TR("Computer Name"), CEnvironment::GetLocalHostName(""));
    item(EX_TR("User Name"), CEnvironment::GetUserName(""));
    const std::string uname = p.findExecutable("uname");
    if (!uname.empty()) {
        item(EX_TR("Kernel Name"), runLastLine(shellQuote(uname) + " -s -r"));
        item(EX_TR("Kernel Build"), runLastLine(shellQuote(uname) + " -v"));
        if (p.isReadable("/proc/cmdline"))
            item(EX_TR("Kernel Boot Parameters"), trimmed(runLastLine("cat /proc/cmdline")));
    }
    const std::string date = p.findExecutable("date");
    if (!date.empty())
        item(EX_TR("System Date/Time"), runLastLine(shellQuote(date)));
    if (p.isReadable("/proc/cpuinfo")) {
        // No machine has more processors than the kernel can count; an
        // absurd answer must not run commands without end.
        const int64_t count =
            std::min<int64_t>(stringToLong(runLastLine("grep '^processor\t' /proc/cpuinfo | wc -l")), kMaxProcessors);
        for (int64_t i = 1; i <= count; ++i)
            item(EX_TR("Processor %1$d Info", static_cast<int>(i)),
                 trimmed(runLastLine("grep '^model name' /proc/cpuinfo | cut -f2 -d':' | head -" + std::to_string(i))));
    }
    if (p.isReadable("/proc/meminfo")) {
        const char* const keys[][2] = {{"Total RAM", "MemTotal"},
                                       {"Free RAM", "MemFree"},
                                       {"Total Swap", "SwapTotal"},
                                       {"Swap Free", "SwapFree"}};
        for (const auto& k : keys)
            item(EX_TR(k[0]), trimmed(runLastLine(std::string("grep '^") + k[1] +
                                                  ":' /proc/meminfo | head -1 | cut -f2 -d':'")));
    }
    const std::string uptime = p.findExecutable("uptime");
    if (!uptime.empty())
        item(EX_TR("System Up Time"), runLastLine(shellQuote(uptime)));
}

}  // namespace sysinfo
