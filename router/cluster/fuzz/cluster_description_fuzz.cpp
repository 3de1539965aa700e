// The cluster description reader on any text: it never fails, keeps its
// bounds, files every node under its own ID, and each node it kept reads
// back from its own text field for field.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "router/cluster/RClusterInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    RClusterInfo info;
    info.parse(text);
    if (info.nodes.size() > RClusterInfo::kMaxNodes)
        std::abort();
    if (info.defaultReceiveNodeChooserAddress.size() > RClusterInfo::kMaxAddressLength)
        std::abort();
    for (const auto& [id, node] : info.nodes) {
        if (id != node.nodeID || node.canonicalHostname.size() > RClusterInfo::kMaxHostnameLength)
            std::abort();
        RClusterNodeInfo back;
        back.deserialize(node.serialize());
        if (back.nodeID != node.nodeID || back.isEnabled != node.isEnabled
            || back.canonicalHostname != node.canonicalHostname || back.port != node.port
            || back.isMaster != node.isMaster || back.timezoneOffset != node.timezoneOffset)
            std::abort();
    }
    // The same text read twice gives the same record.
    RClusterInfo again;
    again.parse(text);
    if (again.nodes.size() != info.nodes.size() || again.idleNodeConnectionTimeout != info.idleNodeConnectionTimeout
        || again.defaultReceiveNodeChooseMethod != info.defaultReceiveNodeChooseMethod)
        std::abort();
    return 0;
}
