// Real pinned processes of one installation: the newer displaces the older
// (its kill watcher ends it at once with 0), "nomulti" yields, a drone runs
// beside a user-mode process.
#include "client/tests/spawn_program.h"
#include "config/CINIFileConfigDB.h"
#include "config/SettingsFiles.h"
#include "config/site/SiteFile.h"
#include "misc/util/ASingletonApp.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/temp_dir.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/sem.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

using namespace std::chrono_literals;

namespace {

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

size_t count(const std::string& text, const std::string& needle)
{
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++n;
    return n;
}

class PinnedProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeSite("127.0.0.1:1", "");
        write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=NOTICE\n");
        std::filesystem::create_symlink(ZV_APP_BINARY, dir_ + "/zvclient");
    }
    void writeSite(const std::string& hosts, const std::string& caDer)
    {
        StringMap values{{"COMPANY", company_}, {"CLIENT_CNAME", "acme"}, {"HOSTS", hosts}, {"WWWHOST", hosts},
                                {"PRODUCT", "palvero"}, {"QA", "0"}, {"IPV6", "0"}};
        if (!caDer.empty()) {
            values["CACERT"] = joinEscapedList({caDer}, ';');
            values["VERIFY_INTERNAL"] = "1";
        }
        write("server.lic", site::encodeSiteFile(values, readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"),
                                                 site::builtinKeys().cipherKey));
    }
    void TearDown() override
    {
        for (pid_t pid : pids_)
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        // The installation's lock sets are machine-wide: they go with it.
        CINIFileConfigDB settings(dir_ + "/" + config::kClientSettingsFile, "", 0);
        const std::string id = settings.readValue("instanceID", "", "Pinned");
        if (!id.empty())
            for (const std::string& name : {"ACME-PC-MAIN" + company_ + "-" + id, "ACME-PC-DRONE" + company_ + "-" + id,
                                            "ACME-PC-D2DM-SIGNAL-" + id}) {
                const int semId = ::semget(static_cast<key_t>(ASingletonApp::computeKey(name, true, 0)), 0, 0);
                if (semId >= 0)
                    ::semctl(semId, 0, IPC_RMID);
            }
    }

    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }

    pid_t start(std::vector<std::string> verbs, const std::string& out)
    {
        std::vector<std::string> args{dir_ + "/zvclient", "-pinned"};
        args.insert(args.end(), verbs.begin(), verbs.end());
        const pid_t pid = clienttest::spawnProgram(ZV_APP_BINARY, args, dir_, dir_ + "/" + out);
        pids_.push_back(pid);
        return pid;
    }

    // The exit status; -1 when it did not end in time.
    int waitExit(pid_t pid, int timeoutMs = 60000)
    {
        const int64_t end = clocks::monotonicMs() + timeoutMs;
        int status = 0;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (clocks::monotonicMs() > end)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        for (pid_t& p : pids_)
            if (p == pid)
                p = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    std::string log() const { return readAll(dir_ + "/log.txt"); }
    bool waitLog(const std::string& needle, size_t n = 1, int timeoutMs = 60000)
    {
        const int64_t end = clocks::monotonicMs() + timeoutMs;
        while (count(log(), needle) < n) {
            if (clocks::monotonicMs() > end)
                return false;
            std::this_thread::sleep_for(20ms);
        }
        return true;
    }
    std::string userMode() const { return ::geteuid() == 0 ? "Running in PIN:USR:E mode." : "Running in PIN:USR mode."; }

    zvtest::TempDir tmp_{"zv-pinned-proc"};
    std::string dir_ = tmp_.path();
    std::vector<pid_t> pids_;
    std::string company_ = "pinned_company_" + std::to_string(::getpid());
};

