// The pinned session (the four service clients on the socket event loop)
// against the test appliance on loopback: TLS with the appliance's CA, the
// upgrade to the pinned client's thin connection, then every operation of
// the pinned group driven from the appliance's control socket. Each case
// checks what the client's session saw against what the appliance recorded,
// and the appliance's thin code is its own, so a misreading of the wire
// format on either side shows.
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "thin/ThinMessageProtocolHandler.h"
#include "thin/ThinProtocolClient.h"
#include "thin/ThinServiceClients.h"
#include "thin/laspio/tests/loop_fixture.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

using json = nlohmann::json;
using tlstest::Child;

constexpr int kWaitMs = 15000;
const char* const kIdentification = "palvero support desk pinned client full thin";
const std::string kCertificateRefusal = "Platform does not support ephemeral certificate creation.";
const std::string kDiscoveryRefusal = "Platform does not support account discovery.";
const std::string kRotateRefusal = "Platform does not support account rotation.";
// Long enough (over 100 payload bytes) that the login travels compressed.
const StringMap kDeployInfo = {{"dt", "1"}, {"note", std::string(120, 'n')}};
const StringMap kStats = {{"adui", "0123456789abcdef0123456789abcdef"}, {"hn", "host;with=marks"}, {"v", "1"}};

// One line-per-request connection to the appliance's control socket.
class Control {
public:
    ~Control()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(const std::string& path)
    {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_un a{};
        a.sun_family = AF_UNIX;
        if (fd_ < 0 || path.size() >= sizeof a.sun_path)
            return false;
        path.copy(a.sun_path, path.size());
        return ::connect(fd_, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    }
    // The answer, or {"ok": false} with the reason when none came in time.
    json call(const json& request, int timeoutMs = 30000)
    {
        const std::string line = request.dump() + "\n";
        size_t sent = 0;
        while (sent < line.size()) {
            const ssize_t n = ::send(fd_, line.data() + sent, line.size() - sent, MSG_NOSIGNAL);
            if (n <= 0)
                return json{{"ok", false}, {"error", "control socket write failed"}};
            sent += static_cast<size_t>(n);
        }
        const int64_t end = clocks::monotonicMs() - clocks::monotonicSkewMs() + timeoutMs;
        for (;;) {
            const size_t eol = in_.find('\n');
            if (eol != std::string::npos) {
                json answer = json::parse(in_.substr(0, eol), nullptr, false);
                in_.erase(0, eol + 1);
                return answer.is_discarded() ? json{{"ok", false}, {"error", "unreadable answer"}} : answer;
            }
            const int64_t left = end - (clocks::monotonicMs() - clocks::monotonicSkewMs());
            if (left <= 0)
                return json{{"ok", false}, {"error", "no answer in time"}};
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(left)) <= 0)
                continue;
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return json{{"ok", false}, {"error", "control socket closed"}};
            in_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string in_;
};

// What the client's session saw, shared with the test thread.
struct Record {
    void add(const std::string& e)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            events.push_back(e);
        }
        cv.notify_all();
    }
    void markGone()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            gone = true;
        }
        cv.notify_all();
    }
    // True once the event is among those seen (at most kWaitMs).
    bool waitFor(const std::string& e)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] {
            for (const std::string& have : events)
                if (have == e)
                    return true;
            return false;
        });
    }
    bool waitGone()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return gone; });
    }
    std::vector<std::string> snapshot()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return events;
    }

    std::mutex mutex;
    std::condition_variable cv;
    std::vector<std::string> events;
    bool gone = false;
};

struct PinnedLikeSession {
    PinnedLikeSession() { client.setCompressionAllowed(true); }
    ThinProtocolClient client{false};
    ThinAccountClient account{client};
    ThinEphemeralCertificateClient certificate{client};
    ThinPinnedClient pinned{client};
    ThinVersioningClient versioning{client};
};

// Joins the session to the connection, logs in like the pinned login
// handler and answers like the pinned command handler.
class SessionHandler : public ThinMessageProtocolHandler {
public:
    SessionHandler(PinnedLikeSession& s, Record& r, std::string key)
        : ThinMessageProtocolHandler(60000)
        , s_(s)
        , r_(r)
        , key_(std::move(key))
    {
    }
    ~SessionHandler() override { r_.markGone(); }

