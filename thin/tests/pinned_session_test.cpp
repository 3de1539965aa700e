// A session composed like the pinned one (the four service clients) on the
// socket event loop, against a scripted appliance peer on loopback. The peer
// has a codec of its own (its varints, headers and zlib stream are written
// here from the wire format, not taken from the client), and the bytes it
// checks are the documented ones, so a misreading shared by both ends shows.
#include "misc/util/tests/log_capture.h"
#include "thin/ThinMessageProtocolHandler.h"
#include "thin/ThinProtocolClient.h"
#include "thin/ThinServiceClients.h"
#include "thin/laspio/tests/loop_fixture.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <optional>
#include <string>
#include <vector>

namespace {

struct PeerMessage {
    uint32_t type = 0;
    uint32_t requestId = 0;
    uint32_t response = 0;
    std::string payload;
};

// The appliance's end: framing, varints and the inflating side of the
// client's compressed stream.
class ScriptedPeer {
public:
    explicit ScriptedPeer(looptest::Peer& socket)
        : socket_(socket)
    {
    }
    ~ScriptedPeer()
    {
        if (inflating_)
            inflateEnd(&z_);
    }

    static void varint(std::string& out, uint32_t v)
    {
        char groups[5];
        int n = 0;
        do {
            groups[n++] = static_cast<char>(v & 0x7F);
            v >>= 7;
        } while (v != 0);
        while (n-- > 0)
            out.push_back(static_cast<char>(groups[n] | (n > 0 ? 0x80 : 0)));
    }
    static bool readVarint(const std::string& in, size_t& pos, uint32_t& v)
    {
        v = 0;
        for (int i = 0; i < 5; ++i) {
            if (pos >= in.size())
                return false;
            const uint8_t b = static_cast<uint8_t>(in[pos++]);
            v = (v << 7) | (b & 0x7F);
            if (!(b & 0x80))
                return true;
        }
        return false;
    }
    static bool readBlob(const std::string& in, size_t& pos, std::string& out)
    {
        uint32_t n = 0;
        if (!readVarint(in, pos, n) || in.size() - pos < n)
            return false;
        out = in.substr(pos, n);
        pos += n;
        return true;
    }
    static std::string frame(uint32_t type, const std::string& payload, uint32_t requestId = 0)
    {
        std::string fields;
        if (requestId != 0) {
            varint(fields, 1);
            varint(fields, static_cast<uint32_t>(payload.size()));
            varint(fields, requestId);
            varint(fields, type);
        } else {
            varint(fields, type);
            varint(fields, static_cast<uint32_t>(payload.size()));
        }
        return std::string(1, static_cast<char>(fields.size())) + fields + payload;
    }
    // One message from the front of in; false when it is not whole yet.
    static bool parse(const std::string& in, size_t& used, PeerMessage& m)
    {
        if (in.empty())
            return false;
        const size_t h = static_cast<uint8_t>(in[0]);
        if (in.size() < 1 + h)
            return false;
        const std::string header = in.substr(1, h);
        size_t pos = 0;
        uint32_t t = 0;
        uint32_t p = 0;
        EXPECT_TRUE(readVarint(header, pos, t) && readVarint(header, pos, p));
        m = PeerMessage{};
        m.type = t;
        if (t == 1) {
            EXPECT_TRUE(readVarint(header, pos, m.requestId) && readVarint(header, pos, m.type));
        } else if (t == 2) {
            EXPECT_TRUE(readVarint(header, pos, m.requestId) && readVarint(header, pos, m.response));
        }
        if (in.size() < 1 + h + p)
            return false;
        m.payload = in.substr(1 + h, p);
        used = 1 + h + p;
        return true;
    }

    void send(const std::string& bytes) { socket_.send(bytes); }

    // The next message other than the compression control, inflated when
    // it came in an envelope.
    std::optional<PeerMessage> next()
    {
        for (;;) {
            PeerMessage m;
            size_t used = 0;
            while (!parse(in_, used, m)) {
                std::string more = socket_.readBytes(1, 10000);
                if (more.empty())
                    return std::nullopt;
                in_ += more;
                // Take what else has arrived without waiting.
                in_ += socket_.readBytes(65536, 0);
            }
            in_.erase(0, used);
            if (m.type == thinCompressReset) {
                if (inflating_)
                    inflateEnd(&z_);
                z_ = z_stream{};
                inflating_ = inflateInit(&z_) == Z_OK;
                ++resets;
                continue;
            }
            if (m.type == thinCompressStream) {
                size_t pos = 0;
                uint32_t n = 0;
                std::string segment;
                EXPECT_TRUE(readVarint(m.payload, pos, n) && readBlob(m.payload, pos, segment));
                std::string inner(n, '\0');
                z_.next_in = reinterpret_cast<Bytef*>(segment.data());
                z_.avail_in = static_cast<uInt>(segment.size());
                z_.next_out = reinterpret_cast<Bytef*>(inner.data());
                z_.avail_out = n;
                EXPECT_TRUE(inflating_);
                const int rc = inflate(&z_, Z_SYNC_FLUSH);
                EXPECT_TRUE(rc == Z_OK || rc == Z_BUF_ERROR) << rc;
                EXPECT_EQ(z_.avail_out, 0u);
                size_t innerUsed = 0;
                EXPECT_TRUE(parse(inner, innerUsed, m));
                EXPECT_EQ(innerUsed, inner.size());
                ++inflated;
            }
            return m;
        }
    }
    // Skips messages until one of the type arrives.
    std::optional<PeerMessage> waitFor(uint32_t type)
    {
        for (int i = 0; i < 50; ++i) {
            std::optional<PeerMessage> m = next();
            if (!m || m->type == type)
                return m;
            skipped.push_back(m->type);
        }
        return std::nullopt;
    }

