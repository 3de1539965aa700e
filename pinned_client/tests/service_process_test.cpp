// Real processes of one installation and its service control: "status",
// "kill" and "reconnectNow" on a running pinned client, "control start"
// without a service manager, the unit through systemd-analyze, SIGTERM to a
// connected client, an unpin from the test appliance, and an upgrade that the
// appliance sets off.
#include "client/tests/spawn_program.h"
#include "config/CINIFileConfigDB.h"
#include "config/SettingsFiles.h"
#include "config/site/SiteFile.h"
#include "misc/util/ASingletonApp.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/shexec.h"
#include "misc/util/xdg.h"
#include "misc/util/tests/forged_log_lines.h"
#include "misc/util/tests/temp_dir.h"
#include "pinned_client/tests/covered_home.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/sem.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;
namespace fs = std::filesystem;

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

// Waits for what a test observes (bounded, so a fault fails instead of
// hanging).
bool waitUntil(const std::function<bool()>& done, int timeoutMs = 60000)
{
    const int64_t end = clocks::monotonicMs() + timeoutMs;
    while (!done()) {
        if (clocks::monotonicMs() > end)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

void installProgram(const std::string& from, const std::string& to);

// The appliance's control requests as JSON objects.
struct Control {
    appliancetest::ApplianceProcess& appliance;
    int next = 1;
    nlohmann::json operator()(nlohmann::json request, int timeoutMs = 150000)
    {
        const std::string text = request.dump();
        return raw(text.substr(1, text.size() - 2), timeoutMs);
    }
    // A request given as the JSON text of its fields, for texts that
    // nlohmann does not write (zvtest::jsonText's bytes outside UTF-8).
    nlohmann::json raw(const std::string& fields, int timeoutMs = 150000)
    {
        const int id = next++;
        appliance.child().send("{" + fields + (fields.empty() ? "" : ", ") + "\"id\": " + std::to_string(id) + "}\n");
        const std::string line =
            appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", timeoutMs);
        return line.empty() ? nlohmann::json::object() : nlohmann::json::parse(line, nullptr, false);
    }
    // The first event of the kind from `since` on whose fields hold `match`;
    // an empty object when none came.
    nlohmann::json wait(const std::string& event, nlohmann::json match, int since = 0)
    {
        const nlohmann::json answer = (*this)(
            {{"cmd", "wait"}, {"event", event}, {"match", std::move(match)}, {"since", since}, {"timeout_ms", 120000}});
        return answer.value("ok", false) ? answer.at("match") : nlohmann::json::object();
    }
};

class ServiceProcess : public ::testing::Test {
protected:
    void SetUp() override
    {
        writeSite("127.0.0.1:1", "");
        write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=NOTICE\n");
        fs::create_symlink(ZV_APP_BINARY, dir_ + "/zvclient");
        // The installation's control script, as the build places it.
        fs::create_symlink(fs::path(ZV_APP_BINARY).parent_path() / "control", dir_ + "/control");
        fs::create_directories(dir_ + "/units");
        // No service manager for these processes, wherever the tests run.
        ::setenv("ZV_SYSTEMD_RUN_DIR", (dir_ + "/no-systemd").c_str(), 1);
        ::setenv("ZV_UNIT_DIR", (dir_ + "/units").c_str(), 1);
        ::setenv("XDG_DATA_DIRS", (dir_ + "/nosystem").c_str(), 1);
        ::setenv("XDG_CONFIG_DIRS", (dir_ + "/nosystem").c_str(), 1);
        ::unsetenv("XDG_CONFIG_HOME");
        ::unsetenv("XDG_DATA_HOME");
        ::unsetenv("ZV_PINNED_SERVICE");
    }
    void TearDown() override
    {
        // A detached client is no child of ours: its kill verb ends it.
        if (running()) {
            const pid_t killer = start({"kill"}, "teardown.txt");
            waitExit(killer);
        }
        for (pid_t pid : pids_)
            if (pid > 0) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, nullptr, 0);
            }
        for (const std::string& name : lockNames()) {
            const int semId = ::semget(static_cast<key_t>(ASingletonApp::computeKey(name, true, 0)), 0, 0);
            if (semId >= 0)
                ::semctl(semId, 0, IPC_RMID);
        }
        for (const char* v : {"ZV_SYSTEMD_RUN_DIR", "ZV_UNIT_DIR", "XDG_DATA_DIRS", "XDG_CONFIG_DIRS"})
            ::unsetenv(v);
    }

    void writeSite(const std::string& hosts, const std::string& caDer, const StringMap& more = {})
    {
        StringMap values{{"COMPANY", company_}, {"CLIENT_CNAME", "acme"}, {"BRAND_CNAME", "acme"},
                         {"HOSTS", hosts},      {"WWWHOST", hosts},      {"PRODUCT", "palvero"},
                         {"QA", "0"},           {"IPV6", "0"}};
        for (const auto& [key, value] : more)
            values[key] = value;
        if (!caDer.empty()) {
            values["CACERT"] = joinEscapedList({caDer}, ';');
            values["VERIFY_INTERNAL"] = "1";
        }
        write("server.lic", site::encodeSiteFile(values,
                                                 readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"),
                                                 site::builtinKeys().cipherKey));
    }
    void write(const std::string& name, const std::string& bytes)
    {
        std::ofstream(dir_ + "/" + name, std::ios::binary | std::ios::trunc) << bytes;
    }

    std::string instanceId()
    {
        CINIFileConfigDB settings(dir_ + "/" + config::kClientSettingsFile, "", 0);
        return settings.readValue("instanceID", "", "Pinned");
    }
    std::vector<std::string> lockNames()
    {
        const std::string id = instanceId();
        if (id.empty())
            return {};
        return {"ACME-PC-MAIN" + company_ + "-" + id, "ACME-PC-DRONE" + company_ + "-" + id,
                "ACME-PC-D2DM-SIGNAL-" + id};
    }
    bool lockSetExists(const std::string& name)
    {
        return ::semget(static_cast<key_t>(ASingletonApp::computeKey(name, true, 0)), 0, 0) >= 0;
    }
    // A pinned client of the installation holds its main lock.
    bool running()
    {
        const auto names = lockNames();
        if (names.empty() || !lockSetExists(names[0]))
            return false;
        ASingletonApp probe(names[0], true, nullptr, false);
        probe.setTrustedOwner(::geteuid());
        try {
            if (probe.tryLock(0, false)) {
                probe.unlock(true);
                return false;
            }
        } catch (const std::exception&) {
            return false;
        }
        return true;
    }

    pid_t start(std::vector<std::string> verbs, const std::string& out)
    {
        std::vector<std::string> args{dir_ + "/zvclient", "-pinned"};
        args.insert(args.end(), verbs.begin(), verbs.end());
        return run(ZV_APP_BINARY, args, out);
    }
    pid_t run(const std::string& binary, const std::vector<std::string>& args, const std::string& out)
    {
        const pid_t pid = clienttest::spawnProgram(binary, args, dir_, dir_ + "/" + out);
        pids_.push_back(pid);
        return pid;
    }
    int waitExit(pid_t pid, int timeoutMs = 60000)
    {
        int status = 0;
        if (!waitUntil([&] { return ::waitpid(pid, &status, WNOHANG) != 0; }, timeoutMs))
            return -1;
        std::replace(pids_.begin(), pids_.end(), pid, pid_t(-1));
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    bool alive(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == 0; }

    std::string log() const { return readAll(dir_ + "/log.txt"); }
    bool waitLog(const std::string& needle, size_t n = 1)
    {
        return waitUntil([&] { return count(log(), needle) >= n; });
    }
    std::string userMode() const
    {
        return ::geteuid() == 0 ? "Running in PIN:USR:E mode." : "Running in PIN:USR mode.";
    }
    CINIFileConfigDB pinnedStore()
    {
        return CINIFileConfigDB(dir_ + "/" + config::kInstallSettingsFile, config::kPinnedSettingsSection, 0);
    }
    std::string handler(const std::string& scheme)
    {
        int status = -1;
        const std::string out = shexec_foreground(
            "HOME=" + dir_ + " xdg-mime query default x-scheme-handler/" + scheme, &status, true);
        return status == 0 ? out : std::string();
    }

    // One appliance command; its answer line.
    std::string command(appliancetest::ApplianceProcess& appliance, int id, const std::string& rest)
    {
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + rest + "}\n");
        return appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 60000);
    }

    // The upgrade cases' world: the user's home covered by a fresh
    // directory (where downloads go), an appliance that accepts the pinned
    // login and expects the named upgrade. Skips where mount namespaces are
    // refused; check HasFatalFailure() and IsSkipped() after.
    void startUpgradeAppliance(const std::string& upgradeName)
    {
        home_ = pinnedtest::passwordHome();
        ASSERT_FALSE(home_.empty());
        const int probe = pinnedtest::probeCoveredHome(cover_.path(), home_);
        if (probe == pinnedtest::kNamespacesRefused)
            GTEST_SKIP() << "mount namespaces are not available here";
        ASSERT_EQ(probe, pinnedtest::kCovered);
        ASSERT_TRUE(appliance_.start({"--workdir", applianceDir_.path(), "--lifetime", "900"})) << appliance_.output();
        ASSERT_TRUE(control_({{"cmd", "set"}, {"pinned_answer", {{"action", "success"}, {"key", "K"}, {"token", "T"}}}})
                        .value("ok", false));
        ASSERT_TRUE(control_({{"cmd", "upgrade_expect"}, {"name", upgradeName}}).value("ok", false));
    }
    // The installed client, trusting the offer's signing CA, started under
    // the covered home and logged in: its pid and thin session number.
    void installAndLogIn(const std::string& codesignCa, pid_t& pinned, int& session)
    {
        ASSERT_FALSE(codesignCa.empty());
        writeSite("127.0.0.1:" + std::to_string(appliance_.port()), appliance_.der(),
                  {{"CODE_SIGN_CA_CERTS", codesignCa}});
        // The updater's lines are at INFO.
        write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=INFO\n");
        installProgram(ZV_APP_BINARY, dir_ + "/zvclient");
        fs::create_symlink(fs::path(ZV_APP_BINARY).parent_path() / "script_signtool", dir_ + "/script_signtool");
        pinned = pinnedtest::spawnWithCoveredHome(ZV_APP_BINARY, {dir_ + "/zvclient", "-pinned"}, dir_,
                                                  dir_ + "/pinned.txt", cover_.path(), home_);
        pids_.push_back(pinned);
        const nlohmann::json login = control_.wait("pinned_in", {{"name", "thinPinnedAuthenticate"}});
        ASSERT_FALSE(login.empty()) << log() << readAll(dir_ + "/pinned.txt");
        session = login.at("session").get<int>();
        ASSERT_TRUE(waitLog("Updated update token from [")) << log();
    }

    zvtest::TempDir tmp_{"zv-pinned-svc"};
    std::string dir_ = tmp_.path();
    std::vector<pid_t> pids_;
    std::string company_ = "svc_company_" + std::to_string(::getpid());
    std::string dashed_ = "svc-company-" + std::to_string(::getpid());
    // The upgrade cases' (see startUpgradeAppliance).
    zvtest::TempDir cover_{"zv-pinned-home"};
    std::string home_;
    zvtest::TempDir applianceDir_{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance_;
    Control control_{appliance_};
};

