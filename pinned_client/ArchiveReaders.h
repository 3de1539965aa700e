// The single-value archive readers that the cluster-node settings, the
// protocol and the stable-key code call directly, in the object model's
// forms (delimited or binary, as the reader is). Each throws
// dato::ar::UnarchiveError at a value it cannot read.
#pragma once

#include "objectmodel/ValueTypes.h"

#include <string>

namespace pinned {

inline void readString(dato::ar::Unarchiver& u, std::string& s) { dato::mo::ValueTraits<std::string>::read(u, s); }
inline void readSize(dato::ar::Unarchiver& u, unsigned long& n) { dato::mo::ValueTraits<unsigned long>::read(u, n); }
inline void readGuid(dato::ar::Unarchiver& u, CGuid& g) { dato::mo::ValueTraits<CGuid>::read(u, g); }
// Replaces the optional's content, or empties it for a false indicator.
inline void readOptional(dato::ar::Unarchiver& u, OptionalClusterNode& node)
{
    dato::mo::ValueTraits<OptionalClusterNode>::read(u, node);
}
// The vector and map readers empty their target first.
inline void readClusterNodeVector(dato::ar::Unarchiver& u, ClusterNodeList& nodes)
{
    dato::mo::ValueTraits<ClusterNodeList>::read(u, nodes);
}
inline void readNetworkInterfaces(dato::ar::Unarchiver& u, NetworkInterfaceList& interfaces)
{
    dato::mo::ValueTraits<NetworkInterfaceList>::read(u, interfaces);
}
inline void readStringMap(dato::ar::Unarchiver& u, StringMap& map) { dato::mo::ValueTraits<StringMap>::read(u, map); }

} // namespace pinned