    int resets = 0;
    int inflated = 0;
    std::vector<uint32_t> skipped;

private:
    looptest::Peer& socket_;
    std::string in_;
    z_stream z_{};
    bool inflating_ = false;
};

struct PinnedLikeSession {
    PinnedLikeSession() { client.setCompressionAllowed(true); }
    ThinProtocolClient client{false};
    ThinAccountClient account{client};
    ThinEphemeralCertificateClient certificate{client};
    ThinPinnedClient pinned{client};
    ThinVersioningClient versioning{client};
};

const std::string kDeployInfo(150, 'd');

// Joins the session to the connection, logs in like the pinned login
// handler, and answers like the pinned command handler; everything the
// appliance sends is noted in events.
class SessionHandler : public ThinMessageProtocolHandler {
public:
    explicit SessionHandler(PinnedLikeSession& s)
        : ThinMessageProtocolHandler(60000)
        , s_(s)
    {
    }
    void onStart(laspio::Stream&) override
    {
        auto* owner = &slots();
        s_.client.messageToSend.connect(owner, [this](const ThinProtocolMessagePtr& m) { writeMessage(m); });
        received.connect(owner, [this](const std::shared_ptr<ThinProtocolMessage>& m) { s_.client.onMessage(*m); });
        s_.certificate.getSignal.connect(owner, [this](const std::string& r) {
            s_.certificate.gotBuilder(r, "", thinTranslate("Platform does not support ephemeral certificate creation."));
        });
        s_.account.discoverySignal.connect(owner, [this](const std::string& r) {
            s_.account.discoveryResultBuilder(r, 0, thinTranslate("Platform does not support account discovery."));
        });
        s_.account.rotateSignal.connect(owner, [this](const std::string& r, const std::string&) {
            s_.account.rotateResultBuilder(r, thinTranslate("Platform does not support account rotation."), "");
        });
        auto& p = s_.pinned;
        p.authenticateSuccessSignal.connect(
            owner, [this](const std::string& k, const std::string& t) { events.push_back("success[" + k + "|" + t + "]"); });
        p.startSessionSignal.connect(owner, [this](const std::string& k, const QuietMode& q, const std::string& i) {
            events.push_back("start[" + k + "|" + std::to_string(q.value()) + "|" + i + "]");
        });
        p.configUpdateSignal.connect(owner, [this](const std::string& c) { events.push_back("config[" + c + "]"); });
        p.requestStatsUpdateSignal.connect(owner, [this] { events.push_back("stats"); });
        p.broadcastWakeupSignal.connect(
            owner, [this](const std::string& a, const std::string&) { events.push_back("wake[" + a + "]"); });
        p.deliverEndpointJobSignal.connect(owner, [this](const std::string& j) { events.push_back("job[" + j + "]"); });
        p.unpinSignal.connect(owner, [this](const std::string& r) { events.push_back("unpin[" + r + "]"); });
        s_.versioning.beginUpgradeSignal.connect(owner,
                                                 [this](const std::string& a) { events.push_back("upgrade[" + a + "]"); });
        s_.client.thinProtocolSendHello();
        p.authenticateBuilder("SECRET-KEY", "host", "127.0.0.1", "1;2;3;", "SECRET-TOKEN", kDeployInfo,
                              "linux64-x86-headless", nlohmann::json());
    }

