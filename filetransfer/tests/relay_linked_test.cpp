// Downloads between two engines on two routers linked over loopback TLS,
// direct and through a relay of the test's own: a forger on the receiver's
// router answering the permit request first (only the relay's own router may
// say where the sender's bytes go), and an intruder on that router whose
// stream reaches the receiver's data listener before the sender's (only the
// sender's or the relay's router may deliver the bytes).
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <sstream>
#include <thread>

#include "router/CZlibByteStream.h"

#include "filetransfer/Relay.h"
#include "filetransfer/SendReceive.h"
#include "filetransfer/tests/fake_relay.h"
#include "filetransfer/tests/ft_test_util.h"
#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "misc/util/tests/log_capture.h"

using namespace FileTransferService2;

namespace {

class Receiver : public AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    // Stops the service before mutex and ends are destroyed, since its callback writes to both.
    ~Receiver() override { shutdown(); }
    void onDownloadFileEnded(int32_t, const std::string& status, const StringMap& values, const std::string&) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        // Keeps status and tag with a space between, so a file that came without a relay is
        // "finished ", with the trailing space, and one through the fake relay is "finished fake".
        ends.push_back(status + " " + (values.count("is_tag") ? values.at("is_tag") : ""));
        // Set after the entry is in the list, so whoever sees ended finds the entry there once it
        // has the lock.
        ended.store(true);
    }
    std::mutex mutex;
    std::vector<std::string> ends;
    std::atomic<bool> ended{false};
};

