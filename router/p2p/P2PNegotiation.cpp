#include "router/p2p/P2PNegotiation.h"

#include <climits>

#include "router/p2p/P2PErrors.h"

namespace mrs {

namespace {

std::string_view takeToken(std::string_view& rest)
{
    const size_t dot = rest.find('.');
    std::string_view token = rest.substr(0, dot);
    rest = dot == std::string_view::npos ? std::string_view() : rest.substr(dot + 1);
    return token;
}

}  // namespace

std::string formatP2PRequest(bool local, uint32_t direction, const RAddress& address)
{
    return std::string("p2p.") + (local ? "local." : "remote.") + std::to_string(direction) + "." + address.toString();
}

int32_t parseP2PInt(std::string_view text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    int64_t value = 0;
    bool any = false;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9') {
        any = true;
        value = value * 10 + (text[i++] - '0');
        if (value > static_cast<int64_t>(INT32_MAX) + 1)
            return 0;
    }
    if (!any)
        return 0;
    value = negative ? -value : value;
    if (value > INT32_MAX || value < INT32_MIN)
        return 0;
    return static_cast<int32_t>(value);
}

uint16_t parseP2PPort(std::string_view text)
{
    const int32_t value = parseP2PInt(text);
    return value > 0 && value <= 65535 ? static_cast<uint16_t>(value) : 0;
}

bool parseP2PRequest(std::string_view text, P2PRequest& request, std::string& error)
{
    std::string_view rest = text;
    const std::string_view header = takeToken(rest);
    if (header != "p2p") {
        error = "Ignoring invalid message received: header=[" + std::string(header) + "] msg remaining=[" +
                std::string(rest) + "]";
        return false;
    }
    const std::string_view type = takeToken(rest);
    if (type != "local" && type != "remote") {
        error = "Ignoring invalid request type: request=[" + std::string(type) + "] msg remaining=[" +
                std::string(rest) + "]";
        return false;
    }
    const int32_t direction = parseP2PInt(takeToken(rest));
    if (direction < 1 || direction > 3) {
        error = "Ignoring invalid connection direction. Direction=[" + std::to_string(static_cast<uint32_t>(direction)) +
                "], msg remaining=[" + std::string(rest) + "]";
        return false;
    }
    const RAddress address{rest};
    if (address.routerID == 0 || address.handlerID == 0) {
        error = "Ignoring invalid remote address: request=[" + std::string(type) + "] msg remaining=[" +
                std::string(rest) + "]";
        return false;
    }
    request.local = type == "local";
    request.direction = direction;
    request.address = address;
    return true;
}

bool p2pThisSideAccepts(int32_t ours, int32_t theirs, uint32_t ourRouter, uint32_t theirRouter)
{
    // The peer's value is outside input: only the four directions mean anything.
    if (theirs < 0 || theirs > 3)
        throw p2p_exception("The remote side sent an invalid connection direction (" + std::to_string(theirs) + ")");
    if (ours == 3 && theirs == 3)
        return ourRouter < theirRouter;
    if (ours == 0)
        throw p2p_exception("Our side does not allow any connection direction");
    if (theirs == 0)
        throw p2p_exception("The remote side does not allow any connection direction");
    if (ours == theirs)
        throw p2p_exception("Both sides requested the same connection direction (" + std::to_string(ours) + ")");
    return ours == 2 || theirs == 1;
}

}  // namespace mrs
