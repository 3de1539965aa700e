// The service on a session logged into the test appliance, asked by the
// appliance's representative (its "si_request" command, its "si_reply"
// events): browsing the real catalogue, the gate against forged and
// mismatched requests, and large replies while the appliance holds back its
// acknowledgements.
#include <gtest/gtest.h>

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/IMessageRouterCluster.h"
#include "session/tests/one_node_cluster.h"
#include "session/tests/session_test_util.h"
#include "sysinfo/SILinuxProvider.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/tests/si_test_util.h"
#include "testing/appliance/tests/cpp/appliance_process.h"
#include "testing/appliance/tests/cpp/control_socket.h"

// Runs the system information service against a separate appliance process, from request to reply.
// The fixture starts that process, opens its control socket and hands a logged-in connection to a
// master session. Each test then builds its manager on that session and grants the
// representative's address before it asks for anything. Requests go out over the control socket
// and come back through the session, and the replies are read as events the appliance recorded.
// The manager therefore has to exist before the grant and be gone before the session.
extern char** environ;

using nlohmann::json;
using namespace sysinfo;

namespace {

// The seed is fixed, so each run gets the same text. The alphabet has neither a backslash nor a
// semicolon, the characters that end a cell and row in tableData, so a reply can be compared with
// the text as it stands.
std::string randomText(size_t size)
{
    // sizeof counts the closing NUL too, hence the minus one below: 63 bytes, 62 usable letters,
    // indexes 0 to 61.
    static const char letters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::mt19937 random(11);
    std::string text(size, ' ');
    for (char& c : text)
        c = letters[random() % (sizeof letters - 1)];
    return text;
}

class SIAppliance : public ::testing::Test {
protected:
    // A fatal failure here skips the test body but not TearDown, which then meets a null manager
    // and perhaps a null master; resetting those does nothing.
    void SetUp() override
    {
        ASSERT_TRUE(appliance.start({"--workdir", dir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "600"}))
            << appliance.output();
        // The first line of output names the control socket. Without a line feed find gives npos,
        // and substr then takes the whole output.
        const std::string first = appliance.output().substr(0, appliance.output().find('\n'));
        ASSERT_TRUE(control.open(appliancetest::field(first, "control"))) << first;
        master = std::make_unique<sessiontest::TestMaster>(&db, services);
        master->setCluster(&cluster);
        // The cluster is a member declared before the master and so cannot be given the session at
        // construction; the pointer is filled in once the master exists.
        cluster.session = master.get();
        const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
        ApplianceConnectJob job(new net::ProxyConnectJob(direct, net::HostPortPair("localhost", appliance.port())));
        job.selectApplication = true;
        job.applicationName = "palvero support desk customer";
        ASSERT_EQ(job.Connect(10000, nullptr), 0);
        // The handshake reports failure by throwing, so the expected text is the helper's marker
        // for no exception.
        ASSERT_EQ(zvtest::exceptionText([&] { master->handshake(std::move(job.socket), {}); }), "<no exception>");
    }
    // The manager is built on the master's dispatcher and address, so it goes first; the session
    // closes while the appliance is still running.
    void TearDown() override
    {
        manager.reset();
        master.reset();
        appliance.stop();
    }

    // The socket waits ten seconds longer than the request may take. For reply's 120000 ms that is
    // 130000 ms, so the appliance's own timeout answer can still arrive. A missing, malformed or
    // refused answer is a non-fatal failure. A non-object becomes an empty object, because value()
    // on anything else would throw in the callers.
    json command(json request, int timeoutMs = 60000)
    {
        request["id"] = ++lastId;
        const std::string line = control.ask(request.dump(), timeoutMs + 10000);
        json answer = json::parse(line.empty() ? "{}" : line, nullptr, false);
        EXPECT_EQ(answer.is_object() && answer.value("ok", false), true) << request.dump() << " -> "
                                                                          << line.substr(0, 300);
        return answer.is_object() ? answer : json::object();
    }
    // The extra fields sit beside the values at the top level, which is how a test sets "resp" or
    // "from". What returns is the appliance's answer to the command, not the service's reply; that
    // one is fetched with reply() or replies().
    json ask(const std::string& action, const json& values = json::object(), json extra = json::object())
    {
        extra["cmd"] = "si_request";
        extra["action"] = action;
        extra["values"] = values;
        return command(extra);
    }
    // The first "si_reply" whose fields hold match.
    json reply(const json& match, int timeoutMs = 120000)
    {
        // A wait that matches nothing yields an empty object, so callers test empty() before they
        // read fields.
        return command({{"cmd", "wait"}, {"event", "si_reply"}, {"timeout_ms", timeoutMs}, {"match", match}},
                       timeoutMs)
            .value("match", json::object());
    }
    // The representative's router granted: its mailbox's address names it.
    // (An empty action: the service answers nothing.)
    void grantRepresentative() { manager->setGrantedSenders({mrs::RAddress(ask("").value("address", ""))}); }
    json replies()
    {
        return command({{"cmd", "events"}, {"event", "si_reply"}}).value("events", json::array());
    }