// Connects the two routers in two stages: a TLS handshake over a loopback connection, then the
// routers' own connection over the two sockets. Both stages need the two ends to act at the same
// time, so b's end runs on a thread each time. Returns false if either stage fails at either end.
bool link(mrs::CMessageRouter& a, mrs::CMessageRouter& b)
{
    auto& certs = tlstest::Certificates::get();
    if (!certs.ok())
        return false;
    CTCPListenSocket listener(true);
    // Port 0 lets the system pick a free port, which listen returns; parallel runs do not collide.
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    auto server = std::make_unique<COpenSSLSocket>(true, true, true);
    server->certificateFile = certs.pem("server");
    server->privateKeyFile = certs.key("server");
    // The server asks for no client certificate; the client does check the server's, against the
    // test authority alone.
    server->setVerifyPeer(false);
    bool serverOk = false;
    std::thread t([&] {
        CTCPSocket accepted(true);
        // Waits longer than the client's 10000 ms connect below. If that connect fails, accept
        // times out and the join still returns.
        if (listener.accept(accepted, 20000)) {
            try {
                server->adoptConnection(accepted);
                // Written by the thread and read only after the join, so a plain bool is enough.
                // The handler around it matters: an exception leaving a thread function would end
                // the whole program. A failed handshake just leaves the flag false.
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
    // Ownership leaves the unique_ptr here and the raw pointer goes to connectToRouter, as with
    // client.release() below.
    CTCPSocket* s = server.release();
    std::thread l([&] { bOk = b.connectToRouter(s, 2, 2); });
    const bool aOk = a.connectToRouter(client.release(), 1, 2);
    // Must come before bOk is read and before s goes out of scope, since the thread uses both by
    // reference.
    l.join();
    return aOk && bOk;
}

}  // namespace

TEST(FtRelayLinked, OnlyTheRelaysRouterGrantsThePermit)
{
    setTransferStartPause(0);
    // The start pause outlives the test, so the destructor puts 250 back on the way out, also when
    // an ASSERT returns early.
    struct Restore {
        ~Restore() { setTransferStartPause(250); }
    } restore;
    mrs::CMessageRouter a(0);
    mrs::CMessageRouter b(0);
    ASSERT_TRUE(link(a, b));
    // The relay on b; the forger on a, the receiver's own router.
    fttest::FakeRelay relay(b, &a);
    fttest::Tree t;
    // The bytes run 3, 10, 17 and so on modulo 256. As 7 is odd, each byte value turns up once in
    // every 256 bytes, so zero bytes and line feeds occur in the data, and a lost or shifted piece
    // shows in the comparison.
    std::string body(123457, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 7 + 3);
    t.put("docs/big.bin", body);
    {
        // Only the receiver's streams name the relay; the sender has plain ones and learns of it
        // during the transfer. The block ends both services before the relay's record and the file
        // are looked at.
        Receiver receiver(std::make_unique<fttest::NamedRelay>(a, relay.address().toString()));
        AFileTransferService sender(routerStreams(b));
        const std::string token = sender.createSecurityToken(true, false, false, {t.file("docs")}, 60);
        ASSERT_GT(receiver.startDownloadFiles({t.file("docs/big.bin")}, t.file("outside"), sender.getListenerAddress(),
                                              token, "", {}, true, false, false),
                  0);
        ASSERT_TRUE(fttest::eventually([&] { return receiver.ended.load(); }));
        std::lock_guard<std::mutex> hold(receiver.mutex);
        EXPECT_EQ(receiver.ends, std::vector<std::string>{"finished fake"});
    }
    // One token means that the sender came to the real relay once, with the permit that relay
    // gave.
    EXPECT_EQ(relay.tokensSeen(), std::vector<std::string>{"relay-secret-1"});
    EXPECT_FALSE(relay.forgedUsed());
    std::ifstream in(t.file("outside/big.bin"), std::ios::binary);
    std::stringstream got;
    got << in.rdbuf();
    EXPECT_TRUE(got.str() == body);
}

namespace {

// The intruder's side: its stream, and whether it is in.
struct Intrusion {
    // Set once the connection attempt is over, even if it gave no stream, so that the sender does
    // not wait for nothing. The test therefore checks the stream as well.
    std::atomic<bool> in{false};
    std::mutex mutex;
    std::shared_ptr<mrs::CStream> stream;
    std::thread thread;
    // Destroying a std::thread that is still joinable terminates the program, so the join is
    // needed on each way out of the test.
    ~Intrusion()
    {
        if (thread.joinable())
            thread.join();
    }
    // Returns a copy taken under the lock; it is null until the intruder has connected.
    std::shared_ptr<mrs::CStream> get()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return stream;
    }
};

// The receiver's streams: the first listener it makes for a node is
// connected to at once by an intruder on the given router, which writes
// bytes of its own (deflated, or as relay chunks).
class Intruded : public EngineStreams {
public:
    // Takes over inner but only refers to the router and the Intrusion, so those two must outlive
    // it.
    Intruded(std::unique_ptr<EngineStreams> inner, mrs::CMessageRouter& from, Intrusion& intrusion, bool relayed)
        : inner_(std::move(inner)), from_(from), intrusion_(intrusion), relayed_(relayed)
    {
    }
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t id) override
    {
        return inner_->createStreamListener(id);
    }
    std::shared_ptr<mrs::CStreamListener> createStreamListenerForNode(uint32_t node) override
    {
        auto listener = inner_->createStreamListenerForNode(node);
        // The thread stays joinable until Intrusion's destructor joins it, so this holds for the
        // first listener alone; later ones pass through untouched.
        if (listener && !intrusion_.thread.joinable()) {
            // The address is taken here and captured by value, as the listener itself goes back to
            // the caller.
            const mrs::RAddress target = listener->getAddress();
            intrusion_.thread = std::thread([this, target] {
                auto stream = from_.createStream(target, 20000);
                {
                    std::lock_guard<std::mutex> hold(intrusion_.mutex);
                    // Stored before in is set, so anyone who has seen in set gets the final stream
                    // from get().
                    intrusion_.stream = stream;
                }
                intrusion_.in.store(true);
                // The receiver may have closed the stream already, in which case there is nothing
                // to write to.
                if (!stream || stream->writeClosed())
                    return;
                if (relayed_) {
                    mrs::CByteStream out(stream, false);
                    const std::string chunks = std::string("0\0\0\0\4EVIL1") + "is_tag=evil\n";
                    out.write(chunks.data(), chunks.size());
                    out.flush();
                } else {
                    mrs::CZlibByteStream out(stream, true, true);
                    out.write("EVIL", 4);
                    out.flush();
                }
            });
        }
        return listener;
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& a, int ms) override
    {
        return inner_->createStream(a, ms);
    }
    std::string getSessionValue(uint32_t node, const std::string& key) override
    {
        // Passed on, so that a NamedRelay inside still tells the receiver which relay to use.
        return inner_->getSessionValue(node, key);
    }
    std::shared_ptr<mrs::CMailbox> createMailbox(uint32_t node) override { return inner_->createMailbox(node); }

private:
    std::unique_ptr<EngineStreams> inner_;
    mrs::CMessageRouter& from_;
    Intrusion& intrusion_;
    bool relayed_;
};

// The sender's streams: it opens its data stream (or its stream to the
// relay) only once the intruder's stream is in.
class AfterTheIntruder : public EngineStreams {
public:
    AfterTheIntruder(mrs::CMessageRouter& router, Intrusion& intrusion)
        : inner_(routerStreams(router)), intrusion_(intrusion)
    {
    }
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t id) override
    {
        return inner_->createStreamListener(id);
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& a, int ms) override
    {
        // The result is not used: if the intruder never came, the stream is opened after the wait
        // all the same, and the test's own check of in reports it.
        fttest::eventually([&] { return intrusion_.in.load(); });
        return inner_->createStream(a, ms);
    }
    // The sender's side knows no relay of its own; in the relayed round it goes where the receiver
    // tells it.
    std::string getSessionValue(uint32_t, const std::string&) override { return std::string(); }

private:
    std::unique_ptr<EngineStreams> inner_;
    Intrusion& intrusion_;
};

}  // namespace