TEST_F(ServiceProcess, StatusKillAndReconnectActOnTheRunningClient)
{
    EXPECT_EQ(waitExit(start({"status"}, "status0.txt")), 1) << "none runs yet";
    // One line on standard output, beside what the log writes to standard error.
    EXPECT_NE(readAll(dir_ + "/status0.txt").find("pinned client not running\n"), std::string::npos)
        << readAll(dir_ + "/status0.txt");
    const pid_t pinned = start({}, "pinned.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    EXPECT_EQ(waitExit(start({"status"}, "status1.txt")), 0);
    EXPECT_NE(readAll(dir_ + "/status1.txt").find("pinned client running (pid " + std::to_string(pinned) + ")\n"),
              std::string::npos)
        << readAll(dir_ + "/status1.txt");
    EXPECT_TRUE(alive(pinned)) << "status asks nobody to quit";

    EXPECT_EQ(waitExit(start({"reconnectNow"}, "reconnect.txt")), 0);
    // The running client takes the request up and clears it.
    EXPECT_TRUE(waitUntil([&] { return pinnedStore().readValue("reconnect_now", "absent") == ""; })) << log();

    EXPECT_EQ(waitExit(start({"kill"}, "kill.txt")), 0) << readAll(dir_ + "/kill.txt");
    EXPECT_EQ(waitExit(pinned), 0);
    EXPECT_EQ(waitExit(start({"status"}, "status2.txt")), 1);
}

TEST_F(ServiceProcess, ControlStartWithoutAServiceManagerStartsTheClientDetached)
{
    // A first run gives the installation its instance id.
    EXPECT_EQ(waitExit(start({"status"}, "status0.txt")), 1);
    ::setenv("ZV_PINNED_SERVICE", "acme-ps-1-1", 1);
    const pid_t control = run("/bin/sh", {"/bin/sh", dir_ + "/control", "start"}, "control.txt");
    ::unsetenv("ZV_PINNED_SERVICE");
    EXPECT_EQ(waitExit(control), 0) << readAll(dir_ + "/control.txt");
    ASSERT_TRUE(waitLog(userMode())) << log();
    EXPECT_TRUE(waitUntil([&] { return running(); }));
    EXPECT_TRUE(fs::is_empty(dir_ + "/units")) << "no unit without a service manager";
    EXPECT_EQ(waitExit(start({"status"}, "status1.txt")), 0);
}

TEST_F(ServiceProcess, TheUnitPassesSystemdVerification)
{
    ::setenv("ZV_PINNED_SERVICE", "acme-ps-0A0B0C0D-17", 1);
    int status = -1;
    const std::string unit = shexec_foreground_args({"/bin/sh", dir_ + "/control", "unit", dir_ + "/units"}, &status,
                                                    true);
    ::unsetenv("ZV_PINNED_SERVICE");
    ASSERT_EQ(status, 0);
    ASSERT_EQ(unit, dir_ + "/units/acme-ps-0A0B0C0D-17.service");
    const std::string text = readAll(unit);
    for (const std::string& line :
         {"ExecStart=\"" + dir_ + "/zvclient\" -pinned\n", std::string("Restart=always\n"),
          std::string("KillMode=process\n"), std::string("StandardError=journal\n"),
          std::string("Environment=NO_SESSION_RESUME=1\n")})
        EXPECT_NE(text.find(line), std::string::npos) << line << text;
    const std::string verify = shexec_foreground_args({"systemd-analyze", "verify", unit}, &status, false, true);
    EXPECT_EQ(status, 0) << verify;

    // Written once: a unit that is there is kept.
    write("units/acme-ps-0A0B0C0D-17.service", "[Service]\nExecStart=/bin/true\n");
    ::setenv("ZV_PINNED_SERVICE", "acme-ps-0A0B0C0D-17", 1);
    shexec_foreground_args({"/bin/sh", dir_ + "/control", "unit", dir_ + "/units"}, &status, true);
    ::unsetenv("ZV_PINNED_SERVICE");
    EXPECT_EQ(readAll(unit), "[Service]\nExecStart=/bin/true\n");
}

TEST_F(ServiceProcess, SigtermEndsAConnectedClientWithZero)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "600"})) << appliance.output();
    ASSERT_NE(command(appliance, 1,
                      "\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", \"key\": \"K\", "
                      "\"token\": \"T\"}")
                  .find("\"ok\": true"),
              std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    const pid_t pinned = start({}, "pinned.txt");
    ASSERT_TRUE(waitLog("Updated update token from [")) << log() << readAll(dir_ + "/pinned.txt");
    ::kill(pinned, SIGTERM);
    EXPECT_EQ(waitExit(pinned), 0) << log();
    EXPECT_NE(command(appliance, 2, "\"cmd\": \"wait\", \"event\": \"thin_closed\", \"timeout_ms\": 30000")
                  .find("\"ok\": true"),
              std::string::npos);
    EXPECT_TRUE(waitLog("ending on signal 15")) << log();
}

