// The server context: its tables and echo padding on their own, then its
// recipients and the ready announcement against the test appliance over
// TLS, with the dispatcher's default delegator on a main loop of the test's
// own (prompts and pongs wait for it; echo requests do not).
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>
#include <tuple>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/ApplicationContextBase.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/IMessageRouterCluster.h"
#include "session/PublicSite.h"
#include "session/ServerContextBase.h"
#include "session/UserStatus.h"
#include "session/tests/one_node_cluster.h"
#include "session/tests/session_test_util.h"
#include "testing/appliance/tests/cpp/appliance_process.h"
#include "testing/appliance/tests/cpp/control_socket.h"

using nlohmann::json;
using sessiontest::TestMaster;

namespace {

constexpr const char* kGskey = "0123456789abcdef0123456789abcdef";

// A session that never connected, over a dispatcher of its own.
struct Unconnected {
    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    message_dispatcher::CDispatcher dispatcher{nullptr};
    gws::CGatewaySessionServices services{dispatcher};
    TestMaster master{&db, services};
};

TEST(ServerContext, TablesAsBuilt)
{
    CEnvironment::SetSiteValue("WWWHOST", "support.example.com");
    Unconnected s;
    ApplicationContextBase app(nullptr, nullptr);
    ServerContextBase context(&app, &s.master, false);

    EXPECT_FALSE(context.getConnectedState().value()) << "a session that never connected is not live";
    EXPECT_EQ(context.getConnectedState().name(), "isConnectedState");
    EXPECT_EQ(context.getP2PFlags(), 3);
    EXPECT_EQ(context.getGatewaySessionClient(), &s.master);
    EXPECT_EQ(context.getApplicationContext(), &app);
    EXPECT_EQ(context.getApplicationClient(), nullptr);

    ASSERT_EQ(context.getBadges().size(), 1u);
    for (int32_t key : {0, 2, 4, 5, 6, 7, -1}) {
        const ClientBadge* badge = context.findByKey(key);
        ASSERT_NE(badge, nullptr) << key;
        EXPECT_EQ(badge->number, 0) << key;
        EXPECT_EQ(badge->name, "unknown") << key;
        EXPECT_EQ(badge->extra, 0) << key;
    }

    const std::vector<PublicSite>& sites = context.getPublicSites().getSites();
    ASSERT_EQ(sites.size(), 1u);
    EXPECT_EQ(sites[0].id, "1");
    EXPECT_EQ(sites[0].name, "Default") << "no translation loaded: the source text";
    EXPECT_EQ(sites[0].hosts, std::vector<std::string>{"support.example.com"});
    EXPECT_EQ(sites[0].flags, (std::array<bool, 3>{true, false, true}));
    EXPECT_EQ(context.getPublicSites().getSelectedIndex(), 0);
    // A reset builds the list anew from the current site values.
    CEnvironment::SetSiteValue("WWWHOST", "");
    context.getPublicSites().reset();
    ASSERT_EQ(context.getPublicSites().getSites().size(), 1u);
    EXPECT_EQ(context.getPublicSites().getSites()[0].hosts, std::vector<std::string>{""});
    EXPECT_TRUE(context.getUserStatus().getStatuses().empty());

    // The default delegator is the dispatcher's, once somebody sets it.
    EXPECT_EQ(context.getCallDelegator(), nullptr);
    DirectCallDelegator main;
    s.dispatcher.setDefaultCallDelegator(&main, false);
    EXPECT_EQ(context.getCallDelegator(), &main);
    s.dispatcher.setDefaultCallDelegator(nullptr, false);
}

TEST(ServerContext, NeedsASession)
{
    ApplicationContextBase app(nullptr, nullptr);
    EXPECT_EQ(zvtest::exceptionText([&] { ServerContextBase context(&app, nullptr, false); }),
              "ServerContextBase::ServerContextBase -- no gateway session client");
}

TEST(ServerContext, OwnedSessionGoesWithTheContext)
{
    zvtest::TempDir dir;
    CINIFileConfigDB db(dir.file("settings.ini"));
    message_dispatcher::CDispatcher dispatcher(nullptr);
    gws::CGatewaySessionServices services(dispatcher);
    std::weak_ptr<int> alive;
    {
        // The session's destructor drops the last holder of the token.
        struct Tracked : TestMaster {
            Tracked(AConfigDB* d, gws::CGatewaySessionServices& s, std::shared_ptr<int> t)
                : TestMaster(d, s)
                , token(std::move(t))
            {
            }
            std::shared_ptr<int> token;
        };
        auto token = std::make_shared<int>(1);
        alive = token;
        auto* session = new Tracked(&db, services, std::move(token));
        ServerContextBase context(nullptr, session, true);
        EXPECT_FALSE(alive.expired());
    }
    EXPECT_TRUE(alive.expired());
}

TEST(ServerContext, EchoPadding)
{
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    EXPECT_EQ(ServerContextBase::echoPadding("30"), letters + "abcd");
    EXPECT_EQ(ServerContextBase::echoPadding("26"), letters);
    EXPECT_EQ(ServerContextBase::echoPadding("1"), "a");
    const std::string capped = ServerContextBase::echoPadding("100000");
    ASSERT_EQ(capped.size(), 16134u);
    EXPECT_EQ(capped.substr(16120), "abcdefghijklmn") << "16134 = 620 * 26 + 14";
    EXPECT_EQ(ServerContextBase::echoPadding("99999999999999999999999").size(), 16134u);
    for (const char* none : {"0", "-5", "-99999999999999999999999", "abc", "", " x"})
        EXPECT_EQ(ServerContextBase::echoPadding(none), "") << none;
}

class ServerContextAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(appliance.start({"--workdir", dir.path(), "--session-key", "SESSIONKEY1", "--gskey", kGskey,
                                     "--lifetime", "300"}))
            << appliance.output();
        const std::string first = appliance.output().substr(0, appliance.output().find('\n'));
        ASSERT_TRUE(control.open(appliancetest::field(first, "control"))) << first;
        dispatcher.setDefaultCallDelegator(mainLoop.callDelegator(), false);
    }
    void TearDown() override
    {
        context.reset();
        master.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
        control.close();
        appliance.stop();
    }

    // One control command on the appliance's control socket; its answer.
    // (Answers may be long lines: the echo padding comes back in them.)
    json command(json request)
    {
        request["id"] = ++lastId;
        const std::string line = control.ask(request.dump());
        json answer = json::parse(line.empty() ? "{}" : line, nullptr, false);
        EXPECT_EQ(answer.is_object() && answer.value("ok", false), true) << request.dump() << " -> " << line;
        return answer.is_object() ? answer : json::object();
    }

    // The session through the connection layer's job, then the context.
    void connectSession()
    {
        master = std::make_unique<TestMaster>(&db, services);
        master->setCluster(&cluster);
        cluster.session = master.get();
        const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
        ApplianceConnectJob job(new net::ProxyConnectJob(direct, net::HostPortPair("localhost", appliance.port())));
        job.selectApplication = true;
        job.applicationName = "palvero support desk customer";
        ASSERT_EQ(job.Connect(10000, nullptr), 0);
        ASSERT_EQ(zvtest::exceptionText([&] { master->handshake(std::move(job.socket), {}); }), "<no exception>");
        context = std::make_unique<ServerContextBase>(&app, master.get(), false);
        EXPECT_TRUE(context->getConnectedState().value());
    }

    json push(const std::string& service, const json& values)
    {
        return command({{"cmd", "push"}, {"service", service}, {"values", values}});
    }

    // A message one of the appliance's mailboxes got whose values hold match.
    json waitForMessage(const json& match, int timeoutMs = 20000)
    {
        const json answer = command({{"cmd", "wait"}, {"event", "message"}, {"timeout_ms", timeoutMs},
                                     {"match", match}});
        return answer.value("match", json::object());
    }

    // Runs the main loop until cond holds; bounded.
    bool runMainLoopUntil(const std::function<bool()>& cond, int timeoutMs = 20000)
    {
        const int64_t until = clocks::monotonicMs() + timeoutMs;
        while (!cond()) {
            if (clocks::monotonicMs() > until)
                return false;
            mainLoop.exec(20);
        }
        return true;
    }

    tlstest::TempDir dir;
    appliancetest::ApplianceProcess appliance;
    appliancetest::ControlSocket control;
    int lastId = 0;
    zvtest::TempDir settingsDir;
    CINIFileConfigDB db{settingsDir.file("settings.ini")};
    ev::RunnableContext mainLoop;
    OneNodeCluster cluster;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher, &cluster};
    ApplicationContextBase app{&mainLoop, nullptr};
    std::unique_ptr<TestMaster> master;
    std::unique_ptr<ServerContextBase> context;
};

