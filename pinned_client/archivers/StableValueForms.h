// Text forms of the values in the stable-key maps, one pair of conversions
// per value type. A load never fails: a text that does not read as the type
// gives a fixed fallback.
#pragma once

#include "objectmodel/ValueTypes.h"
#include "objectmodel/wire/Enums.h"
#include "objectmodel/wire/QuavItem.h"
#include "pinned_client/PinnedValueText.h"
#include "pinned_client/archivers/ClusterNodeText.h"

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

namespace pinned {

// Numbers read like a classic-locale stream: blanks skipped, one sign,
// digits up to the first other character; no digits give 0; a magnitude
// beyond the width gives the width's extreme.
int64_t readSigned64(std::string_view text);
// "-" negates modulo 2^64.
uint64_t readUnsigned64(std::string_view text);

// Replaces `guid` by the GUID of the text (32 digits, dashed, braces); an
// unreadable text leaves it as it was and logs one ERROR line.
void parseGuid(const std::string& text, CGuid& guid);

template <class V, class = void>
struct StableForm;

template <>
struct StableForm<std::string> {
    static std::string store(const std::string& v) { return v; }
    static void load(std::string_view t, std::string& v) { v.assign(t.data(), t.size()); }
};

template <>
struct StableForm<bool> {
    static std::string store(bool v) { return v ? "1" : "0"; }
    static void load(std::string_view t, bool& v) { v = readSigned64(t) != 0; }
};

template <>
struct StableForm<int> {
    static std::string store(int v) { return std::to_string(v); }
    static void load(std::string_view t, int& v)
    {
        const int64_t x = readSigned64(t);
        v = x < INT32_MIN ? INT32_MIN : x > INT32_MAX ? INT32_MAX : static_cast<int>(x);
    }
};

// The operating-system type bits (CEnvironment::OSTypeValue).
template <>
struct StableForm<unsigned int> {
    static std::string store(unsigned int v) { return std::to_string(v); }
    static void load(std::string_view t, unsigned int& v) { v = static_cast<unsigned int>(readUnsigned64(t)); }
};

template <>
struct StableForm<unsigned long> {
    static std::string store(unsigned long v) { return std::to_string(v); }
    static void load(std::string_view t, unsigned long& v) { v = readUnsigned64(t); }
};

template <>
struct StableForm<long long> {
    static std::string store(long long v) { return std::to_string(v); }
    static void load(std::string_view t, long long& v) { v = readSigned64(t); }
};

template <>
struct StableForm<clocks::Sec> {
    static std::string store(const clocks::Sec& v) { return std::to_string(static_cast<long long>(v.value())); }
    static void load(std::string_view t, clocks::Sec& v) { v = clocks::Sec(static_cast<long>(readSigned64(t))); }
};

template <>
struct StableForm<PinnedClientConnectionType> {
    static std::string store(PinnedClientConnectionType v) { return std::to_string(static_cast<int32_t>(v)); }
    static void load(std::string_view t, PinnedClientConnectionType& v)
    {
        v = static_cast<PinnedClientConnectionType>(static_cast<int32_t>(static_cast<uint32_t>(readUnsigned64(t))));
    }
};

template <>
struct StableForm<PinnedClientInstallMode> {
    static std::string store(PinnedClientInstallMode v) { return installModeToString(v); }
    static void load(std::string_view t, PinnedClientInstallMode& v) { v = installModeFromString(std::string(t)); }
};

template <>
struct StableForm<PinnedClientUnavailableReason> {
    static std::string store(PinnedClientUnavailableReason v) { return unavailableReasonToString(v); }
    static void load(std::string_view t, PinnedClientUnavailableReason& v)
    {
        v = unavailableReasonFromString(std::string(t));
    }
};

template <>
struct StableForm<CGuid> {
    static std::string store(const CGuid& v) { return v.asString(); }
    static void load(std::string_view t, CGuid& v) { parseGuid(std::string(t), v); }
};

template <>
struct StableForm<StringMap> {
    static std::string store(const StringMap& v) { return mapToEscapedString(v); }
    static void load(std::string_view t, StringMap& v)
    {
        v.clear();
        escapedStringToMap(t, v);
    }
};

template <>
struct StableForm<ManualProxyInfo> {
    // The proxy's own keys, "pw" included: it travels only to the appliance.
    static std::string store(const ManualProxyInfo& v) { return mapToEscapedString(v.toMap()); }
    static void load(std::string_view t, ManualProxyInfo& v) { v = ManualProxyInfo::fromMap(escapedStringToMap(t)); }
};

template <>
struct StableForm<NetworkInterfaceList> {
    static std::string store(const NetworkInterfaceList& v) { return net::serializeInterfaces(v); }
    static void load(std::string_view t, NetworkInterfaceList& v) { net::deserializeInterfaces(std::string(t), v); }
};

template <>
struct StableForm<ClusterNodeList> {
    static std::string store(const ClusterNodeList& v) { return clusterNodeListToString(v); }
    static void load(std::string_view t, ClusterNodeList& v) { clusterNodeListFromString(t, v); }
};

template <>
struct StableForm<OptionalClusterNode> {
    static std::string store(const OptionalClusterNode& v) { return optionalClusterNodeToString(v); }
    static void load(std::string_view t, OptionalClusterNode& v) { v = optionalClusterNodeFromString(t); }
};

// The key list of a pinned client attribute set (the configuration's
// "sattr"); defined with the pinned client archiver.
template <>
struct StableForm<wire::PinnedClientMask> {
    static std::string store(const wire::PinnedClientMask& v);
    static void load(std::string_view t, wire::PinnedClientMask& v);
};

} // namespace pinned