    void onStart(laspio::Stream&) override
    {
        auto* owner = &slots();
        s_.client.messageToSend.connect(owner, [this](const ThinProtocolMessagePtr& m) { writeMessage(m); });
        received.connect(owner, [this](const std::shared_ptr<ThinProtocolMessage>& m) { s_.client.onMessage(*m); });
        s_.client.environmentNeeded.connect(owner, [](ThinEnvironment id, std::string& value) {
            if (id == ENV_PINNED_CLIENT_UPGRADE_STATUS)
                value = "1";
        });
        s_.client.pongReceived.connect(owner, [this](long) { r_.add("pong"); });
        s_.certificate.getSignal.connect(owner, [this](const std::string& r) {
            s_.certificate.gotBuilder(r, "", thinTranslate(kCertificateRefusal));
        });
        s_.account.discoverySignal.connect(owner, [this](const std::string& r) {
            s_.account.discoveryResultBuilder(r, 0, thinTranslate(kDiscoveryRefusal));
        });
        s_.account.rotateSignal.connect(owner, [this](const std::string& r, const std::string&) {
            s_.account.rotateResultBuilder(r, thinTranslate(kRotateRefusal), "");
        });
        auto& p = s_.pinned;
        p.authenticateSuccessSignal.connect(
            owner, [this](const std::string& k, const std::string& t) { r_.add("success[" + k + "|" + t + "]"); });
        p.authenticateFailureSignal.connect(owner, [this](const std::string& why) { r_.add("failure[" + why + "]"); });
        p.startSessionSignal.connect(owner, [this](const std::string& k, const QuietMode& q, const std::string& i) {
            r_.add("start[" + k + "|" + std::to_string(q.value()) + "|" + i + "]");
        });
        p.configUpdateSignal.connect(owner, [this](const std::string& c) { r_.add("config[" + c + "]"); });
        p.requestStatsUpdateSignal.connect(owner, [this] {
            r_.add("stats");
            s_.pinned.statsUpdateBuilder(mapToEscapedString(kStats));
        });
        p.broadcastWakeupSignal.connect(owner, [this](const std::string& a, const std::string& pw) {
            r_.add("wake[" + a + "|" + pw + "]");
        });
        p.deliverEndpointJobSignal.connect(owner, [this](const std::string& j) { r_.add("job[" + j + "]"); });
        p.unpinSignal.connect(owner, [this](const std::string& why) { r_.add("unpin[" + why + "]"); });
        s_.versioning.beginUpgradeSignal.connect(owner, [this](const std::string& a) { r_.add("upgrade[" + a + "]"); });
        s_.client.thinProtocolSendHello();
        p.authenticateBuilder(key_, "pinned-host", "127.0.0.1", "9.9.9;99999;", "SECRET-TOKEN",
                              mapToEscapedString(kDeployInfo),
                              "linux64-x86-headless", json{{"scope", "test"}});
    }

private:
    PinnedLikeSession& s_;
    Record& r_;
    std::string key_;
};

// One pinned connection of the client: its session, what it saw, and the
// loop's connection (owned by the loop once added).
struct Pinned {
    std::unique_ptr<PinnedLikeSession> session = std::make_unique<PinnedLikeSession>();
    std::unique_ptr<Record> record = std::make_unique<Record>();
    laspio::Connection* connection = nullptr;
    std::string key;
};

class PinnedAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        child_ = std::make_unique<Child>(std::vector<std::string>{ZV_PYTHON, "-B", ZV_APPLIANCE, "--workdir",
                                                                  dir_.path(), "--ping-interval", "0", "--lifetime",
                                                                  "300"});
        const std::string first = child_->waitFor("(\\{\"port\"[^\\n]*\\})\\n", 60000);
        ASSERT_FALSE(first.empty()) << child_->output();
        const json info = json::parse(first, nullptr, false);
        ASSERT_FALSE(info.is_discarded()) << first;
        port_ = info.at("port").get<uint16_t>();
        const std::string der = tlstest::readFile(info.at("cacert_der").get<std::string>());
        ASSERT_FALSE(der.empty());
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({der}, ';'));
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
        CEnvironment::SetSiteValue("VERIFY_STRICT", "1");
        ASSERT_TRUE(control_.open(info.at("control").get<std::string>()));
    }
    void TearDown() override
    {
        loop_.halt();
        if (child_)
            child_->send("{\"cmd\":\"quit\"}\n");
        child_.reset();
        CEnvironment::SetSiteValue("CACERT", "");
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "");
        CEnvironment::SetSiteValue("VERIFY_STRICT", "");
    }

    // TLS, the upgrade answered 101, then the socket to a loop connection
    // under the session; returns once the appliance has read the login.
    Pinned* connect()
    {
        auto p = std::make_unique<Pinned>();
        p->key = "SECRET-KEY-" + std::to_string(pinned_.size() + 1);
        auto tls = std::make_unique<CTCPSSLClientSocket>(true, true);
        {
            CTCPSocket tcp(true);
            if (!tcp.connect("127.0.0.1", port_, kWaitMs)) {
                ADD_FAILURE() << "no TCP connection";
                return nullptr;
            }
            tls->adoptConnection(tcp);
        }
        EXPECT_TRUE(tls->isVerified());
        {
            CHTTPRequest request("localhost", CHTTPRequest::GET_1_1, "/ns");
            request.setHeader("Connection", "upgrade");
            request.setHeader("Upgrade", kIdentification);
            CTCPStream stream(tls.get());
            CHTTPResponse response = request.beginResponse(stream);
            if (!response.waitForHeaders(kWaitMs) || response.getStatusCode() != 101) {
                ADD_FAILURE() << "the upgrade was not answered 101";
                return nullptr;
            }
        }
        auto* handler = new SessionHandler(*p->session, *p->record, p->key);
        p->connection = new laspio::Connection(new laspio::TCPStream(tls.release()));
        p->connection->setName("PinnedClient");
        p->connection->pushProtocolHandler(handler);
        laspio::Connection* c = p->connection;
        if (!loop_.onLoop([&] { loop_.loop.addConnection(c); })) {
            ADD_FAILURE() << "the loop did not take the connection";
            return nullptr;
        }
        const json login =
            waitEvent("pinned_in", {{"name", "thinPinnedAuthenticate"}, {"fields", {{"auth_key", p->key}}}});
        if (login.is_null()) {
            ADD_FAILURE() << "the appliance did not read the login";
            return nullptr;
        }
        pinned_.push_back(std::move(p));
        return pinned_.back().get();
    }

    json call(json request, int timeoutMs = 30000)
    {
        json answer = control_.call(request, timeoutMs);
        EXPECT_EQ(answer.value("ok", false), true) << request.dump() << " -> " << answer.dump();
        return answer;
    }
    // The first appliance event of the kind matching the fields (null when
    // none came within the bound).
    json waitEvent(const std::string& kind, const json& match, int since = 0)
    {
        const json answer = control_.call(
            {{"cmd", "wait"}, {"event", kind}, {"match", match}, {"since", since}, {"timeout_ms", kWaitMs}},
            kWaitMs + 5000);
        return answer.value("ok", false) ? answer.at("match") : json();
    }
    // How many events the appliance has recorded so far.
    int eventCount()
    {
        const json all = control_.call({{"cmd", "events"}});
        return all.contains("events") ? static_cast<int>(all.at("events").size()) : 0;
    }
    bool connected(laspio::Connection* c)
    {
        bool there = false;
        EXPECT_TRUE(loop_.onLoop([&] { there = loop_.loop.hasConnection(c); }));
        return there;
    }

    tlstest::TempDir dir_;
    std::unique_ptr<Child> child_;
    Control control_;
    uint16_t port_ = 0;
    // Sessions outlive the loop thread, which ends first.
    std::vector<std::unique_ptr<Pinned>> pinned_;
    looptest::LoopThread loop_;
};

