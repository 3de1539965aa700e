// The session's parts that need no appliance: line readers, the watchdog,
// the preparation phase over a stand-in stream, values and requests over an
// in-process router, the heartbeat before a handshake.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "config/CINIFileConfigDB.h"
#include "misc/util/clocks.h"
#include "security/SecureValueCodec.h"
#include "security/tests/test_support.h"
#include "misc/util/compressed_string.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "session/CGatewaySessionDirectorLink.h"
#include "session/tests/session_test_util.h"

#include <fstream>
#include <sstream>

namespace {
std::string tlstestReadAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}
}  // namespace

using sessiontest::FakeServices;
using sessiontest::FakeStream;
using sessiontest::TestSession;

TEST(HandshakeLines, FirstLineSplitsAtTheFirstTwoBars)
{
    const gws::FirstLine plain = gws::parseFirstLine("9.9.9;99999;2026-12-01;");
    EXPECT_EQ(plain.version.version(), "9.9.9");
    EXPECT_EQ(plain.version.revision(), "99999");
    EXPECT_TRUE(plain.patches.empty());
    const gws::FirstLine two = gws::parseFirstLine("1.0;7;d;|linux64-x86-headless=5;a=b|ignored=1");
    EXPECT_EQ(two.version.revision(), "7");
    EXPECT_EQ(two.patches, (StringMap{{"linux64-x86-headless", "5"}, {"a", "b"}}));
}

TEST(HandshakeLines, NumbersAndAddresses)
{
    struct Case {
        const char* text;
        int32_t value;
    } cases[] = {{"30", 30}, {" 12x", 12}, {"-4", -4}, {"abc", 0}, {"", 0}, {"99999999999", 0}, {"+7", 7}};
    for (const Case& c : cases)
        EXPECT_EQ(gws::parseLeadingInt32(c.text), c.value) << c.text;
    EXPECT_EQ(gws::parseLeadingInt64("1798675200000"), 1798675200000LL);
    EXPECT_TRUE(gws::isAddressText("1:4096:2048"));
    for (const char* bad : {"", "1:2", "1:2:3:4", "1::3", "a:b:c", "1:2:3 ", "1:2:4294967296"})
        EXPECT_FALSE(gws::isAddressText(bad)) << bad;
}

TEST(HandshakeLines, ServerValuesKeepOnlyWhatIsThere)
{
    const gws::ServerValues v =
        gws::parseServerValues("brain_address=1:4096:16;server_timestamp_ms=x;session_key=K");
    EXPECT_EQ(v.sessionKey.value_or("-"), "K");
    EXPECT_FALSE(v.sessionNumber.has_value());
    EXPECT_EQ(v.brainAddress.value_or("-"), "1:4096:16");
    EXPECT_EQ(v.serverTimestampMs.value_or(-1), 0);
}

