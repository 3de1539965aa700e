// A client session whose outgoing messages are collected, and helpers that
// play the peer's side of compression.
#pragma once

#include "thin/StreamZlib.h"
#include "thin/ThinProtocolClient.h"
#include "thin/WireProtocol.h"
#include "thin/tests/thin_test_util.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

class Session {
public:
    explicit Session(bool started = true)
    {
        client.messageToSend.connect(&slots, [this](const ThinProtocolMessagePtr& m) { sent.push_back(m); });
        if (started) {
            client.thinProtocolSendHello();
            sent.clear();
        }
    }

    // Header and payload of a sent message, as hex.
    std::string wire(size_t i) const
    {
        return toHex(writeThinMessageHeader(*sent.at(i)) + sent.at(i)->getPayload());
    }

    // Delivers a message given as wire bytes (hex).
    bool receive(const std::string& hex)
    {
        std::string bytes = hexBytes(hex);
        ThinProtocolMessage m;
        EXPECT_EQ(parseThinMessage(bytes.data(), bytes.size(), m), bytes.size()) << hex;
        return client.onMessage(m);
    }
    bool receive(uint32_t type, const std::string& payload, uint32_t requestId = 0)
    {
        return client.onMessage(ThinProtocolMessage(type, requestId, 0, payload));
    }

    ThinProtocolClient client;
    sigslot::has_slots<> slots;
    std::vector<ThinProtocolMessagePtr> sent;
};

// The peer's end of the compressed stream.
inline bool peerInflate(nstv::StreamZlib& peer, const ThinProtocolMessage& envelope, ThinProtocolMessage& inner)
{
    const std::string& p = envelope.getPayload();
    WireProtocol r(p.data(), p.size());
    WireProtocol::Cursor c = nullptr;
    uint32_t n = 0;
    WireProtocol::View blob;
    if (envelope.getType() != thinCompressStream || !r.readVariableInt(c, n) || !r.readBlob(c, blob))
        return false;
    std::vector<uint8_t> plain;
    if (!peer.decompress({blob.data, blob.size}, n, plain) || plain.size() != n)
        return false;
    return parseThinMessage(plain.data(), plain.size(), inner) == plain.size();
}

// An envelope the peer compresses for us.
inline std::string peerEnvelope(nstv::StreamZlib& peer, const std::string& serialized, uint32_t statedSize)
{
    std::vector<uint8_t> seg;
    EXPECT_TRUE(peer.compress({reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size()}, seg));
    WireProtocol w;
    w.writeVariableInt(statedSize);
    w.writeBlob(seg.data(), seg.size());
    return w.toString();
}

inline std::string serialize(const ThinProtocolMessage& m)
{
    return writeThinMessageHeader(m) + m.getPayload();
}
