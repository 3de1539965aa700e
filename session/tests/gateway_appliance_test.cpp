// The gateway handshake against the test appliance over TLS: the whole
// handshake over the real dispatcher and router streams, values and
// dispatched messages both ways, every scripted deviation up to the router
// hand-over (stand-in services where a test injects a fault), heartbeat loss
// and a reconnect on the connector's schedule, the appliance restarting.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/CallDelegator.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CClientConnector.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CGatewaySessionServices.h"
#include "session/CRecipientRegistrar.h"
#include "session/MessageSender.h"
#include "session/COffloadGatewaySessionClient.h"
#include "session/tests/session_test_util.h"
#include "session/update/CAutoUpdaterClient.h"

using sessiontest::FakeServices;
using sessiontest::TestMaster;
using sessiontest::TestSession;

namespace {

constexpr const char* kGskey = "0123456789abcdef0123456789abcdef";

class GatewayAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        child = std::make_unique<tlstest::Child>(std::vector<std::string>{
            ZV_PYTHON, "-B", ZV_APPLIANCE, "--workdir", dir.path(), "--session-key", "SESSIONKEY1", "--gskey", kGskey,
            "--server-time-ms", "1798675200000", "--lifetime", "300"});
        const std::string first = child->waitFor("(\\{\"port\"[^\\n]*\\})\\n", 60000);
        ASSERT_FALSE(first.empty()) << child->output();
        port = static_cast<uint16_t>(std::stoi(field(first, "port")));
        const std::string der = tlstest::readFile(field(first, "cacert_der"));
        ASSERT_FALSE(der.empty());
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({der}, ';'));
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
    }
    void TearDown() override
    {
        if (child)
            child->send("{\"cmd\":\"quit\"}\n");
        child.reset();
        CEnvironment::SetSiteValue("CACERT", "");
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "");
    }

    static std::string field(const std::string& json, const std::string& name)
    {
        const std::string key = "\"" + name + "\": ";
        size_t at = json.find(key);
        if (at == std::string::npos)
            return std::string();
        at += key.size();
        if (json[at] == '"')
            return json.substr(at + 1, json.find('"', at + 1) - at - 1);
        return json.substr(at, json.find_first_of(",}", at) - at);
    }

    // One control command (a JSON object's members); its answer line.
    std::string command(const std::string& members)
    {
        const int id = ++lastId;
        child->send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        const std::string answer = child->waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 30000);
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << members << " -> " << answer;
        return answer;
    }

    // The TLS connection through the connection layer's own job, switched
    // to the customer's application.
    std::unique_ptr<CTCPSocket> connect()
    {
        const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
        ApplianceConnectJob job(new net::ProxyConnectJob(direct, net::HostPortPair("localhost", port)));
        job.selectApplication = true;
        job.applicationName = "palvero support desk customer";
        const int32_t code = job.Connect(10000, nullptr);
        EXPECT_EQ(code, 0);
        return std::move(job.socket);
    }

    // Polls until the check says the session is gone; bounded.
    static bool waitForHeartbeatLoss(AGatewaySessionClient& session)
    {
        const int64_t until = clocks::monotonicMs() + 30000;
        while (clocks::monotonicMs() < until) {
            if (session.checkHeartbeat(nullptr))
                return true;
            AThread::sleep(0, 100);
        }
        return false;
    }

    // Polls until cond holds; bounded.
    static bool eventually(const std::function<bool()>& cond, int timeoutMs = 20000)
    {
        const int64_t until = clocks::monotonicMs() + timeoutMs;
        while (!cond()) {
            if (clocks::monotonicMs() > until)
                return false;
            AThread::sleep(0, 20);
        }
        return true;
    }

    tlstest::TempDir dir;
    std::unique_ptr<tlstest::Child> child;
    uint16_t port = 0;
    int lastId = 0;
    zvtest::TempDir settingsDir;
    CINIFileConfigDB db{settingsDir.file("settings.ini")};
};

// The dispatcher the real services run on: recipients are called on the
// feeder's thread.
struct RealServices {
    DirectCallDelegator direct;
    message_dispatcher::CDispatcher dispatcher{nullptr};
    gws::CGatewaySessionServices services{dispatcher};
    RealServices() { dispatcher.setDefaultCallDelegator(&direct, false); }
    ~RealServices() { dispatcher.setDefaultCallDelegator(nullptr, false); }
};

