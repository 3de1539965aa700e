// Endpoint jobs run by a stand-in runner (tests/data/job_runner_standin.py)
// copied in as the program's "job_runner": the work folder, its
// configuration, the waiter's log lines and clean-up, the refusals.
#include "pinned_client/PinnedClientEndpointJobProcessor.h"

#include "config/CINIFileConfigDB.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "pinned_client/PinnedClientSettings.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;
using nlohmann::json;
using pinned::PinnedClientEndpointJobProcessor;

namespace {

// Polls an observed state; the limit only keeps a broken run from hanging.
bool eventually(const std::function<bool()>& cond, int timeoutMs = 60000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

class EndpointJobTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root";
        fs::create_directories(app);
        fs::create_directories(data);
        CEnvironment::setArgs(std::vector<std::string>{app + "/zvclient"});
        CEnvironment::setDataDir(data + "/");
        installRunner(app + "/job_runner");
        processor.setUptimeSource([this] { return uptime; });
    }

    static void installRunner(const std::string& to)
    {
        fs::copy_file(ZV_JOB_RUNNER_STANDIN, to, fs::copy_options::overwrite_existing);
        ::chmod(to.c_str(), 0755);
    }

    std::string workRoot() const { return data + "/tmp/job-work"; }
    std::string outputDir() const { return data + "/job-output"; }
    std::string jobDir(const std::string& name) const { return workRoot() + "/" + name + "/"; }

    // Starts a job through the processor and, for one that waits, returns its
    // runner's process id once its PID file is there.
    pid_t startWaiting(const json& job)
    {
        json copy = job;
        copy["action"] = "wait";
        const std::string name = pinned::endpointJobName(copy);
        processor.launchEndpointJob(copy.dump());
        const std::string pidFile = jobDir(name) + "pidfile.pid";
        if (!eventually([&] { return fs::exists(pidFile); }))
            return -1;
        return static_cast<pid_t>(std::stol(readAll(pidFile)));
    }
    bool finished(const std::string& name)
    {
        return eventually([&] { return !fs::exists(jobDir(name)) && pinned::runningEndpointJobWaiters() == 0; });
    }

    zvtest::TempDir dir{"pinned-jobs"};
    std::string app = dir.file("app");
    std::string data = dir.file("data");
    CINIFileConfigDB client{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    pinned::PinnedClientSettings settings{&client, &pinnedStore};
    PinnedClientEndpointJobProcessor processor{&settings};
    LogCapture log{{{BC_NONE, BL_ERROR},
                    {BC_NONE, BL_INFO},
                    {BC_NONE, BL_DBG1},
                    {BC_NONE, BL_NOTICE},
                    {BC_PINNED_CLIENT, BL_ERROR},
                    {BC_PINNED_CLIENT, BL_WARNING}}};
    int64_t uptime = 777;
};

TEST(EndpointJobName, FromTypeAndId)
{
    struct Case {
        const char* job;
        const char* name;
    } cases[] = {
        {R"({"type":"a:b","id":"x/y"})", R"("a_b"-"x_y")"},
        {R"({"type":"script","id":42})", R"("script"-42)"},
        {R"({"type":"back\\slash","id":[1,"p/q"]})", R"("back__slash"-[1,"p_q"])"},
        {R"({"other":1})", "null-null"},
        {R"({"id":7})", "null-7"},
    };
    for (const Case& c : cases) {
        json job = json::parse(c.job);
        EXPECT_EQ(pinned::endpointJobName(job), c.name) << c.job;
        // A missing member is now there as null, as the runner is given it.
        EXPECT_TRUE(job.contains("type") && job.contains("id")) << c.job;
    }
}

TEST_F(EndpointJobTest, RunsEndToEnd)
{
    const json job = {{"type", "script"},
                      {"id", 42},
                      {"log", {"first line", "second line\r"}},
                      {"output", "the script said this"},
                      {"exit", 3}};
    const std::string name = R"("script"-42)";
    processor.launchEndpointJob(job.dump());
    ASSERT_TRUE(finished(name));
    ASSERT_TRUE(eventually([&] { return log.contains("job_runner process exited with 3"); }));
    EXPECT_EQ(log.count(BC_NONE, BL_DBG1, "job_runner output follows..."), 1u);
    EXPECT_EQ(log.count(BC_NONE, BL_DBG1, "first line"), 1u);
    // The carriage return of a line is dropped.
    EXPECT_EQ(log.occurrences("second line\n"), 1u);
    EXPECT_EQ(readAll(outputDir() + "/" + name + ".log"), "the script said this");
    EXPECT_EQ(pinnedStore.readValue("lastEndpointJobLaunchUptime"), "777");
    for (const std::string& folder : {workRoot(), outputDir()}) {
        struct stat st {};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u) << folder;
    }
}