TEST_F(ServiceProcess, AnUninstallationThatKeepsTheFilesKeepsThePinnedSettings)
{
    for (const bool preserve : {true, false}) {
        SCOPED_TRACE(preserve);
        pinnedStore().writeValue("connection_type", "2");
        pinnedStore().writeValue("authKey", "stand-in key");
        std::vector<std::string> args{dir_ + "/zvclient", "-uninstall", "silent"};
        if (preserve)
            args.push_back("preserve_files");
        EXPECT_EQ(waitExit(run(ZV_APP_BINARY, args, "uninstall.txt")), 0) << readAll(dir_ + "/uninstall.txt");
        EXPECT_EQ(pinnedStore().readValue("connection_type"), preserve ? "2" : "");
        // Removing the lock sets is no error.
        EXPECT_EQ(log().find("ERROR>removeLock"), std::string::npos) << log();
        // An upgrade's uninstallation does not ask the client to unpin.
        if (preserve) {
            EXPECT_EQ(pinnedStore().readValue("external_uninstall_state"), "");
        }
    }
}

TEST_F(ServiceProcess, AnUnpinFromTheApplianceRemovesHandlersLocksAndUnit)
{
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "600"})) << appliance.output();
    ASSERT_NE(command(appliance, 1,
                      "\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"success\", \"key\": \"K2\", "
                      "\"token\": \"T\"}")
                  .find("\"ok\": true"),
              std::string::npos);
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());

    // Pinned with a key, then set up: handlers, and control starts it.
    EXPECT_EQ(waitExit(run(ZV_APP_BINARY, {dir_ + "/zvclient", "--pinned-setup", "SETUP-KEY"}, "pin.txt")), 0)
        << readAll(dir_ + "/pin.txt");
    EXPECT_EQ(waitExit(start({"setup"}, "setup.txt")), 0) << readAll(dir_ + "/setup.txt");
    EXPECT_EQ(handler("pinned-" + dashed_), xdgDesktopFileName("pinned-" + dashed_));
    EXPECT_EQ(handler("pinned-poke-" + dashed_), xdgDesktopFileName("pinned-poke-" + dashed_));
    ASSERT_TRUE(waitLog("Updated update token from [")) << log();
    const std::string service = "acme-ps-" + instanceId() + "-" + pinnedStore().readValue("serviceInstanceID");
    write("units/" + service + ".service", "[Service]\nExecStart=/bin/true\n");
    const std::vector<std::string> locks = lockNames();
    ASSERT_TRUE(lockSetExists(locks[0]));

    EXPECT_NE(command(appliance, 2, "\"cmd\": \"pinned_unpin\", \"reason\": \"\"").find("\"ok\": true"),
              std::string::npos);
    // The client ends and the silent uninstallation it starts cleans up.
    EXPECT_TRUE(waitLog(">uninstalled\n")) << log();
    EXPECT_TRUE(waitUntil([&] { return pinnedStore().readValue("authKey").empty(); })) << log();
    EXPECT_TRUE(waitUntil([&] { return !lockSetExists(locks[0]); })) << log();
    EXPECT_FALSE(lockSetExists(locks[1]));
    EXPECT_FALSE(fs::exists(dir_ + "/units/" + service + ".service"));
    EXPECT_EQ(handler("pinned-" + dashed_), "");
    EXPECT_EQ(handler("pinned-poke-" + dashed_), "");
    EXPECT_FALSE(running());
}

