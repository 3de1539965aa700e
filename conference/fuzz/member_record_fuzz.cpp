// Any member record: parsed, made a member of a joined conference, its
// values applied again; its flag set fits its type.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <string_view>

#include "conference/ConferenceMember.h"
#include "conference/JoinedConference.h"
#include "conference/tests/conference_test_util.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static conftest::Process* process = [] {
        auto* p = new conftest::Process;
        p->join();
        p->settle();
        return p;
    }();
    const StringMap record = escapedStringToMap(std::string_view(reinterpret_cast<const char*>(data), size));
    const ConferenceMemberInfo info(record);
    {
        ConferenceMember member(process->conference.get(), info);
        // An empty value in the record is no value.
        StringMap expected = info.values;
        std::erase_if(expected, [](const auto& entry) { return entry.second.empty(); });
        if (member.getInfo().values != expected)
            std::abort();
        for (const auto& [key, value] : info.values)
            if (member.getValue(key) != value)
                std::abort();
        const size_t flags = member.getCapabilityFlags().getFlags().size();
        if (flags != (info.type == ConferenceMemberType::SDCust ? 37u : 5u))
            std::abort();
        // The record's values as an update, and as a removal of each.
        StringMap removal;
        for (const auto& [key, value] : info.values)
            removal[key] = "";
        member.setValues(info.values, true);
        member.setValues(removal, false);
        if (!member.getInfo().values.empty())
            std::abort();
        for (const CapabilityFlag* f : member.getCapabilityFlags().getFlags())
            if (f->value() > AvailabilityDisabled)
                std::abort();
        (void)member.getDisplayName();
        (void)member.isAuthenticated();
    }
    process->dispatcher.processQueuedRequests();
    return 0;
}
