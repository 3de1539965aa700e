// The stored cluster keys: node list, preferred node (archives, plain or
// "6" + Base64) and the choose method's options (escaped map), split from
// the input at 0x00 bytes. Unreadable archives raise the unarchive error
// only; what reads writes an archive that reads back the same.
#include "misc/util/escaped_map.h"
#include "objectmodel/Archive.h"
#include "pinned_client/PinnedClusterNodes.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> parts(const uint8_t* data, size_t size)
{
    std::vector<std::string> out(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0 && out.size() < 3)
            out.emplace_back();
        else
            out.back().push_back(static_cast<char>(data[i]));
    }
    out.resize(3);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::vector<std::string> p = parts(data, size);
    try {
        ClusterNodeList nodes;
        pinned::parseClusterNodes(p[0], nodes, pinned::kClusterEmptyIsNone);
        ClusterNodeList back;
        pinned::parseClusterNodes(pinned::clusterNodesArchive(nodes), back, pinned::kClusterEmptyIsNone);
        if (back.size() != nodes.size())
            std::abort();
        for (size_t i = 0; i < nodes.size(); ++i)
            if (!pinned::sameClusterNode(nodes[i], back[i]))
                std::abort();
    } catch (const dato::ar::UnarchiveError&) {
    }
    try {
        OptionalClusterNode node;
        pinned::parsePreferredNode(p[1], node, pinned::kClusterEmptyIsNone);
        OptionalClusterNode back;
        pinned::parsePreferredNode(pinned::preferredNodeArchive(node), back, pinned::kClusterEmptyIsNone);
        if (node.has_value() != back.has_value() || (node && !pinned::sameClusterNode(*node, *back)))
            std::abort();
    } catch (const dato::ar::UnarchiveError&) {
    }
    const StringMap options = escapedStringToMap(p[2]);
    if (escapedStringToMap(mapToEscapedString(options)) != options)
        std::abort();
    return 0;
}