TEST_F(ServerContextAppliance, PromptsBecomeSignalsOnTheMainThread)
{
    connectSession();
    ASSERT_TRUE(context);
    struct Popup {
        std::string text, title, sender;
        std::thread::id thread;
    };
    std::vector<Popup> popups;
    sigslot::has_slots<> receiver;
    context->popupNotifyReceived.connect(&receiver, [&](const std::string& text, const std::string& title,
                                                        const std::string& sender) {
        popups.push_back({text, title, sender, std::this_thread::get_id()});
    });

    // "msg" wins over the numbered parts; numbered parts stop at the first
    // missing number; title and sender alone are no prompt. The last one
    // marks the end of the batch.
    push("Prompt", {{"action", "PopupNotify"}, {"msg", "Hello"}, {"msg1", "not used"}, {"title", "Notice"},
                    {"sender", "rep7"}});
    push("Prompt", {{"action", "PopupNotify"}, {"msg1", "one"}, {"msg2", "two"}, {"msg4", "four"}});
    push("Prompt", {{"action", "PopupNotify"}, {"title", "only"}, {"sender", "a title"}});
    push("Prompt", {{"action", "PopupNotify"}, {"msg", "#&%as it is"}});
    ASSERT_TRUE(runMainLoopUntil([&] { return popups.size() >= 3; }));
    ASSERT_EQ(popups.size(), 3u);
    EXPECT_EQ(popups[0].text, "Hello");
    EXPECT_EQ(popups[0].title, "Notice");
    EXPECT_EQ(popups[0].sender, "rep7");
    EXPECT_EQ(popups[1].text, "one\n\ntwo");
    EXPECT_EQ(popups[1].title, "");
    EXPECT_EQ(popups[1].sender, "");
    EXPECT_EQ(popups[2].text, "as it is") << "the packed literal form, unpacked";
    for (const Popup& p : popups)
        EXPECT_EQ(p.thread, std::this_thread::get_id()) << "emitted on the main loop's thread";
}

