#include "thin/ThinProtocol.h"

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "thin/WireProtocol.h"

#include <cstring>
#include <exception>
#include <mutex>

namespace {

// The peer's translations, shared by every session of the process. Sessions
// may run on several threads, so the table takes a lock.
std::mutex& translationLock()
{
    static std::mutex m;
    return m;
}

StringMap& translationTable()
{
    static StringMap table;
    return table;
}

std::string le64(int64_t value)
{
    std::string s(8, '\0');
    uint64_t v = static_cast<uint64_t>(value);
    for (int i = 0; i < 8; ++i)
        s[static_cast<size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return s;
}

int64_t fromLe64(const std::string& s)
{
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i)
        v = (v << 8) | static_cast<uint8_t>(s[static_cast<size_t>(i)]);
    return static_cast<int64_t>(v);
}

} // namespace

std::string thinTranslate(const std::string& text)
{
    std::lock_guard<std::mutex> lock(translationLock());
    const StringMap& table = translationTable();
    auto it = table.find(text);
    return it == table.end() ? text : it->second;
}

ThinProtocol::ThinProtocol()
    : atoms_(*this)
{
    environmentChanged.connect(&slots_, [this](const std::vector<ThinEnvironment>&, const std::string&) {
        environmentUpdated.emit();
    });
}

ThinProtocol::~ThinProtocol() = default;

void ThinProtocol::emitPlain(const ThinProtocolMessagePtr& message)
{
    messageToSend.emit(message);
}

void ThinProtocol::send(const ThinProtocolMessagePtr& message)
{
    if (!message)
        return;
    if (!helloSent) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Sending message when protocol is not started\n");
        return;
    }
    CMutexLocker locker(sendLock_);
    uint32_t type = message->getType();
    bool compress = compressionAllowed_ && codec_ && message->isCompressible()
                    && message->getPayload().size() > kCompressAbove && type != thinCompressStream
                    && type != thinCompressReset;
    if (!compress) {
        // Header and payload together must stay below 2^32 bytes; only a
        // payload within a header's length of that needs the exact count.
        size_t size = message->getPayload().size();
        if (size > UINT32_MAX - 17
            && (size > UINT32_MAX || size + writeThinMessageHeader(*message).size() > UINT32_MAX)) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "Message too large %d[%s]\n", static_cast<int>(type),
                        message->getTypeName());
            return;
        }
        emitPlain(message);
        return;
    }
    std::string serialized = writeThinMessageHeader(*message);
    if (serialized.empty() || serialized.size() + message->getPayload().size() > UINT32_MAX) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Message too large %d[%s]\n", static_cast<int>(type), message->getTypeName());
        return;
    }
    serialized += message->getPayload();
    std::vector<uint8_t> compressed;
    WireProtocol envelope;
    bool ok = codec_->compress({reinterpret_cast<const uint8_t*>(serialized.data()), serialized.size()}, compressed)
              && envelope.writeVariableInt(static_cast<uint32_t>(serialized.size()))
              && envelope.writeBlob(compressed.data(), compressed.size());
    if (!ok) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "compression failure %d[%s] %zd\n", static_cast<int>(type),
                    message->getTypeName(), static_cast<ssize_t>(serialized.size()));
        emitPlain(message);
        return;
    }
    emitPlain(std::make_shared<const ThinProtocolMessage>(thinCompressStream, 0, 0, envelope.toString()));
}

void ThinProtocol::send(uint32_t type, const std::string& payload, uint32_t requestId, uint32_t responseValue)
{
    send(std::make_shared<const ThinProtocolMessage>(type, requestId, responseValue, payload));
}

void ThinProtocol::sendPing()
{
    BLOG_PRINTF(BC_NONE, BL_DBG1, "sending PING");
    send(thinControlPing, le64(clocks::realtimeMs()));
}

void ThinProtocol::startCompression()
{
    {
        CMutexLocker locker(sendLock_);
        codec_ = std::make_unique<nstv::StreamZlib>();
    }
    WireProtocol w;
    w.writeVariableInt(1);
    send(thinCompressReset, w.toString());
}

void ThinProtocol::sendResponse(uint32_t requestId, uint32_t code)
{
    WireProtocol w;
    w.writeVariableInt(code);
    send(thinResponse, w.toString(), requestId, 1);
}