    std::vector<std::string> events;

private:
    PinnedLikeSession& s_;
};

TEST(ThinPinnedSession, FourServiceClientsAgainstAScriptedAppliance)
{
    LogCapture log(thinLogLevels());
    looptest::Peer socket;
    ASSERT_TRUE(socket.open());
    ScriptedPeer peer(socket);
    PinnedLikeSession session;
    looptest::LoopThread t;
    auto* handler = new SessionHandler(session);
    auto* c = new laspio::Connection(new laspio::TCPStream(socket.loopSide.release()));
    c->setName("PinnedClient");
    c->pushProtocolHandler(handler);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));

    // The hello's environment, the compression restart, then the login,
    // compressed (its payload is over 100 bytes).
    std::optional<PeerMessage> auth = peer.waitFor(17825893);
    ASSERT_TRUE(auth);
    EXPECT_EQ(peer.skipped, (std::vector<uint32_t>{thinControlSetEnvironment}));
    EXPECT_EQ(peer.resets, 1);
    EXPECT_EQ(peer.inflated, 1);
    EXPECT_EQ(auth->requestId, 0u);
    std::vector<std::string> fields;
    size_t pos = 0;
    std::string f;
    while (pos < auth->payload.size() && ScriptedPeer::readBlob(auth->payload, pos, f))
        fields.push_back(f);
    EXPECT_EQ(fields, (std::vector<std::string>{"SECRET-KEY", "host", "127.0.0.1", "1;2;3;", "SECRET-TOKEN", kDeployInfo,
                                                "linux64-x86-headless", "null"}));

    // The bare success payload 00, as the documented bytes.
    peer.send(hexBytes("05 88 C0 80 67 01 00"));
    peer.send(ScriptedPeer::frame(17825900, "\x03k=v"));
    peer.send(ScriptedPeer::frame(17825899, ""));
    peer.send(ScriptedPeer::frame(17825898, hexBytes("03 61 62 63 07")));
    peer.send(ScriptedPeer::frame(17825898, hexBytes("03 61 62 63 02 01 78")));
    peer.send(ScriptedPeer::frame(17825902, std::string("\x02" "ab\x06secret", 10)));
    peer.send(ScriptedPeer::frame(17825903, "\x02{}"));
    peer.send(ScriptedPeer::frame(18874469, "\x01x"));

    // Requests and their refusals.
    peer.send(ScriptedPeer::frame(20971621, "\x03" "abc"));
    std::optional<PeerMessage> got = peer.waitFor(20971622);
    ASSERT_TRUE(got);
    EXPECT_EQ(toHex(got->payload),
              "03 61 62 63 00 39 " + toHex(std::string("Platform does not support ephemeral certificate creation.")));
    peer.send(ScriptedPeer::frame(19923045, "\x03" "abc"));
    got = peer.waitFor(19923047);
    ASSERT_TRUE(got);
    EXPECT_EQ(toHex(got->payload),
              "03 61 62 63 00 00 00 00 2C " + toHex(std::string("Platform does not support account discovery.")));
    peer.send(ScriptedPeer::frame(19923048, "\x03" "abc\x03" "def"));
    got = peer.waitFor(19923049);
    ASSERT_TRUE(got);
    EXPECT_EQ(toHex(got->payload),
              "03 61 62 63 2B " + toHex(std::string("Platform does not support account rotation.")) + " 00");

    // An unhandled request with an id is answered with 40; a ping with a pong.
    peer.send(ScriptedPeer::frame(17825901, "", 9));
    got = peer.waitFor(thinResponse);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->requestId, 9u);
    EXPECT_EQ(got->response, 1u);
    EXPECT_EQ(toHex(got->payload), "28");
    peer.send(hexBytes("02 0B 08 00 68 E5 CF 8B 01 00 00"));
    got = peer.waitFor(thinControlPong);
    ASSERT_TRUE(got);
    EXPECT_EQ(toHex(got->payload), "00 68 E5 CF 8B 01 00 00");

    // The client unpins itself: one empty text.
    ASSERT_TRUE(t.onLoop([&] { session.pinned.unpinBuilder(""); }));
    got = peer.waitFor(17825897);
    ASSERT_TRUE(got);
    EXPECT_EQ(toHex(got->payload), "00");

    std::vector<std::string> events;
    ASSERT_TRUE(t.onLoop([&] { events = handler->events; }));
    EXPECT_EQ(events, (std::vector<std::string>{"success[|]", "config[k=v]", "stats", "start[abc|0|]", "start[abc|2|x]",
                                                "wake[ab]", "job[{}]", "upgrade[x]"}));
    for (const std::string& line : lineTexts(log))
        for (const char* secret : {"SECRET-KEY", "SECRET-TOKEN", "secret"})
            EXPECT_EQ(line.find(secret), std::string::npos) << line;

    // A close in the middle of a message ends the connection cleanly.
    peer.send(hexBytes("05 88 C0 80 67 05 00"));
    socket.peer.shutdown(1);
    bool there = true;
    for (int i = 0; i < 500 && there; ++i)
        t.onLoop([&] { there = t.loop.hasConnection(c); });
    EXPECT_FALSE(there);
    EXPECT_EQ(peer.next(), std::nullopt);
}

} // namespace
