// The customer's session client in process against the test appliance: the
// credentials line it sends, every kind of answer to it, the protected key,
// the router cluster around the handshake, and the update hook.
#include <gtest/gtest.h>

#include "client/ASDCustClient.h"
#include "client/CSDCustGatewaySessionClient.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/ConnectJobs.h"
#include "connection/tests/test_site.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/ev.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMessageRouter.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// The key both sides start with: the appliance is launched with it and SetUp stores it in the
// settings.
constexpr const char* kKey = "SessionKey-Mixed1";
// Differs from kKey on purpose of the checks: after a login the stored key reads back as this
// value, so a test can tell whether a login replaced it.
constexpr const char* kGskey = "0123456789abcdef0123456789abcdef";

// Reads the bytes from disk and not through the settings object, so a test sees the stored form of
// a key and not its opened value.
std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// Runs one appliance process per test and wires the client side up by hand. The session itself is
// built only by the first handshake(), so a test can change the stored key before that.
class CustomerSessionClient : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--session-key", kKey, "--gskey", kGskey,
                                     "--lifetime", "300"}))
            << appliance.output();
        peers::installTestSite(settingsDir, appliance.der());
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({appliance.der()}, ';'));
        dispatcher.setDefaultCallDelegator(&direct, false);
        // Has to be in place before the first handshake, which sends the stored key.
        ASSERT_TRUE(AGatewaySessionClient::storeProtectedValue(settings, "sessionKey", kKey));
    }
    // The session goes first because it uses the services and the cluster. The dispatcher then
    // lets go of the call delegator, and the appliance stops once no client is left.
    void TearDown() override
    {
        session.reset();
        cluster.deinitialize();
        dispatcher.setDefaultCallDelegator(nullptr, false);
        appliance.stop();
        peers::clearTestSite();
    }

    // Sends one JSON line and returns the answer with the same id, waiting up to 30 seconds. The
    // first call with a status command sends {"id": 1, "cmd": "status"}.
    std::string command(const std::string& members)
    {
        const int id = ++lastId;
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        // The comma after the number is part of the pattern, so id 1 does not match the answer to
        // id 12. The group leaves out the line end.
        const std::string answer =
            appliance.child().waitFor("(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n", 30000);
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << members << " -> " << answer;
        return answer;
    }

    // Gives a new connection on which the customer application has already been selected, ready to
    // be handed to a session's handshake.
    std::unique_ptr<CTCPSocket> connect()
    {
        const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
        ApplianceConnectJob job(new net::ProxyConnectJob(direct, net::HostPortPair("localhost", appliance.port())));
        job.selectApplication = true;
        job.applicationName = CSDCustGatewaySessionClient::kClientType;
        EXPECT_EQ(job.Connect(10000, nullptr), 0);
        // The job is a local object, so the socket is moved out of it before it is destroyed.
        return std::move(job.socket);
    }

    // Returns the exception's text, or "<no exception>" on success. The session is kept between
    // calls, so a second call logs in again on the same session over a new socket; a test that
    // wants a new session resets it first.
    std::string handshake()
    {
        if (!session) {
            session = std::make_unique<CSDCustGatewaySessionClient>(nullptr, settings, services, &cluster);
            session->fqdnTimeoutMs = 200;
        }
        return zvtest::exceptionText([&] { session->handshake(connect(), {}); });
    }

    // The declaration order counts: the settings need the directory, the factory the proxy
    // settings, the cluster the factory, the dispatcher and services the cluster. Destruction runs
    // the other way, with the session before everything it refers to.
    zvtest::TempDir applianceDir{"zv-cs-appl"};
    zvtest::TempDir settingsDir{"zv-cs-settings"};
    appliancetest::ApplianceProcess appliance;
    CINIFileConfigDB settings{settingsDir.file("settings-cc.ini"), "", 0};
    CINIFileConfigDB proxySettings{settingsDir.file("proxy-settings-cc.ini"), "", 0};
    COmniraConnectionFactory factory{&proxySettings, nullptr, 110};
    mrs::CMessageRouterCluster cluster{factory};
    DirectCallDelegator direct;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher, &cluster};
    std::unique_ptr<CSDCustGatewaySessionClient> session;
    int lastId = 0;
};

