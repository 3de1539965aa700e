// 10,000 "GotPublicConferenceMemberValues" through the dispatcher and the
// main loop to a 100-member conference's members and their capability
// flags, beside the same messages to 100 do-nothing recipients with the same
// criteria in the same kind of process. Goal: the conference within 3x.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "conference/JoinedConference.h"
#include "conference/tests/conference_test_util.h"
#include "session/CRecipientRegistrar.h"

using message_dispatcher::CDispatchedMessage;
using message_dispatcher::CDispatchedMessageRef;

namespace {

constexpr int kMembers = 100;
constexpr int kMessages = 10000;

// Wraps at kMembers, so the results run from "100" to "199" and i = 250 gives "150". Members,
// recipients and messages all take their numbers from here, which is what makes them match.
std::string number(int i) { return std::to_string(100 + i % kMembers); }

std::vector<CDispatchedMessageRef> messages(message_dispatcher::CDispatcher& dispatcher)
{
    std::vector<CDispatchedMessageRef> out;
    out.reserve(kMessages);
    for (int i = 0; i < kMessages; ++i) {
        // kMembers is a multiple of 4, so a member gets the same digit in all its messages: i = 1,
        // 101 and 201 each send "1" to member "101". A kMembers not divisible by 4 would make the
        // values vary from round to round.
        const std::string digit = std::to_string(i % 4);
        StringMap values{{"cap_send_chat", digit}, {"cap_screen_sharing", digit}, {"note", "n" + digit}};
        out.push_back(std::make_shared<const CDispatchedMessage>(
            &dispatcher, "Director",
            StringMap{{"action", "GotPublicConferenceMemberValues"},
                      {"ckey", conftest::kKey},
                      {"their_gsnumber", number(i)},
                      {"values", mapToEscapedString(values)}},
            mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
    }
    return out;
}

void run(benchmark::State& state, conftest::Process& p, const std::vector<CDispatchedMessageRef>& batch)
{
    for (auto _ : state) {
        for (const CDispatchedMessageRef& m : batch)
            p.dispatcher.feedMessage(m);
        // Kept inside the timed loop so that work still pending after the feeding counts towards
        // the batch that caused it.
        p.settle();
    }
    state.SetItemsProcessed(state.iterations() * kMessages);
}

void BM_MemberValuesToFlags(benchmark::State& state)
{
    conftest::Process p;
    p.join();
    std::vector<std::pair<std::string, std::string>> members;
    for (int i = 0; i < kMembers; ++i)
        members.emplace_back(number(i), "sdcust");
    p.addMembers(members);
    // The count holds one member besides the hundred added, hence 101.
    if (p.conference->getMemberCount() != kMembers + 1) {
        state.SkipWithError("members not added");
        return;
    }
    // The batch is built as an argument, before run() starts its loop, so making the messages is
    // not timed.
    run(state, p, messages(p.dispatcher));
    benchmark::DoNotOptimize(p.conference->getMemberAt(1)->getCapabilityFlags().sendChat().value());
}
BENCHMARK(BM_MemberValuesToFlags)->Unit(benchmark::kMillisecond);

void BM_DoNothingRecipients(benchmark::State& state)
{
    conftest::Process p;
    // Declared after p and so destroyed before it, while the dispatcher it points to still exists.
    message_dispatcher::CRecipientRegistrar registrar(&p.dispatcher);
    int64_t calls = 0;
    // The criteria differ only in their_gsnumber, so each message fits one recipient of the
    // hundred, and a batch holds 100 messages for each.
    for (int i = 0; i < kMembers; ++i)
        registrar.registerRecipient(
            [&calls](const CDispatchedMessage&) {
                ++calls;
                return true;
            },
            "Director",
            {{"action", "GotPublicConferenceMemberValues"}, {"ckey", conftest::kKey}, {"their_gsnumber", number(i)}},
            100, nullptr);
    run(state, p, messages(p.dispatcher));
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_DoNothingRecipients)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
