// The program itself against the test appliance: it logs in, stays
// connected through heartbeats, comes back after a dropped link and an
// appliance restart, ends when the appliance ends the session, refuses a
// wrong key, works through proxies, removes itself after its idle limit, and
// ends on SIGTERM.
#include <gtest/gtest.h>

#include "config/site/SiteFile.h"
#include "client/tests/spawn_program.h"
#include "connection/tests/proxy_peers.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/forged_log_lines.h"
#include "misc/util/tests/temp_dir.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

constexpr const char* kKey = "SESSIONKEY1";

// The text after the first marker up to the first character that ends it,
// "" when there is no marker.
template <class Ends>
std::string textAfter(const std::string& text, const std::string& marker, Ends ends)
{
    const size_t at = text.find(marker);
    if (at == std::string::npos)
        return "";
    const auto begin = text.begin() + static_cast<std::ptrdiff_t>(at + marker.size());
    return std::string(begin, std::find_if(begin, text.end(), ends));
}

// The first "N:R:H" after the marker.
std::string addressAfter(const std::string& text, const std::string& marker)
{
    return textAfter(text, marker, [](char c) { return (c < '0' || c > '9') && c != ':'; });
}

// The text after marker up to the end of its map entry (a value of escaped
// map text inside a JSON string).
std::string valueAfter(const std::string& text, const std::string& marker)
{
    return textAfter(text, marker, [](char c) { return c == ';' || c == '"' || c == '\\'; });
}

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

// The child processes of a process (every thread's list).
std::string childrenOf(pid_t pid)
{
    std::string all;
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    DIR* dir = ::opendir(tasks.c_str());
    if (dir == nullptr)
        return all;
    while (dirent* e = ::readdir(dir))
        if (e->d_name[0] != '.')
            all += readAll(tasks + "/" + e->d_name + "/children");
    ::closedir(dir);
    return all;
}

// A JSON string of a text (the policy texts hold backslashes, peer texts
// control bytes).
std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    for (char c : text) {
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
            char code[8];
            std::snprintf(code, sizeof code, "\\u%04x", static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += code;
            continue;
        }
        if (c == '\\' || c == '"')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

class CustomerSession : public ::testing::Test {
protected:
    void TearDown() override
    {
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
    }

    // The appliance with these further arguments, and a site file naming it.
    void startAppliance(std::vector<std::string> extra = {})
    {
        std::vector<std::string> args{"--workdir", applianceDir_.path(), "--session-key", kKey, "--lifetime", "600"};
        args.insert(args.end(), extra.begin(), extra.end());
        ASSERT_TRUE(appliance_.start(args)) << appliance_.output();
        writeSite("127.0.0.1:" + std::to_string(appliance_.port()));
    }

    void writeSite(const std::string& hosts, const std::string& webHost = "")
    {
        // The session lock is per company and user: tests running side by
        // side must not replace each other's client.
        const std::string company = "demo_company_" + std::to_string(::getpid());
        const std::string bytes = site::encodeSiteFile(
            {{"COMPANY", company}, {"HOSTS", hosts}, {"WWWHOST", webHost.empty() ? hosts : webHost},
             {"PRODUCT", product_}, {"QA", "0"}, {"IPV6", "0"},
             {"CACERT", joinEscapedList({appliance_.der()}, ';')}, {"VERIFY_INTERNAL", "1"}},
            readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey);
        write("server.lic", bytes, 0644);
        write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=INFO\n", 0644);
        if (!std::filesystem::exists(dir_ + "/zvclient"))
            std::filesystem::create_symlink(ZV_APP_BINARY, dir_ + "/zvclient");
    }

    std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600)
    {
        const std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(path.c_str(), mode);
        return path;
    }

    // The program with the key information in a file of its own.
    pid_t startClient(const std::string& keyInfo, std::vector<std::string> extra = {})
    {
        write("key.txt", keyInfo, 0600);
        std::vector<std::string> args{dir_ + "/zvclient", "--qc-key-info", "@" + dir_ + "/key.txt"};
        args.insert(args.end(), extra.begin(), extra.end());
        return pid_ = spawn(args);
    }

    pid_t spawn(const std::vector<std::string>& all)
    {
        return clienttest::spawnProgram(ZV_APP_BINARY, all, dir_, dir_ + "/err.txt");
    }

    // The exit status (128 + signal for a signal); -1 when it did not end in time.
    int waitExit(int timeoutMs = 60000)
    {
        const int64_t end = clocks::monotonicMs() + timeoutMs;
        int status = 0;
        while (::waitpid(pid_, &status, WNOHANG) == 0) {
            if (clocks::monotonicMs() > end)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
        pid_ = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

    std::string log() const { return readAll(dir_ + "/log.txt"); }

    // Waits until the log holds the needle n times; bounded.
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

    // refusable: the command may fail (a refused transfer).
    std::string command(const std::string& members, bool refusable = false)
    {
        const int id = ++lastId_;
        appliance_.child().send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        // Every command answers within its own bounded waits (a shell read's
        // 30 s, a shell opening's grant, stream and three handshake payloads):
        // the answer is waited for beyond them, never raced against one.
        const std::string answer =
            appliance_.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 180000);
        if (!refusable) {
            EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << members << " -> " << answer;
        }
        return answer;
    }

    // A representative (gsnumber 5) allowed a shell whose commands are
    // checked against a block-list, the conference's prompt pattern, and a
    // recording into the appliance's "log" mailbox; the answer to its
    // request for a shell.
    std::string openRecordedShell()
    {
        command("\"cmd\": \"conference_values\", \"values\": {\"command_shell_filtering_regex_list\": \"0=[$] \"}");
        command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\", \"values\": "
                "{\"perm_remote_shell_whitelist\": \"2\", \"perm_remote_shell_filter_commands\": \"rm.*\"}");
        const std::string box = command("\"cmd\": \"mailbox\", \"name\": \"log\", \"raw\": true");
        const std::string logAddress = addressAfter(box, "\"address\": \"");
        EXPECT_FALSE(logAddress.empty()) << box;
        command("\"cmd\": \"reply_rule\", \"service\": \"SupportDesk\", \"action\": \"RequestShellRecorderInfo\", "
                "\"values\": {\"recorderInfo\": \"RI-1\"}");
        command("\"cmd\": \"reply_rule\", \"service\": \"SupportDesk\", \"action\": \"StartRemoteShellLog\", "
                "\"values\": {\"success\": \"1\", \"logAddress\": \"" + logAddress + "\"}");
        return command("\"cmd\": \"shell_open\", \"from_gsnumber\": \"5\", \"preferredShells\": \"\", \"wait_ms\": 20000");
    }

    // "running" or "not running", as "-status" tells.
    std::string statusOfSessions()
    {
        const pid_t saved = pid_;
        ::unlink((dir_ + "/err.txt").c_str());
        pid_ = spawn({dir_ + "/zvclient", "-status"});
        waitExit(30000);
        pid_ = saved;
        const std::string out = readAll(dir_ + "/err.txt");
        return out.find("not running") != std::string::npos ? "not running"
               : out.find("running") != std::string::npos  ? "running"
                                                           : out;
    }

    void expectKeyNeverInTheClear()
    {
        EXPECT_EQ(log().find(kKey), std::string::npos) << "the session key reached the log";
        EXPECT_EQ(readAll(dir_ + "/settings-cc.ini").find(kKey), std::string::npos)
            << "the session key was stored in the clear";
    }

    zvtest::TempDir tmp_{"zv-cust-e2e"};
    std::string dir_ = tmp_.path();
    zvtest::TempDir applianceDir_{"zv-cust-appl"};
    appliancetest::ApplianceProcess appliance_;
    pid_t pid_ = -1;
    int lastId_ = 0;
    std::string product_ = "palvero";
};

