// The address of a router endpoint: node, router and handler, each an
// unsigned 32-bit number, written "node:router:handler".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace mrs {

struct RAddress {
    uint32_t nodeID = 0;
    uint32_t routerID = 0;   // 0: unset; 1: any router of the node
    uint32_t handlerID = 0;  // 1 addresses the router itself

    RAddress() = default;
    RAddress(uint32_t node, uint32_t router, uint32_t handler) : nodeID(node), routerID(router), handlerID(handler) {}
    // Never fails: missing or unreadable fields read as 0.
    explicit RAddress(std::string_view text);

    std::string toString() const;

    bool operator==(const RAddress& other) const = default;
    bool operator<(const RAddress& other) const
    {
        if (nodeID != other.nodeID)
            return nodeID < other.nodeID;
        if (routerID != other.routerID)
            return routerID < other.routerID;
        return handlerID < other.handlerID;
    }
};

// One address field as formatted stream extraction reads an unsigned number:
// blanks skipped, optional sign (minus negates modulo 2^32), digits up to the
// first other character, saturating at 4294967295, 0 when there is no number.
uint32_t parseAddressField(std::string_view field);

}  // namespace mrs