TEST_F(EndpointJobTest, AJobNestedToTheLimitRuns)
{
    // The job object and 63 levels below it.
    const std::string job = R"({"type":"script","id":7,"payload":)" + std::string(63, '[') + std::string(63, ']') + "}";
    processor.launchEndpointJob(job);
    ASSERT_TRUE(finished(R"("script"-7)"));
    EXPECT_EQ(pinnedStore.readValue("lastEndpointJobLaunchUptime"), "777");
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, "exception launching endpoint job"), 0u) << log.text();
}

TEST_F(EndpointJobTest, RunnerConfigurationAndCopy)
{
    const json job = {{"type", "script"}, {"id", "conf"}};
    const pid_t pid = startWaiting(job);
    ASSERT_GT(pid, 0);
    const std::string folder = jobDir(R"("script"-"conf")");
    const std::string text = readAll(folder + "config.json");
    EXPECT_EQ(text.find('\n'), std::string::npos) << "one compact line";
    const json config = json::parse(text);
    json expectedJob = job;
    expectedJob["action"] = "wait";
    EXPECT_EQ(config["job"], expectedJob);
    const std::string real = fs::canonical(folder).string() + "/";
    EXPECT_EQ(config["work-dir"], real);
    EXPECT_EQ(config["pid-file"], real + "pidfile.pid");
    EXPECT_EQ(config["runner-output-file"], real + "job_runner.log");
    EXPECT_EQ(config["script-output-file"], fs::canonical(outputDir()).string() + R"(/"script"-"conf".log)");
    // Members in key order.
    EXPECT_LT(text.find("\"job\""), text.find("\"pid-file\""));
    EXPECT_LT(text.find("\"runner-output-file\""), text.find("\"work-dir\""));
    struct stat st {};
    ASSERT_EQ(::stat((folder + "config.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    ASSERT_EQ(::stat((folder + "job_runner").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(finished(R"("script"-"conf")"));
}

TEST_F(EndpointJobTest, SecondDeliveryWhileRunningFailsAndLeavesTheJobAlone)
{
    const json job = {{"type", "script"}, {"id", "dup"}};
    const pid_t pid = startWaiting(job);
    ASSERT_GT(pid, 0);
    const std::string folder = jobDir(R"("script"-"dup")");
    const std::string before = readAll(folder + "config.json");
    uptime = 999;

    json again = job;
    again["action"] = "wait";
    processor.launchEndpointJob(again.dump());
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR,
                        "exception launching endpoint job -- pidfile for endpoint job already exists -- could be "
                        "duplicate run -- "),
              1u);
    EXPECT_EQ(readAll(folder + "config.json"), before);
    EXPECT_EQ(::kill(pid, 0), 0) << "the first runner still runs";
    EXPECT_EQ(pinnedStore.readValue("lastEndpointJobLaunchUptime"), "777") << "a failed launch stores nothing";

    ::kill(pid, SIGKILL);
    ASSERT_TRUE(finished(R"("script"-"dup")"));
    EXPECT_TRUE(eventually([&] { return log.contains("job_runner process exited with 137"); }));
}

TEST_F(EndpointJobTest, LeftOverFolderWithoutPidFileIsRecreated)
{
    const std::string name = R"("script"-"old")";
    fs::create_directories(jobDir(name) + "sub");
    std::ofstream(jobDir(name) + "stale.txt") << "left from before";
    const pid_t pid = startWaiting({{"type", "script"}, {"id", "old"}});
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(fs::exists(jobDir(name) + "stale.txt"));
    EXPECT_FALSE(fs::exists(jobDir(name) + "sub"));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(finished(name));
}

TEST_F(EndpointJobTest, TwoJobsAtOnceKeepTheirOwnRunnerLogs)
{
    const pid_t a = startWaiting({{"type", "t"}, {"id", "a"}, {"log", {"log of job a"}}});
    const pid_t b = startWaiting({{"type", "t"}, {"id", "b"}, {"log", {"log of job b"}}});
    ASSERT_GT(a, 0);
    ASSERT_GT(b, 0);
    ::kill(a, SIGTERM);
    ::kill(b, SIGTERM);
    ASSERT_TRUE(finished(R"("t"-"a")"));
    ASSERT_TRUE(finished(R"("t"-"b")"));
    EXPECT_EQ(log.count(BC_NONE, BL_DBG1, "log of job a"), 1u);
    EXPECT_EQ(log.count(BC_NONE, BL_DBG1, "log of job b"), 1u);
    EXPECT_EQ(log.count(BC_NONE, BL_DBG1, "job_runner output follows..."), 2u);
    EXPECT_EQ(log.count(BC_NONE, BL_ERROR, "failed to open job_runner output file"), 0u);
    EXPECT_EQ(log.count(BC_NONE, BL_INFO, "job_runner process exited with 143"), 2u);
}

TEST_F(EndpointJobTest, RefusedJobsLeaveNothingBehind)
{
    struct Case {
        std::string job;
        std::string error;
    };
    std::vector<Case> cases = {
        {"not json", "exception launching endpoint job -- [json.exception.parse_error"},
        {"[1,2]", "exception launching endpoint job -- endpoint job is not a JSON object -- array"},
        {json{{"type", "script"}, {"id", std::string(300, 'x')}}.dump(),
         "exception launching endpoint job -- couldn't create work folder for endpoint job -- 36 -- "},
    };
    const auto nested = [](const std::string& where, size_t levels) {
        return where == "id" ? R"({"type":"script","id":)" + std::string(levels, '[') + std::string(levels, ']') + "}"
                             : R"({"type":"script","id":1,"payload":)" + std::string(levels, '[') +
                                   std::string(levels, ']') + "}";
    };
    const std::string tooDeep = "exception launching endpoint job -- endpoint job nests deeper than 64 levels";
    cases.push_back({nested("payload", 100000), tooDeep});
    cases.push_back({nested("id", 100000), tooDeep});
    cases.push_back({nested("payload", 64), tooDeep});
    for (const Case& c : cases) {
        const size_t before = log.count(BC_PINNED_CLIENT, BL_ERROR, c.error);
        processor.launchEndpointJob(c.job);
        EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, c.error), before + 1) << c.job.substr(0, 80) << "\n"
                                                                               << log.text();
    }
    EXPECT_EQ(pinnedStore.readValue("lastEndpointJobLaunchUptime", "none"), "none");
    if (fs::exists(workRoot())) {
        EXPECT_TRUE(fs::is_empty(workRoot()));
    }
}

