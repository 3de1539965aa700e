// The thin message handler: messages cut from the input however the reads
// split them, framing on output, and the bounds that end a connection whose
// input can never become a message.
#include "misc/util/tests/log_capture.h"
#include "thin/ThinMessageProtocolHandler.h"
#include "thin/WireProtocol.h"
#include "thin/laspio/tests/loop_fixture.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

// A stream without socket whose reads hand out scripted chunks.
class ChunkStream : public laspio::Stream {
public:
    ChunkStream()
        : Stream(nullptr)
    {
    }
    int read(void* buffer, int length) override
    {
        const int n = std::min(length, static_cast<int>(next.size()));
        std::memcpy(buffer, next.data(), static_cast<size_t>(n));
        next.erase(0, static_cast<size_t>(n));
        return n;
    }
    int write(const void*, int length) override { return length; }
    void arrive(const std::string& bytes)
    {
        next = bytes;
        readBuffer().fill(*this);
    }
    std::string next;
};

struct Collected {
    explicit Collected(ThinMessageProtocolHandler& h)
    {
        h.received.connect(&slots, [this](const std::shared_ptr<ThinProtocolMessage>& m) { messages.push_back(m); });
    }
    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const auto& m : messages)
            out.push_back(std::to_string(m->getType()) + ":" + m->getPayload());
        return out;
    }
    sigslot::has_slots<> slots;
    std::vector<std::shared_ptr<ThinProtocolMessage>> messages;
};

std::string frame(uint32_t type, const std::string& payload, uint32_t requestId = 0)
{
    ThinProtocolMessage m(type, requestId, 0, payload);
    return writeThinMessageHeader(m) + payload;
}

TEST(ThinMessageHandler, MessagesAreCutHoweverTheReadsSplitThem)
{
    const std::string a = frame(thinControlPing, "12345678");
    const std::string b = frame(thinControlVersion, "", 7);
    const std::string c = frame(17825893, "abc", 5);
    ASSERT_EQ(toHex(b), "04 01 00 07 0A");
    ASSERT_EQ(toHex(c), "07 01 03 05 88 C0 80 65 61 62 63");
    const std::string all = a + b + c;
    // Every split of the three messages over two reads.
    for (size_t cut = 0; cut <= all.size(); ++cut) {
        SCOPED_TRACE(cut);
        ThinMessageProtocolHandler h(60000);
        Collected got(h);
        ChunkStream s;
        EXPECT_EQ(h.process(s), laspio::StepWait);  // nothing read yet
        s.arrive(all.substr(0, cut));
        EXPECT_EQ(h.process(s), laspio::StepWait);
        const size_t whole = cut >= a.size() + b.size() + c.size() ? 3 : cut >= a.size() + b.size() ? 2 : cut >= a.size() ? 1 : 0;
        EXPECT_EQ(got.messages.size(), whole);
        EXPECT_TRUE(s.readBufferEmpty());
        s.arrive(all.substr(cut));
        h.process(s);
        EXPECT_EQ(got.types(), (std::vector<std::string>{"11:12345678", "10:", "17825893:abc"}));
        EXPECT_EQ(got.messages[1]->getRequestId(), 7u);
        EXPECT_EQ(h.bufferedInput(), 0u);
    }
}

TEST(ThinMessageHandler, WritesHeaderThenPayloadAndNoEmptyString)
{
    ThinMessageProtocolHandler h(60000);
    ChunkStream s;
    h.writeMessage(std::make_shared<const ThinProtocolMessage>(0, 0, 0, ""));
    h.writeMessage(std::make_shared<const ThinProtocolMessage>(thinControlPing, 0, 0, "12345678"));
    EXPECT_TRUE(s.writeBufferEmpty());  // queued on the handler until its step
    h.step(s);
    ASSERT_EQ(s.writeBuffer().strings.size(), 3u);
    EXPECT_EQ(toHex(*s.writeBuffer().strings[0]), "02 00 00");
    EXPECT_EQ(toHex(*s.writeBuffer().strings[1]), "02 0B 08");
    EXPECT_EQ(*s.writeBuffer().strings[2], "12345678");
}

TEST(ThinMessageHandler, InputThatCanNeverBeAMessageEndsTheConnection)
{
    struct Case {
        const char* name;
        std::string bytes;
        const char* line;
    };
    // A header announcing 2^31 - 1 payload bytes, and one just over the bound.
    WireProtocol huge;
    huge.writeVariableInt(thinControlPing);
    huge.writeVariableInt(0x7FFFFFFF);
    WireProtocol over;
    over.writeVariableInt(thinControlPing);
    over.writeVariableInt(ThinMessageProtocolHandler::kMaxBufferedInput);
    const Case cases[] = {
        {"header length 1", hexBytes("01 0B"), "can never be valid"},
        {"header length 0", hexBytes("00"), "can never be valid"},
        {"payload length 2^31", hexBytes("06 0B 88 80 80 80 00"), "can never be valid"},
        {"huge length", std::string(1, char(huge.toString().size())) + huge.toString(), "larger than the input bound"},
        {"just over the bound", std::string(1, char(over.toString().size())) + over.toString(),
         "larger than the input bound"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log({{BC_THIN, BL_ERROR}});
        ThinMessageProtocolHandler h(60000);
        Collected got(h);
        ChunkStream s;
        // A good message first: it is still delivered.
        s.arrive(frame(thinControlPing, "12345678") + c.bytes);
        EXPECT_EQ(h.process(s), laspio::StepCloseConnection);
        EXPECT_EQ(got.messages.size(), 1u);
        EXPECT_EQ(h.finishState(), laspio::StepCloseConnection);
        EXPECT_EQ(h.bufferedInput(), 0u);
        EXPECT_EQ(log.count(BC_THIN, BL_ERROR, c.line), 1u);
        EXPECT_EQ(log.lines().size(), 1u);
    }
    // At the bound itself the message is merely incomplete.
    ThinMessageProtocolHandler h(60000);
    ChunkStream s;
    WireProtocol at;
    at.writeVariableInt(thinControlPing);
    at.writeVariableInt(ThinMessageProtocolHandler::kMaxBufferedInput - 6);
    ASSERT_EQ(at.toString().size(), 5u);
    s.arrive(std::string(1, char(5)) + at.toString());
    EXPECT_EQ(h.process(s), laspio::StepWait);
}

TEST(ThinMessageHandler, PeerThatKeepsSendingAfterAHugeHeaderIsCutOffOverLoopback)
{
    LogCapture log({{BC_THIN, BL_ERROR}});
    looptest::Peer p;
    ASSERT_TRUE(p.open());
    looptest::LoopThread t;
    auto* h = new ThinMessageProtocolHandler(60000);
    auto* c = new laspio::Connection(new laspio::TCPStream(p.loopSide.release()));
    c->pushProtocolHandler(h);
    ASSERT_TRUE(t.onLoop([&] { t.loop.addConnection(c); }));
    WireProtocol huge;
    huge.writeVariableInt(thinControlPing);
    huge.writeVariableInt(0x7FFFFFF0);
    p.send(std::string(1, char(huge.toString().size())) + huge.toString());
    // The peer goes on sending; the connection ends instead of buffering.
    std::thread writer([&] {
        const std::string chunk(65536, 'z');
        int error = 0;
        for (int i = 0; i < 64; ++i)
            if (p.peer.write(CTCPSocket::WaitAll, chunk.data(), int(chunk.size()), error) <= 0)
                break;
    });
    EXPECT_TRUE(p.seesEnd());
    writer.join();
    EXPECT_EQ(log.count(BC_THIN, BL_ERROR, "larger than the input bound"), 1u);
}

} // namespace
