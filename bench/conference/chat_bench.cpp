// 1,000 received chat lines through the dispatcher into a chat model's
// history, beside the same messages to a do-nothing recipient; and the link
// markup of a 2048-byte line beside splitting it into words. Goals, as
// project / reference time:
//   BM_ChatLinesIntoHistory / BM_ChatLinesToDoNothing <= 2
//   BM_MarkupLinks / BM_SplitWords <= 2
//   BM_PromptsIntoModel / BM_PromptsReadAlone <= 2
// Measured in an optimised build (g++ 12, Release, no sanitizer; cmake -S .
// -B build/rel -DCMAKE_BUILD_TYPE=Release -DZV_TESTS=OFF) on the shared
// machine, medians of 10 interleaved repetitions pinned to one CPU:
// 0.994 / 0.587 ms = 1.7, 4.3 / 7.2 us = 0.6. (Before the record was read
// in one pass and numbers without a stream: 1.94 / 0.574 ms = 3.4.)
// Prompts, same build, a loaded machine: 19.3 / 6.7 ms = 2.9 (goal missed)
// with "%name" in every element: each of the 11 texts is unpacked for
// translation first, and the formatter parses every "%name" before the
// sender's name replaces it; with plain element texts 1.8. The model also
// reads a GUID per prompt and passes the dispatcher, which the reference
// does not.
// Sanitizer builds distort both sides; read the ratio from an optimised one.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageModel.h"
#include "conference/chat/ShowPromptModel.h"
#include "conference/tests/conference_test_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/string_utils.h"
#include "session/CRecipientRegistrar.h"

using message_dispatcher::CDispatchedMessage;
using message_dispatcher::CDispatchedMessageRef;