TEST_F(CustomerSession, LogsInStaysUpThroughHeartbeatsAndEndsWhenTheApplianceEndsIt)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const pid_t client = pid_;
    // The brain hears that the session is ready, with the session's gateway key.
    const std::string ready = command("\"cmd\": \"wait\", \"event\": \"message\", \"match\": "
                                      "{\"service\": \"Director\", \"action\": \"GatewaySessionClientIsReady\"}, "
                                      "\"timeout_ms\": 20000");
    EXPECT_NE(ready.find("GatewaySessionClientIsReady"), std::string::npos) << ready;

    // The conference context is up: its server context answers an echo.
    const std::string rep = appliancetest::field(command("\"cmd\": \"mailbox\", \"name\": \"rep\""), "address");
    command("\"cmd\": \"push\", \"service\": \"LocalService\", \"values\": {\"action\": \"Echo\", "
            "\"message\": \"hi\", \"responseAddress\": \"" + rep + "\"}");
    const std::string echoed = command("\"cmd\": \"wait\", \"event\": \"message\", \"match\": "
                                       "{\"mailbox\": \"rep\", \"action\": \"Echoed\"}, \"timeout_ms\": 20000");
    EXPECT_NE(echoed.find("\"message\": \"hi\""), std::string::npos) << echoed;

    // Several heartbeat limits pass with the link kept up by PING/PONG.
    const std::string since = command("\"cmd\": \"events\", \"event\": \"control_in\"");
    std::this_thread::sleep_for(7s);
    const std::string later = command("\"cmd\": \"events\", \"event\": \"control_in\"");
    EXPECT_GE(count(later, "\"PONG\"") - count(since, "\"PONG\""), 4u) << later;
    EXPECT_EQ(log().find("connection to the appliance lost"), std::string::npos) << log();
    EXPECT_EQ(count(command("\"cmd\": \"events\", \"event\": \"link_up\""), "\"link_up\""), 1u);
    EXPECT_EQ(statusOfSessions(), "running");
    EXPECT_EQ(childrenOf(client), "") << "no child process during a session";

    // Another session's end is not this one's: an echo pushed after it is
    // still answered, and the session goes on.
    command("\"cmd\": \"push\", \"service\": \"SupportDesk\", \"values\": {\"action\": \"TerminateSession\", "
            "\"gskey\": \"someone-else\"}");
    command("\"cmd\": \"push\", \"service\": \"LocalService\", \"values\": {\"action\": \"Echo\", "
            "\"message\": \"still here\", \"responseAddress\": \"" + rep + "\"}");
    const std::string again = command("\"cmd\": \"wait\", \"event\": \"message\", \"match\": "
                                      "{\"mailbox\": \"rep\", \"action\": \"Echoed\", \"values\": {\"message\": \"still here\"}}, "
                                      "\"timeout_ms\": 20000");
    EXPECT_NE(again.find("\"message\": \"still here\""), std::string::npos) << again;
    EXPECT_EQ(log().find("ending the session"), std::string::npos) << log();
    EXPECT_EQ(statusOfSessions(), "running");

    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
    EXPECT_NE(log().find("ending the session -- the appliance ended the session"), std::string::npos);
    EXPECT_EQ(statusOfSessions(), "not running") << "the session lock is free again";
    EXPECT_EQ(readAll(dir_ + "/settings-cc.ini").find("spawnedSessionUPID=\"" + std::to_string(client)),
              std::string::npos);
    expectKeyNeverInTheClear();
}

// A representative's chat line reaches a client without a user interface:
// it says that a line was dropped and how long it was, never its words. No
// connection warns about proxy settings nobody made.
TEST_F(CustomerSession, LogsADroppedChatLinesLengthNeverItsTextAndNoWarningForAbsentProxySettings)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 20000");
    ASSERT_TRUE(waitLog("system information served at ")) << log();
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\"");
    command("\"cmd\": \"chat_send\", \"from_gsnumber\": \"5\", \"body\": \"CHAT-WORDS-4711\"");
    ASSERT_TRUE(waitLog("chat line of 15 bytes dropped -- no user interface")) << log();
    const std::string lines = log();
    EXPECT_EQ(lines.find("CHAT-WORDS-4711"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Proxy settings in"), std::string::npos) << lines;
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(CustomerSession, RecordsItsProcessIdentityWhileItRuns)
{
    startAppliance();
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const std::string settings = readAll(dir_ + "/settings-cc.ini");
    EXPECT_NE(settings.find("spawnedSessionUPID=\"" + std::to_string(pid_) + ":"), std::string::npos) << settings;
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0);
    EXPECT_NE(readAll(dir_ + "/settings-cc.ini").find("spawnedSessionUPID=\"\""), std::string::npos);
}

TEST_F(CustomerSession, WrongSessionKeyEndsWithTheAuthenticationError)
{
    startAppliance();
    startClient("NOT-THE-KEY");
    EXPECT_EQ(waitExit(), 1) << log();
    EXPECT_NE(log().find("Error Communicating with Server (1ca) - authentication failed"), std::string::npos)
        << log();
    EXPECT_NE(readAll(dir_ + "/err.txt").find("Error Communicating with Server (1ca) - authentication failed"),
              std::string::npos);
    EXPECT_EQ(log().find("NOT-THE-KEY"), std::string::npos);
    EXPECT_EQ(statusOfSessions(), "not running");
}

// A stored key protected under another master key (this user's key file
// made anew): each run sends nothing, leaves the stored value as it is and
// ends with the reason on standard error.
TEST_F(CustomerSession, AStoredKeyUnderAnotherMasterKeyIsNeverSent)
{
    startAppliance();
    startClient(kKey, {"-status"});
    ASSERT_EQ(waitExit(), 1);  // "not running", with the key stored
    const std::string settings = readAll(dir_ + "/settings-cc.ini");
    ASSERT_NE(settings.find("sessionKey=\"~!sv1~"), std::string::npos) << settings;
    const std::string masterKey = dir_ + "/.config/zvclient/master-" + std::to_string(::geteuid()) + ".key";
    ASSERT_TRUE(std::filesystem::remove(masterKey));
    for (int run = 0; run < 2; ++run) {
        ::unlink((dir_ + "/err.txt").c_str());
        pid_ = spawn({dir_ + "/zvclient"});
        EXPECT_EQ(waitExit(), 1) << log();
        EXPECT_NE(readAll(dir_ + "/err.txt").find("stored key unreadable"), std::string::npos)
            << readAll(dir_ + "/err.txt");
        EXPECT_EQ(readAll(dir_ + "/settings-cc.ini"), settings) << run;
    }
    EXPECT_EQ(log().find("authentication failed"), std::string::npos) << log();
    const std::string status = command("\"cmd\": \"status\"");
    EXPECT_EQ(status.find("\"sessionKey\""), std::string::npos) << status;
}

// Without a logging configuration (the default) every refusal still says
// why, in one line on standard error.
TEST_F(CustomerSession, EachRefusalSaysWhyOnStandardError)
{
    startAppliance();
    std::filesystem::remove(dir_ + "/blog.ini");
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::function<void()> before;
        const char* line;
    };
    const std::string settingsPath = dir_ + "/settings-cc.ini";
    const Case cases[] = {
        {"no key", {}, [] {}, "no session key -- give one with --qc-key-info"},
        {"unreadable key file", {"--qc-key-info", "@" + dir_ + "/missing.txt"}, [] {}, "cannot open"},
        {"empty key", {"--qc-key-info", "sessionKeyType=1"}, [] {}, "no session key in the key information"},
        {"launched from pinned", {"-launched-from-pinned", "nobody"}, [] {},
         "-launched-from-pinned needs \"user\" or \"service\""},
        {"unavailable", {"-elevate"}, [] {}, "-elevate is not available in this build"},
        {"detection fails", {"-proxydetect"},
         [&] {
             writeSite("127.0.0.1:" + std::to_string(proxytest::freePort()));
             std::filesystem::remove(dir_ + "/blog.ini");
         },
         "-proxydetect: proxy detection failed"},
        {"settings not writable", {"--qc-key-info", kKey},
         [&] {
             std::filesystem::remove(settingsPath);
             std::filesystem::create_directory(settingsPath);
         },
         // The pinned host reads and writes its instance id in the same
         // store before the key is stored, so either refusal may come first.
         "the session key cannot be stored protected in the settings|settings-cc.ini' is not a regular file"},
    };
    for (const Case& c : cases) {
        c.before();
        ::unlink((dir_ + "/err.txt").c_str());
        std::vector<std::string> all{dir_ + "/zvclient"};
        all.insert(all.end(), c.args.begin(), c.args.end());
        pid_ = spawn(all);
        EXPECT_EQ(waitExit(), 1) << c.name;
        const std::string err = readAll(dir_ + "/err.txt");
        bool said = false;
        std::istringstream lines(c.line);
        for (std::string line; std::getline(lines, line, '|');)
            said = said || err.find(line) != std::string::npos;
        EXPECT_TRUE(said) << c.name << ": " << err;
        EXPECT_FALSE(std::filesystem::exists(dir_ + "/log.txt")) << c.name;
    }
}

// The appliance breaks the first login off at a step: the client tries
// again on its schedule and gets its session.
class CustomerSessionBrokenLogin : public CustomerSession, public ::testing::WithParamInterface<const char*> {};

TEST_P(CustomerSessionBrokenLogin, IsTriedAgain)
{
    startAppliance();
    command("\"cmd\": \"deviate\", \"step\": \"" + std::string(GetParam()) + "\", \"action\": \"close\"");
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    EXPECT_NE(log().find("next connection attempt in "), std::string::npos) << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
    expectKeyNeverInTheClear();
}

// Before the authentication answer, and after the gateway key came.
INSTANTIATE_TEST_SUITE_P(Steps, CustomerSessionBrokenLogin, ::testing::Values("auth", "router_address"));