TEST_F(ServerContextAppliance, PromptNobodyListensToIsLoggedOnce)
{
    connectSession();
    ASSERT_TRUE(context);
    LogCapture capture({{BC_CORE, BL_WARNING}});
    push("Prompt", {{"action", "PopupNotify"}, {"msg", "Nobody hears this"}});
    const std::string line = "PopupNotify message ignored (Nobody hears this) -- no connections to signal\n";
    ASSERT_TRUE(runMainLoopUntil([&] { return capture.contains(line); }));
    EXPECT_EQ(capture.count(BC_CORE, BL_WARNING, line), 1u);
}

TEST_F(ServerContextAppliance, PongBecomesASignal)
{
    connectSession();
    ASSERT_TRUE(context);
    std::vector<std::string> pongs;
    sigslot::has_slots<> receiver;
    context->pongReceived.connect(&receiver, [&](const std::string& message) { pongs.push_back(message); });
    push("Echoer", {{"action", "Pong"}, {"message", "pong 1"}});
    push("Echoer", {{"action", "Ping"}, {"message", "not mine"}});
    push("Echoer", {{"action", "Pong"}});
    ASSERT_TRUE(runMainLoopUntil([&] { return pongs.size() >= 2; }));
    EXPECT_EQ(pongs, (std::vector<std::string>{"pong 1", ""}));
}

TEST_F(ServerContextAppliance, EchoAnsweredOnTheFeederThreadWithPadding)
{
    connectSession();
    ASSERT_TRUE(context);
    const std::string peer = command({{"cmd", "mailbox"}, {"name", "peer"}}).value("address", "");
    ASSERT_FALSE(peer.empty());

    // The main loop never runs here: every answer comes from the feeder.
    struct Case {
        const char* label;
        const char* paddingSize;  // null: no "paddingSize" key
        size_t length;
    };
    const Case cases[] = {{"thirty", "30", 30},   {"capped", "100000", 16134}, {"zero", "0", 0},
                          {"negative", "-3", 0}, {"word", "many", 0},        {"none", nullptr, 0}};
    for (const Case& c : cases) {
        json values = {{"action", "Echo"}, {"responseAddress", peer}, {"message", c.label}};
        if (c.paddingSize != nullptr)
            values["paddingSize"] = c.paddingSize;
        push("LocalService", values);
    }
    const std::string letters = "abcdefghijklmnopqrstuvwxyz";
    for (const Case& c : cases) {
        const json got = waitForMessage({{"mailbox", "peer"}, {"values", {{"message", c.label}}}});
        ASSERT_FALSE(got.empty()) << c.label;
        EXPECT_EQ(got.value("service", ""), "LocalService") << c.label;
        const json& values = got["values"];
        EXPECT_EQ(values.value("action", ""), "Echoed") << c.label;
        if (c.paddingSize == nullptr) {
            EXPECT_FALSE(values.contains("padding")) << "no padding asked, no padding key";
            continue;
        }
        const std::string padding = values.value("padding", "<absent>");
        EXPECT_EQ(padding.size(), c.length) << c.label;
        for (size_t i = 0; i < padding.size(); ++i)
            ASSERT_EQ(padding[i], letters[i % 26]) << c.label << " at " << i;
    }
}

