// The cluster description of the appliance's "GetClusterInfo" answer: how
// the default receive node is chosen, the primary node, the idle limit of
// traffic-node connections and every node by its ID.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "router/RClusterNodeInfo.h"

class RClusterInfo {
public:
    int32_t defaultReceiveNodeChooseMethod = 1;
    uint32_t defaultReceiveNodeID = 0;
    std::string defaultReceiveNodeChooserAddress;
    uint16_t defaultReceiveNodeChooserPort = 0;
    uint32_t masterNodeID = 0;
    static constexpr uint32_t kDefaultIdleTimeout = 60;
    // Seconds; a description without a number for it gives the default.
    uint32_t idleNodeConnectionTimeout = kDefaultIdleTimeout;
    std::map<uint32_t, RClusterNodeInfo> nodes;

    // Bounds on what one description may carry; beyond them the rest of the
    // list is dropped (see parse).
    static constexpr size_t kMaxNodes = 1024;
    static constexpr size_t kMaxHostnameLength = 255;
    static constexpr size_t kMaxAddressLength = 255;

    // Replaces every field from the text; never fails. Nodes beyond
    // kMaxNodes and nodes whose host name is longer than kMaxHostnameLength
    // are left out, a chooser address beyond kMaxAddressLength reads as empty.
    void parse(std::string_view text);
    // The last parse dropped something for the bounds above.
    bool truncated = false;
};