// The appliance's reasons for a refused login and for the unpinning that
// follows never make log lines of their own: every line of the log begins
// with the log's own head, and the reasons show escaped.
TEST_F(ServiceProcess, TheAppliancesReasonsNeverForgeALogLine)
{
    std::string reason, shown;
    for (const zvtest::ForgedLogText& t : zvtest::forgedLogTexts()) {
        reason += std::string(reason.empty() ? "" : " / ") + t.text;
        shown += std::string(shown.empty() ? "" : " / ") + t.escaped;
    }
    zvtest::TempDir applianceDir{"zv-pinned-appl"};
    appliancetest::ApplianceProcess appliance;
    ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--lifetime", "600"})) << appliance.output();
    Control control{appliance};
    ASSERT_TRUE(control
                    .raw("\"cmd\": \"set\", \"pinned_answer\": {\"action\": \"failure\", \"reason\": "
                         + zvtest::jsonText(reason) + "}")
                    .value("ok", false));
    writeSite("127.0.0.1:" + std::to_string(appliance.port()), appliance.der());
    write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=INFO\n");
    pinnedStore().writeValue("setup:unpin_on_auth_failure", "1");
    start({}, "pinned.txt");
    ASSERT_TRUE(waitLog("Unpinning client from server with reason: ")) << log() << readAll(dir_ + "/pinned.txt");
    EXPECT_NE(log().find("] with reason " + shown + "\n"), std::string::npos) << log();
    EXPECT_NE(log().find("Unpinning client from server with reason: " + shown + "\n"), std::string::npos) << log();
    EXPECT_EQ(zvtest::notALogLine(log()), "") << log();
}