TEST_F(CustomerSessionClient, SendsTheStoredKeyAndStoresTheGatewayKeyProtected)
{
    ASSERT_EQ(handshake(), "<no exception>");
    // The appliance's status repeats the credentials it received, so the check covers what went
    // over the link and not what the client meant to send.
    const std::string status = command("\"cmd\": \"status\"");
    // The credentials line: the key as stored, the rotation count, not pinned.
    EXPECT_NE(status.find("\"auth\": {\"pinnedAdHoc\": \"0\", \"sessionKey\": \"" + std::string(kKey) +
                          "\", \"sessionKeyRotateCount\": \"0\"}"),
              std::string::npos)
        << status;
    // The master keeps the gateway key for the next login, protected.
    EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), kGskey);
    // Searches the raw file: the key that was just read back through the settings must not appear
    // there as clear text.
    EXPECT_EQ(readAll(settingsDir.file("settings-cc.ini")).find(kGskey), std::string::npos);
    EXPECT_EQ(settings.getInt("sdcust_sessionKeyRotateCount", 0), 0);
    // The cluster is up with this session as its primary node.
    EXPECT_EQ(cluster.getDefaultReceiveNodeID(), 1u);
    EXPECT_EQ(dispatcher.getPrimaryFeeder(), services.feederOf(*session));
}

TEST_F(CustomerSessionClient, AnswersToTheCredentialsLine)
{
    struct Case {
        std::string reply;
        bool accepted;
        // The expected counter after the handshake. It is set to 0 before each case, so this is an
        // absolute value.
        int rotations;
    };
    // Text after "0 Authenticated" is tolerated, and only the SessionKeyRotated mark raises the
    // counter. One letter short, an empty answer or an overlong one is a refusal; the last case
    // has 15 + 260 = 275 characters and fails although it begins with the accepted text.
    const std::vector<Case> cases = {
        {"0 Authenticated", true, 0},
        {"0 Authenticated;SessionKeyRotated", true, 1},
        {"0 Authenticated and more", true, 0},
        {"1 Invalid session key", false, 0},
        {"0 Authenticate", false, 0},
        {"", false, 0},
        {"0 Authenticated" + std::string(260, 'x'), false, 0},
    };
    for (const Case& c : cases) {
        // Cut to 40 characters to keep the overlong case readable in a failure message.
        SCOPED_TRACE(c.reply.substr(0, 40));
        session.reset(); // each case on a fresh link
        settings.setInt("sdcust_sessionKeyRotateCount", 0);
        // An accepted case leaves the gateway's key in the settings, so the starting key is put
        // back for the next one.
        ASSERT_TRUE(AGatewaySessionClient::storeProtectedValue(settings, "sessionKey", kKey));
        // The deviation is set before the handshake starts, so that it is waiting when the client
        // reaches the auth step.
        command("\"cmd\": \"deviate\", \"step\": \"auth\", \"action\": \"reply\", \"text\": \"" + c.reply + "\"");
        const std::string result = handshake();
        if (c.accepted) {
            EXPECT_EQ(result, "<no exception>");
            EXPECT_EQ(cluster.getDefaultReceiveNodeID(), 1u);
        } else {
            // Each refused answer ends in the same error, whether it was an explicit refusal,
            // malformed or too long.
            EXPECT_EQ(result, CSDCustGatewaySessionClient::kAuthFailed);
            EXPECT_EQ(cluster.getDefaultReceiveNodeID(), 0u) << "a failed handshake leaves the cluster down";
        }
        EXPECT_EQ(settings.getInt("sdcust_sessionKeyRotateCount", 0), c.rotations);
    }
}

