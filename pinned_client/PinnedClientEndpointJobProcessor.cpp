#include "pinned_client/PinnedClientEndpointJobProcessor.h"

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/CDir.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/FilePerms.h"
#include "misc/util/file_functions.h"
#include "misc/util/shexec.h"
#include "pinned_client/PinnedClientSettings.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace pinned {

namespace {

const char kUptimeKey[] = "lastEndpointJobLaunchUptime";
const char kPidFile[] = "pidfile.pid";
const char kConfigFile[] = "config.json";
const char kRunnerName[] = "job_runner";
const char kRunnerLog[] = "job_runner.log";
constexpr int kOutputDays = 90;
constexpr long kMaxLoggedRunnerLines = 1000000;

// Job folder names keep the quotation marks of their JSON texts, which the
// path classes would strip, so folders holding a name are handled by their
// exact text. Links inside are removed, never followed.
void deleteFolder(const std::string& path)
{
    std::error_code ignored;
    std::filesystem::remove_all(withTrailingSeparator(path, false), ignored);
}

// Makes the folder (every missing level, owner-only) when missing, then
// trusts it only as a real directory of root's, and takes its mode to 0700
// so nobody else can look into or plant anything in it.
void ensureTrustedFolder(const std::string& path, const char* what)
{
    const std::string bare = withTrailingSeparator(path, false);
    struct stat st {};
    if (::lstat(bare.c_str(), &st) != 0) {
        CDir dir(path);
        if (dir.create(true, FilePerms::ownerOnly()) != 0)
            throw std::runtime_error(std::string("couldn't create ") + what + " for endpoint job -- "
                                     + std::to_string(dir.getLastError()) + " -- " + dir.getPath());
        if (::lstat(bare.c_str(), &st) != 0)
            throw std::runtime_error(std::string("couldn't create ") + what + " for endpoint job -- "
                                     + std::to_string(errno) + " -- " + dir.getPath());
    }
    if (!S_ISDIR(st.st_mode))
        throw std::runtime_error(std::string(what) + " for endpoint job is not a real directory -- " + bare);
    if (st.st_uid != 0)
        throw std::runtime_error(std::string(what) + " for endpoint job is not root's -- " + bare);
    if ((st.st_mode & 07777) != 0700 && ::chmod(bare.c_str(), 0700) != 0)
        throw std::runtime_error(std::string("couldn't restrict ") + what + " for endpoint job -- "
                                 + std::to_string(errno) + " -- " + bare);
}

class Descriptor {
public:
    explicit Descriptor(int fd)
        : fd_(fd)
    {
    }
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

void writeAll(int fd, const char* data, size_t size, const std::string& error)
{
    for (size_t done = 0; done < size;) {
        const ssize_t w = ::write(fd, data + done, size - done);
        if (w < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(error);
        }
        done += static_cast<size_t>(w);
    }
}

// Copies the program's "job_runner" into the work folder, mode 0755. The
// source is opened without following a link and checked on that very
// descriptor, so what is checked is what is copied.
void copyRunner(const std::string& source, const std::string& target, const std::string& workDir)
{
    const std::string failed = "failed to copy job_runner to work dir -- " + workDir;
    Descriptor in(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (in.get() < 0) {
        if (errno == ELOOP)
            throw std::runtime_error("refusing job_runner that is a link -- " + source);
        throw std::runtime_error(failed);
    }
    if (::fstat(in.get(), &st) != 0)
        throw std::runtime_error(failed);
    if (!S_ISREG(st.st_mode) || st.st_uid != 0 || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        throw std::runtime_error("refusing job_runner that is not a regular file of root's writable only by root -- "
                                 + source);
    Descriptor out(::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0700));
    if (out.get() < 0)
        throw std::runtime_error(failed);
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(in.get(), buffer, sizeof buffer);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error(failed);
        }
        writeAll(out.get(), buffer, static_cast<size_t>(n), failed);
    }
    if (::fchmod(out.get(), 0755) != 0 || ::close(out.release()) != 0)
        throw std::runtime_error(failed);
}

std::atomic<int> gWaiters{0};

void waitForRunner(pid_t pid, std::string workDir, std::string runnerLog)
{
    AThread::setCurrentThreadName("jr");
    struct Count {
        ~Count() { gWaiters.fetch_sub(1); }
    } counted;
    int status = 0;
    if (shexec_bg_wait(pid, -1, &status) != 0) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "failed while waiting on job_runner process\n");
        return;
    }
    BLOG_PRINTF(BC_NONE, BL_INFO, "job_runner process exited with %d\n", status);
    if (FILE* log = std::fopen(runnerLog.c_str(), "rbe")) {
        BLOG_PRINTF(BC_NONE, BL_DBG1, "job_runner output follows...\n");
        char* line = nullptr;
        size_t capacity = 0;
        for (long n = 0; n < kMaxLoggedRunnerLines; ++n) {
            ssize_t length = ::getline(&line, &capacity, log);
            if (length < 0)
                break;
            if (length > 0 && line[length - 1] == '\n')
                line[--length] = '\0';
            if (length > 0 && line[length - 1] == '\r')
                line[--length] = '\0';
            BLOG_PRINTF(BC_NONE, BL_DBG1, "%s\n", line);
        }
        std::free(line);
        std::fclose(log);
        removeFile(runnerLog);
    } else {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "failed to open job_runner output file to dump to blog\n");
    }
    deleteFolder(workDir);
}

} // namespace