// The installation's program as a file of its own inside it (a link to the
// build's where the file system allows): the upgrade runs the old program
// only when it resolves inside the installation.
void installProgram(const std::string& from, const std::string& to)
{
    std::error_code ec;
    fs::remove(to, ec);
    fs::create_hard_link(from, to, ec);
    if (ec)
        fs::copy_file(from, to, ec);
    ASSERT_FALSE(ec) << ec.message();
}

std::string quoted(const std::string& text) { return "'" + text + "'"; }

// A stand-in installer: unpacks "the new build" (the same program, a file in
// a subfolder, settings to merge, and what the copy must leave behind) beside
// itself and runs its upgrade verb against the installation that started it.
std::string standInInstaller(const std::string& out)
{
    const fs::path app = fs::path(ZV_APP_BINARY).parent_path();
    return "#!/bin/sh\n"
           "out=" + quoted(out) + "\n"
           "echo \"args: $*\" > \"$out/installer.txt\"\n"
           "old=\n"
           "while [ $# -gt 0 ]; do\n"
           "  if [ \"$1\" = --old-dir ]; then old=$2; shift; fi\n"
           "  shift\n"
           "done\n"
           "new=\"$(dirname \"$0\")/unpack\"\n"
           "mkdir -p \"$new/lib/plugins\" \"$new/tmp\" \"$new/logs\" || exit 1\n"
           "ln -f " + quoted(ZV_APP_BINARY) + " \"$new/zvclient\" 2>/dev/null || cp " + quoted(ZV_APP_BINARY) +
           " \"$new/zvclient\" || exit 1\n"
           "ln -s " + quoted((app / "script_signtool").string()) + " \"$new/script_signtool\"\n"
           "cp \"$old/server.lic\" \"$old/blog.ini\" \"$new/\" || exit 1\n"
           "echo 'new build' > \"$new/lib/plugins/new-build.txt\"\n"
           "printf '[Pinned]\\nshipped_value=new\\n' > \"$new/settings-init.ini\"\n"
           "printf '[Pinned]\\nauthKey=of the unpack folder\\n' > \"$new/settings.ini\"\n"
           "echo scratch > \"$new/tmp/scratch.txt\"\n"
           "echo old > \"$new/logs/old.log\"\n"
           "\"$new/zvclient\" -pinned upgrade \"$old\" \"$0\" >> \"$out/upgrade.txt\" 2>&1\n"
           "echo \"upgrade exit $?\" >> \"$out/installer.txt\"\n"
           // The signature follows the script in the signed file: the shell
           // must stop before it, or it runs the DER bytes as commands.
           "exit 0\n";
}