TEST_F(GatewayAppliance, WholeHandshakeToReadyAndValuesBothWays)
{
    command("\"cmd\": \"set\", \"private\": {\"enable_p2p\": \"0\"}");
    RealServices real;
    TestSession session(&db, &real.services);
    ASSERT_EQ(zvtest::exceptionText([&] { session.handshake(connect(), {{"customer", "Ann"}}); }), "<no exception>");
    EXPECT_TRUE(session.isConnected());
    EXPECT_TRUE(session.getConnectedState().value());
    EXPECT_EQ(session.getSessionKey(), kGskey);
    EXPECT_EQ(session.getSessionNumber(), "1");
    EXPECT_EQ(session.keysSeen, std::vector<std::string>{kGskey});
    EXPECT_EQ(session.getBrainAddress().toString(), "1:4096:16");
    EXPECT_EQ(session.getServerRouterId(), 4096);
    EXPECT_EQ(session.getHeartbeatLimit(), 30);
    EXPECT_EQ(session.getRouter().getNodeID(), 1u) << "the router adopts the appliance's node";
    EXPECT_NEAR(session.getClockOffset(), clocks::realtimeSec().value() - 1798675200L, 5);
    EXPECT_NEAR(session.getConnectTime(), 1798675200L, 5);
    EXPECT_EQ(session.getSessionValue("enable_p2p"), "0");
    EXPECT_EQ(session.getWatchdog().deadline(), 0);
    EXPECT_FALSE(session.checkHeartbeat(nullptr));

    // The preparation phase ran over a router stream to the appliance's
    // listener: the feeder's address, then the values, answered by
    // "0000I0 Successful" (sequence 0, data).
    message_dispatcher::CDispatcherFeeder* feeder = real.services.feederOf(session);
    ASSERT_NE(feeder, nullptr);
    EXPECT_EQ(feeder->getAddress(), session.getPingAddress());
    EXPECT_EQ(real.dispatcher.getPrimaryFeeder(), nullptr) << "only a master session makes its feeder the primary one";
    EXPECT_EQ(real.services.registrationCount(session), 1u) << "the values recipient";
    const std::string status = command("\"cmd\": \"status\"");
    EXPECT_NE(status.find("\"feeder\": \"" + session.getPingAddress().toString() + "\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"customer\": \"Ann\""), std::string::npos) << status;
    EXPECT_NE(status.find("\"private_ip\": \"" + session.getHostAddress() + "\""), std::string::npos) << status;
    const std::string sent = command("\"cmd\": \"events\", \"event\": \"stream_out\"");
    EXPECT_NE(sent.find("\"kind\": \"I\", \"body\": \"0 Successful\""), std::string::npos) << sent;

    // A value set here reaches the appliance's copy.
    session.setSessionValue("color", "blue");
    EXPECT_TRUE(eventually([&] { return command("\"cmd\": \"status\"").find("\"color\": \"blue\"") != std::string::npos; }));

    // A change on the appliance comes to the feeder as a dispatched message;
    // the dispatcher hands it to the values recipient, which updates the
    // local copy. One for another session key is not this session's.
    command("\"cmd\": \"push\", \"service\": \"Director\", \"values\": {\"action\": \"GotGatewaySessionValues\", "
            "\"gskey\": \"another-key\", \"private\": \"color=green\"}");
    command("\"cmd\": \"private\", \"values\": {\"color\": \"red\"}, \"push\": true");
    EXPECT_TRUE(eventually([&] { return session.getSessionValue("color") == "red"; }));
    EXPECT_EQ(session.getSessionValue("enable_p2p"), "0");
}

TEST_F(GatewayAppliance, MasterHandshakeMakesItsFeederThePrimaryOne)
{
    RealServices real;
    {
        // A failed handshake leaves the dispatcher without a primary feeder.
        TestMaster master(&db, real.services);
        command("\"cmd\": \"deviate\", \"step\": \"status\", \"action\": \"reply\", \"text\": \"1 Not today\"");
        EXPECT_EQ(zvtest::exceptionText([&] { master.handshake(connect(), {}); }), "@Not today");
        EXPECT_EQ(real.dispatcher.getPrimaryFeeder(), nullptr);
        command("\"cmd\": \"clear_deviations\"");
    }
    TestMaster master(&db, real.services);
    ASSERT_EQ(zvtest::exceptionText([&] { master.handshake(connect(), {}); }), "<no exception>");
    ASSERT_NE(real.services.feederOf(master), nullptr);
    EXPECT_EQ(real.dispatcher.getPrimaryFeeder(), real.services.feederOf(master));
    // Without a protection codec here the key is left out; never in the clear.
    EXPECT_EQ(db.readValue("sessionKey").find(kGskey), std::string::npos);

    // With a primary feeder the dispatcher's own calls work: a request to
    // this process's recipients answered on its temporary address.
    message_dispatcher::CRecipientRegistrar registrar(&real.dispatcher);
    registrar.registerRecipient(
        [&](const message_dispatcher::CDispatchedMessage& m) {
            return master.sendMessage(mrs::RAddress(m.getValue("responseAddress")), "Echoer",
                                      {{"action", "Echoed"}, {"text", m.getValue("text")}}, 5000, true) > 0;
        },
        "LocalService", {{"action", "Echo"}}, 0, nullptr);
    StringMap request{{"action", "Echo"}, {"text", "ping"}};
    std::string service;
    StringMap reply;
    ASSERT_TRUE(real.dispatcher.dispatchAndWaitForResponse("LocalService", request, service, reply, 10000));
    EXPECT_EQ(service, "Echoer");
    EXPECT_EQ(reply.at("text"), "ping");
    registrar.unregisterAllRecipients();
}

