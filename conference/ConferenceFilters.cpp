/*
 * Decides which members and messages a filter covers, and carries filters into and out of a
 * message's fields. A member filter by type or by ids has a matching message form; Any and All
 * both become None, which writes no field. Sender and receiver thus share one text form, made by
 * writeTo and read back by parse.
 */
#include "conference/ConferenceFilters.h"

#include <algorithm>
#include <set>


ConferenceMemberFilter::ConferenceMemberFilter(const ClientId& id)
    : kind(ClientIds)
    , ids{id}
{
}

bool ConferenceMemberFilter::matches(const ConferenceMemberInfo& member) const
{
    switch (kind) {
    case MemberType:
        return type == member.type;
    case Any:
    case All:
        return true;
    // An empty id list matches nobody.
    case ClientIds:
        return std::find(ids.begin(), ids.end(), member.id) != ids.end();
    default:
        return false;
    }
}

bool ConferenceMemberFilter::matchesMessageFilter(const ConferenceMessageFilter& message) const
{
    switch (kind) {
    case Any:
        return true;
    case All:
        return message.kind == ConferenceMessageFilter::None;
    case MemberType:
        return message.kind == ConferenceMessageFilter::GsType;
    case ClientIds: {
        if (message.kind != ConferenceMessageFilter::GsNumbers)
            return false;
        // Every addressee must be among the filter's ids: with 3 and 5, a message to 5 passes and
        // one to 5 and 7 does not. A message with an empty id list passes.
        const std::set<ClientId> mine(ids.begin(), ids.end());
        return std::all_of(message.ids.begin(), message.ids.end(),
                           [&mine](const ClientId& id) { return mine.count(id) != 0; });
    }
    default:
        return false;
    }
}

ConferenceMessageFilter::ConferenceMessageFilter(const ConferenceMemberFilter& filter)
{
    if (filter.kind == ConferenceMemberFilter::MemberType) {
        kind = GsType;
        type = filter.type;
    } else if (filter.kind == ConferenceMemberFilter::ClientIds) {
        kind = GsNumbers;
        ids = filter.ids;
    }
}

void ConferenceMessageFilter::writeTo(StringMap& message) const
{
    if (kind == GsType) {
        message["filterTo_gstype"] = memberTypeName(type).value_or(std::string());
    } else if (kind == GsNumbers) {
        // A comma is added once there is text, so 4, null, 5 gives "4,,5", while a null at the
        // front leaves no trace.
        std::string value;
        bool first = true;
        for (const auto& id : ids) {
            if (!first && !value.empty())
                value += ',';
            first = false;
            if (!id.isNull())
                value += std::to_string(id.value());
        }
        message["filterTo_gsnumbers"] = value;
    }
}

ConferenceMessageFilter ConferenceMessageFilter::parse(const StringMap& message)
{
    ConferenceMessageFilter filter;
    // The type field wins if both are present. An unknown type name still gives kind GsType, with
    // the type None.
    if (const auto it = message.find("filterTo_gstype"); it != message.end()) {
        filter.kind = GsType;
        filter.type = conference::parseMemberType(it->second).value_or(ConferenceMemberType::None);
        return filter;
    }
    const auto it = message.find("filterTo_gsnumbers");
    if (it == message.end())
        return filter;
    filter.kind = GsNumbers;
    // Tokens as popToken cuts them off (a trailing "," ends the list), in one
    // pass: cutting each off the front would cost the rest of the text each time.
    const std::string& value = it->second;
    // For "7,,9" the tokens are "7", an empty one and "9"; at then becomes 5, past the size of 4,
    // and the loop ends. An empty text gives GsNumbers without ids.
    size_t at = 0;
    while (at < value.size()) {
        const size_t comma = std::min(value.find(',', at), value.size());
        filter.ids.push_back(conference::readClientId(value.substr(at, comma - at)));
        at = comma + 1;
    }
    return filter;
}

bool ConferenceMessageFilter::isOnlyTo(const ClientId& id) const
{
    // The list must hold exactly one entry, so an id named twice does not count.
    return kind == GsNumbers && ids.size() == 1 && ids.front() == id;
}

std::optional<std::string> memberTypeName(ConferenceMemberType type)
{
    // Checked as a signed number before indexing, since an enum can hold a value outside the
    // table.
    const auto index = static_cast<int64_t>(type);
    if (index < 0 || index >= static_cast<int64_t>(conference::kMemberTypeTexts.size()))
        return std::nullopt;
    return std::string(conference::kMemberTypeTexts[static_cast<size_t>(index)]);
}
