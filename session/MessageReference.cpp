#include "session/MessageReference.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <unordered_map>

namespace message_dispatcher {
namespace {

std::mutex tableLock;
std::unordered_map<uint64_t, CDispatchedMessageRef>& table()
{
    static auto* t = new std::unordered_map<uint64_t, CDispatchedMessageRef>();  // outlives static teardown
    return *t;
}

uint64_t randomToken()
{
    uint64_t token = 0;
    size_t got = 0;
    auto* bytes = reinterpret_cast<unsigned char*>(&token);
    while (got < sizeof token) {
        const ssize_t n = getrandom(bytes + got, sizeof token - got, 0);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            throw std::runtime_error("encodeMessageReference -- no random bytes for a token");
        }
        got += static_cast<size_t>(n);
    }
    return token;
}

}  // namespace

std::string encodeMessageReference(const CDispatchedMessageRef& message)
{
    uint64_t token = 0;
    {
        std::lock_guard<std::mutex> lock(tableLock);
        do {
            token = randomToken();
        } while (token == 0 || table().count(token) != 0);
        table().emplace(token, message);
    }
    std::string payload(kMessageReferenceMarker, 8);
    payload.append(reinterpret_cast<const char*>(&token), sizeof token);
    return payload;
}

CDispatchedMessageRef decodeMessageReference(std::string_view payload)
{
    for (size_t i = 0; i < 8; ++i)
        if (i >= payload.size() || payload[i] == '\0' || payload[i] != kMessageReferenceMarker[i])
            return {};
    if (payload.size() != kMessageReferenceSize)
        return {};
    uint64_t token = 0;
    std::memcpy(&token, payload.data() + 8, sizeof token);
    CDispatchedMessageRef result;
    std::lock_guard<std::mutex> lock(tableLock);
    const auto it = table().find(token);
    if (it == table().end())
        return {};
    result = std::move(it->second);
    table().erase(it);
    return result;
}

size_t pendingMessageReferences()
{
    std::lock_guard<std::mutex> lock(tableLock);
    return table().size();
}

}  // namespace message_dispatcher