// A session with an updater in the update exchange of the first phase.
class UpdatingSession : public TestSession {
public:
    UpdatingSession(AConfigDB* db, gws::GatewaySessionServices* svc, CAutoUpdaterClient& u)
        : TestSession(db, svc)
    {
        updater = &u;
    }
};

TEST_F(GatewayAppliance, UpdaterTakesPartInTheHandshake)
{
    // The appliance announces 9.9.9 revision 99999: a client of that build
    // answers "good" and goes on to ready.
    db.writeValue("build_version", "9.9.9");
    db.writeValue("build_revision", "99999");
    db.writeValue("build_date", "2026-12-01");
    CAutoUpdaterClient updater(db);
    {
        RealServices real;
        UpdatingSession session(&db, &real.services, updater);
        ASSERT_EQ(zvtest::exceptionText([&] { session.handshake(connect(), {}); }), "<no exception>");
        EXPECT_TRUE(session.isConnected());
    }
    // An older build with updates switched off leaves with the out-of-date
    // text; the handshake ends there.
    db.writeValue("build_version", "9.9.8");
    db.writeValue("build_revision", "99998");
    db.writeValue("autoupdate", "0");
    FakeServices services;
    UpdatingSession session(&db, &services, updater);
    EXPECT_EQ(zvtest::exceptionText([&] { session.handshake(connect(), {}); }),
              "This software is out of date, and automatic upgrading is not enabled.  Please contact the "
              "administrator.");
    EXPECT_FALSE(session.isConnected());
    EXPECT_EQ(session.getWatchdog().deadline(), 0);
}

TEST_F(GatewayAppliance, DispatchedMessageEachWayThroughTheDispatcher)
{
    RealServices real;
    TestSession session(&db, &real.services);
    ASSERT_EQ(zvtest::exceptionText([&] { session.handshake(connect(), {}); }), "<no exception>");

    // Appliance to client: its push reaches a recipient of this process.
    message_dispatcher::CRecipientRegistrar registrar(&real.dispatcher);
    std::mutex lock;
    std::vector<StringMap> got;
    std::string from;
    registrar.registerRecipient(
        [&](const message_dispatcher::CDispatchedMessage& m) {
            std::lock_guard<std::mutex> hold(lock);
            got.push_back(m.getValues());
            from = m.getFromAddress().toString();
            return true;
        },
        "Chat", {{"action", "Say"}}, 0, nullptr);
    command("\"cmd\": \"push\", \"service\": \"Chat\", \"values\": {\"action\": \"Ignored\"}");
    command("\"cmd\": \"push\", \"service\": \"Chat\", \"values\": {\"action\": \"Say\", \"text\": \"hello=you;\"}");
    ASSERT_TRUE(eventually([&] {
        std::lock_guard<std::mutex> hold(lock);
        return !got.empty();
    }));
    {
        std::lock_guard<std::mutex> hold(lock);
        ASSERT_EQ(got.size(), 1u) << "the other action has no recipient";
        EXPECT_EQ(got[0].at("text"), "hello=you;");
        EXPECT_EQ(from.rfind("1:4096:", 0), 0u) << from;
    }

    // Client to appliance: a sender of the dispatcher's factory, on a mailbox
    // the services give for the appliance's address.
    const std::string box = command("\"cmd\": \"mailbox\", \"name\": \"rep\"");
    const mrs::RAddress rep(field(box, "address"));
    message_dispatcher::CMessageSenderFactory factory(&real.dispatcher, "test", 5000);
    std::shared_ptr<mrs::CMailbox> mailbox = real.services.createMailboxForAddress(rep);
    ASSERT_TRUE(mailbox);
    // No session's router is on another node: no mailbox, rather than one
    // whose every write would be refused.
    EXPECT_FALSE(real.services.createMailboxForAddress(mrs::RAddress(rep.nodeID + 1, rep.routerID, rep.handlerID)));
    auto sender = factory.createMailboxSender(mailbox, rep, "Chat", 5000, true);
    ASSERT_TRUE(sender->sendMessage(StringMap{{"action", "Reply"}, {"text", "hi there"}}));
    const std::string seen = command("\"cmd\": \"wait\", \"event\": \"message\", \"timeout_ms\": 20000, "
                                     "\"match\": {\"mailbox\": \"rep\", \"service\": \"Chat\"}");
    EXPECT_NE(seen.find("\"action\": \"Reply\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("\"text\": \"hi there\""), std::string::npos) << seen;
    registrar.unregisterAllRecipients();
}

