// Endpoint job texts as the appliance sends them: the folder name never
// leaves its work root, and the runner configuration reads back with the job,
// however deep the text nests.
#include "pinned_client/PinnedClientEndpointJobProcessor.h"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    nlohmann::json job;
    try {
        job = pinned::parseEndpointJob(text);
    } catch (const std::exception&) {
        return 0;
    }
    if (!job.is_object())
        return 0;
    const std::string name = pinned::endpointJobName(job);
    if (name.find('/') != std::string::npos || name.find('\0') != std::string::npos || name == "." || name == "..")
        std::abort();
    if (!job.contains("type") || !job.contains("id"))
        std::abort();
    const std::string workDir = "/var/work/job-work/" + name + "/";
    const nlohmann::json config = pinned::endpointJobRunnerConfig(job, workDir, "/var/out/" + name + ".log");
    const nlohmann::json back = nlohmann::json::parse(config.dump());
    if (back != config || back["job"] != job || back["work-dir"] != workDir
        || back["pid-file"] != workDir + "pidfile.pid" || back["runner-output-file"] != workDir + "job_runner.log")
        std::abort();
    return 0;
}
