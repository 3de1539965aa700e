// Endpoint jobs: the appliance hands the pinned client a JSON job, which is
// run by the installation's own "job_runner" in a private work folder. The
// client only prepares the folder and the runner's configuration, starts the
// runner and, on a detached waiter thread ("jr"), logs how it ended and
// removes the folder again.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <functional>
#include <string>

namespace pinned {

class PinnedClientSettings;

// The deepest nesting of arrays and objects a job may have (the job object
// itself is level 1).
inline constexpr int kMaxEndpointJobDepth = 64;

// A job's text parsed; throws the JSON library's error for text that is no
// JSON, std::runtime_error for nesting deeper than kMaxEndpointJobDepth.
nlohmann::json parseEndpointJob(const std::string& text);

// The folder name of a job: the compact JSON texts of its "type" and "id"
// members joined by "-", each ":", "/" and "\" made "_". A missing member is
// added to the job as null (and so reads "null").
std::string endpointJobName(nlohmann::json& job);

// The runner configuration for a job whose work folder is workDir (ending
// with "/"): the job, and the PID file, runner log and work folder inside
// workDir, and the script output file.
nlohmann::json endpointJobRunnerConfig(const nlohmann::json& job, const std::string& workDir,
                                       const std::string& scriptOutputFile);

// Runs one job: work folder workRoot + "/" + name, output in outputFolder.
// Throws std::runtime_error (or parseEndpointJob's errors) when it cannot
// be started. Both folders are made mode 0700 and trusted only as real
// directories of root's; the runner is copied from the program's directory
// only when it is a regular file of root's that nobody else can write.
void launchEndpointJob(const std::string& jobText, const std::string& workRoot, const std::string& outputFolder);

// Deletes the regular files in folder older than days; subfolders stay.
void cleanupOldOutputFiles(const std::string& folder, int days);

// Waiter threads that have not finished yet (the last thing one does is to
// leave this count).
int runningEndpointJobWaiters();

class PinnedClientEndpointJobProcessor {
public:
    explicit PinnedClientEndpointJobProcessor(PinnedClientSettings* settings);
    virtual ~PinnedClientEndpointJobProcessor() {}

    // Runs a job when this process is root; failures are logged, never thrown.
    void launchEndpointJob(const std::string& job);
    // Clears the work root when the machine restarted since the last launch
    // (no waiter is left to clean it up). Never throws.
    void removeStaleWorkFolder();

    static std::string workRoot();
    static std::string outputFolder();

    // Seams for tests: the uptime in seconds (CEnvironment::GetUptimeSeconds).
    void setUptimeSource(std::function<int64_t()> source) { uptime_ = std::move(source); }

private:
    PinnedClientSettings* settings_;
    std::function<int64_t()> uptime_;
};

} // namespace pinned
