// One appliance cluster node, its key/value text (a stored format: it reads
// back exactly what it wrote), and the sort of node lists by time-zone
// distance. Header-only: the object model and the pinned client use it
// without linking the router.
#pragma once

#include "misc/util/escaped_map.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace clusternode {

// What a C++ stream extraction of an integer gives: blanks skipped, an
// optional sign and the digits up to the first other character; no digits
// read as 0.
struct Extracted {
    bool digits = false;
    bool negative = false;
    bool overflow = false;  // the magnitude passed 64 bits
    uint64_t magnitude = 0;
};

inline Extracted extract(std::string_view t)
{
    Extracted e;
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r')))
        ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        e.negative = t[i] == '-';
        ++i;
    }
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        e.digits = true;
        const uint64_t d = static_cast<uint64_t>(t[i] - '0');
        if (e.magnitude > (UINT64_MAX - d) / 10)
            e.overflow = true;
        else
            e.magnitude = e.magnitude * 10 + d;
    }
    return e;
}

// Unsigned of `max` (2^bits - 1): beyond the range the largest value, a
// leading "-" negates modulo 2^bits.
inline uint64_t extractUnsigned(std::string_view t, uint64_t max)
{
    const Extracted e = extract(t);
    if (!e.digits)
        return 0;
    if (e.overflow || e.magnitude > max)
        return max;
    return e.negative ? (0 - e.magnitude) & max : e.magnitude;
}

// Signed 32-bit: beyond the range the nearest bound.
inline int32_t extractSigned32(std::string_view t)
{
    const Extracted e = extract(t);
    if (!e.digits)
        return 0;
    if (e.negative)
        return e.overflow || e.magnitude > 2147483648ull ? INT32_MIN : static_cast<int32_t>(-static_cast<int64_t>(e.magnitude));
    return e.overflow || e.magnitude > 2147483647ull ? INT32_MAX : static_cast<int32_t>(e.magnitude);
}

inline const std::string& valueOf(const StringMap& m, const char* key)
{
    static const std::string kEmpty;
    const auto it = m.find(key);
    return it == m.end() ? kEmpty : it->second;
}

}  // namespace clusternode

class RClusterNodeInfo {
public:
    uint32_t nodeID = 0;
    bool isEnabled = false;
    std::string canonicalHostname;
    uint32_t port = 0;
    bool isMaster = false;
    // Whole hours east of UTC.
    int32_t timezoneOffset = 0;

    std::string serialize() const
    {
        StringMap m;
        m["nodeID"] = std::to_string(nodeID);
        m["isEnabled"] = isEnabled ? "1" : "0";
        m["canonicalHostname"] = canonicalHostname;
        m["port"] = std::to_string(port);
        m["isMaster"] = isMaster ? "1" : "0";
        m["timezoneOffset"] = std::to_string(timezoneOffset);
        return mapToEscapedString(m);
    }
    static std::string serialize(const RClusterNodeInfo& node) { return node.serialize(); }

    // Sets all six fields; never fails (see the reading rules above).
    void deserialize(std::string_view text)
    {
        using namespace clusternode;
        StringMap m;
        escapedStringToMap(text, m);
        nodeID = static_cast<uint32_t>(extractUnsigned(valueOf(m, "nodeID"), UINT32_MAX));
        isEnabled = valueOf(m, "isEnabled") == "1";
        canonicalHostname = valueOf(m, "canonicalHostname");
        port = static_cast<uint32_t>(extractUnsigned(valueOf(m, "port"), UINT32_MAX));
        isMaster = valueOf(m, "isMaster") == "1";
        timezoneOffset = extractSigned32(valueOf(m, "timezoneOffset"));
    }

    // Order and equality are the node ID's alone.
    friend bool operator==(const RClusterNodeInfo& a, const RClusterNodeInfo& b) { return a.nodeID == b.nodeID; }
    friend bool operator!=(const RClusterNodeInfo& a, const RClusterNodeInfo& b) { return !(a == b); }
    friend bool operator<(const RClusterNodeInfo& a, const RClusterNodeInfo& b) { return a.nodeID < b.nodeID; }
};

// Seconds between a node's zone and the local one, the shorter way round
// the date line. localOffset: seconds east of UTC within +-43200.
inline int64_t clusterNodeTimezoneDistance(const RClusterNodeInfo& node, int32_t localOffset)
{
    const int64_t wrapped = localOffset > 0 ? static_cast<int64_t>(localOffset) - 86400
                                            : static_cast<int64_t>(localOffset) + 86400;
    const int64_t zone = static_cast<int64_t>(node.timezoneOffset) * 3600;
    return std::min(std::llabs(zone - localOffset), std::llabs(zone - wrapped));
}

// Nearest zone first; nodes at equal distance keep no particular order.
inline void sortClusterNodesByTimezone(std::vector<RClusterNodeInfo>& nodes, int32_t localOffset)
{
    if (nodes.empty())
        return;
    std::sort(nodes.begin(), nodes.end(), [localOffset](const RClusterNodeInfo& a, const RClusterNodeInfo& b) {
        return clusterNodeTimezoneDistance(a, localOffset) < clusterNodeTimezoneDistance(b, localOffset);
    });
}
