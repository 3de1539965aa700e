// Any message map's filter: parsed, written and parsed again where the
// written form keeps it; a member filter of the same ids takes it.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "conference/ConferenceFilters.h"
#include "misc/util/string_utils.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const StringMap message = escapedStringToMap(std::string_view(reinterpret_cast<const char*>(data), size));
    const ConferenceMessageFilter filter = ConferenceMessageFilter::parse(message);
    check(memberTypeName(filter.type).has_value());
    // The ids are the tokens popToken cuts off, one by one.
    if (const auto it = message.find("filterTo_gsnumbers");
        it != message.end() && message.count("filterTo_gstype") == 0 && it->second.size() < 4096) {
        std::string rest = it->second;
        std::vector<ClientId> expected;
        while (!rest.empty())
            expected.push_back(conference::readClientId(popToken(rest, ",")));
        check(filter.ids == expected);
    }
    StringMap written;
    filter.writeTo(written);
    check(written.size() == (filter.kind == ConferenceMessageFilter::None ? 0u : 1u));
    const ConferenceMessageFilter again = ConferenceMessageFilter::parse(written);
    const bool keeps = filter.kind != ConferenceMessageFilter::GsNumbers || filter.ids.empty() ||
                       (!filter.ids.front().isNull() && !filter.ids.back().isNull());
    if (keeps)
        check(again == filter);
    ConferenceMemberFilter members;
    members.kind = ConferenceMemberFilter::ClientIds;
    members.ids = filter.ids;
    check(members.matchesMessageFilter(filter) == (filter.kind == ConferenceMessageFilter::GsNumbers));
    check(ConferenceMessageFilter(members).ids == filter.ids);
    if (filter.isOnlyTo(ClientId(1)))
        check(filter.ids.size() == 1);
    return 0;
}