TEST_F(PinnedAppliance, LoginFieldsAsTheApplianceReadsThem)
{
    LogCapture log(thinLogLevels());
    Pinned* p = connect();
    ASSERT_NE(p, nullptr);
    const json status = call({{"cmd", "thin_status"}});
    const json auth = status.at("auth");
    EXPECT_EQ(auth.at("auth_key"), p->key);
    EXPECT_EQ(auth.at("host_name"), "pinned-host");
    EXPECT_EQ(auth.at("private_ip"), "127.0.0.1");
    EXPECT_EQ(auth.at("version"), "9.9.9;99999;");
    EXPECT_EQ(auth.at("update_token"), "SECRET-TOKEN");
    EXPECT_EQ(auth.at("deploy_info"), mapToEscapedString(kDeployInfo));
    EXPECT_EQ(auth.at("platform"), "linux64-x86-headless");
    EXPECT_EQ(json::parse(auth.at("scoped_system_id").get<std::string>()), (json{{"scope", "test"}}));
    // The hello's values and the running compression streams.
    EXPECT_TRUE(status.at("hello").contains("1")) << status.dump();
    EXPECT_EQ(status.at("compression"), true);
    const json login = waitEvent("thin_in", {{"name", "thinPinnedAuthenticate"}});
    ASSERT_FALSE(login.is_null());
    EXPECT_EQ(login.at("compressed"), true);

    // Each answer to the login: the client's signal against the appliance's bytes.
    struct Case {
        json command;
        std::string clientSees;
        std::string payloadHex;
    };
    const std::vector<Case> cases = {
        {{{"cmd", "pinned_auth_success"}, {"key", "K1"}, {"token", "T1"}}, "success[K1|T1]", "024b31025431"},
        {{{"cmd", "pinned_auth_success"}, {"key", "K2"}}, "success[K2|]", "024b32"},
        {{{"cmd", "pinned_auth_success"}}, "success[|]", "00"},
        {{{"cmd", "pinned_auth_failure"}, {"reason", "unknown key"}},
         "failure[unknown key]",
         "0b756e6b6e6f776e206b6579"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.dump());
        const int since = eventCount();
        call(c.command);
        EXPECT_TRUE(p->record->waitFor(c.clientSees));
        const json out = waitEvent("thin_out", {{"payload", c.payloadHex}}, since);
        EXPECT_FALSE(out.is_null());
    }
    ASSERT_TRUE(loop_.sync());
    for (const std::string& line : lineTexts(log))
        for (const char* secret : {"SECRET-KEY", "SECRET-TOKEN"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
}

TEST_F(PinnedAppliance, ApplianceMessagesReachTheServiceClients)
{
    LogCapture log(thinLogLevels());
    Pinned* p = connect();
    ASSERT_NE(p, nullptr);
    call({{"cmd", "pinned_auth_success"}, {"key", "K"}, {"token", "T"}});
    ASSERT_TRUE(p->record->waitFor("success[K|T]"));

    const StringMap config = {{"a", "1"}, {"b", "two;three=four"}, {"long", std::string(300, 'x')}};
    const StringMap smallConfig = {{"k", "v"}};
    struct Case {
        json command;
        std::string clientSees;
        bool compressed;
    };
    const std::vector<Case> cases = {
        // Over 100 payload bytes: in the appliance's compressed stream.
        {{{"cmd", "pinned_config"}, {"values", {{"a", "1"}, {"b", "two;three=four"}, {"long", std::string(300, 'x')}}}},
         "config[" + mapToEscapedString(config) + "]",
         true},
        {{{"cmd", "pinned_config"}, {"values", {{"k", "v"}}}},
         "config[" + mapToEscapedString(smallConfig) + "]",
         false},
        {{{"cmd", "pinned_start_session"}, {"key", "SESSION-SECRET"}, {"quiet", 2}, {"info", "x"}},
         "start[SESSION-SECRET|2|x]",
         false},
        {{{"cmd", "pinned_start_session"}, {"key", "SESSION-SECRET"}, {"quiet", 1}}, "start[SESSION-SECRET|1|]", false},
        {{{"cmd", "pinned_wakeup"}, {"addresses", {"00:11:22:33:44:55", "66:77:88:99:aa:bb"}}, {"password", "WAKE-PW"}},
         "wake[" + joinEscapedList({"00:11:22:33:44:55", "66:77:88:99:aa:bb"}, ';') + "|WAKE-PW]",
         false},
        {{{"cmd", "pinned_endpoint_job"}, {"job", {{"id", 7}, {"kind", "script"}}}},
         "job[{\"id\":7,\"kind\":\"script\"}]",
         false},
        {{{"cmd", "pinned_unpin"}, {"reason", "moved to another site"}}, "unpin[moved to another site]", false},
        {{{"cmd", "pinned_begin_upgrade"}, {"name", "support-client-2"}}, "upgrade[support-client-2]", false},
        // The documented start-session bytes, sent as they are.
        {{{"cmd", "thin_send"}, {"type", 17825898}, {"payload", "0361626307"}}, "start[abc|0|]", false},
        {{{"cmd", "thin_send"}, {"type", 17825898}, {"payload", "03616263020178"}}, "start[abc|2|x]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command.dump());
        const json answer = call(c.command);
        EXPECT_EQ(answer.value("compressed", false), c.compressed);
        EXPECT_TRUE(p->record->waitFor(c.clientSees));
    }
    // The appliance's own encoding of a start with information is the documented one.
    EXPECT_FALSE(
        waitEvent("thin_out", {{"name", "thinPinnedStartSession"}, {"payload", "0e53455353494f4e2d534543524554020178"}})
            .is_null());

    // The appliance asks, the client answers; the appliance reads the answer.
    json answer = call({{"cmd", "pinned_request_stats"}});
    EXPECT_TRUE(p->record->waitFor("stats"));
    ASSERT_TRUE(answer.contains("stats_map"));
    StringMap got;
    for (const auto& [k, v] : answer.at("stats_map").items())
        got[k] = v.get<std::string>();
    EXPECT_EQ(got, kStats);

    struct Request {
        json command;
        json fields;
    };
    const std::vector<Request> requests = {
        {{{"cmd", "pinned_certificate_get"}, {"reference", "abc"}},
         {{"reference", "abc"}, {"certificate", ""}, {"message", kCertificateRefusal}}},
        {{{"cmd", "pinned_account_discovery"}, {"reference", "abc"}},
         {{"reference", "abc"}, {"number", 0}, {"message", kDiscoveryRefusal}}},
        {{{"cmd", "pinned_account_rotate"}, {"reference", "abc"}, {"second", "def"}},
         {{"reference", "abc"}, {"message", kRotateRefusal}, {"third", ""}}},
    };
    for (const Request& r : requests) {
        SCOPED_TRACE(r.command.dump());
        answer = call(r.command);
        EXPECT_EQ(answer.value("fields", json()), r.fields);
    }
    // The certificate refusal: the reference, the empty certificate, and the 57-byte text.
    const json refusal = waitEvent("thin_in", {{"name", "thinEphemeralCertificateGot"}});
    ASSERT_FALSE(refusal.is_null());
    EXPECT_EQ(refusal.at("payload"), "0361626300" "39" + [] {
        std::string hex;
        for (unsigned char ch : kCertificateRefusal) {
            static const char* d = "0123456789abcdef";
            hex += d[ch >> 4];
            hex += d[ch & 15];
        }
        return hex;
    }());

    ASSERT_TRUE(loop_.sync());
    for (const std::string& line : lineTexts(log))
        for (const char* secret : {"SECRET-KEY", "SECRET-TOKEN", "SESSION-SECRET", "WAKE-PW"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;
    EXPECT_TRUE(connected(p->connection));
}

TEST_F(PinnedAppliance, ClientMessagesAndControlTraffic)
{
    Pinned* p = connect();
    ASSERT_NE(p, nullptr);

    // The client unpins itself, both with a reason and with none.
    for (const std::string reason : {"user asked", ""}) {
        SCOPED_TRACE(reason);
        const int since = eventCount();
        ASSERT_TRUE(loop_.onLoop([&] { p->session->pinned.unpinBuilder(reason); }));
        EXPECT_FALSE(
            waitEvent("pinned_in", {{"name", "thinPinnedUnpin"}, {"fields", {{"reason", reason}}}}, since).is_null());
    }

    // The upgrade status as environment 306, pushed and asked for.
    ASSERT_TRUE(loop_.onLoop(
        [&] { p->session->client.sendEnvironment(ENV_PINNED_CLIENT_UPGRADE_STATUS, "2", true, std::string()); }));
    EXPECT_FALSE(waitEvent("thin_environment", {{"values", {{"306", "2"}}}}).is_null());
    json answer = call({{"cmd", "thin_need_environment"}, {"env_id", 306}});
    EXPECT_EQ(answer.value("values", json()), (json{{"306", "1"}}));
    EXPECT_EQ(call({{"cmd", "thin_status"}}).at("environment").at("").at("306"), "1");

    // Requests with an id that no group handles are answered 40.
    struct Unhandled {
        uint32_t type;
        int requestId;
    };
    for (const Unhandled& u : {Unhandled{17825901, 9}, Unhandled{17825893, 10}, Unhandled{0x1500065, 11}}) {
        SCOPED_TRACE(u.type);
        answer = call({{"cmd", "thin_request"}, {"type", u.type}, {"request_id", u.requestId}});
        EXPECT_EQ(answer.value("code", json()), 40);
    }

    // Pings both ways.
    const int since = eventCount();
    call({{"cmd", "thin_ping"}});
    EXPECT_FALSE(waitEvent("thin_pong", json::object(), since).is_null());
    ASSERT_TRUE(loop_.onLoop([&] { p->session->client.sendPing(); }));
    EXPECT_TRUE(p->record->waitFor("pong"));

    // Several messages in one write, and one message split over two writes.
    call({{"cmd", "thin_batch"},
          {"messages",
           {{{"type", 18874469}, {"payload", "0161"}},
            {{"type", 18874469}, {"payload", "0162"}},
            {{"type", 18874469}, {"payload", "0163"}}}}});
    for (const char* name : {"upgrade[a]", "upgrade[b]", "upgrade[c]"})
        EXPECT_TRUE(p->record->waitFor(name)) << name;
    call({{"cmd", "thin_raw"}, {"data", "0588c0806c04"}});
    ASSERT_TRUE(loop_.sync());
    call({{"cmd", "thin_raw"}, {"data", "03646566"}});
    EXPECT_TRUE(p->record->waitFor("config[def]"));

    // Messages over many TLS records and read buffers: plain and compressed.
    std::string noise;
    uint32_t x = 12345;
    for (int i = 0; i < 200000; ++i) {
        x = x * 1103515245u + 12345u;
        noise.push_back(static_cast<char>('a' + (x >> 16) % 26));
    }
    for (const bool compress : {false, true}) {
        SCOPED_TRACE(compress);
        const std::string text = noise.substr(compress ? 1 : 0);
        answer = call(
            {{"cmd", "thin_send"}, {"type", "thinPinnedConfigUpdate"}, {"fields", {text}}, {"compress", compress}});
        EXPECT_EQ(answer.value("compressed", !compress), compress);
        EXPECT_TRUE(p->record->waitFor("config[" + text + "]"));
    }
    EXPECT_TRUE(connected(p->connection));
}

// Misbehaviour on cue: the client ends the connection (with one log line
// where the input can never become a message) or recovers from a bad
// compressed segment, and the appliance sees what happened.
TEST_F(PinnedAppliance, MisbehaviourOnCue)
{
    LogCapture log(thinLogLevels());
    struct Case {
        const char* name;
        json command;
        bool ends;
        std::string logged;
        int times;
    };
    const std::vector<Case> cases = {
        {"bad header", {{"cmd", "thin_misbehave"}, {"action", "bad_header"}}, true, "Closing connection", 1},
        {"huge length",
         {{"cmd", "thin_misbehave"}, {"action", "huge_length"}, {"send_ms", 20000}, {"wait_ms", 10000}},
         true,
         "Closing connection",
         1},
        {"close mid-message",
         {{"cmd", "thin_misbehave"}, {"action", "close_mid_message"}},
         true,
         "Closing connection",
         0},
        {"corrupt segment", {{"cmd", "thin_misbehave"}, {"action", "corrupt_segment"}}, false,
         "thinCompressStream decompression failure", 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Pinned* p = connect();
        ASSERT_NE(p, nullptr);
        const json status = call({{"cmd", "thin_status"}});
        const int session = status.at("session").get<int>();
        const int since = eventCount();
        const size_t linesBefore = lineTexts(log).size();
        json command = c.command;
        command["session"] = session;
        const json answer = call(command, 60000);
        if (c.ends) {
            EXPECT_TRUE(p->record->waitGone());
            EXPECT_FALSE(waitEvent("thin_closed", {{"session", session}}, since).is_null());
            if (answer.contains("peer_closed")) {
                EXPECT_EQ(answer.at("peer_closed"), true);
            }
        } else {
            // Fresh streams both ways, and the connection goes on compressed.
            EXPECT_FALSE(waitEvent("thin_compress_reset", {{"session", session}, {"value", 1}}, since).is_null());
            const StringMap config = {{"after", std::string(200, 'y')}};
            const json pushed =
                call({{"cmd", "pinned_config"}, {"session", session}, {"text", mapToEscapedString(config)}});
            EXPECT_EQ(pushed.value("compressed", false), true);
            EXPECT_TRUE(p->record->waitFor("config[" + mapToEscapedString(config) + "]"));
            EXPECT_TRUE(connected(p->connection));
            call({{"cmd", "thin_misbehave"}, {"session", session}, {"action", "close"}});
            EXPECT_TRUE(p->record->waitGone());
        }
        ASSERT_TRUE(loop_.sync());
        const std::vector<std::string> lines = lineTexts(log);
        int found = 0;
        for (size_t i = linesBefore; i < lines.size(); ++i)
            found += lines[i].find(c.logged) != std::string::npos ? 1 : 0;
        EXPECT_EQ(found, c.times) << c.logged;
    }
}

} // namespace