TEST_F(ServerContextAppliance, EchoWhoseSenderIsNotItsResponseAddressIsIgnored)
{
    connectSession();
    ASSERT_TRUE(context);
    LogCapture capture({{BC_SECURITY, BL_WARNING}});
    // The appliance's router asks for an answer to go to a mailbox of this
    // client's own router: a sender other than the address it names.
    std::shared_ptr<mrs::CMailbox> victim = master->getRouter().createMailbox();
    const mrs::RAddress victimAddress = victim->allocateAddress();
    const std::string peer = command({{"cmd", "mailbox"}, {"name", "peer"}}).value("address", "");
    push("LocalService", {{"action", "Echo"}, {"responseAddress", victimAddress.toString()}, {"message", "spoofed"}});
    push("LocalService", {{"action", "Echo"}, {"message", "no address"}});
    push("LocalService", {{"action", "Echo"}, {"responseAddress", peer}, {"message", "after"}});
    // The feeder takes them in order: once the last is answered the first
    // two were refused.
    ASSERT_FALSE(waitForMessage({{"mailbox", "peer"}, {"values", {{"message", "after"}}}}).empty());
    std::string payload;
    EXPECT_FALSE(victim->readPayload(payload, 0)) << payload;
    EXPECT_EQ(command({{"cmd", "messages"}}).dump().find("spoofed"), std::string::npos);
    EXPECT_EQ(capture.count(BC_SECURITY, BL_WARNING, "smells like an attempt at spoofing on the Echo operation! (1:4096:0 != " +
                                                         victimAddress.toString() + ")"),
              1u)
        << capture.text();
    EXPECT_EQ(capture.count(BC_SECURITY, BL_WARNING, "(1:4096:0 != 0:0:0)"), 1u) << capture.text();
}

TEST_F(ServerContextAppliance, AnnounceSessionReadyStartsPeerToPeerOnlyWhenEnabled)
{
    command({{"cmd", "set"},
             {"private",
              {{"enable_p2p", "1"}, {"p2p_stunserver_address", "stun.example.net"}, {"p2p_stunserver_port", "3478"}}}});
    connectSession();
    ASSERT_TRUE(context);
    context->announceSessionReady();
    EXPECT_EQ(cluster.calls(), (std::vector<OneNodeCluster::P2PCall>{{3, "stun.example.net", 3478}}));
    const json ready = waitForMessage({{"mailbox", "brain"}, {"service", "Director"},
                                       {"values", {{"action", "GatewaySessionClientIsReady"}}}});
    ASSERT_FALSE(ready.empty());
    EXPECT_EQ(ready["values"].value("gskey", ""), kGskey);
    EXPECT_EQ(ready.value("loggable", false), true);
    // The appliance takes the session as ready.
    command({{"cmd", "wait"}, {"event", "phase"}, {"timeout_ms", 20000}, {"match", {{"phase", "ready"}}}});

    // Anything but exactly "1" leaves peer-to-peer alone; the announcement
    // still goes out.
    command({{"cmd", "private"}, {"values", {{"enable_p2p", "true"}}}, {"push", true}});
    ASSERT_TRUE(runMainLoopUntil([&] { return master->getSessionValue("enable_p2p") == "true"; }));
    const int since = static_cast<int>(command({{"cmd", "events"}})["events"].size());
    context->announceSessionReady();
    EXPECT_EQ(cluster.calls().size(), 1u);
    const json again = command({{"cmd", "wait"}, {"event", "message"}, {"timeout_ms", 20000}, {"since", since},
                                {"match", {{"values", {{"action", "GatewaySessionClientIsReady"}}}}}});
    EXPECT_EQ(again.value("ok", false), true);
}

}  // namespace
