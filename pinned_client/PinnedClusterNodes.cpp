#include "pinned_client/PinnedClusterNodes.h"

#include "config/AConfigDB.h"
#include "misc/util/escaped_map.h"
#include "objectmodel/Archive.h"

namespace pinned {

namespace {

template <class V>
void parseArchive(const std::string& text, V& value, int flags)
{
    if (text.empty()) {
        if ((flags & kClusterEmptyIsNone) != 0)
            dato::mo::ValueTraits<V>::clear(value);
        return;
    }
    const std::string archive = dato::ar::storedArchiveText(text);
    dato::ar::Unarchiver reader(archive);
    V parsed;
    dato::mo::ValueTraits<V>::read(reader, parsed);
    value = std::move(parsed);
}

template <class V>
std::string archiveOf(const V& value)
{
    std::string out;
    dato::ar::Archiver writer(out, "", true);
    dato::mo::ValueTraits<V>::write(writer, value);
    return out;
}

} // namespace

void parseClusterNodes(const std::string& text, ClusterNodeList& nodes, int flags)
{
    parseArchive(text, nodes, flags);
}

void parsePreferredNode(const std::string& text, OptionalClusterNode& node, int flags)
{
    parseArchive(text, node, flags);
}

ClusterNodeList readClusterNodes(AConfigDB& store)
{
    ClusterNodeList nodes;
    parseClusterNodes(store.readValue("cluster_nodes", std::string()), nodes, kClusterEmptyIsNone);
    return nodes;
}

std::string clusterNodesArchive(const ClusterNodeList& nodes) { return archiveOf(nodes); }
std::string preferredNodeArchive(const OptionalClusterNode& node) { return archiveOf(node); }

void writeClusterNodes(AConfigDB& store, const ClusterNodeList& nodes)
{
    store.writeValue("cluster_nodes", clusterNodesArchive(nodes));
}

void writePreferredNode(AConfigDB& store, const OptionalClusterNode& node)
{
    store.writeValue("cluster_preferred_node", preferredNodeArchive(node));
}

StringMap readClusterNodesOptions(AConfigDB& store)
{
    return escapedStringToMap(store.readValue("cluster_nodes_options", std::string()));
}

std::string clusterNodeAddress(const RClusterNodeInfo& node)
{
    return node.canonicalHostname + ":" + std::to_string(node.port);
}

bool sameClusterNode(const RClusterNodeInfo& a, const RClusterNodeInfo& b)
{
    return a.nodeID == b.nodeID && a.isEnabled == b.isEnabled && a.canonicalHostname == b.canonicalHostname
        && a.port == b.port;
}

} // namespace pinned