TEST_F(GatewayAppliance, EveryScriptedDeviationEndsInItsTaggedError)
{
    // A well-formed router address, padded with leading zeros past the line's bound.
    const std::string longAddress = "\"step\": \"router_address\", \"action\": \"reply\", \"text\": \"1:" +
                                    std::string(260, '0') + "2048:1\"";
    struct Case {
        const char* deviation;  // members of the deviate command; empty: none
        bool stream;
        const char* error;
        bool immutable;
    } cases[] = {
        {"\"step\": \"first_line\", \"action\": \"reply\", \"text\": \"\"", true,
         "Error Communicating with server (2gws)", true},
        {"\"step\": \"first_line\", \"action\": \"close\"", true, "Error Communicating with server (2gws)", true},
        {"\"step\": \"first_line\", \"action\": \"reply\", \"text\": \"@#&%The appliance is under maintenance\"", true,
         "@The appliance is under maintenance", true},
        {"\"step\": \"auth\", \"action\": \"reply\", \"text\": \"1 Invalid session key\"", true,
         "@Invalid session key", false},
        {"\"step\": \"server_values\", \"action\": \"close\"", true, "Error Communicating with Server (6gws)", false},
        {"\"step\": \"server_values\", \"action\": \"reply\", \"text\": \"\"", true,
         "Error Communicating with Server (6gws)", false},
        {"\"step\": \"server_values\", \"action\": \"omit\", \"keys\": [\"session_key\"]", true,
         "Error Communicating with Server (7gws)", false},
        {"\"step\": \"server_values\", \"action\": \"omit\", \"keys\": [\"session_number\"]", true,
         "Error Communicating with Server (7.5gws)", false},
        {"\"step\": \"server_values\", \"action\": \"omit\", \"keys\": [\"brain_address\"]", true,
         "Error Communicating with Server (8gws)", false},
        {"\"step\": \"server_values\", \"action\": \"values\", \"values\": {\"brain_address\": \"1:2\"}", true,
         "Error Communicating with Server (8gws)", false},
        {"\"step\": \"router_address\", \"action\": \"close\"", true, "Error Communicating with server (2.5gws)", false},
        {"\"step\": \"router_address\", \"action\": \"reply\", \"text\": \"not an address\"", true,
         "Error Communicating with server (2.5gws)", false},
        {longAddress.c_str(), true, "Error Communicating with server (2.5gws)", false},
        {"\"step\": \"heartbeat\", \"action\": \"close\"", true, "Error Communicating with server (2.55gws)", false},
        {"\"step\": \"link_hello\", \"action\": \"close\"", true, "Error Communicating with server (2.6gws)", false},
        {"\"step\": \"link_verdict\", \"action\": \"reply\", \"text\": \"0\"", true,
         "Error Communicating with server (2.6gws)", false},
        {"", false, "Error Communicating with server (2.7gws)", false},
    };
    for (const Case& c : cases) {
        command("\"cmd\": \"clear_deviations\"");
        if (*c.deviation)
            command("\"cmd\": \"deviate\", " + std::string(c.deviation));
        FakeServices services;
        services.giveStream = c.stream;
        TestSession session(&db, &services);
        std::string text;
        bool immutable = false;
        try {
            session.handshake(connect(), {});
            text = "<no exception>";
        } catch (const immutable_handshake_protocol_error& e) {
            text = e.what();
            immutable = true;
        } catch (const std::exception& e) {
            text = e.what();
        }
        EXPECT_EQ(text, c.error) << c.deviation;
        EXPECT_EQ(immutable, c.immutable) << c.deviation;
        EXPECT_FALSE(session.isConnected());
        EXPECT_EQ(session.getWatchdog().deadline(), 0) << "the failure tripped and disarmed the watchdog";
        if (std::string(c.error).find("7.5gws") != std::string::npos) {
            EXPECT_EQ(session.keysSeen, std::vector<std::string>{kGskey}) << "the key was kept before the failure";
        }
    }
}