TEST_F(CustomerSession, ComesBackAfterADroppedLinkAndAnApplianceRestart)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();

    command("\"cmd\": \"drop_link\"");
    ASSERT_TRUE(waitLog("connection to the appliance lost", 1, 20000)) << log();
    ASSERT_TRUE(waitLog("session ready", 2, 30000)) << log();

    // Down for 2.5 s: the first attempts are refused, a later one on the
    // 1, 2, 4 s schedule gets through.
    command("\"cmd\": \"restart\", \"down_ms\": 2500");
    ASSERT_TRUE(waitLog("connection to the appliance lost", 2, 20000)) << log();
    ASSERT_TRUE(waitLog("session ready", 3, 40000)) << log();
    EXPECT_GE(count(log(), "next connection attempt in "), 1u) << log();
    // Each reconnect authenticated with the session's gateway key.
    const std::string auths = command("\"cmd\": \"events\", \"event\": \"phase\"");
    EXPECT_GE(count(auths, "\"prepared\""), 3u) << auths;

    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
    expectKeyNeverInTheClear();
}

TEST_F(CustomerSession, ASilentLinkIsLeftAfterTheHeartbeatLimitAndTheSessionComesBack)
{
    // No PINGs from the appliance: nothing is read within the 2-second limit.
    startAppliance({"--ping-interval", "0", "--heartbeat-limit", "2"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ASSERT_TRUE(waitLog("connection to the appliance lost", 1, 20000)) << log();
    ASSERT_TRUE(waitLog("session ready", 2, 30000)) << log();
    // Links from now on are kept up: the session settles on the next one.
    command("\"cmd\": \"set\", \"ping_interval\": 0.5");
    ASSERT_TRUE(waitLog("session ready", 3, 30000)) << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(CustomerSession, RemovesItselfAfterTheIdleLimitTheApplianceGave)
{
    startAppliance();
    command("\"cmd\": \"set\", \"private\": {\"sdcust_max_disconnected_seconds\": \"3\"}");
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    command("\"cmd\": \"restart\", \"down_ms\": 120000");
    EXPECT_EQ(waitExit(), 0) << log();
    EXPECT_NE(log().find("not connected for 3 s -- removing the session"), std::string::npos) << log();
    EXPECT_NE(readAll(dir_ + "/settings-cc.ini").find("sessionKey=\"\""), std::string::npos);
}

TEST_F(CustomerSession, SigtermEndsTheClientAndFreesItsLock)
{
    startAppliance();
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ::kill(pid_, SIGTERM);
    EXPECT_EQ(waitExit(10000), 128 + SIGTERM);
    EXPECT_EQ(statusOfSessions(), "not running");
    // A new client takes the session up again at once.
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready", 2)) << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0);
}

TEST_F(CustomerSession, ALaterClientOfTheSameCompanyReplacesTheEarlierOne)
{
    startAppliance();
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const pid_t first = pid_;
    const pid_t second = startClient(kKey);
    pid_ = first;
    EXPECT_EQ(waitExit(30000), 0) << log();
    EXPECT_NE(log().find("asked to end by another instance"), std::string::npos);
    pid_ = second;
    ASSERT_TRUE(waitLog("session ready", 2)) << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0);
}

TEST_F(CustomerSession, KillEndsTheRunningSessionAndUninstallClearsTheKey)
{
    startAppliance();
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const pid_t session = pid_;
    pid_ = spawn({dir_ + "/zvclient", "-kill"});
    EXPECT_EQ(waitExit(), 0);
    pid_ = session;
    EXPECT_EQ(waitExit(), 0) << log();
    EXPECT_NE(log().find("ending the session -- asked to end by another instance"), std::string::npos);

    pid_ = spawn({dir_ + "/zvclient", "-uninstall", "silent"});
    EXPECT_EQ(waitExit(), 0);
    EXPECT_NE(readAll(dir_ + "/settings-cc.ini").find("sessionKey=\"\""), std::string::npos);
    // Nothing left to log in with.
    pid_ = spawn({dir_ + "/zvclient"});
    EXPECT_EQ(waitExit(), 1);
    EXPECT_NE(log().find("no session key -- give one with --qc-key-info"), std::string::npos);
}

TEST_F(CustomerSession, ReachesTheTrafficNodeTheClusterNamesAndLetsItGoAtTheEnd)
{
    startAppliance({"--nodes", "2"});
    command("\"cmd\": \"cluster_set\", \"defaultReceiveNodeID\": 2");
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    // The router cluster joins node 2 with a token of its own.
    const std::string joined = command("\"node\": 2, \"cmd\": \"wait\", \"event\": \"phase\", \"match\": "
                                       "{\"phase\": \"prepared\"}, \"timeout_ms\": 30000");
    EXPECT_NE(joined.find("\"prepared\""), std::string::npos) << joined << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
    const std::string closed = command("\"node\": 2, \"cmd\": \"wait\", \"event\": \"phase\", \"match\": "
                                       "{\"phase\": \"closed\"}, \"timeout_ms\": 20000");
    EXPECT_NE(closed.find("\"closed\""), std::string::npos) << closed;
    expectKeyNeverInTheClear();
}

TEST_F(CustomerSession, PrintsTheLocaleListOfTheWebHost)
{
    startAppliance();
    ::unlink((dir_ + "/err.txt").c_str());
    pid_ = spawn({dir_ + "/zvclient", "--getlocalelist"});
    EXPECT_EQ(waitExit(), 0) << readAll(dir_ + "/err.txt");
    // Standard output (after the test key's warning on standard error).
    const std::string out = readAll(dir_ + "/err.txt");
    const std::string list = "en-us\nde-de\nfr-fr\nja-jp\n";
    EXPECT_TRUE(out.size() >= list.size() && out.compare(out.size() - list.size(), list.size(), list) == 0) << out;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/settings-cc.ini")) << "it ends before the settings are opened";

    // A web host that does not answer: the reason and status 1.
    writeSite("127.0.0.1:" + std::to_string(appliance_.port()), "127.0.0.1:1");
    ::unlink((dir_ + "/err.txt").c_str());
    pid_ = spawn({dir_ + "/zvclient", "--getlocalelist"});
    EXPECT_EQ(waitExit(), 1);
    EXPECT_NE(readAll(dir_ + "/err.txt").find("fetchLocaleList -- cannot connect to 127.0.0.1:1"), std::string::npos)
        << readAll(dir_ + "/err.txt");

    // An answer the HTTP reader refuses (an entry past its line limit): the
    // reason still carries the prefix.
    writeSite("127.0.0.1:" + std::to_string(appliance_.port()));
    command("\"cmd\": \"set\", \"locales\": [\"" + std::string((1 << 20) + 16, 'x') + "\"]");
    ::unlink((dir_ + "/err.txt").c_str());
    pid_ = spawn({dir_ + "/zvclient", "--getlocalelist"});
    EXPECT_EQ(waitExit(), 1);
    const std::string err = readAll(dir_ + "/err.txt");
    EXPECT_NE(err.find("fetchLocaleList -- "), std::string::npos) << err.substr(0, 2000);
    EXPECT_NE(err.find("longer than"), std::string::npos) << err.substr(0, 2000);
}

// Escape and control bytes from the appliance reach neither the log nor the
// console as they came: its first line and the web host's locale entries.
TEST_F(CustomerSession, PeerControlBytesAreEscaped)
{
    startAppliance();
    command("\"cmd\": \"set\", \"locales\": [\"en-us\", \"x\\u001b[2Jy\\u0007\"]");
    ::unlink((dir_ + "/err.txt").c_str());
    pid_ = spawn({dir_ + "/zvclient", "--getlocalelist"});
    EXPECT_EQ(waitExit(), 0) << readAll(dir_ + "/err.txt");
    const std::string out = readAll(dir_ + "/err.txt");
    EXPECT_NE(out.find("en-us\nx\\x1b[2Jy\\x07\n"), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos) << out;

    command("\"cmd\": \"deviate\", \"step\": \"first_line\", \"action\": \"reply\", \"text\": "
            "\"9.9\\u001b]0;owned\\u0007|\"");
    startClient(kKey);
    ASSERT_TRUE(waitLog("initial response read from server")) << log();
    EXPECT_NE(log().find("initial response read from server: 9.9\\x1b]0;owned\\x07|"), std::string::npos) << log();
    EXPECT_EQ(log().find('\x1b'), std::string::npos) << log();
}

// A member's text never makes a log line of its own: every line of the log
// begins with the log's own head, and the texts show escaped. Any member may
// ask for a service, granted or not; a granted one names paths.
TEST_F(CustomerSession, PeerTextNeverForgesALogLine)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "30"});
    zvtest::TempDir tree{"zv-cust-forged"};
    const std::string share = std::filesystem::canonical(tree.path()).string();
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ASSERT_TRUE(waitLog("file transfer served at ")) << log();
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\"");
    command("\"cmd\": \"grant_request\", \"service\": \"file_transfer\", \"from_gsnumber\": \"5\", \"values\": "
            "{\"downloadPermitted\": \"1\", \"sharePaths\": \"" + share + ";\"}");
    const std::string granted = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000, "
                                        "\"match\": {\"values\": {\"to_gsnumber\": \"5\"}}");
    const std::string address = addressAfter(granted, "fts_address=");
    const std::string token = valueAfter(granted, "securityToken=");
    ASSERT_FALSE(address.empty()) << granted;

    for (const zvtest::ForgedLogText& t : zvtest::forgedLogTexts()) {
        SCOPED_TRACE(t.name);
        // The appliance writes a member's text in Latin-1: a row's UTF-8
        // bytes would arrive as other bytes (the log core's own tests and the
        // pinned client's reasons take those rows).
        if (std::any_of(t.text.begin(), t.text.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
            continue;
        command("\"cmd\": \"grant_request\", \"service\": " + jsonText("svc-" + t.text) + ", \"from_gsnumber\": \"5\"");
        EXPECT_TRUE(waitLog("refusing service [svc-" + t.escaped + "] to member [5]")) << log();
        const std::string listed = command("\"cmd\": \"ft_request\", \"address\": \"" + address +
                                           "\", \"reply\": \"lines\", \"request\": {\"token\": \"" + token +
                                           "\", \"request\": \"get directory listing\", \"path\": " +
                                           jsonText("/outside-" + t.text) + "}");
        EXPECT_NE(listed.find("\"failed\""), std::string::npos) << listed;
        EXPECT_TRUE(waitLog("path denied by admin '/outside-" + t.escaped + "'")) << log();
    }
    EXPECT_EQ(zvtest::notALogLine(log()), "") << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

// Key information given as text leaves the process's command line once it
// is read, also the supervisor's of a restart loop; the session runs on it.
TEST_F(CustomerSession, AKeyGivenAsTextLeavesTheCommandLine)
{
    startAppliance();
    const auto commandLine = [](pid_t pid) { return readAll("/proc/" + std::to_string(pid) + "/cmdline"); };
    size_t runs = 0;
    for (const bool supervised : {false, true}) {
        SCOPED_TRACE(supervised ? "restart loop" : "plain");
        std::vector<std::string> args{dir_ + "/zvclient", "--qc-key-info", std::string("sessionKey=") + kKey};
        if (supervised)
            args.insert(args.begin() + 1, {"--restart-loop", "1"});
        pid_ = spawn(args);
        ASSERT_TRUE(waitLog("session ready", ++runs)) << log();
        std::vector<pid_t> pids{pid_};
        if (supervised) {
            std::istringstream children(childrenOf(pid_));
            for (pid_t child = 0; children >> child;)
                pids.push_back(child);
            ASSERT_EQ(pids.size(), 2u);
        }
        for (const pid_t pid : pids) {
            const std::string shown = commandLine(pid);
            EXPECT_NE(shown.find("--qc-key-info"), std::string::npos) << pid;
            EXPECT_EQ(shown.find(kKey), std::string::npos) << shown;
        }
        // The session goes on for the next run.
        if (!supervised) {
            ::kill(pid_, SIGTERM);
            EXPECT_EQ(waitExit(10000), 128 + SIGTERM);
        }
    }
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
    expectKeyNeverInTheClear();
}

// Through a proxy that wants credentials, given with the key information.
class CustomerSessionProxy : public CustomerSession {
protected:
    void runThrough(uint16_t port, const std::string& user = "alice")
    {
        ASSERT_NE(port, 0);
        startAppliance();
        startClient(mapToEscapedString({{"sessionKey", kKey},
                                        {"pl", "127.0.0.1:" + std::to_string(port)},
                                        {"pu", user},
                                        {"pw", "wonder"}}));
        ASSERT_TRUE(waitLog("session ready")) << log();
        EXPECT_NE(log().find("using proxy 127.0.0.1:" + std::to_string(port)), std::string::npos);
        // The connection went through the proxy, not around it.
        EXPECT_NE(log().find(" via 127.0.0.1:" + std::to_string(port) + " was 0"), std::string::npos) << log();
        command("\"cmd\": \"end_session\"");
        EXPECT_EQ(waitExit(), 0) << log();
        EXPECT_EQ(log().find("wonder"), std::string::npos) << "the proxy password reached the log";
        EXPECT_EQ(readAll(dir_ + "/proxy-settings-cc.ini").find("wonder"), std::string::npos);
        expectKeyNeverInTheClear();
    }
};

TEST_F(CustomerSessionProxy, TinyproxyWithBasic)
{
    proxytest::Tinyproxy tinyproxy;
    runThrough(tinyproxy.port());
}

TEST_F(CustomerSessionProxy, SquidWithNtlm)
{
    proxytest::Squid squid(false, true, false);
    // NTLM names a domain with the user.
    runThrough(squid.port(), "ZVDOM\\alice");
    EXPECT_TRUE(squid.accessLogHas("CONNECT 127.0.0.1:" + std::to_string(appliance_.port()) + " ZVDOM"))
        << squid.accessLog();
}

}  // namespace

// ---- the conference ------------------------------------------------------------

namespace {

// The actions of the client's messages to the brain, in order.
std::vector<std::string> brainActions(const std::string& messages)
{
    std::vector<std::string> out;
    const std::string marker = "\"mailbox\": \"brain\", \"service\": \"";
    for (size_t at = messages.find(marker); at != std::string::npos; at = messages.find(marker, at + 1)) {
        const size_t service = at + marker.size();
        const size_t action = messages.find("\"action\": \"", service);
        if (action == std::string::npos)
            break;
        const size_t begin = action + 11;
        out.push_back(messages.substr(service, messages.find('"', service) - service) + "/" +
                      messages.substr(begin, messages.find('"', begin) - begin));
    }
    return out;
}

}  // namespace

TEST_F(CustomerSession, JoinsItsConferenceAndPublishesItsCapabilitiesOnce)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const std::string caps = command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 20000");
    for (const char* entry : {"\"cap_remote_shell\": \"3\"", "\"cap_send_chat\": \"0\"", "\"cap_whiteboard\": \"0\"",
                              "\"is_pushed\": \"0\"", "\"is_terminalservices\": \"0\"", "\"logged_in_state\": \"1\"",
                              "\"ping_address\": \""})
        EXPECT_NE(caps.find(entry), std::string::npos) << entry << " in " << caps;
    command("\"cmd\": \"wait\", \"event\": \"message\", \"match\": {\"action\": \"SetConferenceMemberValues\"}, "
            "\"timeout_ms\": 20000");
    // A few ticks with nothing changed send nothing more.
    std::this_thread::sleep_for(3s);
    const std::string messages = command("\"cmd\": \"messages\"");
    std::vector<std::string> actions = brainActions(messages);
    // From the announcement on (the session values and the cluster come first).
    const auto ready = std::find(actions.begin(), actions.end(), "Director/GatewaySessionClientIsReady");
    actions.erase(actions.begin(), ready);
    EXPECT_EQ(actions,
              (std::vector<std::string>{"Director/GatewaySessionClientIsReady",
                                        // The client's conference asks for the members once.
                                        "Director/GetConferenceMembers",
                                        // The shell server's address.
                                        "Director/SetGatewaySessionValues",
                                        "SupportDesk/SetCapabilities", "Director/SetConferenceMemberValues"}))
        << messages;
    // The join batch: one message, the ping address in it.
    EXPECT_EQ(count(messages, "\"action\": \"SetConferenceMemberValues\", \"values\""), 1u);
    EXPECT_NE(messages.find("\"public\": \"ping_address="), std::string::npos) << messages;
    EXPECT_EQ(messages.find("installer-pwd"), std::string::npos);
    EXPECT_NE(command("\"cmd\": \"conference_status\"").find("\"cap_nudge\": \"0\""), std::string::npos);

    // A representative asks for a service nothing provides: refused quietly, with a line.
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\"");
    command("\"cmd\": \"grant_request\", \"service\": \"whiteboard\", \"from_gsnumber\": \"5\"");
    const std::string reply = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000");
    EXPECT_NE(reply.find("\"granted\": \"0\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"to_gsnumber\": \"5\""), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"loggable\": false"), std::string::npos) << reply;
    ASSERT_TRUE(waitLog("refusing service [whiteboard] to member [5] -- no provider for the service")) << log();

    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

