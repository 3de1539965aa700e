// The texts two P2P managers exchange: the request to a manager mailbox
// ("p2p.<type>.<direction>.<node:router:handler>") and the negotiation
// values of a connect task, read strictly.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "router/RAddress.h"

namespace mrs {

// Direction values: bit 0 this side may offer (open), bit 1 it may accept.
enum P2PDirection : uint32_t { kP2PNone = 0, kP2POffer = 1, kP2PAccept = 2, kP2PEither = 3 };

struct P2PRequest {
    bool local = false;  // "local" or "remote"
    int32_t direction = 0;
    RAddress address;
};

// The request text of a type, direction and address.
std::string formatP2PRequest(bool local, uint32_t direction, const RAddress& address);
// False with the log line's text in `error` for a malformed request.
bool parseP2PRequest(std::string_view text, P2PRequest& request, std::string& error);

// A signed decimal value (the direction): 0 when unreadable.
int32_t parseP2PInt(std::string_view text);
// A port in decimal: 0 when unreadable or out of range.
uint16_t parseP2PPort(std::string_view text);

// Who accepts, from the two announced directions and the two router IDs.
// Throws p2p_exception with the refusal's text.
bool p2pThisSideAccepts(int32_t ours, int32_t theirs, uint32_t ourRouter, uint32_t theirRouter);

}  // namespace mrs
