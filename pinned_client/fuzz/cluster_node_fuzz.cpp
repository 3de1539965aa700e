// Node, list and optional-node texts: what one read gives writes to a text
// that reads back the same.
#include "pinned_client/archivers/ClusterNodeText.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pinned::ClusterNodeFields fields = pinned::clusterNodeFieldsFromString(text);
    if (pinned::clusterNodeFieldsFromString(pinned::clusterNodeFieldsToString(fields)) != fields)
        std::abort();

    ClusterNodeList nodes;
    pinned::clusterNodeListFromString(text, nodes);
    const std::string listText = pinned::clusterNodeListToString(nodes);
    ClusterNodeList back;
    pinned::clusterNodeListFromString(listText, back);
    if (back.size() != nodes.size() || pinned::clusterNodeListToString(back) != listText)
        std::abort();

    const OptionalClusterNode one = pinned::optionalClusterNodeFromString(text);
    if (one.has_value() == text.empty())
        std::abort();
    const std::string oneText = pinned::optionalClusterNodeToString(one);
    if (pinned::optionalClusterNodeToString(pinned::optionalClusterNodeFromString(oneText)) != oneText)
        std::abort();
    return 0;
}