std::string restrictionsText(int kind, const std::vector<std::string>& names)
{
    StringMap apps;
    for (size_t i = 0; i < names.size(); ++i)
        apps["app" + std::to_string(i)] = mapToEscapedString({{"identifier", names[i]}, {"identifier_type", "1"}});
    return mapToEscapedString({{"support_access_policy_id", std::to_string(70 + kind)},
                               {"restricton_type", std::to_string(kind)},
                               {"applications", mapToEscapedString(apps)}});
}

TEST_F(CustomerSession, TheEffectiveAccessPolicyFollowsTheRepresentatives)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 20000");
    auto addRep = [&](const std::string& number, const std::string& policy) {
        command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"" + number +
                "\", \"gstype\": \"rep\", \"values\": {\"application_restrictions\": " + jsonText(policy) + "}");
    };
    addRep("5", restrictionsText(0, {"anything"}));
    addRep("6", restrictionsText(2, {"regedit", "cmd"}));
    ASSERT_TRUE(waitLog("effective support access policy: id=72 type=deny applications=[1:regedit,1:cmd] from members [6]"))
        << log();
    addRep("7", restrictionsText(2, {"cmd", "taskmgr"}));
    ASSERT_TRUE(waitLog("effective support access policy: id=72 type=deny applications=[1:regedit,1:cmd,1:taskmgr] "
                        "from members [6,7]"))
        << log();
    command("\"cmd\": \"conference_member\", \"op\": \"remove\", \"gsnumber\": \"6\"");
    ASSERT_TRUE(waitLog("effective support access policy: id=72 type=deny applications=[1:cmd,1:taskmgr] from members [7]"))
        << log();
    command("\"cmd\": \"conference_member\", \"op\": \"remove\", \"gsnumber\": \"7\"");
    ASSERT_TRUE(waitLog("effective support access policy: none")) << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(CustomerSession, RejoinsItsConferenceAfterADroppedLinkAndARestart)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    auto capabilitiesSeen = [&](size_t n) {
        const int64_t end = clocks::monotonicMs() + 40000;
        while (count(command("\"cmd\": \"events\", \"event\": \"capabilities\""), "\"event\": \"capabilities\"") < n) {
            if (clocks::monotonicMs() > end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    ASSERT_TRUE(capabilitiesSeen(1));
    command("\"cmd\": \"drop_link\"");
    ASSERT_TRUE(waitLog("session ready", 2, 30000)) << log();
    ASSERT_TRUE(capabilitiesSeen(2)) << log();
    command("\"cmd\": \"restart\", \"down_ms\": 500");
    ASSERT_TRUE(waitLog("session ready", 3, 40000)) << log();
    ASSERT_TRUE(capabilitiesSeen(3)) << log();
    // Each login's announcement brought the join, each join one rebuild.
    const std::string joins = command("\"cmd\": \"events\", \"event\": \"conference_join\"");
    EXPECT_EQ(count(joins, "\"event\": \"conference_join\""), 3u) << joins;
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

// ---- system information --------------------------------------------------------

TEST_F(CustomerSession, ServesSystemInformationToAGrantedRepresentativeAfterEachJoin)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const std::string caps = command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 20000");
    EXPECT_NE(caps.find("\"cap_system_info\": \"3\""), std::string::npos) << caps;
    ASSERT_TRUE(waitLog("system information served at ")) << log();

    // Another customer member is refused the grant; the representative gets the address.
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"6\", \"gstype\": \"sdcust\"");
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\"");
    command("\"cmd\": \"grant_request\", \"service\": \"system_info\", \"from_gsnumber\": \"6\"");
    const std::string refused = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000, "
                                        "\"match\": {\"values\": {\"to_gsnumber\": \"6\"}}");
    EXPECT_NE(refused.find("\"granted\": \"0\""), std::string::npos) << refused;
    EXPECT_EQ(refused.find("server_address"), std::string::npos) << refused;
    EXPECT_TRUE(waitLog("refusing service [system_info] to member [6] -- the member is not a representative")) << log();
    command("\"cmd\": \"grant_request\", \"service\": \"system_info\", \"from_gsnumber\": \"5\"");
    const std::string granted = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000, "
                                        "\"match\": {\"values\": {\"to_gsnumber\": \"5\"}}");
    EXPECT_NE(granted.find("\"granted\": \"1\""), std::string::npos) << granted;
    EXPECT_NE(granted.find("\"loggable\": false"), std::string::npos) << granted;
    const std::string server = addressAfter(granted, "server_address=");
    ASSERT_FALSE(server.empty()) << granted;
    EXPECT_NE(log().find("system information served at " + server), std::string::npos) << log();
    const std::string clientRouter = server.substr(server.find(':') + 1, server.rfind(':') - server.find(':') - 1);

    auto ask = [&](const std::string& extra) {
        command("\"cmd\": \"si_request\", \"action\": \"GetInfoStructure\", \"to\": \"" + server + "\"" + extra);
    };
    auto finished = [&](size_t n) {
        const int64_t end = clocks::monotonicMs() + 40000;
        while (count(command("\"cmd\": \"events\", \"event\": \"si_reply\""), "\"action\": \"FinishedSendingStructure\", \"catID\"") <
               n) {
            if (clocks::monotonicMs() > end)
                return false;
            std::this_thread::sleep_for(50ms);
        }
        return true;
    };
    // The grant alone serves nobody: requests are tied to the granted member
    // by the router of its "ping_address", which it has not published yet.
    const std::string repMailbox = appliancetest::field(
        command("\"cmd\": \"si_request\", \"action\": \"GetInfoStructure\", \"to\": \"" + server + "\""), "address");
    ASSERT_FALSE(repMailbox.empty());
    ASSERT_TRUE(waitLog("'GetInfoStructure' from " + repMailbox.substr(0, repMailbox.rfind(':')) +
                        ":0 refused: no member granted system information sends from there"))
        << log();
    command("\"cmd\": \"conference_member\", \"op\": \"values\", \"gsnumber\": \"5\", \"values\": "
            "{\"ping_address\": \"" + repMailbox + "\"}");
    ASSERT_TRUE(waitLog("system information serves the routers of 1 granted members")) << log();
    // The members are asked for once per join (each message event names its action twice).
    auto memberRequests = [&] { return count(command("\"cmd\": \"messages\""), "\"action\": \"GetConferenceMembers\"") / 2; };
    ask("");
    ASSERT_TRUE(finished(1)) << log();
    EXPECT_EQ(memberRequests(), 1u);
    const std::string first = command("\"cmd\": \"events\", \"event\": \"si_reply\"");
    EXPECT_NE(first.find("\"ckey\": \"conf"), std::string::npos) << first.substr(0, 2000);
    EXPECT_EQ(first.find("\"loggable\": true"), std::string::npos) << "replies carry the machine's data";

    // A reply address off the sender's router, a frame claiming the client's
    // own router, and the client's own address as the reply address: nothing.
    ask(", \"resp\": \"1:5000:2048\"");
    ask(", \"resp\": \"" + server + "\", \"from\": " + clientRouter);
    ask(", \"resp\": \"" + server + "\"");
    ask("");
    ASSERT_TRUE(finished(2)) << log();
    // Requests are served in order: the refused ones came before the last.
    EXPECT_EQ(count(command("\"cmd\": \"events\", \"event\": \"si_reply\""), "\"action\": \"FinishedSendingStructure\", \"catID\""),
              2u);
    const std::string lines = log();
    EXPECT_NE(lines.find("!= 1:5000:2048)"), std::string::npos) << lines;
    EXPECT_NE(lines.find("!= " + server + ")"), std::string::npos) << lines;

    // The join again: a new manager serves, at the same address, the
    // representative granted in this conference once the members are listed.
    command("\"cmd\": \"conference_join\"");
    ASSERT_TRUE(waitLog("system information served at " + server, 2)) << log();
    ASSERT_TRUE(waitLog("system information serves the routers of 1 granted members", 2)) << log();
    ask("");
    ASSERT_TRUE(finished(3)) << log();
    EXPECT_EQ(memberRequests(), 2u);

    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(CustomerSession, AGrantedRepresentativeListsTransfersAndChangesTheSharedFolders)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "30"});
    zvtest::TempDir tree{"zv-cust-ft"};
    const std::string root = std::filesystem::canonical(tree.path()).string();
    const std::string one = root + "/one", two = root + "/two", rep = root + "/rep", outside = root + "/outside";
    for (const std::string& d : {one, two, rep, outside})
        std::filesystem::create_directory(d);
    std::ofstream(one + "/a.txt") << "alpha";
    std::ofstream(rep + "/up.txt") << "from the representative";
    std::ofstream(rep + "/big.bin") << std::string(100000, 'b');
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ASSERT_TRUE(waitLog("file transfer served at ")) << log();
    // The console offers transfers to a member that reports it serves them.
    const std::string caps = command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 20000");
    EXPECT_NE(caps.find("\"cap_file_system\": \"3\""), std::string::npos) << caps;

    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\"");
    command("\"cmd\": \"grant_request\", \"service\": \"file_transfer\", \"from_gsnumber\": \"5\", \"values\": "
            "{\"downloadPermitted\": \"1\", \"uploadPermitted\": \"1\", \"deletePermitted\": \"1\", "
            "\"sharePaths\": \"" + one + ";" + two + ";\"}");
    const std::string granted = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000, "
                                        "\"match\": {\"values\": {\"to_gsnumber\": \"5\"}}");
    EXPECT_NE(granted.find("\"granted\": \"1\""), std::string::npos) << granted;
    EXPECT_NE(granted.find("\"loggable\": false"), std::string::npos) << granted;
    const std::string address = addressAfter(granted, "fts_address=");
    const std::string token = valueAfter(granted, "securityToken=");
    ASSERT_FALSE(address.empty()) << granted;
    ASSERT_EQ(token.rfind("dul:", 0), 0u) << granted;
    EXPECT_NE(log().find("file transfer served at " + address), std::string::npos);

    auto request = [&](const std::string& fields, const std::string& reply) {
        return command("\"cmd\": \"ft_request\", \"address\": \"" + address + "\", \"reply\": \"" + reply +
                       "\", \"request\": {\"token\": \"" + token + "\", " + fields + "}");
    };
    // The share roots, then a folder.
    const std::string roots = request("\"request\": \"get directory listing\", \"path\": \"\"", "lines");
    EXPECT_NE(roots.find("\"begin\""), std::string::npos) << roots;
    EXPECT_NE(roots.find(one), std::string::npos) << roots;
    EXPECT_NE(roots.find(two), std::string::npos) << roots;
    EXPECT_EQ(roots.find(outside), std::string::npos) << roots;
    const std::string folder = request("\"request\": \"get directory listing\", \"path\": \"" + one + "\"", "lines");
    EXPECT_NE(folder.find("a.txt"), std::string::npos) << folder;
    const std::string refused = request("\"request\": \"get directory listing\", \"path\": \"" + outside + "\"", "lines");
    EXPECT_NE(refused.find("\"failed\""), std::string::npos) << refused;

    // Upload, download, delete, directory and rename.
    const std::string put = command("\"cmd\": \"ft_put\", \"address\": \"" + address + "\", \"token\": \"" + token +
                                    "\", \"save_to\": \"" + two + "\", \"files\": [\"" + rep + "/up.txt\"]");
    EXPECT_NE(put.find("\"good\""), std::string::npos) << put;
    EXPECT_EQ(readAll(two + "/up.txt"), "from the representative");
    const std::string got = command("\"cmd\": \"ft_get\", \"address\": \"" + address + "\", \"token\": \"" + token +
                                    "\", \"filenames\": [\"" + one + "/a.txt\"], \"dest\": \"" + rep + "\"");
    EXPECT_NE(got.find("a.txt"), std::string::npos) << got;
    EXPECT_EQ(readAll(rep + "/a.txt"), "alpha");
    const std::string removed =
        request("\"request\": \"delete files\", \"info\": \"\", \"paths\": \"" + two + "/up.txt;\"", "lines");
    EXPECT_NE(removed.find("deleted"), std::string::npos) << removed;
    EXPECT_FALSE(std::filesystem::exists(two + "/up.txt"));
    const std::string made = request("\"request\": \"mkdir\", \"path\": \"" + two + "/new\"", "payloads");
    EXPECT_NE(made.find("\"payloads\": [\"success\"]"), std::string::npos) << made;
    EXPECT_TRUE(std::filesystem::is_directory(two + "/new"));
    const std::string renamed =
        request("\"request\": \"rename\", \"path\": \"" + one + "/a.txt\", \"newName\": \"b.txt\"", "payloads");
    EXPECT_NE(renamed.find("\"success\", \"" + one + "/b.txt\""), std::string::npos) << renamed;
    EXPECT_EQ(readAll(one + "/b.txt"), "alpha");

    // Each right as granted: a download-only token downloads and never
    // uploads, an upload-only one the reverse.
    for (const bool download : {true, false}) {
        SCOPED_TRACE(download ? "download only" : "upload only");
        const std::string member = download ? "6" : "7";
        const std::string dest = rep + "/" + member;
        std::filesystem::create_directory(dest);
        command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"" + member + "\", \"gstype\": \"rep\"");
        command("\"cmd\": \"grant_request\", \"service\": \"file_transfer\", \"from_gsnumber\": \"" + member +
                "\", \"values\": {\"downloadPermitted\": \"" + (download ? "1" : "0") + "\", \"uploadPermitted\": \"" +
                (download ? "0" : "1") + "\", \"sharePaths\": \"" + one + ";" + two + ";\"}");
        const std::string answer = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000, "
                                           "\"match\": {\"values\": {\"to_gsnumber\": \"" + member + "\"}}");
        const std::string only = valueAfter(answer, "securityToken=");
        ASSERT_FALSE(only.empty()) << answer;
        command("\"cmd\": \"ft_get\", \"address\": \"" + address + "\", \"token\": \"" + only +
                    "\", \"filenames\": [\"" + one + "/b.txt\"], \"dest\": \"" + dest + "\"",
                !download);
        command("\"cmd\": \"ft_put\", \"address\": \"" + address + "\", \"token\": \"" + only + "\", \"save_to\": \"" +
                    two + "\", \"files\": [\"" + rep + "/up.txt\"]",
                download);
        EXPECT_EQ(std::filesystem::exists(dest + "/b.txt"), download);
        EXPECT_EQ(std::filesystem::exists(two + "/up.txt"), !download);
    }

    // An upload cancelled with its partial file kept: the file is in the
    // register of temporary transfer files, which the client deletes later.
    command("\"cmd\": \"ft_put\", \"address\": \"" + address + "\", \"token\": \"" + token + "\", \"save_to\": \"" +
            two + "\", \"files\": [\"" + rep + "/big.bin\"], \"cancel_after\": 50000, \"keep_partial\": true");
    const std::string partial = two + "/big.bin.n$t";
    const int64_t end = clocks::monotonicMs() + 30000;
    while (readAll(dir_ + "/settings-cc.ini").find(partial) == std::string::npos && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(50ms);
    EXPECT_NE(readAll(dir_ + "/settings-cc.ini").find(partial), std::string::npos) << readAll(dir_ + "/settings-cc.ini");
    EXPECT_TRUE(std::filesystem::exists(partial));

    EXPECT_EQ(log().find(token.substr(4)), std::string::npos) << "the token reached the log";
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(CustomerSession, TheFileTransferServiceIgnoresAFrameForgedWithItsTrafficNodeRouter)
{
    startAppliance({"--nodes", "2"});
    command("\"cmd\": \"cluster_set\", \"defaultReceiveNodeID\": 2");
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ASSERT_TRUE(waitLog("file transfer served at ")) << log();
    command("\"node\": 2, \"cmd\": \"wait\", \"event\": \"phase\", \"match\": {\"phase\": \"prepared\"}, "
            "\"timeout_ms\": 30000");
    const std::string status = command("\"node\": 2, \"cmd\": \"status\"");
    // The live session's client router (a closed one names none).
    const std::string marker = "\"client_router\": ";
    std::string trafficRouter;
    for (size_t at = status.find(marker); at != std::string::npos && trafficRouter.empty();
         at = status.find(marker, at + 1)) {
        const size_t begin = at + marker.size();
        trafficRouter = status.substr(begin, status.find_first_not_of("0123456789", begin) - begin);
    }
    ASSERT_FALSE(trafficRouter.empty()) << status;
    // Over the primary's link, a request claiming the client's own
    // traffic-node router, then one from the appliance's router as it is.
    const std::string request = "\"service\": \"LocalFileTransfer\", \"values\": {\"action\": \"MakeDirectory\", "
                                "\"ftsName\": \"\", \"path\": \"/tmp/never\", \"securityToken\": \"du:424242\"}";
    command("\"cmd\": \"push\", " + request + ", \"from\": \"2:" + trafficRouter + "\"");
    command("\"cmd\": \"push\", " + request);
    ASSERT_TRUE(waitLog("DISCARDING NONLOCAL MESSAGE", 2)) << log();
    EXPECT_EQ(log().find("424242"), std::string::npos) << "no log line names a token";
    EXPECT_EQ(log().find("Failed to create directory"), std::string::npos) << log();
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

// The text of the first non-empty JSON string member ("name": "text") in
// an answer line.
std::string jsonMember(const std::string& line, const std::string& name)
{
    const std::string key = "\"" + name + "\": \"";
    for (size_t at = line.find(key); at != std::string::npos; at = line.find(key, at + 1)) {
        const size_t start = at + key.size();
        const std::string text = line.substr(start, line.find('"', start) - start);
        if (!text.empty())
            return text;
    }
    return std::string();
}

TEST_F(CustomerSession, IgnoresSpecialActionRequestsAndNeverLogsTheirArguments)
{
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    // Every category at its most verbose.
    write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=DBG4\n", 0644);
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    command("\"cmd\": \"wait\", \"event\": \"message\", \"match\": {\"action\": \"SetConferenceMemberValues\"}, "
            "\"timeout_ms\": 20000");
    const std::string ckey = jsonMember(command("\"cmd\": \"conference_status\""), "ckey");
    const std::string gskey = jsonMember(command("\"cmd\": \"status\""), "gskey");
    ASSERT_FALSE(ckey.empty());
    ASSERT_FALSE(gskey.empty()) << command("\"cmd\": \"status\"");
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"5\", \"gstype\": \"rep\"");

    const std::string arguments = mapToEscapedString(
        {{"credentials", "CRED-SECRET-4711"}, {"option_id", "AsUser"}, {"note", "ARGUMENT-TEXT-0815"}});
    command("\"cmd\": \"push\", \"service\": \"SDSpecialActions\", \"loggable\": true, \"values\": {"
            "\"action\": \"DoPlatformSpecificTask\", \"ckey\": \"" + ckey + "\", \"gskey\": \"" + gskey +
            "\", \"task_id\": \"cstm-1\", \"allow_elevated\": \"1\", \"from_gsnumber\": \"5\", \"arguments\": " +
            jsonText(arguments) + "}");
    // Handled in order on the main thread: once the next request's line is
    // there, the task request has been through.
    command("\"cmd\": \"grant_request\", \"service\": \"no_such_service\", \"from_gsnumber\": \"5\"");
    ASSERT_TRUE(waitLog("refusing service [no_such_service] to member [5]")) << log();

    const std::string lines = log();
    EXPECT_NE(lines.find("DoPlatformSpecificTask"), std::string::npos) << "the request reached the log's view";
    EXPECT_EQ(lines.find("CRED-SECRET-4711"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("ARGUMENT-TEXT-0815"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("No such action task"), std::string::npos) << "no factory: the id is not even looked up";
    const std::string messages = command("\"cmd\": \"messages\"");
    EXPECT_EQ(messages.find("SpecialActions"), std::string::npos) << messages;
    EXPECT_EQ(messages.find("MessageToConference"), std::string::npos) << messages;

    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}

TEST_F(CustomerSession, ServesARepresentativesShellConsoleWithFilterAndRecorder)
{
    product_ = "tesk";
    write(".bash_profile", "PS1='$ '\n");  // the client's HOME is the test's directory
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    // Entered command lines go to "Logging" as text events.
    command("\"cmd\": \"set\", \"private\": {\"remote_shell_text_event_logging\": \"1\"}");
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    const std::string caps = command("\"cmd\": \"wait\", \"event\": \"capabilities\", \"timeout_ms\": 20000");
    EXPECT_NE(caps.find("\"cap_remote_shell\": \"3\""), std::string::npos) << caps;
    ASSERT_TRUE(waitLog("remote shell served at ")) << log();

    const std::string opened = openRecordedShell();
    ASSERT_NE(opened.find("\"result\": \"0 success\""), std::string::npos) << opened << log();
    EXPECT_NE(opened.find("\"viewerScrolling\": \"0\""), std::string::npos) << opened;
    const std::string grant = command("\"cmd\": \"wait\", \"event\": \"grant_reply\", \"timeout_ms\": 20000");
    EXPECT_NE(grant.find("\"loggable\": false"), std::string::npos) << grant;
    // The token's authenticator, a secret of its own.
    const std::string token = valueAfter(grant, "authToken=mac=");
    ASSERT_GT(token.size(), 8u) << grant;

    auto read = [&](const std::string& until) {
        return command("\"cmd\": \"shell_read\", \"shell\": 1, \"until\": \"" + until + "\", \"wait_ms\": 30000");
    };
    ASSERT_NE(read("$ ").find("\"found\": true"), std::string::npos) << log();
    command("\"cmd\": \"shell_type\", \"shell\": 1, \"text\": \"echo he''llo\\r\"");
    EXPECT_NE(read("hello").find("\"found\": true"), std::string::npos) << log();
    command("\"cmd\": \"shell_resize\", \"shell\": 1, \"rows\": 33, \"columns\": 101");
    command("\"cmd\": \"shell_type\", \"shell\": 1, \"text\": \"stty size\\r\"");
    EXPECT_NE(read("33 101").find("\"found\": true"), std::string::npos) << log();

    // A refused command: not run, and the representative is told. The line
    // end goes once the line shows, as the filter judges the screen.
    command("\"cmd\": \"shell_type\", \"shell\": 1, \"text\": \"rm -rf nothing\"");
    ASSERT_NE(read("rm -rf nothing").find("\"found\": true"), std::string::npos) << log();
    command("\"cmd\": \"shell_type\", \"shell\": 1, \"text\": \"\\r\"");
    const std::string status = command("\"cmd\": \"wait\", \"event\": \"message\", \"timeout_ms\": 20000, "
                                       "\"match\": {\"service\": \"Chat\", \"values\": {\"filterTo_gsnumbers\": \"5\"}}");
    EXPECT_NE(status.find("An entered shell command has been blocked by your administrator."), std::string::npos)
        << status;
    EXPECT_NE(status.find("\"renderAsStatus\": \"1\""), std::string::npos) << status;

    // The allowed line reached "Logging" as a text event; output and sizes reached the log mailbox.
    const std::string event = command("\"cmd\": \"wait\", \"event\": \"message\", \"timeout_ms\": 20000, "
                                      "\"match\": {\"service\": \"Logging\"}");
    EXPECT_NE(event.find("\"eventID\": \"750\""), std::string::npos) << event;
    EXPECT_NE(event.find("echo he''llo"), std::string::npos) << event;
    EXPECT_NE(event.find("\"loggable\": false"), std::string::npos) << event;
    const std::string record = command("\"cmd\": \"wait\", \"event\": \"mailbox_payload\", \"timeout_ms\": 20000, "
                                       "\"match\": {\"mailbox\": \"log\"}");
    EXPECT_NE(record.find("\"loggable\": false"), std::string::npos) << record;

    // Tokens of another member or of nobody are refused: the stream ends.
    command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"8\", \"gstype\": \"rep\", \"values\": "
            "{\"perm_remote_shell_whitelist\": \"0\"}");
    const std::string other = command("\"cmd\": \"shell_open\", \"from_gsnumber\": \"8\", \"wait_ms\": 20000");
    ASSERT_NE(other.find("\"result\": \"0 success\""), std::string::npos) << other << log();
    const std::string server = addressAfter(opened, "\"server_address\": \"");
    // Member 5's console with member 8's token, and with a forged one.
    for (const std::string token : {"\"token_from\": \"8\"", "\"token\": \"forged\""}) {
        const std::string refused =
            command("\"cmd\": \"shell_open\", \"from_gsnumber\": \"5\", " + token + ", \"wait_ms\": 20000");
        EXPECT_NE(refused.find("\"result\": \"<end>\""), std::string::npos) << refused;
    }
    EXPECT_TRUE(waitLog("exception while creating shell handshake -- bad handshake auth", 2)) << log();

    // A rebuild: a new server publishes its own address; a new console reaches it.
    const size_t served = count(log(), "remote shell served at ");
    command("\"cmd\": \"conference_join\"");
    ASSERT_TRUE(waitLog("remote shell served at ", served + 1)) << log();
    const std::string again = command("\"cmd\": \"shell_open\", \"from_gsnumber\": \"8\", \"wait_ms\": 20000");
    EXPECT_NE(again.find("\"result\": \"0 success\""), std::string::npos) << again << log();
    EXPECT_NE(again.find("\"server_address\": \""), std::string::npos) << again;
    EXPECT_NE(addressAfter(again, "\"server_address\": \""), server) << again;

    command("\"cmd\": \"shell_close\", \"shell\": 1");
    const std::string lines = log();
    EXPECT_EQ(lines.find(token), std::string::npos) << "the token reached the log";
    EXPECT_EQ(lines.find("he''llo"), std::string::npos) << "typed input reached the log";
}

TEST_F(CustomerSession, RunsARepresentativesCannedScriptInItsShell)
{
    product_ = "tesk";
    write(".bash_profile", "PS1='$ '\n");
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ASSERT_TRUE(waitLog("remote shell served at ")) << log();
    // Every shell is recorded: the appliance names where.
    const std::string opened = openRecordedShell();
    ASSERT_NE(opened.find("\"result\": \"0 success\""), std::string::npos) << opened << log();
    const std::string guid = valueAfter(opened, "\"guid\": \"");
    ASSERT_EQ(guid.size(), 32u) << opened;
    auto read = [&](const std::string& until) {
        return command("\"cmd\": \"shell_read\", \"shell\": 1, \"until\": \"" + until + "\", \"wait_ms\": 30000");
    };
    auto report = [&](const std::string& shellId) {
        return command("\"cmd\": \"wait\", \"event\": \"message\", \"timeout_ms\": 20000, \"match\": {\"service\": "
                       "\"CannedScripts\", \"values\": {\"action\": \"CannedScriptComplete\", \"shellID\": \"" +
                       shellId + "\"}}");
    };
    ASSERT_NE(read("$ ").find("\"found\": true"), std::string::npos) << log();

    // The shell's GUID as the handshake gives it, dashed, and in braces: each
    // reaches the shell, trimmed and with one line ending.
    const std::string dashed = guid.substr(0, 8) + "-" + guid.substr(8, 4) + "-" + guid.substr(12, 4) + "-" +
                               guid.substr(16, 4) + "-" + guid.substr(20);
    const std::string forms[] = {guid, dashed, "{" + dashed + "}"};
    for (size_t i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i + 1);
        command("\"cmd\": \"canned_script\", \"shell_id\": \"" + forms[i] + "\", \"commands\": \"echo canned-" + n +
                "-$((6*7))  \\r\\n\\r\\n\"");
        EXPECT_NE(read("canned-" + n + "-42").find("\"found\": true"), std::string::npos) << n << log();
        const std::string done = report(forms[i]);
        EXPECT_NE(done.find("\"repGSNumber\": \"5\""), std::string::npos) << done;
        EXPECT_NE(done.find("\"error\": \"0\""), std::string::npos) << done;
        EXPECT_NE(done.find("\"service\": \"remote_shell\""), std::string::npos) << done;
    }

    // The session's own handler runs nothing and says so without error.
    command("\"cmd\": \"canned_script\", \"service\": \"screen_sharing\", \"shell_id\": \"ss\", \"commands\": \"x\"");
    const std::string shared = report("ss");
    EXPECT_NE(shared.find("\"service\": \"screen_sharing\""), std::string::npos) << shared;
    EXPECT_NE(shared.find("\"error\": \"0\""), std::string::npos) << shared;

    // The scripts' private directories, each with its marker, go with the session.
    const std::string tmp = dir_ + "/tmp";
    size_t made = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        if (entry.path().filename().string().rfind("cs-", 0) == 0)
            ++made;
    EXPECT_EQ(made, 4u);
    command("\"cmd\": \"shell_close\", \"shell\": 1");
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
    for (const auto& entry : std::filesystem::directory_iterator(tmp))
        EXPECT_NE(entry.path().filename().string().rfind("cs-", 0), 0u) << entry.path();
}

TEST_F(CustomerSession, DownloadsACannedScriptsResourceFileAndCatsItInTheShell)
{
    product_ = "tesk";
    write(".bash_profile", "PS1='$ '\n");
    startAppliance({"--ping-interval", "1", "--heartbeat-limit", "3"});
    // The representative's shared file, served mid-file held until released.
    const std::string served = applianceDir_.path() + "/served";
    std::filesystem::create_directory(served);
    std::string resource;
    for (int i = 1; i <= 100; ++i) {
        char line[32];
        std::snprintf(line, sizeof line, "resource-line-%03d\n", i);
        resource += line;
    }
    std::ofstream(served + "/shared.1") << resource;
    const std::string ft = command("\"cmd\": \"ft_serve\", \"root\": \"" + served +
                                   "\", \"download_token\": \"TOK-7\", \"hold_after\": 1000");
    const std::string server = addressAfter(ft, "\"address\": \"");
    ASSERT_FALSE(server.empty()) << ft;
    command("\"cmd\": \"set\", \"private\": {\"brain_file_transfer_server_address\": \"" + server + "\"}");
    startClient(kKey);
    ASSERT_TRUE(waitLog("session ready")) << log();
    ASSERT_TRUE(waitLog("remote shell served at ")) << log();
    const std::string progressBox =
        addressAfter(command("\"cmd\": \"mailbox\", \"name\": \"progress\""), "\"address\": \"");
    const std::string opened = openRecordedShell();
    ASSERT_NE(opened.find("\"result\": \"0 success\""), std::string::npos) << opened << log();
    const std::string guid = valueAfter(opened, "\"guid\": \"");
    ASSERT_EQ(guid.size(), 32u) << opened;
    const std::string dashed = guid.substr(0, 8) + "-" + guid.substr(8, 4) + "-" + guid.substr(12, 4) + "-" +
                               guid.substr(16, 4) + "-" + guid.substr(20);
    auto read = [&](const std::string& until) {
        return command("\"cmd\": \"shell_read\", \"shell\": 1, \"until\": \"" + until + "\", \"wait_ms\": 30000");
    };
    auto waitEvent = [&](const std::string& what, size_t since) {
        return command("\"cmd\": \"wait\", \"timeout_ms\": 30000, \"since\": " + std::to_string(since) + ", " + what);
    };
    auto seqOf = [](const std::string& answer) {
        const std::string seq = addressAfter(answer, "\"seq\": ");
        return seq.empty() ? size_t{0} : static_cast<size_t>(std::stoul(seq));
    };
    auto report = [&](const std::string& action, size_t since) {
        return waitEvent("\"event\": \"message\", \"match\": {\"service\": \"CannedScripts\", \"action\": \"" + action +
                             "\"}",
                         since);
    };
    const std::string withFiles = "\"token\": \"TOK-7\", \"csfiles\": {\"1\": \"my notes.txt\"}, "
                                  "\"response_address\": \"" + progressBox + "\"";
    ASSERT_NE(read("$ ").find("\"found\": true"), std::string::npos) << log();

    // Held mid-file: the download's progress goes to its own address.
    command("\"cmd\": \"canned_script\", \"commands\": \"cat %RESOURCE_FILE%\", " + withFiles);
    const size_t held = seqOf(waitEvent("\"event\": \"ft_send_held\"", 0));
    const std::string progress =
        waitEvent("\"event\": \"message\", \"match\": {\"mailbox\": \"progress\", \"action\": "
                  "\"GotTransferProgress\", \"values\": {\"totalBytes\": \"" + std::to_string(resource.size()) + "\"}}",
                  held);
    EXPECT_NE(progress.find("\"shellID\": \"" + dashed + "\""), std::string::npos) << progress;

    // A plain request meanwhile runs at once; the download's progress keeps its address.
    command("\"cmd\": \"canned_script\", \"commands\": \"echo plain-$((6*7))\"");
    EXPECT_NE(read("plain-42").find("\"found\": true"), std::string::npos) << log();
    const size_t plainDone = seqOf(report("CannedScriptComplete", held));
    const std::string later = waitEvent(
        "\"event\": \"message\", \"match\": {\"mailbox\": \"progress\", \"action\": \"GotTransferProgress\"}",
        plainDone);
    EXPECT_NE(later.find("\"service\": \"remote_shell\""), std::string::npos) << later;

    // Released: the file arrives under its name and the download's own script shows it.
    command("\"cmd\": \"ft_release\"");
    const std::string shown = read("resource-line-100");
    ASSERT_NE(shown.find("\"found\": true"), std::string::npos) << shown << log();
    EXPECT_NE(shown.find("resource-line-001"), std::string::npos);
    const std::string transferred = report("TransferComplete", held);
    EXPECT_NE(transferred.find("\"shellID\": \"" + guid + "\""), std::string::npos) << transferred;
    const size_t ran = seqOf(report("CannedScriptComplete", plainDone + 1));
    EXPECT_GT(ran, seqOf(transferred));

    // An abort mid-download: the held transfer is cancelled and nothing runs.
    command("\"cmd\": \"canned_script\", \"commands\": \"echo never-$((3*3)); cat %RESOURCE_FILE%\", " + withFiles);
    const size_t heldAgain = seqOf(waitEvent("\"event\": \"ft_send_held\"", ran + 1));
    command("\"cmd\": \"canned_abort\"");
    command("\"cmd\": \"ft_release\"");
    waitEvent("\"event\": \"ft_sent\"", heldAgain);
    // A later request runs; the aborted one never did.
    command("\"cmd\": \"canned_script\", \"commands\": \"echo after-$((2*4))\"");
    const std::string after = read("after-8");
    ASSERT_NE(after.find("\"found\": true"), std::string::npos) << after << log();
    EXPECT_EQ(after.find("never-9"), std::string::npos) << after;
    EXPECT_EQ(count(after, "resource-line-050"), 1u) << after;
    // Each message event names its action twice: on the event and in its values.
    const std::string reports = command("\"cmd\": \"events\", \"event\": \"message\"");
    EXPECT_EQ(count(reports, "\"action\": \"TransferComplete\""), 2u * 1);
    EXPECT_EQ(count(reports, "\"action\": \"CannedScriptComplete\""), 2u * 3);

    // Only the first download's directory holds the renamed file.
    size_t renamed = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir_ + "/tmp"))
        if (entry.path().filename().string().rfind("cs-", 0) == 0)
            renamed += std::filesystem::exists(entry.path() / "my notes.txt") ? 1 : 0;
    EXPECT_EQ(renamed, 1u);
    command("\"cmd\": \"shell_close\", \"shell\": 1");
    command("\"cmd\": \"end_session\"");
    EXPECT_EQ(waitExit(), 0) << log();
}
