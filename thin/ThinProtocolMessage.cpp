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
        WireProtocol view(bytes, count);
        WireProtocol::Cursor c = nullptr;
        uint32_t t = 0;
        uint32_t p = 0;
        if (!view.readVariableInt(c, t) || !view.readVariableInt(c, p))
            return fail();
        type = t;
        if (t == thinResponseRequested) {
            uint32_t real = 0;
            if (!view.readVariableInt(c, requestId) || !view.readVariableInt(c, real))
                return fail();
            type = real;
        } else if (t == thinResponse) {
            if (!view.readVariableInt(c, requestId) || !view.readVariableInt(c, responseValue))
                return fail();
        }
        size_t rest = view.remaining(c);
        extraHeader.assign(reinterpret_cast<const char*>(c), rest);
        if (static_cast<int32_t>(p) < 0)
            return fail();
        if (p == 0) {
            state = Complete;
            return 0;
        }
        expectedLength = p;
        state = ExpectPayload;
        return static_cast<long>(p);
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

std::string writeThinMessageHeader(const ThinProtocolMessage& message)
{
    if (message.payload.size() > UINT32_MAX)
        return std::string();
    bool request = message.type != thinResponse && message.requestId != 0;
    WireProtocol w;
    bool ok = w.writeU8(0) && w.writeVariableInt(request ? uint32_t(thinResponseRequested) : message.type)
              && w.writeVariableInt(static_cast<uint32_t>(message.payload.size()));
    if (ok && request)
        ok = w.writeVariableInt(message.requestId) && w.writeVariableInt(message.type);
    else if (ok && message.type == thinResponse)
        ok = w.writeVariableInt(message.requestId) && w.writeVariableInt(message.responseValue);
    if (!ok || w.length() > 127)
        return std::string();
    std::string header = w.toString();
    header[0] = static_cast<char>((header.size() - 1) & 0x7F);
    return header;
}

size_t parseThinMessage(const void* buffer, size_t length, ThinProtocolMessage& message, ThinParseStatus* status)
{
    const uint8_t* bytes = static_cast<const uint8_t*>(buffer);
    message.reset();
    long need = message.feed(nullptr, 0);
    size_t used = 0;
    ThinParseStatus result = ThinParseStatus::NeedMore;
    while (need > 0) {
        size_t n = static_cast<size_t>(need);
        if (length - used < n) {
            result = ThinParseStatus::NeedMore;
            break;
        }
        need = message.feed(bytes + used, n);
        used += n;
        if (need == 0) {
            if (status != nullptr)
                *status = ThinParseStatus::Complete;
            return used;
        }
        if (need < 0)
            result = ThinParseStatus::Invalid;
    }
    message.reset();
    if (status != nullptr)
        *status = result;
    return 0;
}
