#include "router/cluster/RClusterInfo.h"

#include <vector>

#include "misc/util/escaped_map.h"

void RClusterInfo::parse(std::string_view text)
{
    using namespace clusternode;
    StringMap m;
    escapedStringToMap(text, m);
    truncated = false;
    defaultReceiveNodeChooseMethod = extractSigned32(valueOf(m, "defaultReceiveNodeChooseMethod"));
    defaultReceiveNodeID = static_cast<uint32_t>(extractUnsigned(valueOf(m, "defaultReceiveNodeID"), UINT32_MAX));
    defaultReceiveNodeChooserAddress = valueOf(m, "defaultReceiveNodeChooserAddress");
    if (defaultReceiveNodeChooserAddress.size() > kMaxAddressLength) {
        defaultReceiveNodeChooserAddress.clear();
        truncated = true;
    }
    defaultReceiveNodeChooserPort =
        static_cast<uint16_t>(extractUnsigned(valueOf(m, "defaultReceiveNodeChooserPort"), UINT16_MAX));
    masterNodeID = static_cast<uint32_t>(extractUnsigned(valueOf(m, "masterNodeID"), UINT32_MAX));
    // Only a limit the appliance states counts: without one, 0 would tear
    // down every idle traffic session at each housekeeping pass.
    const std::string& idle = valueOf(m, "idleNodeConnectionTimeout");
    idleNodeConnectionTimeout =
        extract(idle).digits ? static_cast<uint32_t>(extractUnsigned(idle, UINT32_MAX)) : kDefaultIdleTimeout;
    nodes.clear();
    size_t seen = 0;
    for (const std::string& element : splitEscaped(valueOf(m, "nodes"), ';')) {
        if (++seen > kMaxNodes) {
            truncated = true;
            break;
        }
        RClusterNodeInfo node;
        node.deserialize(element);
        if (node.canonicalHostname.size() > kMaxHostnameLength) {
            truncated = true;
            continue;
        }
        nodes[node.nodeID] = std::move(node);
    }
}