TEST_F(EndpointJobTest, WithoutRootNothingIsMade)
{
    ASSERT_EQ(::seteuid(65534), 0);
    processor.launchEndpointJob(R"({"type":"script","id":1})");
    ASSERT_EQ(::seteuid(0), 0);
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_WARNING,
                        "ignoring request to run endpoint job since this process does not have elevated rights"),
              1u);
    EXPECT_FALSE(fs::exists(data + "/tmp"));
    EXPECT_FALSE(fs::exists(outputDir()));
}

TEST_F(EndpointJobTest, UntrustedRunnerOrFoldersAreRefused)
{
    struct Case {
        const char* what;
        std::function<void(const std::string&)> spoil;
        const char* error;
    } cases[] = {
        {"runner is a link",
         [this](const std::string&) {
             installRunner(dir.file("real_runner"));
             fs::remove(app + "/job_runner");
             fs::create_symlink(dir.file("real_runner"), app + "/job_runner");
         },
         "refusing job_runner that is a link"},
        {"runner group-writable", [this](const std::string&) { ::chmod((app + "/job_runner").c_str(), 0775); },
         "refusing job_runner that is not a regular file of root's writable only by root"},
        {"runner not root's", [this](const std::string&) { ASSERT_EQ(::chown((app + "/job_runner").c_str(), 65534, 65534), 0); },
         "refusing job_runner that is not a regular file of root's writable only by root"},
        {"runner missing", [this](const std::string&) { fs::remove(app + "/job_runner"); },
         "failed to copy job_runner to work dir -- "},
        {"work root a link",
         [this](const std::string&) {
             fs::create_directories(dir.file("elsewhere"));
             fs::create_directories(data + "/tmp");
             fs::create_directory_symlink(dir.file("elsewhere"), workRoot());
         },
         "work root for endpoint job is not a real directory"},
        {"output folder not root's",
         [this](const std::string&) {
             fs::create_directories(outputDir());
             ASSERT_EQ(::chown(outputDir().c_str(), 65534, 65534), 0);
         },
         "output folder for endpoint job is not root's"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(data);
        fs::create_directories(data);
        fs::remove(app + "/job_runner");
        installRunner(app + "/job_runner");
        c.spoil(app);
        const std::string line = std::string("exception launching endpoint job -- ") + c.error;
        const size_t before = log.count(BC_PINNED_CLIENT, BL_ERROR, line);
        processor.launchEndpointJob(R"({"type":"script","id":"t"})");
        EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, line), before + 1) << log.text();
        EXPECT_FALSE(fs::exists(jobDir(R"("script"-"t")")));
        if (fs::exists(dir.file("elsewhere"))) {
            EXPECT_TRUE(fs::is_empty(dir.file("elsewhere")));
        }
    }
    EXPECT_EQ(pinnedStore.readValue("lastEndpointJobLaunchUptime", "none"), "none");
}

