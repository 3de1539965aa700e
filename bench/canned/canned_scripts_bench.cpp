// A 16 KiB canned script (a mailbox message holds at most 16384 bytes)
// dense with both resource variables and carriage-return line ends, made
// into the text the shell gets, beside the same passes done with plain
// std::string find/replace in place, each later pass rescanning the whole
// text. Goal, as project / reference time:
//   BM_PrepareScript / BM_FindReplacePasses <= 1.2.
#include <benchmark/benchmark.h>

#include <string>

#include "scripts/canned/CannedScriptHandler.h"

namespace {

const std::string kDir = "/home/user/.local/share/app/tmp/cs-0f1e2d3c-4b5a-6978-8796-a5b4c3d2e1f0/";
const std::string kFile = kDir + "resource file.sh";

std::string denseScript()
{
    const std::string line = "cat %RESOURCE_FILE% \"%RESOURCE_FILE%\" \"%RESOURCE_DIR%x\" %RESOURCE_DIR%y\r\n";
    std::string text;
    while (text.size() + line.size() <= 16384)
        text += line;
    return text;
}

void replacePass(std::string& text, const std::string& from, const std::string& to)
{
    for (size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
        text.replace(at, from.size(), to);
}

std::string findReplacePasses(std::string text)
{
    const std::string qf = "\"" + kFile + "\"";
    const std::string qd = "\"" + kDir + "\"";
    replacePass(text, "\"%RESOURCE_FILE%\"", qf);
    replacePass(text, "%RESOURCE_FILE%", qf);
    replacePass(text, "\"%RESOURCE_DIR%\"", qd);
    replacePass(text, "\"%RESOURCE_DIR%", "\"" + kDir);
    replacePass(text, "%RESOURCE_DIR%", qd);
    text.erase(text.find_last_not_of(" \t\n\v\f\r") + 1);
    replacePass(text, "\r\n", "\n");
    replacePass(text, "\r", "\n");
    text += '\n';
    return text;
}

void BM_PrepareScript(benchmark::State& st)
{
    const std::string script = denseScript();
    for (auto _ : st)
        benchmark::DoNotOptimize(canned::prepareScript(script, kDir, kFile));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * script.size()));
}

void BM_FindReplacePasses(benchmark::State& st)
{
    const std::string script = denseScript();
    if (findReplacePasses(script) != canned::prepareScript(script, kDir, kFile)) {
        st.SkipWithError("the two forms differ");
        return;
    }
    for (auto _ : st)
        benchmark::DoNotOptimize(findReplacePasses(script));
    st.SetBytesProcessed(static_cast<int64_t>(st.iterations() * script.size()));
}

} // namespace

BENCHMARK(BM_PrepareScript);
BENCHMARK(BM_FindReplacePasses);
BENCHMARK_MAIN();
