// A started client session fed the messages of the input. With the first
// byte odd, each message is first compressed by a peer stream, so the
// session's live inflate stream and the inner messages are reached too.
#include "thin/StreamZlib.h"
#include "thin/ThinProtocolClient.h"
#include "thin/WireProtocol.h"

#include <memory>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    bool wrap = (data[0] & 1) != 0;
    ThinProtocolClient client;
    sigslot::has_slots<> slots;
    size_t sent = 0;
    client.messageToSend.connect(&slots, [&sent](const ThinProtocolMessagePtr&) { ++sent; });
    client.environmentNeeded.connect(&slots, [](ThinEnvironment id, std::string& value) {
        if (id == ENV_OS_NAME)
            value = "fuzz";
    });
    client.setCompressionAllowed(true);
    client.thinProtocolSendHello();
    auto peer = std::make_unique<nstv::StreamZlib>();

    size_t pos = 1;
    while (pos < size) {
        ThinProtocolMessage m;
        size_t used = parseThinMessage(data + pos, size - pos, m);
        if (used == 0)
            break;
        pos += used;
        if (wrap && m.getType() != thinCompressStream) {
            std::string ser = writeThinMessageHeader(m) + m.getPayload();
            std::vector<uint8_t> seg;
            if (!peer->compress({reinterpret_cast<const uint8_t*>(ser.data()), ser.size()}, seg))
                continue;
            WireProtocol w;
            w.writeVariableInt(static_cast<uint32_t>(ser.size()));
            w.writeBlob(seg.data(), seg.size());
            client.onMessage(ThinProtocolMessage(thinCompressStream, 0, 0, w.toString()));
        } else {
            client.onMessage(m);
        }
        if (m.getType() == thinCompressReset)
            peer = std::make_unique<nstv::StreamZlib>();
        // Sending through the session's deflate stream as well.
        client.send(600, std::string(150, 'f'));
    }
    (void)thinTranslate("Yes");
    for (int i = 0; i < 256; i += 51)
        (void)client.getAtom(static_cast<uint8_t>(i));
    return 0;
}
