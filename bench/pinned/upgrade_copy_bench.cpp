// The upgrade's copy of an unpacked version (200 files of 16 KiB in 10
// folders) over an installation, against `cp -r` of the same tree in the
// same run. Goal: within 1.5x of cp's time.
#include "misc/util/shexec.h"
#include "misc/util/string_utils.h"
#include "misc/util/tests/temp_dir.h"
#include "pinned_client/PinnedUpgrade.h"

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

struct Tree {
    zvtest::TempDir dir{"zv-upgrade-copy"};
    std::string source = dir.file("new/");
    std::string target = dir.file("old/");
    Tree()
    {
        const std::string block(16384, 'x');
        for (int folder = 0; folder < 10; ++folder) {
            const std::string sub = source + "folder" + std::to_string(folder) + "/";
            fs::create_directories(sub);
            for (int file = 0; file < 20; ++file)
                std::ofstream(sub + "file" + std::to_string(file) + ".bin", std::ios::binary) << block;
        }
        fs::create_directories(target);
    }
};

void BM_InstallUnpackedFiles(benchmark::State& state)
{
    Tree tree;
    for (auto _ : state) {
        if (!pinned::copyUnpackedTree(tree.source, tree.target))
            state.SkipWithError("the copy failed");
    }
}
BENCHMARK(BM_InstallUnpackedFiles)->Unit(benchmark::kMillisecond);

void BM_CpRecursive(benchmark::State& state)
{
    Tree tree;
    const std::string command = "cp -rf " + shellQuote(tree.source) + ". " + shellQuote(tree.target);
    for (auto _ : state) {
        int status = 0;
        shexec_foreground(command, &status);
        if (status != 0)
            state.SkipWithError("cp failed");
    }
}
BENCHMARK(BM_CpRecursive)->Unit(benchmark::kMillisecond);

} // namespace

BENCHMARK_MAIN();