TEST(FtRelayLinked, ADataStreamFromAnotherRouterIsRefused)
{
    setTransferStartPause(0);
    struct Restore {
        ~Restore() { setTransferStartPause(250); }
    } restore;
    // Both rounds have the same intruder but a different rightful source of bytes: the sender
    // itself, then the relay. Everything is built anew each time, so nothing carries over.
    for (const bool relayed : {false, true}) {
        SCOPED_TRACE(relayed ? "relayed" : "direct");
        mrs::CMessageRouter a(0);
        mrs::CMessageRouter b(0);
        ASSERT_TRUE(link(a, b));
        // The relay and the sender on b; the receiver and the intruder on a.
        fttest::FakeRelay relay(b);
        fttest::Tree t;
        std::string body(50000, '\0');
        for (size_t i = 0; i < body.size(); ++i)
            body[i] = static_cast<char>(i * 13 + 1);
        t.put("docs/f.bin", body);
        // Declared before the two services because their streams hold references to it; it is
        // destroyed after them.
        Intrusion intrusion;
        // Capturing starts before the transfer, so the refusal's log line cannot be missed.
        LogCapture cap(LogCapture::allLevels(BC_FT));
        {
            std::unique_ptr<EngineStreams> streams = routerStreams(a);
            if (relayed)
                streams = std::make_unique<fttest::NamedRelay>(a, relay.address().toString());
            // Intruded wraps whichever streams were chosen, so the receiver sees the relay's name
            // and the intruder in one.
            Receiver receiver(std::make_unique<Intruded>(std::move(streams), a, intrusion, relayed));
            AFileTransferService sender(std::make_unique<AfterTheIntruder>(b, intrusion));
            const std::string token = sender.createSecurityToken(true, false, false, {t.file("docs")}, 60);
            ASSERT_GT(receiver.startDownloadFiles({t.file("docs/f.bin")}, t.file("outside"),
                                                  sender.getListenerAddress(), token, "", {}, true, false, false),
                      0);
            ASSERT_TRUE(fttest::eventually([&] { return receiver.ended.load(); }));
            std::lock_guard<std::mutex> hold(receiver.mutex);
            // The tag tells the two routes apart: "fake" if the relay delivered, an empty one,
            // hence the trailing space, if the sender did.
            EXPECT_EQ(receiver.ends, std::vector<std::string>{relayed ? "finished fake" : "finished "});
        }
        std::ifstream in(t.file("outside/f.bin"), std::ios::binary);
        std::stringstream got;
        got << in.rdbuf();
        EXPECT_TRUE(got.str() == body);
        // Without these two checks the round would also pass if the intruder had never connected.
        ASSERT_TRUE(intrusion.in.load());
        ASSERT_TRUE(intrusion.get());
        // The receiver closed the intruder's stream.
        EXPECT_TRUE(fttest::eventually([&] {
            std::string rest;
            // A negative result is taken as the closed stream; a read that just finds no data
            // keeps the poll going.
            return intrusion.get()->read(rest, 200) < 0;
        }));
        // Shows that the stream was turned away on purpose; a closed stream alone could also come
        // from the end of the transfer.
        EXPECT_TRUE(cap.contains("refusing a data stream from "));
    }
}