TEST_F(GatewayAppliance, HeartbeatLossReconnectsOnTheConnectorsSchedule)
{
    command("\"cmd\": \"set\", \"heartbeat_limit\": 1, \"ping_interval\": 0");
    FakeServices services;
    TestSession session(&db, &services);
    session.handshake(connect(), {});
    ASSERT_EQ(session.getHeartbeatLimit(), 1);

    // The client is busy: a request nobody answers holds the session
    // mailbox for 12 s. The loss is still seen before it ends.
    std::atomic<bool> requestEnded{false};
    std::thread busy([&] {
        StringMap request{{"action", "NobodyAnswersThis"}, {"gskey", kGskey}};
        std::string service;
        StringMap reply;
        session.sendMessageToBrainAndWaitForResponse("Director", request, service, reply, 12000, true, true);
        requestEnded = true;
    });
    LogCapture log({{BC_GWS, BL_WARNING}});
    ASSERT_TRUE(waitForHeartbeatLoss(session));
    EXPECT_FALSE(requestEnded.load()) << "the check did not wait for the busy request";
    EXPECT_EQ(log.count(BC_GWS, BL_WARNING, "no heartbeat detected from server"), 1u);
    EXPECT_EQ(log.count(BC_GWS, BL_WARNING, "shutting down mrs.\n"), 1u) << "the record ends its line";
    EXPECT_FALSE(session.getConnectedState().value());
    busy.join();

    int64_t now = 1798675200;
    CClientConnector connector(&db, "ActiveReconnect", [&] { return now; }, [] { return 10; });
    connector.Configure(10000, 1, 200, 120, 15, 1);
    ASSERT_EQ(connector.GetNextAction(), CClientConnector::Connect);
    EXPECT_EQ(connector.GetNextAction(), CClientConnector::None);
    now = connector.GetReconnectTimestamp();
    ASSERT_EQ(connector.GetNextAction(), CClientConnector::Connect);

    command("\"cmd\": \"set\", \"heartbeat_limit\": 30, \"ping_interval\": 10");
    ASSERT_EQ(zvtest::exceptionText([&] { session.handshake(connect(), {}); }), "<no exception>");
    EXPECT_TRUE(session.getConnectedState().value());
    EXPECT_FALSE(session.checkHeartbeat(nullptr));
    EXPECT_EQ(services.cleared, 2) << "each handshake starts from cleared registrations";
    EXPECT_EQ(session.getSessionNumber(), "2");
}

TEST_F(GatewayAppliance, ApplianceRestartingMidSession)
{
    RealServices real;
    TestSession session(&db, &real.services);
    session.handshake(connect(), {});
    LogCapture log({{BC_GWS, BL_WARNING}});
    command("\"cmd\": \"restart\", \"down_ms\": 0");
    ASSERT_TRUE(waitForHeartbeatLoss(session));
    EXPECT_EQ(log.count(BC_GWS, BL_WARNING, "disconnecting - router has died"), 1u);
    ASSERT_EQ(zvtest::exceptionText([&] { session.handshake(connect(), {}); }), "<no exception>");
    EXPECT_FALSE(session.checkHeartbeat(nullptr));
    EXPECT_EQ(session.getSessionValue("nothing"), "");
    // The new handshake withdrew the old values recipient before it
    // registered anew, on the new feeder.
    EXPECT_EQ(real.services.registrationCount(session), 1u);
    message_dispatcher::CDispatcherFeeder* second = real.services.feederOf(session);
    ASSERT_NE(second, nullptr);
    EXPECT_EQ(second->getAddress(), session.getPingAddress());
    command("\"cmd\": \"private\", \"values\": {\"after\": \"restart\"}, \"push\": true");
    EXPECT_TRUE(eventually([&] { return session.getSessionValue("after") == "restart"; }));
}

TEST_F(GatewayAppliance, OffloadNodeWithoutAKnownTokenIsRefused)
{
    FakeServices services;
    COffloadGatewaySessionClient offload("node-token-1", &db, &services);
    EXPECT_EQ(offload.getClientType(), "palvero traffic offload connection");
    EXPECT_EQ(zvtest::exceptionText([&] { offload.handshake(connect(), {}); }),
              "Error Communicating with Server (2sca) - authentication failed");
}

}  // namespace
