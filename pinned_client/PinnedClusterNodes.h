// The stored cluster configuration of the pinned store: the node list, the
// preferred node (both object-model archives, optionally "6" + Base64) and
// the choose method's options (an escaped map).
#pragma once

#include "objectmodel/ValueTypes.h"

#include <string>

class AConfigDB;

namespace pinned {

// Bit 0 of the parse flags: the empty text is no nodes / no node.
inline constexpr int kClusterEmptyIsNone = 1;

// Throw dato::ar::UnarchiveError for a malformed archive.
ClusterNodeList readClusterNodes(AConfigDB& store);
void parseClusterNodes(const std::string& text, ClusterNodeList& nodes, int flags);
void parsePreferredNode(const std::string& text, OptionalClusterNode& node, int flags);
void writeClusterNodes(AConfigDB& store, const ClusterNodeList& nodes);
void writePreferredNode(AConfigDB& store, const OptionalClusterNode& node);
std::string clusterNodesArchive(const ClusterNodeList& nodes);
std::string preferredNodeArchive(const OptionalClusterNode& node);
StringMap readClusterNodesOptions(AConfigDB& store);

// A node's address: host, ":" and the port.
std::string clusterNodeAddress(const RClusterNodeInfo& node);
// Identity, enabled flag, host name and port (the node's own equality is
// its identity alone).
bool sameClusterNode(const RClusterNodeInfo& a, const RClusterNodeInfo& b);

} // namespace pinned