TEST_F(EndpointJobTest, KilledRunnerIsLoggedAs137AndItsFolderGoes)
{
    const pid_t pid = startWaiting({{"type", "script"}, {"id", "k"}});
    ASSERT_GT(pid, 0);
    ::kill(pid, SIGKILL);
    ASSERT_TRUE(finished(R"("script"-"k")"));
    EXPECT_TRUE(eventually([&] { return log.count(BC_NONE, BL_INFO, "job_runner process exited with 137") == 1; }));
}

TEST_F(EndpointJobTest, OldOutputFilesAreDeletedSubfoldersKept)
{
    const std::string out = outputDir();
    fs::create_directories(out + "/sub");
    const auto age = [](const std::string& path, int days) {
        const auto when = fs::file_time_type::clock::now() - std::chrono::hours(24 * days);
        fs::last_write_time(path, when);
    };
    for (const char* name : {"/old.log", "/young.log", "/sub/inner.log"})
        std::ofstream(out + name) << "x";
    age(out + "/old.log", 91);
    age(out + "/young.log", 89);
    age(out + "/sub/inner.log", 91);
    age(out + "/sub", 91);
    pinned::cleanupOldOutputFiles(out, 90);
    EXPECT_FALSE(fs::exists(out + "/old.log"));
    EXPECT_TRUE(fs::exists(out + "/young.log"));
    EXPECT_TRUE(fs::exists(out + "/sub/inner.log"));

    // A launch cleans up the same way.
    age(out + "/young.log", 91);
    const pid_t pid = startWaiting({{"type", "script"}, {"id", "c"}});
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(fs::exists(out + "/young.log"));
    ::kill(pid, SIGTERM);
    ASSERT_TRUE(finished(R"("script"-"c")"));
}

TEST_F(EndpointJobTest, StaleWorkRootAfterReboot)
{
    struct Case {
        const char* stored;
        int64_t now;
        bool cleared;
    } cases[] = {
        {"5000", 120, true},
        {"0", 120, false},
        {nullptr, 120, false},
        {"120", 120, false},
        {"not a number", 120, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored ? c.stored : "(none)");
        fs::create_directories(workRoot() + "/left/over");
        if (c.stored)
            pinnedStore.writeValue("lastEndpointJobLaunchUptime", c.stored);
        else
            pinnedStore.clearValue("lastEndpointJobLaunchUptime");
        uptime = c.now;
        processor.removeStaleWorkFolder();
        EXPECT_EQ(!fs::exists(workRoot()), c.cleared);
    }
    // Nothing there to remove is no error.
    fs::remove_all(workRoot());
    pinnedStore.writeValue("lastEndpointJobLaunchUptime", "5000");
    processor.removeStaleWorkFolder();
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, "exception removing job-work folder"), 0u);
}

} // namespace
