// The test appliance through the project's own socket classes only: TLS
// with the appliance's CA as the site's "CACERT", the application switch,
// the gateway lines, the router link handshake and one mailbox exchange in
// 36-byte frames. No router code takes part.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/escaped_map.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

namespace {

constexpr int kWaitMs = 10000;

struct Header {
    uint32_t field[9];
};

uint32_t le32(const unsigned char* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

class Appliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The directory is ours, so it goes even when the appliance is killed.
        ASSERT_TRUE(appliance.start({"--workdir", dir.path(), "--session-key", "SESSIONKEY1", "--ping-interval", "0",
                                     "--lifetime", "300"}))
            << appliance.output();
        port = appliance.port();
    }
    void TearDown() override { appliance.stop(); }

    // One line, waiting at most kWaitMs for it to begin.
    std::string line(CTCPSSLClientSocket& s)
    {
        CTCPStream stream(&s);
        if (!stream.dataAvailable(kWaitMs))
            return "<nothing>";
        char buffer[4096];
        int error = 0;
        const int n = s.readLine(buffer, sizeof buffer, error);
        return n < 0 ? "<closed>" : std::string(buffer, static_cast<size_t>(n));
    }
    void send(CTCPSSLClientSocket& s, const std::string& data)
    {
        int error = 0;
        ASSERT_EQ(s.write(CTCPSocket::WaitAll, data.data(), static_cast<int>(data.size()), error),
                  static_cast<int>(data.size()));
    }
    bool readExact(CTCPSSLClientSocket& s, void* out, int count)
    {
        CTCPStream stream(&s);
        auto* p = static_cast<char*>(out);
        while (count > 0) {
            if (!stream.dataAvailable(kWaitMs))
                return false;
            int error = 0;
            const int n = s.read(CTCPSocket::WaitSome, p, count, error);
            if (n < 0)
                return false;
            p += n;
            count -= n;
        }
        return true;
    }
    bool readFrame(CTCPSSLClientSocket& s, Header& h, std::string& payload)
    {
        unsigned char raw[36];
        if (!readExact(s, raw, 36))
            return false;
        for (int i = 0; i < 9; ++i)
            h.field[i] = le32(raw + 4 * i);
        if (h.field[0] < 36 || h.field[0] > 36 + 164096)
            return false;
        payload.assign(h.field[0] - 36, '\0');
        return payload.empty() || readExact(s, payload.data(), static_cast<int>(payload.size()));
    }
    static std::string frame(const uint32_t (&f)[8], const std::string& payload)
    {
        std::string out;
        put32(out, static_cast<uint32_t>(36 + payload.size()));
        for (uint32_t v : f)
            put32(out, v);
        return out + payload;
    }

    tlstest::TempDir dir;
    appliancetest::ApplianceProcess appliance;
    uint16_t port = 0;
};

TEST_F(Appliance, LinkHandshakeAndAMailboxExchange)
{
    CTCPSocket tcp(true);
    ASSERT_TRUE(tcp.connect("localhost", port, kWaitMs));
    CTCPSSLClientSocket tls(true, true);
    tls.adoptConnection(tcp);
    ASSERT_TRUE(tls.isVerified());

    ASSERT_EQ(appliancetest::applicationSwitch(tls), 101);

    const std::string first = line(tls);
    EXPECT_EQ(first.substr(0, first.find('|')), "9.9.9;99999;2026-12-01;");
    send(tls, "good\n");
    send(tls, mapToEscapedString({{"sessionKey", "SESSIONKEY1"}, {"sessionKeyRotateCount", "0"},
                                  {"pinnedAdHoc", "0"}}) +
                  "\n");
    EXPECT_EQ(line(tls), "0 Authenticated");
    const StringMap values = escapedStringToMap(line(tls));
    ASSERT_EQ(values.count("session_key"), 1u);
    ASSERT_EQ(values.count("session_number"), 1u);
    ASSERT_EQ(values.count("brain_address"), 1u);
    EXPECT_EQ(values.count("server_timestamp_ms"), 1u);
    send(tls, "no update token needed\n");
    EXPECT_EQ(line(tls), "1:4096:2048");
    EXPECT_EQ(line(tls), "30");

    // The link handshake, this side as a router that has not learned its node.
    send(tls, "hello Mrs. Router\n");
    EXPECT_EQ(line(tls), "hello Mrs. Router");
    send(tls, "0\n");
    EXPECT_EQ(line(tls), "1");
    send(tls, "1500\n");
    EXPECT_EQ(line(tls), "4096");
    send(tls, "send_window_size=65536\n");
    EXPECT_EQ(line(tls), "send_window_size=65536");
    send(tls, "1");
    char verdict = 0;
    ASSERT_TRUE(readExact(tls, &verdict, 1));
    EXPECT_EQ(verdict, '1');

    // One request to the brain and its answer, as 36-byte frames.
    const std::string gskey = values.at("session_key");
    ASSERT_EQ(values.at("brain_address"), "1:4096:16");
    send(tls, frame({1, 1500, 1, 4096, 16, 77, 1, 5},
                    "Director\n" + mapToEscapedString({{"action", "GetGatewaySessionValues"},
                                                       {"gskey", gskey},
                                                       {"responseAddress", "1:1500:2051"},
                                                       {"want", "private"}})));
    Header h{};
    std::string payload;
    ASSERT_TRUE(readFrame(tls, h, payload));
    EXPECT_EQ(h.field[0], 36 + payload.size());
    EXPECT_EQ(h.field[1], 1u);
    EXPECT_EQ(h.field[2], 4096u);
    EXPECT_EQ(h.field[3], 1u);
    EXPECT_EQ(h.field[4], 1500u);
    EXPECT_EQ(h.field[5], 2051u);
    EXPECT_NE(h.field[6], 0u);
    EXPECT_EQ(h.field[7], 1u);
    EXPECT_EQ(h.field[8], 5u);
    ASSERT_EQ(payload.rfind("Director\n", 0), 0u) << payload;
    const StringMap reply = escapedStringToMap(payload.substr(9));
    EXPECT_EQ(reply.at("action"), "GotGatewaySessionValues");
    EXPECT_EQ(reply.at("gskey"), gskey);

    // A heartbeat request from this side is answered by the appliance's router.
    send(tls, frame({1, 1500, 1, 4096, 1, 0, 1, 5}, "PING"));
    ASSERT_TRUE(readFrame(tls, h, payload));
    EXPECT_EQ(payload, "PONG");
    EXPECT_EQ(h.field[5], 1u);
    EXPECT_EQ(h.field[6], 0u);

    // The appliance saw the request as a dispatched message.
    appliance.child().send("{\"cmd\":\"messages\",\"id\":9}\n");
    EXPECT_FALSE(appliance.child().waitFor("(\"id\": 9, \"ok\": true, \"messages\": \\[\\{[^\\n]*GetGatewaySessionValues)").empty())
        << appliance.child().output();
}

}  // namespace
