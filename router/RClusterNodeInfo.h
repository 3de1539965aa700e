// One appliance cluster node. Least form; the router team completes it.
#pragma once

#include "misc/util/escaped_map.h"

#include <cstdint>
#include <cstdlib>
#include <string>

class RClusterNodeInfo {
public:
    int32_t nodeId = 0;
    bool enabled = false;
    bool master = false;
    std::string canonicalHostName;
    uint16_t port = 0;
    int32_t timeZoneOffset = 0;
    StringMap chooserSettings;

    // Key/value text of the node (an escaped map).
    static std::string serialize(const RClusterNodeInfo& node)
    {
        StringMap m = node.chooserSettings;
        m["nid"] = std::to_string(node.nodeId);
        m["en"] = std::string(1, node.enabled ? '1' : '0');
        m["ms"] = std::string(1, node.master ? '1' : '0');
        m["hn"] = node.canonicalHostName;
        m["pt"] = std::to_string(node.port);
        m["tz"] = std::to_string(node.timeZoneOffset);
        return mapToEscapedString(m);
    }
    // Fills this node from the text; false when a number field is malformed.
    bool deserialize(const std::string& text)
    {
        StringMap m;
        escapedStringToMap(text, m);
        *this = RClusterNodeInfo();
        bool ok = true;
        auto number = [&](const char* key, long lo, long hi) -> long {
            auto it = m.find(key);
            if (it == m.end())
                return 0;
            char* end = nullptr;
            long v = std::strtol(it->second.c_str(), &end, 10);
            if (it->second.empty() || *end != '\0' || v < lo || v > hi) {
                ok = false;
                v = 0;
            }
            m.erase(it);
            return v;
        };
        nodeId = static_cast<int32_t>(number("nid", -2147483648L, 2147483647L));
        enabled = number("en", 0, 1) != 0;
        master = number("ms", 0, 1) != 0;
        port = static_cast<uint16_t>(number("pt", 0, 65535));
        timeZoneOffset = static_cast<int32_t>(number("tz", -2147483648L, 2147483647L));
        if (auto it = m.find("hn"); it != m.end()) {
            canonicalHostName = it->second;
            m.erase(it);
        }
        chooserSettings = std::move(m);
        return ok;
    }

    friend bool operator==(const RClusterNodeInfo& a, const RClusterNodeInfo& b) { return a.nodeId == b.nodeId; }
    friend bool operator!=(const RClusterNodeInfo& a, const RClusterNodeInfo& b) { return !(a == b); }
    friend bool operator<(const RClusterNodeInfo& a, const RClusterNodeInfo& b) { return a.nodeId < b.nodeId; }
};
