#include "thin/ThinProtocolMessage.h"

#include "thin/WireProtocol.h"

#include <cstring>
#include <utility>

ThinProtocolMessage::ThinProtocolMessage(uint32_t type_, uint32_t requestId_, uint32_t responseValue_,
                                         std::string payload_)
    : type(type_)
    , requestId(requestId_)
    , responseValue(responseValue_)
    , payload(std::move(payload_))
{
}

void ThinProtocolMessage::reset()
{
    state = Idle;
    type = 0;
    expectedLength = 0;
    requestId = 0;
    responseValue = 0;
    extraHeader.clear();
    payload.clear();
    compressible = true;
}

namespace {

// Reads a varint that ends within the range; false leaves the reading (and
// its log line) to the codec.
inline bool quickVarint(const uint8_t*& p, const uint8_t* end, uint32_t& out)
{
    uint32_t acc = 0;
    for (int i = 0; i < 5 && p + i < end; ++i) {
        uint8_t b = p[i];
        acc = (acc << 7) | (b & 0x7Fu);
        if ((b & 0x80u) == 0) {
            p += i + 1;
            out = acc;
            return true;
        }
    }
    return false;
}

} // namespace

long ThinProtocolMessage::parseHeaderFields(const uint8_t* bytes, size_t count)
{
    // Well-formed headers are read directly; anything else goes the codec's
    // way below, which logs what is wrong.
    const uint8_t* p = bytes;
    const uint8_t* end = bytes + count;
    uint32_t t = 0;
    uint32_t len = 0;
    uint32_t a = 0;
    uint32_t b = 0;
    if (quickVarint(p, end, t) && quickVarint(p, end, len)
        && ((t != thinResponseRequested && t != thinResponse) || (quickVarint(p, end, a) && quickVarint(p, end, b)))
        && static_cast<int32_t>(len) >= 0) {
        type = t == thinResponseRequested ? b : t;
        if (t == thinResponseRequested || t == thinResponse)
            requestId = a;
        if (t == thinResponse)
            responseValue = b;
        if (p == end)
            extraHeader.clear();
        else
            extraHeader.assign(reinterpret_cast<const char*>(p), static_cast<size_t>(end - p));
        return static_cast<long>(len);
    }
    return parseHeaderFieldsChecked(bytes, count);
}

long ThinProtocolMessage::parseHeaderFieldsChecked(const uint8_t* bytes, size_t count)
{
    WireProtocol view(bytes, count);
    WireProtocol::Cursor c = nullptr;
    uint32_t t = 0;
    uint32_t p = 0;
    if (!view.readVariableInt(c, t) || !view.readVariableInt(c, p))
        return -1;
    type = t;
    if (t == thinResponseRequested) {
        uint32_t real = 0;
        if (!view.readVariableInt(c, requestId) || !view.readVariableInt(c, real))
            return -1;
        type = real;
    } else if (t == thinResponse) {
        if (!view.readVariableInt(c, requestId) || !view.readVariableInt(c, responseValue))
            return -1;
    }
    size_t rest = view.remaining(c);
    if (rest == 0)
        extraHeader.clear();
    else
        extraHeader.assign(reinterpret_cast<const char*>(c), rest);
    if (static_cast<int32_t>(p) < 0)
        return -1;
    return static_cast<long>(p);
}

long ThinProtocolMessage::feed(const void* bytes, size_t count)
{
    auto fail = [this]() -> long {
        state = Idle;
        return -1;
    };
    switch (state) {
    case Idle:
        state = ExpectHeaderLength;
        return 1;
    case ExpectHeaderLength: {
        if (bytes == nullptr || count < 1)
            return fail();
        uint8_t h = *static_cast<const uint8_t*>(bytes);
        if (h < 2)
            return fail();
        state = ExpectHeader;
        return h;
    }
    case ExpectHeader: {
        if (bytes == nullptr || count == 0)
            return fail();
        long p = parseHeaderFields(static_cast<const uint8_t*>(bytes), count);
        if (p < 0)
            return fail();
        if (p == 0) {
            state = Complete;
            return 0;
        }
        expectedLength = static_cast<uint32_t>(p);
        state = ExpectPayload;
        return p;
    }
    case ExpectPayload: {
        if (bytes != nullptr && count > 0)
            payload.append(static_cast<const char*>(bytes), count);
        if (payload.size() == expectedLength) {
            state = Complete;
            return 0;
        }
        if (payload.size() > expectedLength)
            return fail();
        return static_cast<long>(expectedLength - payload.size());
    }
    case Complete:
        return fail();
    default:
        return -1;
    }
}

namespace {

inline uint8_t* putVarint(uint8_t* at, uint32_t value)
{
    size_t n = thinVarintSize(value);
    for (size_t i = 0; i < n; ++i) {
        unsigned shift = static_cast<unsigned>(7 * (n - 1 - i));
        uint8_t b = static_cast<uint8_t>((value >> shift) & 0x7Fu);
        at[i] = i + 1 < n ? static_cast<uint8_t>(b | 0x80u) : b;
    }
    return at + n;
}

} // namespace

std::string writeThinMessageHeader(const ThinProtocolMessage& message)
{
    if (message.payload.size() > UINT32_MAX)
        return std::string();
    bool request = message.type != thinResponse && message.requestId != 0;
    // At most 17 bytes: byte 0, the marker and three five-byte integers.
    uint8_t buf[1 + 4 * 5];
    uint8_t* at = buf + 1;
    at = putVarint(at, request ? uint32_t(thinResponseRequested) : message.type);
    at = putVarint(at, static_cast<uint32_t>(message.payload.size()));
    if (request) {
        at = putVarint(at, message.requestId);
        at = putVarint(at, message.type);
    } else if (message.type == thinResponse) {
        at = putVarint(at, message.requestId);
        at = putVarint(at, message.responseValue);
    }
    size_t length = static_cast<size_t>(at - buf);
    buf[0] = static_cast<uint8_t>((length - 1) & 0x7F);
    return std::string(reinterpret_cast<const char*>(buf), length);
}

size_t parseThinMessage(const void* buffer, size_t length, ThinProtocolMessage& message, ThinParseStatus* status)
{
    // The steps of `feed` taken at once over the whole buffer.
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    message.reset();
    ThinParseStatus result = ThinParseStatus::NeedMore;
    size_t used = 0;
    if (length >= 1) {
        size_t h = bytes[0];
        if (h < 2) {
            result = ThinParseStatus::Invalid;
        } else if (length - 1 >= h) {
            long p = message.parseHeaderFields(bytes + 1, h);
            if (p < 0) {
                result = ThinParseStatus::Invalid;
            } else if (length - 1 - h >= static_cast<size_t>(p)) {
                message.expectedLength = static_cast<uint32_t>(p);
                if (p > 0)
                    message.payload.assign(reinterpret_cast<const char*>(bytes + 1 + h), static_cast<size_t>(p));
                message.state = ThinProtocolMessage::Complete;
                result = ThinParseStatus::Complete;
                used = 1 + h + static_cast<size_t>(p);
            }
        }
    }
    if (result != ThinParseStatus::Complete)
        message.reset();
    if (status != nullptr)
        *status = result;
    return used;
}
