// The published special-action tree: 2,000 custom and 200 built-in tasks.
// Goals, as project / reference time, each within 1.5x:
// - writing the tree with toString beside mapToEscapedString of the same
//   nested maps, prebuilt (only the escaping and joining are left);
// - reading it with fromString beside escapedStringToMap level by level
//   over the same text (no items are made).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "misc/util/escaped_map.h"
#include "scripts/canned/SpecialActionInfo.h"

namespace {

std::unique_ptr<SpecialActionInfoCategory> publishedTree()
{
    auto root = std::make_unique<SpecialActionInfoCategory>();
    auto custom = std::make_unique<SpecialActionInfoCategory>("Custom Actions");
    custom->setIcon(0);
    for (int g = 0; g < 20; ++g) {
        auto group = std::make_unique<SpecialActionInfoCategory>("Group " + std::to_string(g));
        for (int i = 0; i < 100; ++i) {
            auto task = std::make_unique<CustomSpecialActionInfoTask>();
            task->id = "cstm-" + std::to_string(g * 100 + i);
            task->name = "Custom task " + std::to_string(i);
            task->description = "Runs the maintenance script; logs to /var/log/x";
            task->cmd = "/opt/scripts/run.sh --step=" + std::to_string(i);
            task->arg = "a;b=c";
            task->family = 7;
            group->appendChild(std::move(task));
        }
        custom->appendChild(std::move(group));
    }
    root->appendChild(std::move(custom));
    root->appendChild(std::make_unique<SpecialActionInfoSeparator>());
    for (int i = 0; i < 200; ++i) {
        auto task = std::make_unique<SpecialActionInfoTask>();
        task->id = "builtin-" + std::to_string(i);
        task->name = "Built-in task " + std::to_string(i);
        task->family = i % 5;
        task->elevated = i % 3 == 0;
        root->appendChild(std::move(task));
    }
    return root;
}

// The same tree as nested maps: each node's map without its "child" entry,
// and its children.
struct MapNode {
    StringMap map;
    std::vector<MapNode> children;
    bool category = false;
};

MapNode mapsOf(const SpecialActionInfoBase& item)
{
    MapNode node;
    std::string type;
    item.toMap(node.map, type);
    node.map["_t"] = type;
    if (const auto* c = dynamic_cast<const SpecialActionInfoCategory*>(&item)) {
        node.category = true;
        node.map.erase("child");
        for (const auto& child : c->getChildren())
            node.children.push_back(mapsOf(*child));
    }
    return node;
}

std::string writeMaps(const MapNode& node)
{
    if (!node.category)
        return mapToEscapedString(node.map);
    StringMap children;
    for (size_t i = 0; i < node.children.size(); ++i)
        children.emplace(std::to_string(1000 + i), writeMaps(node.children[i]));
    StringMap own = node.map;
    own["child"] = mapToEscapedString(children);
    return mapToEscapedString(own);
}

size_t readLevels(const std::string& text)
{
    const StringMap map = escapedStringToMap(text);
    size_t n = map.size();
    const auto child = map.find("child");
    if (child != map.end())
        for (const auto& [key, value] : escapedStringToMap(child->second))
            n += readLevels(value);
    return n;
}

const std::unique_ptr<SpecialActionInfoCategory>& tree()
{
    static const auto t = publishedTree();
    return t;
}

const std::string& text()
{
    static const std::string t = SpecialActionInfoBase::toString(*tree());
    return t;
}

void BM_TreeToString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SpecialActionInfoBase::toString(*tree()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TreeToString)->Unit(benchmark::kMillisecond);

void BM_TreeToString_PrebuiltMaps(benchmark::State& state)
{
    const MapNode maps = mapsOf(*tree());
    if (writeMaps(maps) != text())
        state.SkipWithError("the maps do not give the same text");
    for (auto _ : state)
        benchmark::DoNotOptimize(writeMaps(maps));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TreeToString_PrebuiltMaps)->Unit(benchmark::kMillisecond);

void BM_TreeFromString(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(SpecialActionInfoBase::fromString(text(), true));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TreeFromString)->Unit(benchmark::kMillisecond);

void BM_TreeFromString_MapsLevelByLevel(benchmark::State& state)
{
    for (auto _ : state)
        benchmark::DoNotOptimize(readLevels(text()));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text().size()));
}
BENCHMARK(BM_TreeFromString_MapsLevelByLevel)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