    tlstest::TempDir dir;
    appliancetest::ApplianceProcess appliance;
    appliancetest::ControlSocket control;
    int lastId = 0;
    zvtest::TempDir settingsDir;
    CINIFileConfigDB db{settingsDir.file("settings.ini")};
    // Initialisers run in declaration order: the dispatcher and the services take the cluster's
    // address, and the services take the dispatcher.
    OneNodeCluster cluster;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher, &cluster};
    std::unique_ptr<sessiontest::TestMaster> master;
    std::unique_ptr<CSIManager> manager;
};

}  // namespace

TEST_F(SIAppliance, BrowsesEveryCategoryReadsTheSnapshotAndEndsAProcess)
{
    manager = std::make_unique<CSIManager>(*master, ConferenceKey("CONF-1"));
    ASSERT_NE(dynamic_cast<CSILinuxProvider*>(manager->provider()), nullptr) << "the Linux catalogue by default";
    EXPECT_EQ(manager->getPingAddress(), master->getPingAddress());
    grantRepresentative();

    ask("GetInfoStructure");
    const json finished = reply({{"action", "FinishedSendingStructure"}});
    EXPECT_EQ(finished["values"], (json{{"action", "FinishedSendingStructure"}, {"ckey", "CONF-1"}}));
    json all = replies();
    // One reply for each of the nine categories plus the finishing one. The snapshot category is
    // not among them.
    ASSERT_EQ(all.size(), 10u);
    EXPECT_EQ(all[0]["values"].value("firstInfoStructure", ""), "1");

    // Every subcategory of every category, by category.
    for (const ASICategory* c : manager->provider()->categories()) {
        // One category request is answered by a separate reply for each subcategory. Matching on
        // both ids matters because storage_usage and network_interfaces each occur in two
        // categories.
        ask("GetCategoryInfo", {{"id", c->getId()}});
        for (const ASISubcategory* s : c->subcategories()) {
            const json got = reply({{"catID", c->getId()}, {"subcatID", s->getId()}});
            ASSERT_FALSE(got.empty()) << c->getId() << "/" << s->getId();
            EXPECT_EQ(got["values"].value("ckey", ""), "CONF-1");
        }
    }

    ask("GetSystemSnapshotInfoStructure");
    const json structure = reply({{"action", "GotInfoStructure"}, {"values", {{"ckey", "CONF-1"}}}});
    ASSERT_FALSE(structure.empty());
    // The overview has a sys_summary as well, so the category id is what selects the snapshot's
    // copy.
    ask("GetSubcategoryInfo", {{"catID", "csi_system_snapshot"}, {"subcatID", "sys_summary"}});
    const json summary = reply({{"catID", "csi_system_snapshot"}, {"subcatID", "sys_summary"}});
    EXPECT_NE(summary["values"].value("tableData", "").find("Computer Name"), std::string::npos);

    // Ending a process of ours (reaped by us as its parent).
    std::string a0 = "sleep", a1 = "1000";
    // posix_spawnp takes pointers to writable characters, which string literals are not; the
    // strings above supply them, and a null pointer ends the list.
    char* argv[] = {a0.data(), a1.data(), nullptr};
    pid_t pid = 0;
    ASSERT_EQ(posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ), 0);
    std::atomic<bool> reaped{false};
    // An ended child stays a zombie, still holding its process id, until its parent waits for it.
    // The wait has to run beside the request, since the main thread is busy asking for the reply.
    std::thread reaper([&] {
        while (waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        reaped = true;
    });
    ask("PerformAction", {{"catID", "processes"}, {"subcatID", "top_10000_processes"}, {"itemID", std::to_string(pid)},
                          {"actionID", "endProcess"}});
    const json ended = reply({{"action", "PerformActionResult"}});
    EXPECT_EQ(ended["values"].value("status", ""), "success") << ended.dump();
    EXPECT_EQ(ended["values"].value("itemID", ""), std::to_string(pid));
    // Had the service not ended it, join would hold the test until the sleep of 1000 seconds ran
    // out.
    if (!reaped)
        ::kill(pid, SIGKILL);
    reaper.join();
}