// A handshake that breaks off is no refusal and leaves the stored key as it
// was; the next one on the same session logs in with it.
TEST_F(CustomerSessionClient, ABrokenHandshakeKeepsTheKeyThatAuthenticated)
{
    // The exact error text is part of each case, since it shows how far the handshake got.
    struct Case {
        const char* deviation;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"\"step\": \"auth_line\", \"action\": \"close\"", CSDCustGatewaySessionClient::kAuthLost},
        {"\"step\": \"auth\", \"action\": \"close\"", CSDCustGatewaySessionClient::kAuthLost},
        {"\"step\": \"router_address\", \"action\": \"close\"", "Error Communicating with server (2.5gws)"},
        {"\"step\": \"status\", \"action\": \"close\"", "Error Communicating with Server (5gws)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.deviation);
        // Every case starts with a new session, but the two handshakes within a case share it, so
        // leftovers of the broken one would show in the second.
        session.reset();
        ASSERT_TRUE(AGatewaySessionClient::storeProtectedValue(settings, "sessionKey", kKey));
        command("\"cmd\": \"deviate\", " + std::string(c.deviation));
        EXPECT_EQ(handshake(), c.error);
        // The gateway's key must not have replaced the stored one, whichever step the link broke
        // at.
        EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), kKey);
        // The broken link is gone before the next attempt.
        const int64_t until = clocks::monotonicMs() + 20000;
        // The router drops a broken link in its own time, so the count is polled for up to 20
        // seconds.
        while (session->getRouter().linkCount() > 0 && clocks::monotonicMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        // The deviation affected only the handshake before, and this one runs to the end with the
        // key that was kept.
        EXPECT_EQ(handshake(), "<no exception>");
        EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), kGskey);
    }
}