namespace {

constexpr int kLines = 1000;

std::vector<CDispatchedMessageRef> lines(message_dispatcher::CDispatcher& dispatcher)
{
    std::vector<CDispatchedMessageRef> out;
    for (int i = 0; i < kLines; ++i)
        out.push_back(std::make_shared<const CDispatchedMessage>(
            &dispatcher, "Chat",
            StringMap{{"action", "MessageFromConference"},
                      {"ckey", conftest::kKey},
                      {"timestamp", std::to_string(1000 + i)},
                      {"from_gsnumber", "20"},
                      {"from_publicName", "Rep"},
                      {"body", "line " + std::to_string(i) + " see www.example.com for more."}},
            mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
    return out;
}

void run(benchmark::State& state, conftest::Process& p, const std::vector<CDispatchedMessageRef>& batch)
{
    for (auto _ : state) {
        for (const CDispatchedMessageRef& m : batch)
            p.dispatcher.feedMessage(m);
        p.settle();
    }
    state.SetItemsProcessed(state.iterations() * kLines);
}

void BM_ChatLinesIntoHistory(benchmark::State& state)
{
    CEnvironment::SetSiteValue("PRODUCT", "palvero");
    conftest::Process p;
    p.join();
    p.conference->getLocalMember()->setValues({{"cap_receive_chat", "3"}}, false);
    p.addMembers({{"20", "rep"}}, true);
    ChatContext context(p.conference.get(), nullptr, "", false);
    ConferenceMemberFilter any;
    any.kind = ConferenceMemberFilter::Any;
    context.setMemberFilter(any);
    run(state, p, lines(p.dispatcher));
    if (context.getChatModel()->getCount() < kLines)
        state.SkipWithError("lines not stored");
}
BENCHMARK(BM_ChatLinesIntoHistory)->Unit(benchmark::kMillisecond);

void BM_ChatLinesToDoNothing(benchmark::State& state)
{
    conftest::Process p;
    p.join();
    message_dispatcher::CRecipientRegistrar registrar(&p.dispatcher);
    int64_t calls = 0;
    registrar.registerRecipient(
        [&calls](const CDispatchedMessage&) {
            ++calls;
            return true;
        },
        "Chat", {{"action", "MessageFromConference"}, {"ckey", conftest::kKey}}, 0, nullptr);
    run(state, p, lines(p.dispatcher));
    benchmark::DoNotOptimize(calls);
}
BENCHMARK(BM_ChatLinesToDoNothing)->Unit(benchmark::kMillisecond);

std::string longLine()
{
    std::string text;
    while (text.size() < 2048)
        text += "word www.example.com\tand http://host/path, then more. ";
    text.resize(2048);
    return text;
}

void BM_MarkupLinks(benchmark::State& state)
{
    const std::string text = longLine();
    for (auto _ : state)
        benchmark::DoNotOptimize(markupLinks(text));
}
BENCHMARK(BM_MarkupLinks);

void BM_SplitWords(benchmark::State& state)
{
    const std::string text = longLine();
    for (auto _ : state)
        benchmark::DoNotOptimize(splitWords(text));
}
BENCHMARK(BM_SplitWords);

constexpr int kPrompts = 1000;

// A representative's prompt of ten elements, each answering to its mailbox.
std::vector<StringMap> promptMaps()
{
    std::vector<StringMap> out;
    for (int i = 0; i < kPrompts; ++i) {
        ShowPrompt prompt;
        prompt.setGsKey(conftest::kGskey);
        prompt.setConferenceKey(ConferenceKey(std::string(conftest::kKey)));
        prompt.setGsNumber(ClientId::fromString("20"));
        prompt.setTitle("Prompt " + std::to_string(i));
        prompt.setId("P" + std::to_string(i));
        for (int e = 0; e < 10; ++e) {
            ShowPrompt::PromptElement element;
            element.setText("Choice " + std::to_string(e) + " for %name");
            ShowPrompt::PromptElement::OnClick onClick;
            onClick.response = "answer " + std::to_string(e);
            onClick.responseAddress = mrs::RAddress(1, 4096, 40);
            element.setOnClick(onClick);
            prompt.addElement(element);
        }
        StringMap m;
        prompt.writeTo(m);
        out.push_back(std::move(m));
    }
    return out;
}

void BM_PromptsIntoModel(benchmark::State& state)
{
    conftest::Process p;
    p.join();
    p.addMembers({{"20", "rep"}}, true);
    std::vector<CDispatchedMessageRef> batch;
    for (const StringMap& m : promptMaps())
        batch.push_back(std::make_shared<const CDispatchedMessage>(&p.dispatcher, "Prompt", m, mrs::RAddress(1, 4096, 16),
                                                                   mrs::RAddress(1, 2, 0), true));
    int64_t kept = 0;
    for (auto _ : state) {
        state.PauseTiming();
        auto model = std::make_unique<ShowPromptModel>(p.conference.get());
        state.ResumeTiming();
        for (const CDispatchedMessageRef& m : batch)
            p.dispatcher.feedMessage(m);
        p.settle();
        kept += model->getCount();
        state.PauseTiming();
        model.reset();
        state.ResumeTiming();
    }
    if (kept != static_cast<int64_t>(state.iterations()) * kPrompts)
        state.SkipWithError("prompts not kept");
    state.SetItemsProcessed(state.iterations() * kPrompts);
}
BENCHMARK(BM_PromptsIntoModel)->Unit(benchmark::kMillisecond);

// The prompts are kept as the model keeps them, and let go outside the
// timing as the model is.
void BM_PromptsReadAlone(benchmark::State& state)
{
    const std::vector<StringMap> maps = promptMaps();
    for (auto _ : state) {
        std::vector<std::unique_ptr<ShowPrompt>> kept;
        kept.reserve(maps.size());
        for (const StringMap& m : maps) {
            kept.push_back(std::make_unique<ShowPrompt>());
            ShowPrompt::readFrom(m, *kept.back());
        }
        benchmark::DoNotOptimize(kept.data());
        state.PauseTiming();
        kept.clear();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * kPrompts);
}
BENCHMARK(BM_PromptsReadAlone)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