TEST_F(SIAppliance, ForgedAndMismatchedRequestsGetNothing)
{
    // Starts capturing before the manager exists, so a refusal logged at any point of the test is
    // seen.
    LogCapture log({{BC_SECURITY, BL_WARNING}});
    // This constructor takes a factory for the provider, so one fake subcategory stands in for the
    // Linux catalogue.
    manager = std::make_unique<CSIManager>(&master->getDispatcher(), [this] { return master->getPingAddress(); },
                                           ConferenceKey("K"), [](SIReplySink& sink) {
                                               auto p = std::make_unique<ASIProvider>(&sink);
                                               sitest::addFake(sitest::addCategory(*p, "c"), "s");
                                               return p;
                                           });
    grantRepresentative();
    const std::string feeder = master->getPingAddress().toString();
    const std::string ownRouter = std::to_string(master->getRouter().getRouterID());
    // The reply address named here differs from the address the request comes from.
    const json ask1 = ask("GetSubcategoryInfo", {{"catID", "c"}, {"subcatID", "s"}}, {{"resp", "1:5000:2048"}});
    // The next two name the session's own address as the place to reply to, first with the
    // session's own router as the claimed sender, then with the sender left alone.
    ask("GetSubcategoryInfo", {{"catID", "c"}, {"subcatID", "s"}}, {{"resp", feeder}, {"from", std::stoi(ownRouter)}});
    ask("GetSubcategoryInfo", {{"catID", "c"}, {"subcatID", "s"}}, {{"resp", feeder}});
    // A valid request closes the series. Its two replies, for category "c" and the finish, must be
    // all there is; an answer to any of the three before it would make a third.
    ask("GetInfoStructure");
    ASSERT_FALSE(reply({{"action", "FinishedSendingStructure"}}).empty());
    const json all = replies();
    ASSERT_EQ(all.size(), 2u) << all.dump().substr(0, 500);
    EXPECT_EQ(all[0]["action"], "GotInfoStructure");
    // The warning shows the real sender against the claimed one: with router id 1234 it reads
    // "(1:1234:0 != 1:5000:2048)".
    EXPECT_TRUE(log.contains("(1:" + ask1.value("router_id", json(0)).dump() + ":0 != 1:5000:2048)")) << log.text();
}

TEST_F(SIAppliance, LargeRepliesArriveWholeWhileAcknowledgementsAreHeldBack)
{
    const std::string content = randomText(300000);
    manager = std::make_unique<CSIManager>(&master->getDispatcher(), [this] { return master->getPingAddress(); },
                                           ConferenceKey("K"), [&content](SIReplySink& sink) {
                                               auto p = std::make_unique<ASIProvider>(&sink);
                                               sitest::addFake(sitest::addCategory(*p, "c"), "big",
                                                               [&content](SIGrid& g, std::vector<std::string>&) {
                                                                   g[0][0] = content;
                                                               });
                                               return p;
                                           });
    grantRepresentative();
    command({{"cmd", "withhold_ra"}, {"ms", 1000}});
    ask("GetSubcategoryInfo", {{"catID", "c"}, {"subcatID", "big"}});
    const json first = reply({{"action", "GotSubcategoryInfo"}});
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(first["key"], "0");
    EXPECT_GT(first["packets"].get<int>(), 8) << "more than one send window of packets";
    // The single cell is followed by the three characters that close cell and row, so 300000
    // characters become 300003.
    EXPECT_EQ(first["values"].value("tableData", ""), content + "\\;;");
    // Shows that acknowledgements really were held back, without which the first half would prove
    // nothing about the send window.
    EXPECT_FALSE(command({{"cmd", "events"}, {"event", "ra_withheld"}})["events"].empty());

    command({{"cmd", "withhold_ra"}, {"ms", 0}});
    ask("GetSubcategoryInfo", {{"catID", "c"}, {"subcatID", "big"}});
    // The first reply also matches the action, and reply() returns the first match, so the key is
    // needed to pick out the second.
    const json second = reply({{"action", "GotSubcategoryInfo"}, {"key", "1"}});
    ASSERT_FALSE(second.empty());
    EXPECT_EQ(second["values"].value("tableData", ""), content + "\\;;");
}
