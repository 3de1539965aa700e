// A download through a relay of the test's own between two engines on two
// routers linked over loopback TLS, with a forger on the receiver's router
// answering the permit request first: only the relay's own router may say
// where the sender's bytes go.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "filetransfer/Relay.h"
#include "filetransfer/SendReceive.h"
#include "filetransfer/tests/fake_relay.h"
#include "filetransfer/tests/ft_test_util.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"

using namespace FileTransferService2;

namespace {

class Receiver : public AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    ~Receiver() override { shutdown(); }
    void onDownloadFileEnded(int32_t, const std::string& status, const StringMap& values, const std::string&) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends.push_back(status + " " + (values.count("is_tag") ? values.at("is_tag") : ""));
        ended.store(true);
    }
    std::mutex mutex;
    std::vector<std::string> ends;
    std::atomic<bool> ended{false};
};

bool link(mrs::CMessageRouter& a, mrs::CMessageRouter& b)
{
    auto& certs = tlstest::Certificates::get();
    if (!certs.ok())
        return false;
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    auto server = std::make_unique<COpenSSLSocket>(true, true, true);
    server->certificateFile = certs.pem("server");
    server->privateKeyFile = certs.key("server");
    server->setVerifyPeer(false);
    bool serverOk = false;
    std::thread t([&] {
        CTCPSocket accepted(true);
        if (listener.accept(accepted, 20000)) {
            try {
                server->adoptConnection(accepted);
                serverOk = true;
            } catch (const std::exception&) {
            }
        }
    });
    auto client = std::make_unique<COpenSSLSocket>(false, true, true);
    client->trustedCertificatesFile = certs.pem("ca");
    client->setUseSystemTrust(false);
    CTCPSocket tcp(true);
    bool clientOk = false;
    if (tcp.connect("127.0.0.1", port, 10000)) {
        try {
            client->adoptConnection(tcp);
            clientOk = true;
        } catch (const std::exception&) {
        }
    }
    t.join();
    if (!serverOk || !clientOk)
        return false;
    a.setNodeID(7);
    b.setNodeID(7);
    bool bOk = false;
    CTCPSocket* s = server.release();
    std::thread l([&] { bOk = b.connectToRouter(s, 2, 2); });
    const bool aOk = a.connectToRouter(client.release(), 1, 2);
    l.join();
    return aOk && bOk;
}

}  // namespace

TEST(FtRelayLinked, OnlyTheRelaysRouterGrantsThePermit)
{
    setTransferStartPause(0);
    struct Restore {
        ~Restore() { setTransferStartPause(250); }
    } restore;
    mrs::CMessageRouter a(0);
    mrs::CMessageRouter b(0);
    ASSERT_TRUE(link(a, b));
    // The relay on b; the forger on a, the receiver's own router.
    fttest::FakeRelay relay(b, &a);
    fttest::Tree t;
    std::string body(123457, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + 3);
    t.put("docs/big.bin", body);
    {
        Receiver receiver(std::make_unique<fttest::NamedRelay>(a, relay.address().toString()));
        AFileTransferService sender(routerStreams(b));
        const std::string token = sender.createSecurityToken(true, false, false, {t.file("docs")}, 60);
        ASSERT_GT(receiver.startGetFiles({t.file("docs/big.bin")}, t.file("outside"), sender.getListenerAddress(), token,
                                         "", {}, true, false, false),
                  0);
        ASSERT_TRUE(fttest::eventually([&] { return receiver.ended.load(); }));
        std::lock_guard<std::mutex> hold(receiver.mutex);
        EXPECT_EQ(receiver.ends, std::vector<std::string>{"finished fake"});
    }
    EXPECT_EQ(relay.tokensSeen(), std::vector<std::string>{"relay-secret-1"});
    EXPECT_FALSE(relay.forgedUsed());
    std::ifstream in(t.file("outside/big.bin"), std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == body);
}
