// Any values as each of the Director's conference actions, into a joined
// conference with members, and as the membership watcher's two messages.
// The first line of the input gives the join message's values, the rest the
// message's.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "conference/ConferenceMembershipWatcher.h"
#include "conference/JoinedConference.h"
#include "conference/tests/conference_test_util.h"

namespace {

constexpr const char* kActions[] = {
    "GotConferenceValues",     "GotOwnedConferences",           "GotUnownedConferences",
    "ConferenceMembersAdded",  "ConferenceMembersStateChanged", "GotPublicConferenceMemberValues",
    "GotConferenceMemberValues", "ConferenceMembersRemoved",
};

void check(const JoinedConference& conference)
{
    for (int i = 0; i < conference.getMemberCount(); ++i) {
        const ConferenceMember* m = conference.getMemberAt(i);
        if (m == nullptr || conference.findMember(m->getClientId()) == nullptr)
            std::abort();
        const size_t flags = m->getCapabilityFlags().getFlags().size();
        if (flags != (m->getType() == ConferenceMemberType::SDCust ? 37u : 5u))
            std::abort();
        for (const CapabilityFlag* f : m->getCapabilityFlags().getFlags())
            if (f->value() < AvailabilityNone || f->value() > AvailabilityFull)
                std::abort();
    }
    if (conference.getMemberAt(conference.getMemberCount()) != nullptr || conference.getMemberAt(-1) != nullptr)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // One process for the run: its session's router thread is costly to start.
    static conftest::Process* process = new conftest::Process;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const size_t split = input.find('\n');
    StringMap join = escapedStringToMap(input.substr(0, split));
    const StringMap values = split == std::string_view::npos ? StringMap() : escapedStringToMap(input.substr(split + 1));
    join.erase("ckey");
    join.erase("gskey");

    process->join(join, {}, true);
    process->addMembers({{"20", "rep"}, {"21", "sdcust"}, {"22", "pdcust"}}, true);
    for (const char* action : kActions) {
        StringMap message = values;
        message["action"] = action;
        message["ckey"] = conftest::kKey;
        message["gskey"] = conftest::kGskey;
        if (message.count("their_gsnumber") == 0)
            message["their_gsnumber"] = "21";
        process->director(message);
        check(*process->conference);
    }
    // The same values as the membership watcher's two messages; the join is
    // dropped again by a removal naming this client.
    for (const char* action : {"GotConferenceMembership", "ConferenceMembersRemoved"}) {
        StringMap message = values;
        message["action"] = action;
        message["ckey"] = "W";
        message["gskey"] = conftest::kGskey;
        process->director(message);
    }
    process->director({{"action", "ConferenceMembersRemoved"}, {"ckey", "W"}, {"memberCount", "1"},
                       {"member0", conftest::kOwnNumber}});
    auto* watcher = dynamic_cast<ConferenceMembershipWatcher*>(process->serverContext()->getMembershipWatcher());
    if (watcher == nullptr || !watcher->getConferences().empty())
        std::abort();
    process->conference->getValuesWriter()->setValue("note", values.count("note") ? values.at("note") : "x");
    (void)process->conference->getLocalMemberValue("note");
    process->conference.reset();
    process->settle();
    process->master.sent.clear();
    return 0;
}