namespace {

struct SocketPair {
    int fd[2] = {-1, -1};
    SocketPair() { EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair()
    {
        for (int f : fd)
            if (f >= 0)
                ::close(f);
    }
};

}  // namespace

TEST(CTimeoutSocketThread, TripsABlockedReadAtTheDeadline)
{
    SocketPair pair;
    CTimeoutSocketThread watchdog;
    std::atomic<bool> returned{false};
    std::thread reader([&] {
        char c = 0;
        (void)::recv(pair.fd[0], &c, 1, 0);
        returned = true;
    });
    watchdog.arm(pair.fd[0], 1);
    EXPECT_TRUE(watchdog.isRunning());
    const int64_t until = clocks::monotonicMs() + 20000;
    while (!returned && clocks::monotonicMs() < until)
        std::this_thread::yield();
    EXPECT_TRUE(returned.load());
    if (!returned)
        ::shutdown(pair.fd[0], SHUT_RDWR);
    reader.join();
    EXPECT_EQ(watchdog.deadline(), 0);
    EXPECT_EQ(watchdog.handle(), -1);
}

TEST(CTimeoutSocketThread, ZeroSecondsNeverStartsAndRearmingMovesTheDeadline)
{
    CTimeoutSocketThread watchdog;
    watchdog.arm(5, 0);
    EXPECT_FALSE(watchdog.isRunning());
    EXPECT_EQ(watchdog.deadline(), 0);
    SocketPair pair;
    watchdog.arm(pair.fd[0], 300);
    const int64_t first = watchdog.deadline();
    watchdog.arm(pair.fd[0], 600);
    EXPECT_GE(watchdog.deadline(), first + 299);
    watchdog.disarm();
    EXPECT_TRUE(watchdog.wait(20000));
    EXPECT_FALSE(watchdog.watching());
    // An ended watch is replaced by a new thread on the next arming.
    watchdog.arm(pair.fd[0], 300);
    EXPECT_TRUE(watchdog.isRunning());
    EXPECT_TRUE(watchdog.watching());
    watchdog.disarm();
    EXPECT_TRUE(watchdog.wait(20000));
}

// ---- the preparation phase --------------------------------------------------------

class Preparation : public ::testing::Test {
protected:
    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    FakeServices services;
    TestSession session{&db, &services};
};

TEST_F(Preparation, SendsTheMachineValuesAndKeepsTheCallers)
{
    FakeStream stream;
    db.writeValue("locale_code", "de_DE");
    session.performPreparationHandshakeProtocol(stream, "10.0.0.5",
                                                {{"hostname", "mine"}, {"locale_code", "fr"}, {"extra", "1"}});
    ASSERT_EQ(stream.written.size(), 1u);
    const StringMap sent = escapedStringToMap(stream.written[0]);
    EXPECT_EQ(sent.at("private_ip"), "10.0.0.5");
    EXPECT_EQ(sent.at("hostname"), "mine");
    EXPECT_EQ(sent.at("locale_code"), "de_DE");
    EXPECT_EQ(sent.at("extra"), "1");
    for (const char* key : {"os", "cenvironment_os", "cenvironment_platform_id", "FQDN", "timezone_offset"})
        EXPECT_EQ(sent.count(key), 1u) << key;
    EXPECT_EQ(stream.written[0].rfind("FQDN=", 0), 0u) << "map order puts the capitals first";
}

TEST_F(Preparation, StatusAndWriteFailures)
{
    struct Case {
        const char* name;
        std::vector<std::string> answers;
        int shortWrite;
        const char* error;
    } cases[] = {
        {"success", {"0 Successful"}, -1, "<no exception>"},
        {"message for the customer", {"1 Your technician has left"}, -1, "@Your technician has left"},
        {"other status", {"2 Odd"}, -1, "Error Communicating with Server (4gws)"},
        {"success with more", {"0 Successful!"}, -1, "Error Communicating with Server (4gws)"},
        {"no status", {}, -1, "Error Communicating with Server (5gws)"},
        {"short write", {"0 Successful"}, 3, "Error Communicating with Server (3gws)"},
    };
    for (const Case& c : cases) {
        FakeStream stream;
        stream.answers.assign(c.answers.begin(), c.answers.end());
        stream.shortWrite = c.shortWrite;
        EXPECT_EQ(zvtest::exceptionText([&] { session.performPreparationHandshakeProtocol(stream, "ip", {}); }),
                  c.error)
            << c.name;
    }
}

// ---- values and requests over an in-process router ---------------------------------

class Messaging : public ::testing::Test {
protected:
    void SetUp() override
    {
        brain = session.getRouter().createMailbox();
        brainAddress = brain->allocateAddress();
        session.pretend("GSKEY", brainAddress);
    }
    void TearDown() override
    {
        stop = true;
        if (server.joinable())
            server.join();
    }
    // Answers every request on the brain mailbox with answer(request).
    void serve(std::function<std::vector<std::string>(const StringMap&)> answer)
    {
        server = std::thread([this, answer] {
            while (!stop) {
                std::string payload;
                if (!brain->readPayload(payload, 50))
                    continue;
                const size_t lf = payload.find('\n');
                const StringMap request = escapedStringToMap(payload.substr(lf + 1));
                {
                    std::lock_guard<std::mutex> hold(seenLock);
                    seen.push_back(payload);
                }
                const auto to = request.find("responseAddress");
                for (const std::string& reply : answer(request))
                    if (to != request.end())
                        brain->write(mrs::RAddress(to->second), reply, 5000);
            }
        });
    }
    std::vector<std::string> seenCopy()
    {
        std::lock_guard<std::mutex> hold(seenLock);
        return seen;
    }

    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    TestSession session{&db, nullptr};
    std::shared_ptr<mrs::CMailbox> brain;
    mrs::RAddress brainAddress;
    std::thread server;
    std::atomic<bool> stop{false};
    std::mutex seenLock;
    std::vector<std::string> seen;
};

TEST_F(Messaging, RequestAndWrongGskey)
{
    std::atomic<int> n{0};
    serve([&](const StringMap&) {
        const std::string key = n++ == 0 ? "GSKEY" : "OTHER";
        return std::vector<std::string>{"Director\n" + mapToEscapedString({{"action", "Got"}, {"gskey", key}})};
    });
    std::string service;
    StringMap reply;
    StringMap request{{"action", "Get"}, {"gskey", "GSKEY"}};
    ASSERT_TRUE(session.sendMessageToBrainAndWaitForResponse("Director", request, service, reply, 10000, true, true));
    EXPECT_EQ(service, "Director");
    EXPECT_EQ(reply.at("action"), "Got");
    EXPECT_EQ(request.count("responseAddress"), 1u);

    LogCapture log({{BC_GWS, BL_ERROR}});
    EXPECT_FALSE(session.sendMessageToBrainAndWaitForResponse("Director", request, service, reply, 10000, true, true));
    EXPECT_TRUE(service.empty());
    EXPECT_TRUE(reply.empty());
    ASSERT_EQ(log.count(BC_GWS, BL_ERROR, "came back with an incorrect gskey"), 1u);
    for (const auto& line : log.lines())
        EXPECT_EQ(line.text.find("GSKEY"), std::string::npos) << "the session key is never logged: " << line.text;
    EXPECT_TRUE(session.sendMessageToBrainAndWaitForResponse("Director", request, service, reply, 10000, false, true));
    EXPECT_EQ(reply.at("gskey"), "OTHER");
}

TEST_F(Messaging, AStaleReplyIsNeverTakenForTheNextAnswer)
{
    // A reply that came in for an earlier exchange's address sits in the queue.
    mrs::CMailbox& mailbox = session.brainMailbox();
    const mrs::RAddress old = mailbox.allocateAddress();
    ASSERT_GT(brain->write(old, "Director\n" + mapToEscapedString({{"gskey", "GSKEY"}, {"stale", "1"}}), 5000), 0);
    std::atomic<bool> answer{false};
    serve([&](const StringMap&) {
        if (!answer)
            return std::vector<std::string>{};
        return std::vector<std::string>{"Director\n" + mapToEscapedString({{"gskey", "GSKEY"}, {"fresh", "1"}})};
    });
    std::string service;
    StringMap reply;
    StringMap request{{"action", "Get"}};
    EXPECT_FALSE(session.waitForResponse(mailbox, brainAddress, "Director", request, service, reply, 300, true));
    EXPECT_TRUE(reply.empty());
    answer = true;
    ASSERT_GT(brain->write(old, "Director\n" + mapToEscapedString({{"gskey", "GSKEY"}, {"stale", "2"}}), 5000), 0);
    ASSERT_TRUE(session.waitForResponse(mailbox, brainAddress, "Director", request, service, reply, 10000, true));
    EXPECT_EQ(reply.count("fresh"), 1u);
    EXPECT_EQ(reply.count("stale"), 0u);
    mailbox.freeAddress(old);
}

TEST_F(Messaging, ChunkedReply)
{
    const std::string envelope = compressString("Director\n" + mapToEscapedString({{"action", "Big"}, {"v", std::string(3000, 'x')}}), 1);
    const size_t third = envelope.size() / 3;
    std::atomic<bool> badKey{false};
    serve([&](const StringMap&) {
        std::vector<std::string> out;
        for (int i = 0; i < 3; ++i) {
            StringMap chunk{{"gskey", badKey && i == 1 ? "OTHER" : "GSKEY"},
                            {"chunk", envelope.substr(i * third, i == 2 ? std::string::npos : third)}};
            if (i < 2)
                chunk["more"] = "1";
            out.push_back(mapToEscapedString(chunk));
        }
        return out;
    });
    std::string service;
    StringMap reply;
    StringMap request{{"action", "GetBig"}};
    ASSERT_TRUE(session.sendMessageToBrainAndWaitForChunkedResponse("Director", request, service, reply, 10000, true,
                                                                    true));
    EXPECT_EQ(service, "Director");
    EXPECT_EQ(reply.at("v").size(), 3000u);
    badKey = true;
    EXPECT_FALSE(session.sendMessageToBrainAndWaitForChunkedResponse("Director", request, service, reply, 10000, true,
                                                                     true));
    EXPECT_TRUE(reply.empty());
}

// Chunks that join past the bound are no answer, with one WARNING; a reply
// right at the bound is one.
TEST_F(Messaging, ChunkedReplyPastItsBound)
{
    const std::string envelope =
        compressString("Director\n" + mapToEscapedString({{"action", "Big"}, {"v", std::string(3000, 'x')}}), 0);
    std::atomic<size_t> chunks{3};
    serve([&](const StringMap&) {
        std::vector<std::string> out;
        const size_t n = chunks;
        const size_t size = envelope.size() / 3 + 1;
        for (size_t i = 0; i < n; ++i) {
            StringMap chunk{{"gskey", "GSKEY"}, {"chunk", i < 3 ? envelope.substr(i * size, size) : std::string(size, 'p')}};
            if (i + 1 < n)
                chunk["more"] = "1";
            out.push_back(mapToEscapedString(chunk));
        }
        return out;
    });
    session.chunkedReplyLimit = envelope.size();
    std::string service;
    StringMap reply;
    StringMap request{{"action", "GetBig"}};
    ASSERT_TRUE(session.sendMessageToBrainAndWaitForChunkedResponse("Director", request, service, reply, 10000, true,
                                                                    true));
    EXPECT_EQ(reply.at("v").size(), 3000u);
    LogCapture log({{BC_GWS, BL_WARNING}});
    chunks = 40;  // never ends: well past the bound
    EXPECT_FALSE(session.sendMessageToBrainAndWaitForChunkedResponse("Director", request, service, reply, 10000, true,
                                                                     true));
    EXPECT_TRUE(reply.empty());
    EXPECT_TRUE(service.empty());
    EXPECT_EQ(log.count(BC_GWS, BL_WARNING, "passed its bound of"), 1u);
    stop = true;  // the answering thread ends before the capture does
    server.join();
}

TEST_F(Messaging, SetValuesSendsOnlyChanges)
{
    serve([](const StringMap&) { return std::vector<std::string>{}; });
    session.setPrivate({{"a", "1"}, {"b", "2"}});
    session.setSessionValue("a", "1");   // same: nothing
    session.setSessionValue("zz", "");   // absent and empty: nothing
    session.setSessionValues({{"b", ""}, {"c", "3"}});
    const int64_t until = clocks::monotonicMs() + 20000;
    while (seenCopy().empty() && clocks::monotonicMs() < until)
        std::this_thread::yield();
    const auto got = seenCopy();
    ASSERT_EQ(got.size(), 1u);
    const StringMap sent = escapedStringToMap(got[0].substr(got[0].find('\n') + 1));
    EXPECT_EQ(sent.at("action"), "SetGatewaySessionValues");
    EXPECT_EQ(sent.at("gskey"), "GSKEY");
    EXPECT_EQ(escapedStringToMap(sent.at("private")), (StringMap{{"b", ""}, {"c", "3"}}));
    EXPECT_EQ(session.privateValuesCopy(), (StringMap{{"a", "1"}, {"c", "3"}}));
}

TEST_F(Messaging, UpdatesSignalEachChangeAndOnceAfterwards)
{
    struct Slots : sigslot::has_slots<Slots> {
        std::vector<std::pair<std::string, std::string>> changes;
        int batches = 0;
        void onValue(GatewaySessionValuesReaderInterface*, std::string k, std::string v) { changes.emplace_back(k, v); }
        void onBatch(GatewaySessionValuesReaderInterface*) { ++batches; }
    } slots;
    session.sessionValueChanged.connect(&slots, &Slots::onValue);
    session.sessionValuesChanged.connect(&slots, &Slots::onBatch);
    session.setPrivate({{"a", "1"}, {"b", "2"}});

    session.onDirector_GotGatewaySessionValues({{"private", mapToEscapedString({{"a", "1"}, {"b", "2"}})}});
    EXPECT_TRUE(slots.changes.empty());
    EXPECT_EQ(slots.batches, 0);

    session.onDirector_GotGatewaySessionValues({{"private", mapToEscapedString({{"a", ""}, {"n", ""}})}});
    EXPECT_EQ(slots.changes, (std::vector<std::pair<std::string, std::string>>{{"a", ""}}));
    EXPECT_EQ(slots.batches, 1);
    EXPECT_EQ(session.privateValuesCopy(), (StringMap{{"a", ""}, {"b", "2"}, {"n", ""}}));

    slots.changes.clear();
    session.onDirector_GotGatewaySessionValues({{"clearExistingPrivate", "1"}});
    EXPECT_EQ(slots.changes.size(), 3u);
    EXPECT_EQ(slots.batches, 2);
    EXPECT_TRUE(session.privateValuesCopy().empty());
}

TEST(GatewaySession, BeforeAnyHandshake)
{
    zvtest::TempDir dir;
    CINIFileConfigDB db(dir.file("settings.ini"));
    TestSession session(&db, nullptr);
    EXPECT_EQ(session.getPingAddress(), mrs::RAddress());
    EXPECT_TRUE(session.checkHeartbeat(nullptr));
    EXPECT_FALSE(session.getConnectedState().value());
    EXPECT_EQ(session.getHeartbeatLimit(), 30);
    EXPECT_EQ(session.getServerRouterId(), -1);
}

TEST_F(Messaging, DirectorLinkOverTheSession)
{
    serve([](const StringMap& request) {
        return std::vector<std::string>{"Director\n" + mapToEscapedString({{"gskey", "GSKEY"}, {"echo", request.at("q")}})};
    });
    CGatewaySessionDirectorLink link(session);
    EXPECT_EQ(link.gatewaySessionKey(), "GSKEY");
    std::string service;
    StringMap reply;
    ASSERT_TRUE(link.sendMessageToBrainAndWaitForResponse("Director", {{"q", "1"}}, service, reply, 10000, true));
    EXPECT_EQ(reply.at("echo"), "1");
    security::AuthAddress own;
    own.node = static_cast<int32_t>(brainAddress.nodeID);
    ASSERT_TRUE(link.sendMessageToNodeBrainAndWaitForResponse(own, "Director", {{"q", "2"}}, service, reply, 10000,
                                                              true));
    EXPECT_EQ(reply.at("echo"), "2");
    LogCapture log({{BC_GWS, BL_ERROR}});
    security::AuthAddress other;
    other.node = own.node + 5;
    EXPECT_FALSE(link.sendMessageToNodeBrainAndWaitForResponse(other, "Director", {{"q", "3"}}, service, reply, 100,
                                                               true));
    EXPECT_EQ(log.count(BC_GWS, BL_ERROR, "cluster node send failed -- gws was null"), 1u);
}

TEST(GatewaySession, SessionSecretsAreStoredOnlyProtected)
{
    zvtest::TempDir dir;
    {
        CINIFileConfigDB db(dir.file("settings.ini"));
        LogCapture log({{BC_GWS, BL_ERROR}});
        config::setSecureValueCodec(nullptr);
        EXPECT_FALSE(AGatewaySessionClient::storeProtectedValue(db, "sessionKey", "SECRETKEY123"));
        EXPECT_EQ(log.count(BC_GWS, BL_ERROR, "sessionKey could not be stored protected"), 1u);
        EXPECT_EQ(db.readValue("sessionKey"), "");
    }
    REQUIRE_KEYRING();
    security::registerLevelText('u', dir.file("master.key"));
    security::installSecureValueCodec();
    {
        CINIFileConfigDB db(dir.file("settings.ini"));
        ASSERT_TRUE(AGatewaySessionClient::storeProtectedValue(db, "sessionKey", "SECRETKEY123"));
        ASSERT_TRUE(AGatewaySessionClient::storeProtectedValue(db, "update_token", "TOKEN456"));
        EXPECT_EQ(db.readSecureValue("sessionKey", 'u').view(), "SECRETKEY123");
    }
    config::setSecureValueCodec(nullptr);
    const std::string file = tlstestReadAll(dir.file("settings.ini"));
    EXPECT_EQ(file.find("SECRETKEY123"), std::string::npos);
    EXPECT_EQ(file.find("TOKEN456"), std::string::npos);
}
