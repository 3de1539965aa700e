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
#include "filetransfer/tests/ft_test_util.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"

using namespace FileTransferService2;

namespace {

// One router's streams, with the relay named as every node's relay.
class NamedRelay : public EngineStreams {
public:
    NamedRelay(mrs::CMessageRouter& router, std::string relay) : inner_(routerStreams(router)), router_(router), relay_(std::move(relay)) {}
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t id) override
    {
        return inner_->createStreamListener(id);
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& a, int ms) override
    {
        return inner_->createStream(a, ms);
    }
    std::string getSessionValue(uint32_t, const std::string& key) override
    {
        return key == "ft_relay_address" ? relay_ : std::string();
    }
    std::shared_ptr<mrs::CMailbox> createMailbox(uint32_t) override { return router_.createMailbox(); }

private:
    std::unique_ptr<EngineStreams> inner_;
    mrs::CMessageRouter& router_;
    std::string relay_;
};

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

std::string chunkHeader(size_t n)
{
    std::string h = "0";
    for (int shift = 24; shift >= 0; shift -= 8)
        h += static_cast<char>((n >> shift) & 0xff);
    return h;
}

}  // namespace

TEST(FtRelayLinked, OnlyTheRelaysRouterGrantsThePermit)
{
    setTransferStartPause(0);
    mrs::CMessageRouter a(0);
    mrs::CMessageRouter b(0);
    ASSERT_TRUE(link(a, b));
    // The relay on b: a permit mailbox and the senders' listener.
    auto permits = b.createMailbox();
    const mrs::RAddress relayAddress = permits->allocateAddress();
    auto relayIn = b.createStreamListener(0);
    // The forger on a, the receiver's own router.
    auto forger = a.createMailbox();
    forger->allocateAddress();
    auto forgedIn = a.createStreamListener(0);

    std::atomic<bool> stop{false};
    std::string tokenSeen;
    std::thread relay([&] {
        mrs::RMailboxMessage request;
        while (!stop.load() && !permits->read(request, 200)) {
        }
        if (stop.load())
            return;
        const StringMap asked = escapedStringToMap(request.payload.substr(request.payload.find('\n') + 1));
        const mrs::RAddress reply(asked.at("responseAddress"));
        const std::string head = std::string(kRelayService) + "\n";
        // The forged answer comes first, from the receiver's own router.
        forger->write(reply,
                      head + mapToEscapedString({{"success", "1"}, {"sendAddress", forgedIn->getAddress().toString()},
                                                 {"token", "forged"}}),
                      10000);
        permits->write(reply,
                       head + mapToEscapedString({{"success", "1"}, {"sendAddress", relayIn->getAddress().toString()},
                                                  {"token", "real"}}),
                       10000);
        std::shared_ptr<mrs::CStream> in;
        while (!stop.load() && !(in = relayIn->accept(200))) {
        }
        if (!in)
            return;
        mrs::CByteStream from(in, false);
        from.readLine(tokenSeen, 64);
        auto out = b.createStream(mrs::RAddress(asked.at("destinationAddress")), 10000);
        if (!out)
            return;
        mrs::CByteStream to(out, false);
        std::string piece(5000, '\0');
        int n = 0;
        while ((n = from.read(piece.data(), piece.size())) > 0) {
            const std::string chunk = chunkHeader(static_cast<size_t>(n)) + piece.substr(0, static_cast<size_t>(n));
            to.write(chunk.data(), chunk.size());
        }
        const std::string end = "1" + mapToEscapedString({{"is_tag", "linked"}}) + "\n";
        to.write(end.data(), end.size());
        to.flush();
        to.close();
    });
    struct Joiner {
        std::atomic<bool>& stop;
        std::thread& thread;
        ~Joiner()
        {
            stop.store(true);
            thread.join();
            setTransferStartPause(250);
        }
    } joiner{stop, relay};

    fttest::Tree t;
    std::string body(123457, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + 3);
    t.put("docs/big.bin", body);
    {
        Receiver receiver(std::make_unique<NamedRelay>(a, relayAddress.toString()));
        AFileTransferService sender(routerStreams(b));
        const std::string token = sender.createSecurityToken(true, false, false, {t.file("docs")}, 60);
        ASSERT_GT(receiver.startGetFiles({t.file("docs/big.bin")}, t.file("outside"), sender.getListenerAddress(), token,
                                         "", {}, true, false, false),
                  0);
        ASSERT_TRUE(fttest::eventually([&] { return receiver.ended.load(); }));
        std::lock_guard<std::mutex> hold(receiver.mutex);
        EXPECT_EQ(receiver.ends, std::vector<std::string>{"finished linked"});
    }
    stop.store(true);
    relay.join();
    relay = std::thread([] {});
    EXPECT_EQ(tokenSeen, "real");
    const auto forged = forgedIn->accept(0);
    EXPECT_TRUE(!forged || (forged->readClosed() && forged->writeClosed()));
    std::ifstream in(t.file("outside/big.bin"), std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == body);
}