// The key information of the command line is logged as where it comes
// from (a file, standard input), never as the keys it holds.
TEST_F(PinnedProcess, KeyInformationOnTheCommandLineNeverReachesTheLog)
{
    write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=INFO\n");
    write("keys.txt", "sessionKey=SECRET-79-FILE\n");
    ::chmod((dir_ + "/keys.txt").c_str(), 0600);
    const std::string inline_ = "sessionKey=SECRET-79-ARG;sessionKeyType=1";
    const struct {
        std::string argument;
        std::string logged;
    } cases[] = {
        {inline_, "Got qc-key-info <hidden, " + std::to_string(inline_.size()) + " characters>\n"},
        {"@" + dir_ + "/keys.txt", "Got qc-key-info @" + dir_ + "/keys.txt\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.argument);
        std::filesystem::remove(dir_ + "/log.txt");
        const pid_t pid = clienttest::spawnProgram(ZV_APP_BINARY, {dir_ + "/zvclient", "--qc-key-info", c.argument},
                                                   dir_, dir_ + "/client.txt");
        pids_.push_back(pid);
        // Past every line about the key: the session key in use.
        EXPECT_TRUE(waitLog("using session key: '<hidden, ")) << log();
        ::kill(pid, SIGKILL);
        waitExit(pid);
        EXPECT_NE(log().find(c.logged), std::string::npos) << log();
        EXPECT_EQ(log().find("SECRET-79"), std::string::npos) << log();
    }
}

TEST_F(PinnedProcess, TheNewerDisplacesTheOlder)
{
    const pid_t first = start({}, "first.txt");
    ASSERT_TRUE(waitLog(userMode())) << log() << readAll(dir_ + "/first.txt");
    const pid_t second = start({}, "second.txt");
    // The first one's kill watcher ends it with 0 while its loop runs.
    EXPECT_EQ(waitExit(first), 0) << log();
    ASSERT_TRUE(waitLog(userMode(), 2)) << log();
    EXPECT_TRUE(alive(second));
}

TEST_F(PinnedProcess, NoMultiYieldsToTheRunningOne)
{
    const pid_t first = start({}, "first.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    const pid_t second = start({"nomulti"}, "second.txt");
    EXPECT_EQ(waitExit(second), 0);
    EXPECT_TRUE(waitLog("nomulti was present, and another instance is already running.. bailing")) << log();
    EXPECT_TRUE(alive(first));
    EXPECT_EQ(count(log(), userMode()), 1u);
}

TEST_F(PinnedProcess, ADroneRunsBesideAUserModeProcess)
{
    const pid_t user = start({}, "user.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    const pid_t drone = start({"drone"}, "drone.txt");
    ASSERT_TRUE(waitLog(::geteuid() == 0 ? "Running in PIN:DRN:E mode." : "Running in PIN:DRN mode.")) << log();
    EXPECT_TRUE(alive(user));
    EXPECT_TRUE(alive(drone));
    // "status" sees the user-mode one running.
    const pid_t other = start({"status"}, "other.txt");
    EXPECT_EQ(waitExit(other), 0);
}

TEST_F(PinnedProcess, ALockSetOfAnotherUserIsNotTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    // A first run gives the installation its instance id.
    const pid_t first = start({}, "first.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    ::kill(first, SIGKILL);
    waitExit(first);
    CINIFileConfigDB settings(dir_ + "/" + config::kClientSettingsFile, "", 0);
    const std::string id = settings.readValue("instanceID", "", "Pinned");
    ASSERT_FALSE(id.empty());
    const key_t key = static_cast<key_t>(ASingletonApp::computeKey("ACME-PC-MAIN" + company_ + "-" + id, true, 0));
    const int old = ::semget(key, 0, 0);
    if (old >= 0)
        ::semctl(old, 0, IPC_RMID);

    // Another local user makes the main lock's set first, open to all.
    const pid_t stranger = ::fork();
    if (stranger == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(::semget(key, 2, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(stranger, &status, 0), stranger);
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const pid_t second = start({}, "second.txt");
    ASSERT_TRUE(waitLog(userMode(), 2)) << log();
    EXPECT_TRUE(alive(second));
    semid_ds info{};
    ASSERT_EQ(::semctl(::semget(key, 0, 0), 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.uid, 0u) << "the stranger's set was replaced";
    EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
}

TEST_F(PinnedProcess, PullsTheTranslationFileOncePerBuildVersion)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "600"})) << appliance.output();
    appliance.child().send("{\"id\": 1, \"cmd\": \"set\", \"rdf\": {\"locale\": \"fr-fr\", \"texts\": "
                           "{\"Check In successful!\": \"Enregistrement reussi !\"}}}\n");
    ASSERT_NE(appliance.child().waitFor("(\\{\"id\": 1, [^\\n]*)\\n", 30000).find("\"ok\": true"), std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    {
        CINIFileConfigDB customer(dir_ + "/" + config::kClientSettingsFile, "", 0);
        customer.writeValue("last_downloaded_locale_code", "fr-fr");
    }
    const pid_t first = start({}, "first.txt");
    ASSERT_TRUE(waitLog(userMode())) << log() << readAll(dir_ + "/first.txt");
    ASSERT_TRUE(waitLog("Pulling RDF")) << log();
    // The keys are written once the file is in and loaded, the build's
    // version last: wait for that one, or the locale may be seen alone.
    CINIFileConfigDB pinnedStore(dir_ + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
    const int64_t end = clocks::monotonicMs() + 60000;
    while (pinnedStore.readValue("last_version_that_pulled_RDF").empty() && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pinnedStore.readValue("locale_code"), "fr-fr") << log();
    EXPECT_FALSE(pinnedStore.readValue("last_version_that_pulled_RDF").empty());
    EXPECT_EQ(readAll(dir_ + "/sdcust-fr-fr.rdf").substr(0, 4), "ZRDF");
    EXPECT_EQ(count(log(), "failed to pull RDF"), 0u) << log();

    // The next start of the same build pulls nothing (and displaces the first).
    const pid_t second = start({}, "second.txt");
    EXPECT_EQ(waitExit(first), 0);
    ASSERT_TRUE(waitLog(userMode(), 2)) << log();
    EXPECT_EQ(count(log(), "Pulling RDF"), 1u) << log();
    EXPECT_TRUE(alive(second));
}

// Other processes reach the running pinned client through the shared store.
TEST_F(PinnedProcess, AReconnectRequestOfAnotherProcessIsTakenUp)
{
    const pid_t pinned = start({}, "pinned.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    CINIFileConfigDB pinnedStore(dir_ + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
    pinnedStore.writeValue("reconnect_now", "1");
    const int64_t end = clocks::monotonicMs() + 60000;
    while (pinnedStore.readValue("reconnect_now") == "1" && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pinnedStore.readValue("reconnect_now", "absent"), "") << log();
    EXPECT_TRUE(alive(pinned));
}

TEST_F(PinnedProcess, ACustomerClientUninstallReachesTheRunningPinnedClient)
{
    {
        CINIFileConfigDB pinnedStore(dir_ + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
        pinnedStore.writeValue("authKey", "stand-in key");
    }
    const pid_t pinned = start({}, "pinned.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    const pid_t uninstall = clienttest::spawnProgram(ZV_APP_BINARY, {dir_ + "/zvclient", "-uninstall"}, dir_,
                                                     dir_ + "/uninstall.txt");
    pids_.push_back(uninstall);
    EXPECT_EQ(waitExit(uninstall), 0) << readAll(dir_ + "/uninstall.txt");
    // Not connected: it waits for the appliance, then unpins by itself and,
    // with no session running, leaves the rest to a silent uninstallation.
    EXPECT_TRUE(waitLog("Uninstall request received.")) << log();
    EXPECT_EQ(waitExit(pinned), 0);
    EXPECT_TRUE(waitLog(">uninstalled\n", 2)) << log();
    CINIFileConfigDB pinnedStore(dir_ + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
    EXPECT_EQ(pinnedStore.readValue("authKey", "absent"), "absent") << log();
}

} // namespace

namespace {

// The program's protocol thread logs in and keeps the key protected.
TEST_F(PinnedProcess, LogsInToTheAppliance)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "600"})) << appliance.output();
    appliance.child().send("{\"id\": 1, \"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", "
                           "\"key\": \"PROC-SECRET-KEY\", \"token\": \"PROC-SECRET-TOKEN\"}}\n");
    ASSERT_NE(appliance.child().waitFor("(\\{\"id\": 1, [^\\n]*)\\n", 30000).find("\"ok\": true"), std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    const pid_t pinned = start({}, "pinned.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    ASSERT_TRUE(waitLog("Updated update token from [")) << log() << readAll(dir_ + "/pinned.txt");
    CINIFileConfigDB pinnedStore(dir_ + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
    const int64_t end = clocks::monotonicMs() + 60000;
    while (pinnedStore.readValue("authKey").empty() && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(pinnedStore.readValue("authKey").rfind("~!sv1~", 0), 0u);
    EXPECT_EQ(log().find("PROC-SECRET"), std::string::npos) << log();
    EXPECT_TRUE(alive(pinned));
}



// One control request on the appliance's standard input; its answer line.
std::string ask(appliancetest::ApplianceProcess& appliance, int id, const std::string& body, int timeoutMs = 30000)
{
    appliance.child().send("{\"id\": " + std::to_string(id) + ", " + body + "}\n");
    return appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", timeoutMs);
}

// A job nesting 100,000 arrays is refused and logged; the client, root
// here, goes on serving its link.
TEST_F(PinnedProcess, ADeeplyNestedEndpointJobIsRefused)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "600"})) << appliance.output();
    appliance.child().send("{\"id\": 1, \"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", "
                           "\"key\": \"K\", \"token\": \"T\"}}\n");
    ASSERT_NE(appliance.child().waitFor("(\\{\"id\": 1, [^\\n]*)\\n", 30000).find("\"ok\": true"), std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    const pid_t pinned = start({}, "pinned.txt");
    ASSERT_TRUE(waitLog("Updated update token from [")) << log() << readAll(dir_ + "/pinned.txt");

    const std::string job =
        R"({"type":"script","id":1,"payload":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
    appliance.child().send(nlohmann::json{{"id", 2}, {"cmd", "pinned_endpoint_job"}, {"text", job}}.dump() + "\n");
    ASSERT_NE(appliance.child().waitFor("(\\{\"id\": 2, [^\\n]*)\\n", 30000).find("\"ok\": true"), std::string::npos);
    EXPECT_TRUE(waitLog("exception launching endpoint job -- endpoint job nests deeper than 64 levels"))
        << log().substr(0, 20000);
    // Still serving: a statistics request is answered.
    ASSERT_NE(ask(appliance, 3, "\"cmd\": \"pinned_config\", \"values\": {\"sattr\": \"cn;\"}").find("\"ok\": true"),
              std::string::npos);
    const std::string stats = ask(appliance, 4, "\"cmd\": \"pinned_request_stats\"", 60000);
    EXPECT_NE(stats.find("\"cn\""), std::string::npos) << stats;
    EXPECT_TRUE(alive(pinned));
}

// The appliance's start-session command: the pinned process starts a
// customer client for the key, which logs in to the same appliance; the
// pinned process sees it as its spawned session while it runs. Statistics
// and a refusal are served on the same link.
TEST_F(PinnedProcess, AStartSessionCommandEndsInALoggedInCustomerClient)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "600"}))
        << appliance.output();
    ASSERT_NE(ask(appliance, 1, "\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", \"key\": \"K\", "
                                "\"token\": \"T\"}").find("\"ok\": true"),
              std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    start({}, "pinned.txt");
    ASSERT_TRUE(waitLog("Updated update token from [")) << log() << readAll(dir_ + "/pinned.txt");

    ASSERT_NE(ask(appliance, 2, "\"cmd\": \"pinned_config\", \"values\": {\"sattr\": \"cn;\"}").find("\"ok\": true"),
              std::string::npos);
    const std::string stats = ask(appliance, 3, "\"cmd\": \"pinned_request_stats\"", 60000);
    EXPECT_NE(stats.find("\"cn\""), std::string::npos) << stats;
    const std::string refusal = ask(appliance, 4, "\"cmd\": \"pinned_account_discovery\", \"reference\": \"r\"");
    EXPECT_NE(refusal.find("Platform does not support account discovery."), std::string::npos) << refusal;

    ASSERT_NE(ask(appliance, 5, "\"cmd\": \"pinned_start_session\", \"key\": \"SESSIONKEY1\"").find("\"ok\": true"),
              std::string::npos);
    const std::string ready = ask(appliance, 6,
                                  "\"cmd\": \"wait\", \"event\": \"phase\", \"match\": {\"phase\": \"ready\"}, "
                                  "\"timeout_ms\": 90000",
                                  120000);
    EXPECT_NE(ready.find("\"ok\": true"), std::string::npos) << ready << log();

    // The session process recorded itself; it is the spawned session.
    CINIFileConfigDB settings(dir_ + "/" + config::kClientSettingsFile, "", 0);
    std::string identity;
    const int64_t end = clocks::monotonicMs() + 60000;
    while ((identity = settings.readValue("spawnedSessionUPID")).empty() && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(20ms);
    ASSERT_FALSE(identity.empty());
    const pid_t session = static_cast<pid_t>(std::stol(identity.substr(0, identity.find(':'))));
    EXPECT_EQ(::kill(session, 0), 0);
    EXPECT_EQ(settings.readValue("sessionKey").rfind("~!sv1~", 0), 0u) << "stored protected";
    EXPECT_EQ(log().find("SESSIONKEY1"), std::string::npos);
    ::kill(session, SIGKILL);
}


// The passive connection type end to end: the configuration makes the
// pinned process passive and pushes the certificate; the appliance then
// connects to its listener: "SpawnSession" ends in a logged-in customer
// client, "ConnectNow" in a pinned login.
TEST_F(PinnedProcess, PassiveRequestsSpawnASessionAndConnect)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "600"}))
        << appliance.output();
    ASSERT_NE(ask(appliance, 1, "\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", \"key\": \"K\", "
                                "\"token\": \"T\"}").find("\"ok\": true"),
              std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    start({}, "pinned.txt");
    ASSERT_TRUE(waitLog("Updated update token from [")) << log() << readAll(dir_ + "/pinned.txt");

    // A free port for the listener.
    const int probe = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(probe, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t n = sizeof a;
    ::getsockname(probe, reinterpret_cast<sockaddr*>(&a), &n);
    ::close(probe);
    const std::string port = std::to_string(ntohs(a.sin_port));
    ASSERT_NE(ask(appliance, 2,
                  "\"cmd\": \"pinned_config\", \"push_certificate\": true, \"values\": {\"ct\": \"2\", \"plp\": \"" +
                      port + "\"}")
                  .find("\"ok\": true"),
              std::string::npos);

    // The listener is up once a connection is accepted; retry until then.
    const std::string archive = "|Lwire::SpawnPinnedClientSupportSessionDetails|1127|supportSessionKey=SESSIONKEY1|\t";
    std::string details;
    for (char c : archive)
        details += c == '\t' ? std::string("\\t") : std::string(1, c);
    std::string spawn;
    const int64_t end = clocks::monotonicMs() + 90000;
    for (int id = 3; clocks::monotonicMs() < end; ++id) {
        spawn = ask(appliance, id,
                    "\"cmd\": \"passive_connect\", \"port\": " + port +
                        ", \"action\": \"SpawnSession\", \"details\": \"" + details + "\"",
                    60000);
        if (spawn.find("\"reply\"") != std::string::npos || spawn.find("Connection refused") == std::string::npos)
            break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_NE(spawn.find("\"success\": \"1\""), std::string::npos) << spawn << log();
    const std::string ready = ask(appliance, 100,
                                  "\"cmd\": \"wait\", \"event\": \"phase\", \"match\": {\"phase\": \"ready\"}, "
                                  "\"timeout_ms\": 90000",
                                  120000);
    EXPECT_NE(ready.find("\"ok\": true"), std::string::npos) << ready << log();
    const size_t seqAt = ready.find("\"seq\": ");
    ASSERT_NE(seqAt, std::string::npos) << ready;
    const int readySeq = std::atoi(ready.c_str() + seqAt + 7);

    // After the pause that follows a spawn, "ConnectNow" logs the pinned client in.
    const std::string connect = ask(appliance, 101,
                                    "\"cmd\": \"passive_connect\", \"port\": " + port + ", \"action\": \"ConnectNow\"",
                                    60000);
    EXPECT_NE(connect.find("\"success\": \"1\""), std::string::npos) << connect;
    const std::string login = ask(appliance, 102,
                                  "\"cmd\": \"wait\", \"event\": \"pinned_in\", \"match\": {\"name\": "
                                  "\"thinPinnedAuthenticate\"}, \"since\": " + std::to_string(readySeq + 1) +
                                      ", \"timeout_ms\": 60000",
                                  90000);
    EXPECT_NE(login.find("\"ok\": true"), std::string::npos) << login << log();

    CINIFileConfigDB settings(dir_ + "/" + config::kClientSettingsFile, "", 0);
    const std::string identity = settings.readValue("spawnedSessionUPID");
    if (!identity.empty())
        ::kill(static_cast<pid_t>(std::stol(identity.substr(0, identity.find(':')))), SIGKILL);
}

} // namespace
