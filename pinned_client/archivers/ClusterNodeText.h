// The text of one appliance cluster node, of a node list and of an optional
// node as they travel in the configuration's stable-key map: an escaped map
// with the six keys canonicalHostname, isEnabled, isMaster, nodeID, port and
// timezoneOffset.
#pragma once

#include "objectmodel/ValueTypes.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace pinned {

// The node text's own fields, at the widths the text carries.
struct ClusterNodeFields {
    uint32_t nodeId = 0;
    bool enabled = false;
    std::string canonicalHostname;
    uint32_t port = 0;
    bool master = false;
    int32_t timezoneOffset = 0;

    friend bool operator==(const ClusterNodeFields&, const ClusterNodeFields&) = default;
};

std::string clusterNodeFieldsToString(const ClusterNodeFields& fields);
// Never fails: missing or malformed fields read as 0, false or empty.
ClusterNodeFields clusterNodeFieldsFromString(std::string_view text);

ClusterNodeFields clusterNodeFields(const RClusterNodeInfo& node);
// Overwrites the node's six fields; its other fields stay.
void applyClusterNodeFields(const ClusterNodeFields& fields, RClusterNodeInfo& node);

std::string clusterNodeToString(const RClusterNodeInfo& node);
void clusterNodeFromString(const char* text, size_t length, RClusterNodeInfo& node);

// Each node text escaped and followed by ';'; the empty list is "".
std::string clusterNodeListToString(const ClusterNodeList& nodes);
// Appends the nodes of the text to `nodes`.
void clusterNodeListFromString(std::string_view text, ClusterNodeList& nodes);

// No node is the empty text.
std::string optionalClusterNodeToString(const OptionalClusterNode& node);
OptionalClusterNode optionalClusterNodeFromString(std::string_view text);

} // namespace pinned
