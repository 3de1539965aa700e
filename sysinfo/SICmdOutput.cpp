#include "sysinfo/SICmdOutput.h"

#include <algorithm>

#include "localisation/CTranslator.h"
#include "misc/util/CFile.h"
#include "misc/util/string_utils.h"
#include "sysinfo/SIPlatform.h"

namespace sysinfo {

std::string_view trimmed(std::string_view text)
{
    // The blanks trim() takes: isspace in the C locale.
    auto blank = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    return text;
}

void collapseRunsInto(std::string_view line, std::string_view sep, std::string& out)
{
    // One pass: a separator is kept once however often it follows itself.
    out.clear();
    out.reserve(line.size());
    size_t i = 0;
    while (i < line.size()) {
        const size_t at = line.find(sep, i);
        if (at == std::string_view::npos) {
            out.append(line.substr(i));
            break;
        }
        out.append(line.substr(i, at + sep.size() - i));
        i = at + sep.size();
        while (line.compare(i, sep.size(), sep) == 0)
            i += sep.size();
    }
}

std::string collapseRuns(std::string_view line, std::string_view sep)
{
    std::string out;
    collapseRunsInto(line, sep, out);
    return out;
}

// ---- text ------------------------------------------------------------------------

CSICmdOutputTextSubcategory::CSICmdOutputTextSubcategory(const std::string& command, ASICategory* category,
                                                         const std::string& title, const std::string& id,
                                                         int32_t refresh)
    : ASISubcategory(category, title, id, "text", refresh, 0, "ascending")
    , command_(command)
{
}

CSICmdOutputTextSubcategory::~CSICmdOutputTextSubcategory() = default;

void CSICmdOutputTextSubcategory::gatherData(SIGrid& grid, std::vector<std::string>&)
{
    const std::string output = runOutput(command_);
    if (!output.empty())
        grid[0][0] = output;
}

// ---- list ------------------------------------------------------------------------

CSICmdOutputListSubcategory::CSICmdOutputListSubcategory(const std::string& command, const std::string& separator,
                                                         ASICategory* category, const std::string& title,
                                                         const std::string& id, int32_t refresh)
    : ASISubcategory(category, title, id, "list", refresh, 0, "ascending")
    , command_(command)
    , separator_(separator)
{
}

CSICmdOutputListSubcategory::~CSICmdOutputListSubcategory() = default;

void CSICmdOutputListSubcategory::parse(std::string_view output, const std::string& separator, SIGrid& grid)
{
    int32_t item = 0;
    for (std::string_view piece : splitPieces(output)) {
        std::string line(piece);
        trim(line);
        if (line.empty())
            continue;
        std::string label = popToken(line, separator);
        grid[0][item] = trim(label);
        grid[1][item] = trim(line);
        ++item;
    }
}

void CSICmdOutputListSubcategory::gatherData(SIGrid& grid, std::vector<std::string>&)
{
    parse(runOutput(command_), separator_, grid);
}

// ---- table -----------------------------------------------------------------------

CSICmdOutputTableSubcategory::CSICmdOutputTableSubcategory(const std::string& command, int32_t columnCount,
                                                           const std::string& separator, bool collapseSeparators,
                                                           bool trimLines, ASICategory* category,
                                                           const std::string& title, const std::string& id,
                                                           int32_t refresh)
    : ASISubcategory(category, title, id, "table", refresh, 0, "ascending")
    , command_(command)
{
    layout_.columnCount = columnCount;
    layout_.separator = separator;
    layout_.collapseSeparators = collapseSeparators;
    layout_.trimLines = trimLines;
}

CSICmdOutputTableSubcategory::~CSICmdOutputTableSubcategory() = default;

void CSICmdOutputTableSubcategory::parse(std::string_view output, const TableLayout& layout, SIGrid& grid)
{
    int32_t row = 0;
    if (!layout.headerRow.empty()) {
        for (size_t c = 0; c < layout.headerRow.size(); ++c)
            grid[0][static_cast<int32_t>(c)] = layout.headerRow[c];
        row = 1;
    }
    const std::string& sep = layout.separator;
    const std::string doubled = sep + sep;
    std::string work, collapsed;
    for (std::string_view piece : splitPieces(output)) {
        std::string_view line = piece;
        if (sep == " " && line.find('\t') != std::string_view::npos) {
            work.assign(line);
            std::replace(work.begin(), work.end(), '\t', ' ');
            line = work;
        }
        if (layout.collapseSeparators && !sep.empty() && line.find(doubled) != std::string_view::npos) {
            collapseRunsInto(line, sep, collapsed);
            line = collapsed;
        }
        if (layout.trimLines)
            line = trimmed(line);
        if (line.empty())
            continue;
        // Rows and columns only grow here: each goes at the end.
        std::map<int32_t, std::string>& cells = grid.try_emplace(grid.end(), row)->second;
        for (int32_t c = 0; c < layout.columnCount && !line.empty(); ++c) {
            std::string_view token = line;
            if (c < layout.columnCount - 1) {
                // As popToken: the text before the first separator; without
                // one, all of it.
                const size_t at = line.find(sep);
                if (at == std::string_view::npos) {
                    line = std::string_view();
                } else {
                    token = line.substr(0, at);
                    line.remove_prefix(at + sep.size());
                }
            } else {
                line = std::string_view();
            }
            const std::string_view cell = trimmed(token);
            const auto at = cells.try_emplace(cells.end(), c);
            at->second.append(cell.data(), cell.size());
        }
        ++row;
    }
}

void CSICmdOutputTableSubcategory::gatherData(SIGrid& grid, std::vector<std::string>&)
{
    parse(runOutput(command_), layout_, grid);
}

// ---- missing command -------------------------------------------------------------

CSIMissingCommandSubcategory::CSIMissingCommandSubcategory(const std::vector<std::string>& missingCommands,
                                                           ASICategory* category, const std::string& title,
                                                           const std::string& id, int32_t refresh)
    : ASISubcategory(category, title, id, "text", refresh, 0, "ascending")
    , missing_(missingCommands)
{
}

CSIMissingCommandSubcategory::~CSIMissingCommandSubcategory() = default;

void CSIMissingCommandSubcategory::gatherData(SIGrid& grid, std::vector<std::string>&)
{
    if (missing_.size() == 1) {
        grid[0][0] = EX_TR("This information is not available because the %1$s command is not found", missing_[0]);
        return;
    }
    std::string names;
    for (size_t i = 0; i < missing_.size(); ++i)
        names += (i ? ", " : "") + missing_[i];
    grid[0][0] =
        EX_TR("This information is not available because the following commands are not found: %1$s", names);
}

// ---- file contents ---------------------------------------------------------------

CSIFileContentsSubcategory::CSIFileContentsSubcategory(ASICategory* category, const std::string& title,
                                                       const std::string& id, const std::string& filePath)
    : ASISubcategory(category, title, id, "text", 0, 0, "ascending")
    , path_(filePath, 1, "/")
{
}

CSIFileContentsSubcategory::~CSIFileContentsSubcategory() = default;

void CSIFileContentsSubcategory::gatherData(SIGrid& grid, std::vector<std::string>&)
{
    const std::string real = path_.getRealPath(false);
    if (real.empty())
        return;
    CFile file(real, 1, "/");
    if (!file.openWithMode("r"))
        return;
    const int64_t size = file.getOpenFileSize();
    std::string content;
    if (size > maxBytes_) {
        std::string tail;
        file.readRange(tail, size - maxBytes_, maxBytes_);
        content = "Warning: Only showing the last " + formatByteCount(maxBytes_) + " of this " +
                  formatByteCount(size) + " file.\n\n" + tail;
    } else {
        file.readRange(content, 0, -1);
    }
    file.close();
    grid[0][0] = std::move(content);
}

}  // namespace sysinfo