// Thirty logins in a row on one session: the appliance acknowledges what it
// received from this router whatever link it came over, so the send window
// to the brain never runs dry.
TEST_F(CustomerSessionClient, ThirtyLoginsKeepTheWindowToTheBrainOpen)
{
    for (int i = 0; i < 30; ++i) {
        SCOPED_TRACE(i);
        // Used only to show the elapsed time when the window check fails.
        const int64_t start = clocks::monotonicMs();
        ASSERT_EQ(handshake(), "<no exception>");
        session->sendMessageToBrain("Director",
                                    {{"action", "GatewaySessionClientIsReady"}, {"gskey", session->getSessionKey()}},
                                    10000, true);
        {
            // The lock is passed to the lookup and held while the window is read. The block ends
            // it before the cluster and the links are shut down.
            CMutexLocker l;
            const auto w = session->getRouter().findOrCreateSendFlowControl(session->getBrainAddress(), l);
            // At most one acknowledgement's worth (and a frame) is out.
            EXPECT_GT(w->sendWindow, w->windowSize - 16384 - static_cast<int32_t>(mrs::kMaxFrameLength))
                << "window " << w->sendWindow << " after " << clocks::monotonicMs() - start << " ms";
        }
        // The cluster and the links are taken down so that the next round is a complete login,
        // while the session and its router stay the same.
        cluster.deinitialize();
        session->getRouter().shutdownRemoteConnections(2);
        const int64_t until = clocks::monotonicMs() + 20000;
        while (session->getRouter().linkCount() > 0 && clocks::monotonicMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

namespace {

// After the router has the socket, the router closes it and its number is
// taken by a socket of the test's; then the stream fails.
class ReusingServices : public gws::CGatewaySessionServices {
public:
    using gws::CGatewaySessionServices::CGatewaySessionServices;
    // Set by the test before the handshake, while the socket still belongs to it.
    int oldHandle = -1;
    // -1 marks an end that is not open; the destructor closes only the others.
    int pair[2] = {-1, -1};

    // The handshake calls this once the router owns the socket, which makes it the place to free
    // the number, occupy it again and then fail.
    std::shared_ptr<gws::PreparationStream> createStream(mrs::CMessageRouter& router, const mrs::RAddress&,
                                                         int) override
    {
        router.shutdownRemoteConnections(2);
        const int64_t until = clocks::monotonicMs() + 20000;
        // The number cannot be taken before the router has closed its socket. The deadline is
        // shared with the loop further down, so both together take about 20 seconds at most.
        while (router.linkCount() > 0 && clocks::monotonicMs() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0)
            return nullptr;
        // Other threads of this process open descriptors too: take the number
        // atomically (the lowest free one at or above it) once it is free.
        while (pair[0] != oldHandle && clocks::monotonicMs() < until) {
            // If the wanted number is 12 and still in use, this returns 13 or higher; that copy is
            // closed and the call repeated. The loop is skipped when socketpair happened to return
            // the number itself.
            const int fd = ::fcntl(pair[0], F_DUPFD_CLOEXEC, oldHandle);
            if (fd == oldHandle) {
                ::close(pair[0]);
                // The copy refers to the same socket, so it stays connected to pair[1] after the
                // first descriptor is closed.
                pair[0] = fd;
                break;
            }
            if (fd >= 0)
                ::close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // No stream makes the handshake fail after the hand-over, the situation under test.
        return nullptr;
    }
    ~ReusingServices() override
    {
        for (int fd : pair)
            if (fd >= 0)
                ::close(fd);
    }
};

}  // namespace

// A handshake that fails after the router hand-over leaves the descriptor
// the router had alone, whoever holds that number now.
TEST_F(CustomerSessionClient, AFailureAfterTheHandOverLeavesTheDescriptorAlone)
{
    // Declared before the session that refers to it, so it outlives that session. The fixture's
    // handshake() is not used, because it builds its session on the plain services.
    ReusingServices reusing{dispatcher, &cluster};
    CSDCustGatewaySessionClient own(nullptr, settings, reusing, &cluster);
    own.fqdnTimeoutMs = 200;
    std::unique_ptr<CTCPSocket> socket = connect();
    ASSERT_TRUE(socket);
    // Read before the socket is moved into the handshake, after which the test no longer has it.
    reusing.oldHandle = socket->getHandle(true);
    EXPECT_EQ(zvtest::exceptionText([&] { own.handshake(std::move(socket), {}); }),
              "Error Communicating with server (2.7gws)");
    // Without the reuse, the two transfers below would say nothing about the old number.
    ASSERT_EQ(reusing.pair[0], reusing.oldHandle) << "the number was not reused";
    const char byte = 'r';
    // If the socket had been shut down, MSG_NOSIGNAL makes the send return an error instead of
    // ending the test process with SIGPIPE.
    EXPECT_EQ(::send(reusing.pair[0], &byte, 1, MSG_NOSIGNAL), 1) << "the socket now holding the number was shut down";
    char got = 0;
    // A local socket pair has the byte queued by the time send returns, so the read need not wait,
    // and a missing byte fails the check instead of hanging.
    EXPECT_EQ(::recv(reusing.pair[1], &got, 1, MSG_DONTWAIT), 1);
}

TEST_F(CustomerSessionClient, AKeyLeftInTheClearIsSentAndThenProtected)
{
    // Overwrites the protected value from SetUp with the bare key.
    settings.writeValue("sessionKey", kKey, "", 1);
    // Reading has a side effect: it returns the clear key and rewrites the entry in protected
    // form. The second read below then goes through that form.
    EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), kKey);
    EXPECT_EQ(readAll(settingsDir.file("settings-cc.ini")).find(kKey), std::string::npos);
    EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), kKey);
}

