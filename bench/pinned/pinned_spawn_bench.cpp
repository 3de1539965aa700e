// From the appliance's start-session command to the spawned customer
// client's "GatewaySessionClientIsReady" at the test appliance, against
// `zvclient --qc-key-info` with the same key started directly to the same
// point, in the same run and installation (goal: within 1.5x).
#include "config/CINIFileConfigDB.h"
#include "config/SettingsFiles.h"
#include "config/site/SiteFile.h"
#include "misc/util/ASingletonApp.h"
#include "misc/util/escaped_map.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <benchmark/benchmark.h>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <sys/sem.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Installation {
    Installation()
    {
        std::signal(SIGPIPE, SIG_IGN);
        char pattern[] = "/tmp/zvbench-pinned-spawn-XXXXXX";
        dir = ::mkdtemp(pattern);
        company = "bench_spawn_" + std::to_string(::getpid());
        ok = appliance.start({"--workdir", dir + "/appliance", "--session-key", "SESSIONKEY1", "--lifetime", "3600"});
        if (!ok)
            return;
        ask("\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", \"key\": \"K\", \"token\": \"T\"}");
        const std::string hosts = "127.0.0.1:" + std::to_string(appliance.port());
        const std::string site = site::encodeSiteFile(
            {{"COMPANY", company}, {"CLIENT_CNAME", "bench"}, {"HOSTS", hosts}, {"WWWHOST", hosts},
             {"PRODUCT", "palvero"}, {"QA", "0"}, {"IPV6", "0"}, {"CACERT", joinEscapedList({appliance.der()}, ';')},
             {"VERIFY_INTERNAL", "1"}},
            readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
        std::ofstream(dir + "/server.lic", std::ios::binary) << site;
        std::ofstream(dir + "/key.txt") << "SESSIONKEY1";
        ::chmod((dir + "/key.txt").c_str(), 0600);
        std::filesystem::create_symlink(ZV_APP_BINARY, dir + "/zvclient");
        pinned = spawn({dir + "/zvclient", "-pinned"});
        ok = ask("\"cmd\": \"wait\", \"event\": \"pinned_in\", \"match\": {\"name\": \"thinPinnedAuthenticate\"}, "
                 "\"timeout_ms\": 60000",
                 90000)
                 .find("\"ok\": true")
            != std::string::npos;
    }
    ~Installation()
    {
        if (pinned > 0) {
            ::kill(pinned, SIGKILL);
            ::waitpid(pinned, nullptr, 0);
        }
        appliance.stop();
        CINIFileConfigDB settings(dir + "/" + config::kClientSettingsFile, "", 0);
        const std::string id = settings.readValue("instanceID", "", "Pinned");
        if (!id.empty())
            for (const std::string& name : {"BENCH-PC-MAIN" + company + "-" + id, "BENCH-PC-DRONE" + company + "-" + id,
                                            "BENCH-PC-D2DM-SIGNAL-" + id}) {
                const int semId = ::semget(static_cast<key_t>(ASingletonApp::computeKey(name, true, 0)), 0, 0);
                if (semId >= 0)
                    ::semctl(semId, 0, IPC_RMID);
            }
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }

    std::string ask(const std::string& body, int timeoutMs = 30000)
    {
        const int id = ++lastId;
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + body + "}\n");
        return appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", timeoutMs);
    }
    // Waits for the next session that announces itself ready.
    bool nextReady()
    {
        const std::string answer = ask("\"cmd\": \"wait\", \"event\": \"phase\", \"match\": {\"phase\": \"ready\"}, "
                                       "\"since\": " + std::to_string(since) + ", \"timeout_ms\": 60000",
                                       90000);
        std::smatch m;
        static const std::regex seq("\"seq\": ([0-9]+)");
        if (answer.find("\"ok\": true") == std::string::npos || !std::regex_search(answer, m, seq))
            return false;
        since = std::stoi(m[1].str()) + 1;
        return true;
    }

    pid_t spawn(const std::vector<std::string>& args)
    {
        const pid_t pid = ::fork();
        if (pid == 0) {
            ::setenv("HOME", dir.c_str(), 1);
            if (::chdir(dir.c_str()) != 0)
                ::_exit(90);
            const int null = ::open("/dev/null", O_RDWR);
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
            std::vector<char*> argv;
            for (const auto& a : args)
                argv.push_back(const_cast<char*>(a.c_str()));
            argv.push_back(nullptr);
            ::execv(ZV_APP_BINARY, argv.data());
            ::_exit(91);
        }
        return pid;
    }
    // Ends the session process that recorded itself.
    void endSpawnedSession()
    {
        CINIFileConfigDB settings(dir + "/" + config::kClientSettingsFile, "", 0);
        const std::string identity = settings.readValue("spawnedSessionUPID");
        if (identity.empty())
            return;
        const pid_t pid = static_cast<pid_t>(std::atol(identity.substr(0, identity.find(':')).c_str()));
        if (pid > 0)
            ::kill(pid, SIGKILL);
        settings.writeValue("spawnedSessionUPID", "");
    }

    std::string dir;
    std::string company;
    bool ok = false;
    appliancetest::ApplianceProcess appliance;
    pid_t pinned = -1;
    int lastId = 0;
    int since = 0;
};

Installation& installation()
{
    static Installation one;
    return one;
}

void BM_StartSessionCommandToReady(benchmark::State& state)
{
    Installation& inst = installation();
    if (!inst.ok) {
        state.SkipWithError("the pinned client did not log in");
        return;
    }
    for (auto _ : state) {
        inst.ask("\"cmd\": \"pinned_start_session\", \"key\": \"SESSIONKEY1\"");
        const bool ready = inst.nextReady();
        state.PauseTiming();
        inst.endSpawnedSession();
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("the spawned client did not reach a ready session");
            return;
        }
    }
}
BENCHMARK(BM_StartSessionCommandToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_DirectKeyInfoToReady(benchmark::State& state)
{
    Installation& inst = installation();
    if (!inst.ok) {
        state.SkipWithError("the pinned client did not log in");
        return;
    }
    for (auto _ : state) {
        const pid_t pid = inst.spawn({inst.dir + "/zvclient", "--qc-key-info", "@" + inst.dir + "/key.txt"});
        const bool ready = inst.nextReady();
        state.PauseTiming();
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        state.ResumeTiming();
        if (!ready) {
            state.SkipWithError("the client did not reach a ready session");
            return;
        }
    }
}
BENCHMARK(BM_DirectKeyInfoToReady)->Unit(benchmark::kMillisecond)->UseRealTime();

} // namespace

BENCHMARK_MAIN();