void ThinProtocol::flushEnvironment(const std::string& scope)
{
    sendEnvironment(ENV_RESERVED, std::string(), true, scope);
}

bool ThinProtocol::onCompressStream(const ThinProtocolMessage& message)
{
    if (!codec_) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "thinCompressStream no codec failure\n");
        return true;
    }
    const std::string& payload = message.getPayload();
    WireProtocol r(payload.data(), payload.size());
    WireProtocol::Cursor c = nullptr;
    uint32_t n = 0;
    WireProtocol::View blob;
    if (!r.readVariableInt(c, n) || !r.readBlob(c, blob) || n > kMaxInflatedSize) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "thinCompressStream read failure\n");
        return true;
    }
    std::vector<uint8_t> plain;
    // Never more than the stated size: a small segment cannot grow without bound.
    if (!codec_->decompress({blob.data, blob.size}, n, plain, n)) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "thinCompressStream decompression failure\n");
        startCompression();
        return true;
    }
    ThinProtocolMessage inner;
    size_t used = parseThinMessage(plain.data(), plain.size(), inner);
    if (used == 0 || used != plain.size() || inner.getType() == thinCompressStream) {
        uint32_t t = used == 0 ? 0 : inner.getType();
        BLOG_PRINTF(BC_NONE, BL_WARNING, "thinCompressStream deserialization failure %d[%s]\n", static_cast<int>(t),
                    thinMessageTypeName(t));
        return true;
    }
    return onMessage(inner);
}

bool ThinProtocol::onMessage(const ThinProtocolMessage& message)
{
    const std::string& payload = message.getPayload();
    WireProtocol r(payload.data(), payload.size());
    WireProtocol::Cursor c = nullptr;
    switch (message.getType()) {
    case thinCompressStream:
        return onCompressStream(message);
    case thinControlPing:
        BLOG_PRINTF(BC_NONE, BL_DBG1, "received PING\n");
        send(thinControlPong, payload);
        return true;
    case thinControlPong:
        if (payload.size() == 8) {
            // The peer's echo is outside input: subtract with wrap-around.
            const uint64_t diff = static_cast<uint64_t>(clocks::realtimeMs()) - static_cast<uint64_t>(fromLe64(payload));
            long d = static_cast<long>(static_cast<int64_t>(diff) >> 1);
            if (blogEnabled(BC_NONE, BL_NOTICE))
                blogpp_ostream(BC_NONE, BL_NOTICE) << "received PONG (" << d << "ms)";
            pongReceived.emit(d);
        }
        return true;
    case thinControlQuitPending: {
        uint32_t seconds = 0;
        (void)r.readVariableInt(c, seconds);
        return true;
    }
    case thinControlQuit: {
        WireProtocol::View reason;
        std::string text;
        if (r.readBlob(c, reason))
            text = reason.toString();
        try {
            quitReceived.emit(text);
        } catch (...) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "Caught exception while quitting\n");
        }
        return true;
    }
    case thinCompressReset: {
        uint32_t value = 0;
        if (r.readVariableInt(c, value)) {
            CMutexLocker locker(sendLock_);
            if (value == 1)
                codec_ = std::make_unique<nstv::StreamZlib>();
            else
                codec_.reset();
        }
        return true;
    }
    case thinControlSetTranslations: {
        WireProtocol::View blob;
        if (r.readBlob(c, blob)) {
            StringMap table;
            escapedStringToMap(blob.toStringView(), table, 0);
            std::lock_guard<std::mutex> lock(translationLock());
            translationTable().swap(table);
        }
        return true;
    }
    case thinControlNeedEnvironment: {
        BLOG_PRINTF(BC_NONE, BL_DBG2, "thinControlNeedEnvironment\n");
        uint32_t id = 0;
        if (!r.readVariableInt(c, id))
            return true;
        std::string value;
        environmentNeeded.emit(static_cast<ThinEnvironment>(id), value);
        sendEnvironment(static_cast<ThinEnvironment>(id), value, true, std::string());
        return true;
    }
    default: {
        bool handled = false;
        messageReceived.emit(message, &handled);
        return handled;
    }
    }
}
