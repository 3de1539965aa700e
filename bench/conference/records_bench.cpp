// Reading a "FilesOffered" of 10,000 paths and a "ShowPrompt" of 100
// elements (half of them compressed, each with an OnClick) into their
// records, beside the parsing alone: the outer map and every nested path,
// element and OnClick map, and the inflation of the compressed texts.
// Goal: each record within 1.5x of its parsing.
#include <benchmark/benchmark.h>

#include <string>

#include "conference/ConferenceRecords.h"
#include "misc/util/compressed_string.h"
#include "misc/util/escaped_map.h"

namespace {

std::string fileOfferText()
{
    FileOffer offer;
    std::vector<FileOfferPath> paths;
    for (int i = 0; i < 10000; ++i)
        paths.push_back({"file-" + std::to_string(i) + ".txt", 1000 + i, i % 10 == 0 ? 1 : 0});
    offer.setPaths(paths);
    offer.setServerAddress(mrs::RAddress(1, 2, 3));
    StringMap m;
    offer.writeTo(m);
    return mapToEscapedString(m);
}

std::string promptText()
{
    ShowPrompt prompt;
    prompt.setTitle("Choose");
    for (int i = 0; i < 100; ++i) {
        ShowPrompt::PromptElement e;
        std::string text = "choice " + std::to_string(i) + ": ";
        while (text.size() < (i % 2 ? 2000u : 200u))
            text += "some words of the choice " + std::to_string(text.size()) + "; ";
        e.setText(text);
        e.setAlt("alt " + std::to_string(i));
        ShowPrompt::PromptElement::OnClick c;
        c.responseAddress = mrs::RAddress(1, 2, 3);
        c.response = "answer " + std::to_string(i);
        c.setDefaultSeconds(30);
        e.setOnClick(c);
        prompt.addElement(e);
    }
    StringMap m;
    prompt.writeTo(m);
    return mapToEscapedString(m);
}

void BM_FileOfferRecord(benchmark::State& state)
{
    const std::string text = fileOfferText();
    for (auto _ : state) {
        FileOffer offer;
        FileOffer::readFrom(escapedStringToMap(text), offer);
        benchmark::DoNotOptimize(offer.getPaths().data());
    }
}

void BM_FileOfferParsingAlone(benchmark::State& state)
{
    const std::string text = fileOfferText();
    for (auto _ : state) {
        const StringMap outer = escapedStringToMap(text);
        size_t n = 0;
        for (int i = 0; i < 10000; ++i) {
            const auto it = outer.find("path" + std::to_string(i));
            if (it != outer.end())
                n += escapedStringToMap(it->second).size();
        }
        benchmark::DoNotOptimize(n);
    }
}

void BM_ShowPromptRecord(benchmark::State& state)
{
    const std::string text = promptText();
    for (auto _ : state) {
        ShowPrompt prompt;
        ShowPrompt::readFrom(escapedStringToMap(text), prompt);
        benchmark::DoNotOptimize(prompt.getElements().data());
    }
}

void BM_ShowPromptParsingAlone(benchmark::State& state)
{
    const std::string text = promptText();
    for (auto _ : state) {
        const StringMap outer = escapedStringToMap(text);
        size_t n = 0;
        for (int i = 0; i < 100; ++i) {
            const auto it = outer.find("element" + std::to_string(i));
            if (it == outer.end())
                continue;
            const StringMap element = escapedStringToMap(it->second);
            if (const auto c = element.find("compressed"); c != element.end() && c->second == "1")
                n += decompressString(element.at("text")).size();
            if (const auto o = element.find("onclick"); o != element.end())
                n += escapedStringToMap(o->second).size();
        }
        benchmark::DoNotOptimize(n);
    }
}

}  // namespace

BENCHMARK(BM_FileOfferRecord)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FileOfferParsingAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ShowPromptRecord)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ShowPromptParsingAlone)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
