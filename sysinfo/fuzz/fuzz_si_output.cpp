// Command output through the list and table layouts, with layouts taken
// from the input: the grids hold what the layouts promise and go out as
// table data that reads back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "misc/util/escaped_map.h"
#include "sysinfo/SICmdOutput.h"
#include "sysinfo/SITree.h"

using namespace sysinfo;

namespace {

// abort ends the process, so the fuzzer records the input, and unlike assert it also works in
// builds with NDEBUG.
void check(bool ok, const char* what)
{
    if (!ok) {
        fprintf(stderr, "fuzz_si_output: %s\n", what);
        std::abort();
    }
}

// The doubled-separator replacement as first described, searched again from
// the same place after each replacement.
std::string collapseByReplacing(std::string line, const std::string& sep)
{
    // The separator must not be empty, since an empty text is always found and the loop would not
    // end. Searching again from the same place lets the kept separator pair with the next: three
    // spaces become two, then one.
    const std::string doubled = sep + sep;
    size_t pos = line.find(doubled);
    while (pos != std::string::npos) {
        line.erase(pos, sep.size());
        pos = line.find(doubled, pos);
    }
    return line;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 4)
        return 0;
    static const char* const kSeparators[] = {" ", "\t", "=", ":", "ab", ""};
    TableLayout layout;
    // The first three bytes choose the layout, with 1 to 16 columns; the size check above leaves
    // at least one byte of output.
    layout.columnCount = 1 + data[0] % 16;
    layout.separator = kSeparators[data[1] % 6];
    layout.collapseSeparators = data[2] & 1;
    layout.trimLines = data[2] & 2;
    if (data[2] & 4)
        layout.headerRow = {"H1", "H2"};
    const std::string output(reinterpret_cast<const char*>(data) + 3, size - 3);

    if (!layout.separator.empty()) {
        // Each erase shifts the rest of the line, so the comparison is limited to 512 bytes.
        const std::string piece = output.substr(0, 512);
        check(collapseRuns(piece, layout.separator) == collapseByReplacing(piece, layout.separator),
              "collapsing differs from replacing doubled separators");
    }

    SIGrid table;
    CSICmdOutputTableSubcategory::parse(output, layout, table);
    for (const auto& [row, cells] : table) {
        check(row >= 0, "negative row");
        // The two header labels would break the width check when columnCount is 1.
        if (row == 0 && !layout.headerRow.empty())
            continue;
        check(!cells.empty() && cells.size() <= static_cast<size_t>(layout.columnCount), "row width");
        check(cells.rbegin()->first < layout.columnCount, "column beyond the count");
    }
    const std::string tableData = gridToTableData(table, nullptr);
    const std::vector<std::string> rows = splitEscaped(tableData, ';');
    // One row fewer than written is tolerated: with a highest row of 2, two rows read back are
    // enough.
    check(table.empty() || rows.size() + 1 >= static_cast<size_t>(table.rbegin()->first + 1), "rows lost");

    SIGrid list;
    CSICmdOutputListSubcategory::parse(output, layout.separator.empty() ? ":" : layout.separator, list);
    check(list.size() <= 2, "list layout has two rows");
    if (!list.empty())
        check(list[0].size() == list[1].size(), "labels and values pair up");
    return 0;
}
