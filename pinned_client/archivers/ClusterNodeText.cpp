#include "pinned_client/archivers/ClusterNodeText.h"

#include "misc/util/escaped_map.h"
#include "pinned_client/archivers/StableValueForms.h"

namespace pinned {

namespace {

const std::string& valueOf(const StringMap& m, const char* key)
{
    static const std::string kEmpty;
    const auto it = m.find(key);
    return it == m.end() ? kEmpty : it->second;
}

uint32_t readUnsigned32(std::string_view t)
{
    size_t i = 0;
    while (i < t.size() && (t[i] == ' ' || (t[i] >= '\t' && t[i] <= '\r')))
        ++i;
    const bool negative = i < t.size() && t[i] == '-';
    if (negative) {
        t = t.substr(i + 1);
        if (t.empty() || t[0] < '0' || t[0] > '9')
            return 0;
    }
    const uint64_t m = readUnsigned64(t);
    if (m > UINT32_MAX)
        return UINT32_MAX;
    return negative ? 0u - static_cast<uint32_t>(m) : static_cast<uint32_t>(m);
}

} // namespace

std::string clusterNodeFieldsToString(const ClusterNodeFields& f)
{
    StringMap m;
    m["nodeID"] = std::to_string(f.nodeId);
    m["isEnabled"] = std::string(1, f.enabled ? '1' : '0');
    m["canonicalHostname"] = f.canonicalHostname;
    m["port"] = std::to_string(f.port);
    m["isMaster"] = std::string(1, f.master ? '1' : '0');
    m["timezoneOffset"] = std::to_string(f.timezoneOffset);
    return mapToEscapedString(m);
}

ClusterNodeFields clusterNodeFieldsFromString(std::string_view text)
{
    StringMap m;
    escapedStringToMap(text, m);
    ClusterNodeFields f;
    f.nodeId = readUnsigned32(valueOf(m, "nodeID"));
    f.port = readUnsigned32(valueOf(m, "port"));
    f.enabled = valueOf(m, "isEnabled") == "1";
    f.master = valueOf(m, "isMaster") == "1";
    f.canonicalHostname = valueOf(m, "canonicalHostname");
    const int64_t tz = readSigned64(valueOf(m, "timezoneOffset"));
    f.timezoneOffset = tz < INT32_MIN ? INT32_MIN : tz > INT32_MAX ? INT32_MAX : static_cast<int32_t>(tz);
    return f;
}

ClusterNodeFields clusterNodeFields(const RClusterNodeInfo& node)
{
    ClusterNodeFields f;
    f.nodeId = node.nodeID;
    f.enabled = node.isEnabled;
    f.canonicalHostname = node.canonicalHostname;
    f.port = node.port;
    f.master = node.isMaster;
    f.timezoneOffset = node.timezoneOffset;
    return f;
}

void applyClusterNodeFields(const ClusterNodeFields& f, RClusterNodeInfo& node)
{
    node.nodeID = f.nodeId;
    node.isEnabled = f.enabled;
    node.canonicalHostname = f.canonicalHostname;
    node.port = f.port;
    node.isMaster = f.master;
    node.timezoneOffset = f.timezoneOffset;
}

std::string clusterNodeToString(const RClusterNodeInfo& node)
{
    return clusterNodeFieldsToString(clusterNodeFields(node));
}

void clusterNodeFromString(const char* text, size_t length, RClusterNodeInfo& node)
{
    applyClusterNodeFields(clusterNodeFieldsFromString(std::string_view(text, length)), node);
}

std::string clusterNodeListToString(const ClusterNodeList& nodes)
{
    std::vector<std::string> texts;
    texts.reserve(nodes.size());
    for (const auto& n : nodes)
        texts.push_back(clusterNodeToString(n));
    return joinEscaped(texts, ';');
}

void clusterNodeListFromString(std::string_view text, ClusterNodeList& nodes)
{
    for (const auto& piece : splitEscaped(text, ';')) {
        RClusterNodeInfo node;
        clusterNodeFromString(piece.data(), piece.size(), node);
        nodes.push_back(std::move(node));
    }
}

std::string optionalClusterNodeToString(const OptionalClusterNode& node)
{
    return node ? clusterNodeToString(*node) : std::string();
}

OptionalClusterNode optionalClusterNodeFromString(std::string_view text)
{
    if (text.empty())
        return std::nullopt;
    RClusterNodeInfo node;
    clusterNodeFromString(text.data(), text.size(), node);
    return node;
}

} // namespace pinned