// A protected key that does not open (one character of it changed) is never
// taken for a clear key: nothing is sent and the stored value stays as it is.
TEST_F(CustomerSessionClient, AnUnreadableProtectedKeyIsNeverSent)
{
    std::string stored = settings.readValue("sessionKey");
    // Long enough for the change in the middle and for the fragment cut out further down, which
    // starts at position 6.
    ASSERT_GT(stored.size(), 20u);
    char& c = stored[stored.size() / 2];
    // Always a real change: an A becomes B, and anything else becomes A.
    c = c == 'A' ? 'B' : 'A';
    settings.writeValue("sessionKey", stored, "", 1);
    const std::string before = readAll(settingsDir.file("settings-cc.ini"));
    EXPECT_EQ(zvtest::exceptionText([&] { CSDCustGatewaySessionClient::storedSessionKey(settings); }),
              "stored key unreadable");
    // The handshake passes the same error on; find is used because other text may surround it.
    EXPECT_NE(handshake().find("stored key unreadable"), std::string::npos);
    const std::string status = command("\"cmd\": \"status\"");
    // Neither a piece of the damaged value nor a sessionKey field may show up at the appliance, so
    // it was not sent in either form.
    EXPECT_EQ(status.find(stored.substr(6, 20)), std::string::npos) << status;
    EXPECT_EQ(status.find("\"sessionKey\""), std::string::npos) << status;
    EXPECT_EQ(readAll(settingsDir.file("settings-cc.ini")), before);
}

TEST(CustomerKeyInfo, FieldsProxyAndProtectedKey)
{
    zvtest::TempDir dir{"zv-keyinfo"};
    peers::installTestSite(dir, "");
    {
        CINIFileConfigDB settings{dir.file("settings-cc.ini"), "", 0};
        CINIFileConfigDB proxies{dir.file("proxy-settings-cc.ini"), "", 0};
        COmniraConnectionFactory factory{&proxies, nullptr, 110};
        ev::RunnableContext context;
        CCmdLineArgs args;
        CHeadlessSDCustClient client(context, args, settings, factory);
        EXPECT_TRUE(client.applyKeyInfo(mapToEscapedString({{"sessionKey", kKey},
                                                            {"quietUi", "2"},
                                                            {"pl", "127.0.0.1:3128"},
                                                            {"pu", "alice"},
                                                            {"pw", "wonder"}})));
        EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), kKey);
        EXPECT_EQ(settings.readValue("quietUi"), "2");
        ManualProxyInfo info;
        ASSERT_TRUE(factory.manualProxyConfiguration(info));
        EXPECT_EQ(info.host, "127.0.0.1");
        EXPECT_EQ(info.port, 3128);
        EXPECT_EQ(info.user, "alice");
        EXPECT_EQ(info.password, "wonder");
        // A line with quietUi alone is not accepted as key information.
        EXPECT_FALSE(client.applyKeyInfo("quietUi=1"));
    }
    EXPECT_EQ(readAll(dir.file("settings-cc.ini")).find(kKey), std::string::npos);
    // The proxy password, like the session key, must not be readable in its file.
    EXPECT_EQ(readAll(dir.file("proxy-settings-cc.ini")).find("wonder"), std::string::npos);
    peers::clearTestSite();
}

TEST(CustomerProcessIdentity, NamesThisProcessOnlyWhileItRuns)
{
    // The identity is the process id, a colon and a start time. The second part keeps a later
    // process that was given the same id from passing for this one.
    const std::string me = ASDCustClient::processIdentity();
    EXPECT_TRUE(ASDCustClient::identityIsAlive(me));
    const std::string pid = me.substr(0, me.find(':'));
    EXPECT_FALSE(ASDCustClient::identityIsAlive(pid + ":1")) << "same id, another start time";
    // Malformed input counts as not running: no text, empty parts, no colon, an id that is no
    // number, and one too large for 32 bits.
    for (const char* bad : {"", ":", "12", "x:1", "1:", "99999999999:1"})
        EXPECT_FALSE(ASDCustClient::identityIsAlive(bad)) << bad;
}

}  // namespace
