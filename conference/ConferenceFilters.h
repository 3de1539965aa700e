// Who a conversation or a conference message concerns: the member filter
// (which members) and the message filter (its form inside a message).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "conference/ConferenceMember.h"
#include "misc/util/escaped_map.h"

class ConferenceMemberFilter {
public:
    enum Kind : int32_t { Any = 0, All = 1, MemberType = 2, ClientIds = 3 };

    ConferenceMemberFilter() = default;
    explicit ConferenceMemberFilter(const ClientId& id);
    ConferenceMemberFilter(const ConferenceMemberFilter&) = default;
    ConferenceMemberFilter& operator=(const ConferenceMemberFilter&) = default;
    virtual ~ConferenceMemberFilter() = default;

    bool matches(const ConferenceMemberInfo& member) const;
    bool matchesMessageFilter(const class ConferenceMessageFilter& message) const;

    int32_t kind = All;
    ConferenceMemberType type = ConferenceMemberType::None;
    std::vector<ClientId> ids;
};

class ConferenceMessageFilter {
public:
    enum Kind : int32_t { None = 0, GsType = 1, GsNumbers = 2 };

    ConferenceMessageFilter() = default;
    explicit ConferenceMessageFilter(const ConferenceMemberFilter& filter);

    // Adds "filterTo_gstype" or "filterTo_gsnumbers" (nothing for None).
    void writeTo(StringMap& message) const;
    // Never fails.
    static ConferenceMessageFilter parse(const StringMap& message);
    bool isOnlyTo(const ClientId& id) const;

    friend bool operator==(const ConferenceMessageFilter&, const ConferenceMessageFilter&) = default;

    int32_t kind = None;
    // One of the six member types (writeTo relies on it).
    ConferenceMemberType type = ConferenceMemberType::None;
    std::vector<ClientId> ids;
};

// "", "rep", "sdcust", "pdcust", "push_agent", "rep_vpro_agent"; none outside 0..5.
std::optional<std::string> memberTypeName(ConferenceMemberType type);
