// Translated lookup against a hash map of the same texts, and the translated
// two-argument format against the same lookup followed by snprintf of the
// translated form. Each pair's goal is written beside it as project /
// reference time.
#include "localisation/CTranslator.h"
#include "localisation/tests/rdf_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kEntries = 2000;
const char kFormat[] = "%1$s copied %2$d files";
const char kFormatTranslated[] = "%1$s a copi\xc3\xa9 %2$d fichiers";

std::string sourceText(int i) { return "The operation number " + std::to_string(i * 7919) + " has completed"; }
std::string translatedText(int i) { return "Translated " + std::to_string(i); }

// Lookup by std::string_view, without making a key text.
struct TextHash {
    using is_transparent = void;
    size_t operator()(std::string_view t) const { return std::hash<std::string_view>{}(t); }
};
using TextMap = std::unordered_map<std::string, std::string, TextHash, std::equal_to<>>;

struct Fixture {
    CTranslator translator;
    TextMap map;
    std::vector<std::string> probes;

    Fixture()
    {
        std::vector<rdf::Entry> entries;
        for (int i = 0; i < kEntries; ++i) {
            entries.push_back({sourceText(i), {{translatedText(i)}}});
            map.emplace(sourceText(i), translatedText(i));
        }
        entries.push_back({kFormat, {{kFormatTranslated}}});
        map.emplace(kFormat, kFormatTranslated);
        const std::string path = std::filesystem::temp_directory_path() / ("nls-bench-" + std::to_string(getpid()));
        rdf::write(path, rdf::standard(entries));
        const bool loaded = translator.LoadRDF(path, "fr-fr", true, false);
        std::filesystem::remove(path);
        // A failed load would time the miss path: refuse to run instead.
        if (!loaded || TR(&translator, sourceText(5)) != translatedText(5)
            || TR(&translator, kFormat, "Alice", 3) != "Alice a copi\xc3\xa9 3 fichiers") {
            std::fprintf(stderr, "localisation_bench: the translation file did not load\n");
            std::exit(1);
        }
        gTranslator = &translator;
        for (int i = 0; i < 256; ++i)
            probes.push_back(sourceText((i * 37) % kEntries));
    }
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

// Goal: BM_TranslatedLookup / BM_HashMapLookup <= 1.5, with no allocation per
// lookup (the translations are short enough for the string's own storage).
void BM_TranslatedLookup(benchmark::State& state)
{
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        std::string r = TR(&f.translator, f.probes[i++ & 255].c_str());
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_TranslatedLookup);

void BM_HashMapLookup(benchmark::State& state)
{
    Fixture& f = fixture();
    size_t i = 0;
    for (auto _ : state) {
        const char* probe = f.probes[i++ & 255].c_str();
        const std::string_view key(probe);
        auto it = f.map.find(key);
        std::string r = it != f.map.end() ? it->second : std::string(key);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_HashMapLookup);

// Goal: BM_TranslatedFormat / BM_LookupAndSnprintf <= 1.3.
void BM_TranslatedFormat(benchmark::State& state)
{
    Fixture& f = fixture();
    int n = 0;
    for (auto _ : state) {
        std::string r = TR(&f.translator, kFormat, "Alice", ++n);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_TranslatedFormat);

void BM_LookupAndSnprintf(benchmark::State& state)
{
    Fixture& f = fixture();
    int n = 0;
    for (auto _ : state) {
        const char* probe = kFormat;
        const std::string_view key(probe);
        auto it = f.map.find(key);
        const char* form = it != f.map.end() ? it->second.c_str() : probe;
        char buf[128];
        const int len = std::snprintf(buf, sizeof buf, form, "Alice", ++n);
        std::string r(buf, static_cast<size_t>(len));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_LookupAndSnprintf);

} // namespace

BENCHMARK_MAIN();
