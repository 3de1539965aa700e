// Translated lookup against a hash-map lookup of the same text, and a
// two-argument format against snprintf.
#include "localisation/CTranslator.h"
#include "localisation/tests/rdf_fixture.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <unistd.h>
#include <unordered_map>
#include <vector>

namespace {

constexpr int kEntries = 2000;

std::string sourceText(int i) { return "The operation number " + std::to_string(i * 7919) + " has completed"; }

struct Fixture {
    CTranslator translator;
    std::unordered_map<std::string, std::string> map;
    std::vector<std::string> probes;

    Fixture()
    {
        std::vector<rdf::Entry> entries;
        for (int i = 0; i < kEntries; ++i) {
            entries.push_back({sourceText(i), {{"Translated " + std::to_string(i)}}});
            map.emplace(sourceText(i), "Translated " + std::to_string(i));
        }
        entries.push_back({"%1$s copied %2$d files", {{"%1$s a copi\xc3\xa9 %2$d fichiers"}}});
        const std::string path = std::filesystem::temp_directory_path() / ("nls-bench-" + std::to_string(getpid()));
        rdf::write(path, rdf::standard(entries));
        translator.LoadRDF(path, "fr-fr", true, false);
        std::filesystem::remove(path);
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
        auto it = f.map.find(probe);
        std::string r = it != f.map.end() ? it->second : std::string(probe);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_HashMapLookup);

void BM_TranslatedFormat(benchmark::State& state)
{
    Fixture& f = fixture();
    int n = 0;
    for (auto _ : state) {
        std::string r = TR(&f.translator, "%1$s copied %2$d files", "Alice", ++n);
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_TranslatedFormat);

void BM_Snprintf(benchmark::State& state)
{
    int n = 0;
    for (auto _ : state) {
        char buf[128];
        const int len = std::snprintf(buf, sizeof buf, "%1$s a copi\xc3\xa9 %2$d fichiers", "Alice", ++n);
        std::string r(buf, static_cast<size_t>(len));
        benchmark::DoNotOptimize(r);
    }
}
BENCHMARK(BM_Snprintf);

} // namespace

BENCHMARK_MAIN();