// An installed pinned client upgraded end to end: the appliance asks for it
// on the pinned connection, the upgrade connection downloads a signed
// installer into the home directory, the installer unpacks the new build and
// runs its upgrade verb, and the client restarted from the installation logs
// in again with the settings carried over. The processes run with a fresh
// directory over the user's home, where the download goes.
TEST_F(ServiceProcess, AnUpgradeFromTheApplianceLeavesTheNewBuildRunningFromTheInstallation)
{
    zvtest::TempDir outputs{"zv-pinned-upgrade-out"};
    startUpgradeAppliance("pinned upgrade e2e");
    if (HasFatalFailure() || IsSkipped())
        return;
    Control& control = control_;
    const std::string& home = home_;
    const nlohmann::json offer = control(
        {{"cmd", "offer_update"}, {"name", "setup.sh"}, {"args", "--quiet"}, {"content", standInInstaller(outputs.path())}});
    pinnedStore().writeValue("shipped_value", "old");
    pinnedStore().writeValue("kept_value", "old");
    pid_t first = -1;
    int firstSession = 0;
    installAndLogIn(readAll(offer.value("codesign_ca", "")), first, firstSession);
    if (HasFatalFailure())
        return;

    ASSERT_TRUE(control({{"cmd", "pinned_begin_upgrade"}, {"name", "pinned upgrade e2e"}}).value("ok", false));
    EXPECT_EQ(control.wait("upgrade_answer", nlohmann::json::object()).value("answer", ""), "need update") << log();
    EXPECT_FALSE(control.wait("update_sent", nlohmann::json::object()).empty()) << log();
    // The started installer ends the process with 0: after the idle status
    // ("2") the appliance hears at most that an upgrade runs ("1"), never
    // that one ended (3 or 4 would send "0" or "2" again).
    EXPECT_EQ(waitExit(first, 120000), 0) << log();
    const nlohmann::json closed = control.wait("thin_closed", {{"session", firstSession}});
    ASSERT_FALSE(closed.empty());
    std::vector<std::string> reports;
    const nlohmann::json environment = control({{"cmd", "events"}, {"event", "thin_environment"}});
    for (const nlohmann::json& e : environment.value("events", nlohmann::json::array()))
        if (e.value("session", -1) == firstSession && e.at("values").contains("306"))
            reports.push_back(e.at("values").at("306").get<std::string>());
    ASSERT_FALSE(reports.empty());
    EXPECT_EQ(reports.front(), "2");
    EXPECT_LE(reports.size(), 2u) << ::testing::PrintToString(reports);
    EXPECT_EQ(reports.back(), reports.size() == 1 ? "2" : "1") << ::testing::PrintToString(reports);
    // Nor does its log hold the thread's end (report 3 or 4).
    for (const char* end : {"Upgrade protocol completed", "caught exception trying to upgrade"})
        EXPECT_EQ(log().find(end), std::string::npos) << end << "\n" << log();
    EXPECT_TRUE(waitLog("codesign verification passed")) << log();

    // The restarted client: a new login with the carried-over key, and ready
    // for the next upgrade.
    const nlohmann::json again =
        control.wait("pinned_in", {{"name", "thinPinnedAuthenticate"}}, closed.at("seq").get<int>());
    ASSERT_FALSE(again.empty()) << log() << readAll(outputs.file("installer.txt")) << readAll(outputs.file("upgrade.txt"));
    const int secondSession = again.at("session").get<int>();
    EXPECT_NE(secondSession, firstSession);
    EXPECT_EQ(again.at("fields").value("auth_key", ""), "K");
    EXPECT_FALSE(control.wait("thin_environment", {{"session", secondSession}, {"values", {{"306", "2"}}}}).empty());
    EXPECT_TRUE(running());

    EXPECT_NE(readAll(outputs.file("installer.txt")).find("args: --quiet --old-dir " + dir_ + "/\n"),
              std::string::npos)
        << readAll(outputs.file("installer.txt"));
    EXPECT_NE(readAll(outputs.file("installer.txt")).find("upgrade exit 0\n"), std::string::npos)
        << readAll(outputs.file("upgrade.txt")) << log();
    // The new build is installed: its program a file of its own, its
    // subfolder; neither the unpack folder's settings, temporary files nor
    // logs.
    struct stat program {};
    ASSERT_EQ(::lstat((dir_ + "/zvclient").c_str(), &program), 0);
    EXPECT_TRUE(S_ISREG(program.st_mode));
    EXPECT_EQ(program.st_nlink, 1u) << "copied in, not the installation's first link";
    EXPECT_EQ(readAll(dir_ + "/lib/plugins/new-build.txt"), "new build\n");
    EXPECT_FALSE(fs::exists(dir_ + "/tmp/scratch.txt"));
    EXPECT_FALSE(fs::exists(dir_ + "/logs"));
    EXPECT_EQ(pinnedStore().readValue("shipped_value"), "new");
    EXPECT_EQ(pinnedStore().readValue("kept_value"), "old");
    EXPECT_EQ(pinnedStore().readValue("authKey").rfind("~!sv1~", 0), 0u);
    // The restarted client cleaned up after the upgrade.
    EXPECT_TRUE(waitUntil([&] { return pinnedStore().readValue("cleanup_unpack_folder", "absent").empty(); }))
        << log();
    EXPECT_TRUE(waitUntil([&] { return pinnedStore().readValue("cleanup_installer", "absent").empty(); }));
    for (const auto& entry : fs::recursive_directory_iterator(dir_ + "/tmp"))
        EXPECT_NE(entry.path().filename(), "new-build.txt") << "unpack folder left: " << entry.path();
    // The download went to the covering home, never the real one.
    const std::string logged = log();
    const std::string saved = "temp saveFilename: ";
    const size_t at = logged.find(saved);
    ASSERT_NE(at, std::string::npos) << logged;
    const std::string download = logged.substr(at + saved.size(), logged.find('\n', at) - at - saved.size());
    ASSERT_EQ(download.rfind(home, 0), 0u) << download;
    EXPECT_TRUE(fs::is_directory(cover_.path() + "/.local/share/acme-au")) << download;
    EXPECT_FALSE(fs::exists(download)) << "the real home holds " << download;
    // The restarted client's set-up reset the updater: the download is gone.
    EXPECT_FALSE(fs::exists(cover_.path() + download.substr(home.size()))) << download;
    EXPECT_EQ(pinnedStore().readValue("autoupdate_installer"), "");
}

