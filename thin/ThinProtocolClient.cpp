#include "thin/ThinProtocolClient.h"

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "thin/WireProtocol.h"

#include <ctime>
#include <mutex>
#include <vector>

ThinProtocolClient::ThinProtocolClient(bool) {}

ThinProtocolClient::~ThinProtocolClient() = default;

bool ThinProtocolClient::onMessage(const ThinProtocolMessage& message)
{
    const std::string& payload = message.getPayload();
    WireProtocol r(payload.data(), payload.size());
    WireProtocol::Cursor c = nullptr;
    switch (message.getType()) {
    case thinControlSetEnvironment:
        applyEnvironment(message);
        return true;
    case thinClipboardGetContents: {
        WireProtocol::View text;
        if (r.readBlob(c, text))
            clipboardGetContents.emit(text.toString());
        return true;
    }
    case thinClipboardSetContents: {
        WireProtocol::View a, b;
        if (r.readBlob(c, a) && r.readBlob(c, b))
            clipboardSetContents.emit(a.toString(), b.toString());
        return true;
    }
    case thinServerResourceResponse: {
        uint8_t index = 0;
        uint32_t number = 0;
        bool flag = false;
        WireProtocol::View blob;
        if (!r.readU8(c, index))
            return true;
        std::string atom = getAtom(index);
        if (r.readVariableInt(c, number) && r.readBool(c, flag) && r.readBlob(c, blob))
            serverResourceResponse.emit(atom, number, flag, blob.toString());
        return true;
    }
    default:
        break;
    }
    if (ThinProtocol::onMessage(message))
        return true;
    if (message.getRequestId() == 0)
        return false;
    BLOG_PRINTF(BC_NONE, BL_ERROR, "Unhandled Protocol Message: %d[%s]\n", static_cast<int>(message.getType()),
                message.getTypeName());
    sendResponse(message.getRequestId(), kUnhandledRequestCode);
    return false;
}

void ThinProtocolClient::applyEnvironment(const ThinProtocolMessage& message)
{
    const std::string& payload = message.getPayload();
    WireProtocol r(payload.data(), payload.size());
    WireProtocol::Cursor c = nullptr;
    uint32_t count = 0;
    if (!r.readVariableInt(c, count))
        return;
    std::map<ThinEnvironment, std::string> values;
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t id = 0;
        WireProtocol::View value;
        if (!r.readVariableInt(c, id) || !r.readBlob(c, value))
            return;
        values[static_cast<ThinEnvironment>(id)] = value.toString();
    }
    std::string scope;
    if (r.remaining(c) > 0) {
        WireProtocol::View s;
        if (!r.readBlob(c, s))
            return;
        scope = s.toString();
    }
    std::vector<ThinEnvironment> changed;
    {
        CMutexLocker locker(environmentLock);
        auto& stored = receivedEnvironment[scope];
        if (count == 0) {
            stored.clear();
        } else {
            for (const auto& [id, value] : values) {
                auto it = stored.find(id);
                if (it != stored.end() && it->second == value)
                    continue;
                stored[id] = value;
                if (blogEnabled(BC_THIN, BL_DBG2))
                    blogpp_ostream(BC_THIN, BL_DBG2)
                        << "Received Environment value " << thinEnvironmentName(id) << " change to [" << value << "]";
                changed.push_back(id);
            }
        }
    }
    if (count == 0 || !changed.empty())
        environmentChanged.emit(changed, scope);
}

void ThinProtocolClient::sendEnvironment(ThinEnvironment id, const std::string& value, bool send,
                                         const std::string& scope)
{
    std::string payload;
    {
        CMutexLocker locker(environmentLock);
        auto& received = receivedEnvironment[scope];
        auto& pending = pendingEnvironment[scope];
        auto it = received.find(id);
        if (it == received.end() || it->second != value)
            pending[id] = value;
        if (!send || pending.empty() || !helloSent)
            return;
        WireProtocol w;
        bool ok = pending.size() <= UINT32_MAX && w.writeVariableInt(static_cast<uint32_t>(pending.size()));
        for (auto p = pending.begin(); ok && p != pending.end(); ++p) {
            ok = w.writeVariableInt(static_cast<uint32_t>(p->first)) && w.writeBlob(p->second);
            if (ok && blogEnabled(BC_THIN, BL_DBG2))
                blogpp_ostream(BC_THIN, BL_DBG2) << "Sending environment value " << thinEnvironmentName(p->first)
                                                 << " change to [" << p->second << "]";
        }
        ok = ok && w.writeBlob(scope);
        if (!ok) {
            BLOG_PRINTF(BC_THIN, BL_ERROR, "Failed to send environment change message");
            return;
        }
        pending.clear();
        payload = w.toString();
    }
    ThinProtocol::send(thinControlSetEnvironment, payload);
}

long thinTimezoneOffset(long now)
{
    // The C library guards its time-zone state with a lock of its own that
    // ThreadSanitizer cannot see; one lock here keeps its reports quiet.
    static std::mutex zoneLock;
    std::lock_guard<std::mutex> hold(zoneLock);
    time_t t = static_cast<time_t>(now);
    struct tm utc {};
    struct tm local {};
    gmtime_r(&t, &utc);
    localtime_r(&t, &local);
    utc.tm_isdst = 0;
    long offset = static_cast<long>(now - static_cast<long>(mktime(&utc)));
    if (local.tm_isdst > 0)
        offset += 3600;
    return offset;
}

void ThinProtocolClient::thinProtocolSendHello()
{
    if (helloSent)
        return;
    helloSent = true;
    long now = clocks::realtimeSec().value();
    long offset = thinTimezoneOffset(now);
    {
        CMutexLocker locker(environmentLock);
        receivedEnvironment.clear();
    }
    sendEnvironment(ENV_CLIENT_VERSION, kClientVersion, false, std::string());
    sendEnvironment(ENV_TIME_OFFSET, std::to_string(offset), false, std::string());
    sendEnvironment(ENV_CLIENT_TIMESTART, std::to_string(clocks::realtimeSec().value()), false, std::string());
    flushEnvironment(std::string());
    startCompression();
}