int runningEndpointJobWaiters() { return gWaiters.load(); }

nlohmann::json parseEndpointJob(const std::string& text)
{
    // Writing a job out again recurses once per level: deeper nesting is
    // refused here, before anything walks the tree.
    using Event = nlohmann::json::parse_event_t;
    return nlohmann::json::parse(text, [](int depth, Event event, nlohmann::json&) {
        if ((event == Event::object_start || event == Event::array_start) && depth >= kMaxEndpointJobDepth)
            throw std::runtime_error("endpoint job nests deeper than " + std::to_string(kMaxEndpointJobDepth)
                                     + " levels");
        return true;
    });
}

std::string endpointJobName(nlohmann::json& job)
{
    std::string name = job["type"].dump() + "-" + job["id"].dump();
    for (char& c : name)
        if (c == ':' || c == '/' || c == '\\')
            c = '_';
    return name;
}

nlohmann::json endpointJobRunnerConfig(const nlohmann::json& job, const std::string& workDir,
                                       const std::string& scriptOutputFile)
{
    nlohmann::json config = nlohmann::json::object();
    config["job"] = job;
    config["pid-file"] = workDir + kPidFile;
    config["runner-output-file"] = workDir + kRunnerLog;
    config["script-output-file"] = scriptOutputFile;
    config["work-dir"] = workDir;
    return config;
}