// An update whose installer fails its signature check, or runs in the
// foreground (an ".msi" name) and fails, changes nothing: the client keeps
// its locks and its connection mode, and the appliance hears of the failure.
// One whose foreground installer succeeds ends the client as a started
// installer does. Either way a child the installer leaves in the background
// on its output (as one that restarts a service may) keeps nobody waiting.
TEST_F(ServiceProcess, ARefusedUpdateLeavesTheClientRunningWithItsLocksAndMode)
{
    startUpgradeAppliance("pinned upgrade refused");
    if (HasFatalFailure() || IsSkipped())
        return;
    Control& control = control_;
    const std::string holderPid = dir_ + "/holder.pid";
    const auto installer = [&](int status, bool child = false) {
        return "#!/bin/sh\ntouch " + dir_ + "/installer-ran\n" +
               (child ? "sleep 3600 &\necho $! > " + holderPid + "\n" : std::string()) + "exit " +
               std::to_string(status) + "\n";
    };
    // The background child goes whatever the case's outcome.
    const auto endHolder = [&] {
        const pid_t holder = static_cast<pid_t>(std::atoi(readAll(holderPid).c_str()));
        if (holder > 0)
            ::kill(holder, SIGKILL);
        fs::remove(holderPid);
    };
    struct HolderGuard {
        std::function<void()> end;
        ~HolderGuard() { end(); }
    } holderGuard{endHolder};
    struct Refusal {
        const char* name;
        const char* signer;
        int status;
        bool child;
        const char* why;
    };
    const Refusal refusals[] = {
        {"setup.sh", "other", 0, false, "codesign verification failed"},
        {"setup.sh", "none", 0, false, "codesign verification failed"},
        {"setup.msi", "ca", 3, false, "the update's installer failed with status 3; going on as before"},
        {"setup.msi", "ca", 3, true, "the update's installer failed with status 3; going on as before"},
    };
    const nlohmann::json first = control({{"cmd", "offer_update"}, {"name", refusals[0].name},
                                          {"signer", refusals[0].signer}, {"content", installer(0)}});
    pid_t pinned = -1;
    int session = 0;
    installAndLogIn(readAll(first.value("codesign_ca", "")), pinned, session);
    if (HasFatalFailure())
        return;
    // An update being started sets the online heartbeat 30 minutes ahead;
    // the client's own writes (at set-up and each connect) are of the past.
    auto heartbeatAhead = [&] {
        const std::string value = pinnedStore().readValue("online_heartbeat", "0");
        return std::strtoll(value.c_str(), nullptr, 10) > static_cast<long long>(::time(nullptr));
    };

    for (const Refusal& r : refusals) {
        SCOPED_TRACE(std::string(r.name) + " signed by " + r.signer + (r.child ? " with a child" : ""));
        const size_t ends = count(log(), "upgrade status 4: ");
        const size_t whys = count(log(), r.why);
        if (&r != &refusals[0]) {
            ASSERT_TRUE(control({{"cmd", "offer_update"}, {"name", r.name}, {"signer", r.signer},
                                 {"content", installer(r.status, r.child)}})
                            .value("ok", false));
        }
        const int since = static_cast<int>(control({{"cmd", "events"}}).at("events").size());
        ASSERT_TRUE(control({{"cmd", "pinned_begin_upgrade"}, {"name", "pinned upgrade refused"}}).value("ok", false));
        EXPECT_FALSE(control.wait("update_sent", nlohmann::json::object()).empty()) << log();
        ASSERT_TRUE(waitLog("upgrade status 4: ", ends + 1)) << log();
        EXPECT_EQ(count(log(), r.why), whys + 1) << log();
        // The run's end reaches the appliance: held back ("0") until the
        // updater's back-off has passed.
        EXPECT_FALSE(
            control.wait("thin_environment", {{"session", session}, {"values", {{"306", "0"}}}}, since).empty())
            << log();
        EXPECT_TRUE(alive(pinned));
        EXPECT_TRUE(running()) << log();
        EXPECT_EQ(waitExit(start({"status"}, "status.txt")), 0) << readAll(dir_ + "/status.txt");
        // A second client of the installation does not start beside it.
        EXPECT_EQ(waitExit(start({"nomulti"}, "second.txt")), 0) << readAll(dir_ + "/second.txt");
        EXPECT_TRUE(alive(pinned));
        EXPECT_EQ(pinnedStore().readValue("connection_type", "absent"), "absent");
        EXPECT_FALSE(heartbeatAhead()) << pinnedStore().readValue("online_heartbeat", "absent");
        // Only a verified installer ran.
        EXPECT_EQ(fs::exists(dir_ + "/installer-ran"), std::string(r.signer) == "ca");
        EXPECT_EQ(fs::exists(holderPid), r.child);
        fs::remove(dir_ + "/installer-ran");
        endHolder();
    }
    EXPECT_EQ(count(log(), "upgrade status 4: exception during upgrade: update refused"), 2u) << log();
    EXPECT_EQ(count(log(), "nomulti was present, and another instance is already running"), 4u) << log();
    // One login all along.
    EXPECT_TRUE(control({{"cmd", "events"}, {"event", "thin_closed"}}).value("events", nlohmann::json::array()).empty());

    // A foreground installer that succeeds, its child still holding its
    // output: the client ends with 0.
    ASSERT_TRUE(
        control({{"cmd", "offer_update"}, {"name", "setup.msi"}, {"content", installer(0, true)}}).value("ok", false));
    ASSERT_TRUE(control({{"cmd", "pinned_begin_upgrade"}, {"name", "pinned upgrade refused"}}).value("ok", false));
    EXPECT_EQ(waitExit(pinned, 120000), 0) << log();
    EXPECT_TRUE(fs::exists(dir_ + "/installer-ran"));
    EXPECT_EQ(count(log(), "the update's installer finished; ending"), 1u) << log();
    EXPECT_TRUE(fs::exists(holderPid));
}

} // namespace