void launchEndpointJob(const std::string& jobText, const std::string& workRoot, const std::string& outputFolder)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    nlohmann::json job = parseEndpointJob(jobText);
    if (!job.is_object())
        throw std::runtime_error("endpoint job is not a JSON object -- " + std::string(job.type_name()));
    const std::string name = endpointJobName(job);

    ensureTrustedFolder(workRoot, "work root");
    const std::string folder = withTrailingSeparator(workRoot, false) + "/" + name + "/";
    const std::string bare = withTrailingSeparator(folder, false);
    if (pathExists(folder + kPidFile, false))
        throw std::runtime_error("pidfile for endpoint job already exists -- could be duplicate run -- 0 -- "
                                 + folder);
    if (pathExists(bare, false))
        deleteFolder(bare);
    if (::mkdir(bare.c_str(), 0700) != 0)
        throw std::runtime_error("couldn't create work folder for endpoint job -- " + std::to_string(errno) + " -- "
                                 + folder);
    std::string workDir = folder;
    if (char* real = ::realpath(bare.c_str(), nullptr)) {
        workDir = std::string(real) + "/";
        std::free(real);
    }

    bool started = false;
    try {
        ensureTrustedFolder(outputFolder, "output folder");
        const std::string outputDir = CDir(outputFolder).getRealPath(true);
        cleanupOldOutputFiles(outputDir, kOutputDays);

        const std::string configPath = workDir + kConfigFile;
        const std::string configText = endpointJobRunnerConfig(job, workDir, outputDir + name + ".log").dump();
        Descriptor config(::open(configPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (config.get() < 0 || ::fchmod(config.get(), 0600) != 0)
            throw std::runtime_error("failed to write job runner config to " + configPath);
        writeAll(config.get(), configText.data(), configText.size(), "failed to write job runner config to " + configPath);
        if (::close(config.release()) != 0)
            throw std::runtime_error("failed to write job runner config to " + configPath);

        const std::string runner = workDir + kRunnerName;
        copyRunner(CEnvironment::AppDir().getPath() + kRunnerName, runner, workDir);

        const pid_t pid = shexec_background_args({runner, configPath});
        if (pid > 0) {
            gWaiters.fetch_add(1);
            try {
                std::thread(waitForRunner, pid, workDir, workDir + kRunnerLog).detach();
            } catch (...) {
                gWaiters.fetch_sub(1);
                throw;
            }
            started = true;
        }
    } catch (...) {
        deleteFolder(workDir);
        throw;
    }
    if (!started)
        deleteFolder(workDir);
}

void cleanupOldOutputFiles(const std::string& folder, int days)
{
    BLOG_TRACE(BC_NONE, BL_DBG1);
    CDir dir(folder);
    if (!dir.open())
        return;
    const std::string base = dir.getRealPath(true);
    const time_t limit = std::time(nullptr) - static_cast<time_t>(days) * 86400;
    try {
        for (std::string entry = dir.readNextEntry(); !entry.empty(); entry = dir.readNextEntry()) {
            if (entry == "." || entry == "..")
                continue;
            try {
                const std::string path = base + entry;
                struct stat st {};
                if (::lstat(path.c_str(), &st) != 0)
                    throw std::runtime_error("couldn't examine " + path + " -- " + std::strerror(errno));
                if (S_ISREG(st.st_mode) && st.st_mtime < limit)
                    removeFile(path);
            } catch (const std::exception& e) {
                BLOG_PRINTF(BC_NONE, BL_NOTICE, "ignoring exception while attempting to clean up job output file -- %s\n",
                            e.what());
            }
        }
    } catch (...) {
        dir.close();
        throw;
    }
    dir.close();
}

PinnedClientEndpointJobProcessor::PinnedClientEndpointJobProcessor(PinnedClientSettings* settings)
    : settings_(settings)
    , uptime_([] { return CEnvironment::GetUptimeSeconds(); })
{
}

std::string PinnedClientEndpointJobProcessor::workRoot() { return CEnvironment::AppTempDir().getPath() + "job-work"; }

std::string PinnedClientEndpointJobProcessor::outputFolder() { return CEnvironment::DataDir().getPath() + "job-output"; }

void PinnedClientEndpointJobProcessor::launchEndpointJob(const std::string& job)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (!CEnvironment::IsRootUser()) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING,
                    "ignoring request to run endpoint job since this process does not have elevated rights\n");
        return;
    }
    try {
        pinned::launchEndpointJob(job, workRoot(), outputFolder());
        settings_->getConfigDB()->writeValue(kUptimeKey, std::to_string(uptime_()));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception launching endpoint job -- %s\n", e.what());
    }
}

void PinnedClientEndpointJobProcessor::removeStaleWorkFolder()
{
    try {
        std::istringstream in(settings_->getConfigDB()->readValue(kUptimeKey, "0"));
        int64_t stored = 0;
        in >> stored;
        if (stored > uptime_())
            CDir(workRoot()).recursiveDelete(false);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception removing job-work folder -- %s\n", e.what());
    }
}

} // namespace pinned
