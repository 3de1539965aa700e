// Subcategories whose content is a command's output (as one text, as
// label/value items or as a table), a notice naming missing commands, or a
// file's content (its tail when the file is large).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "misc/util/CPath.h"
#include "sysinfo/SITree.h"

namespace sysinfo {

class CSICmdOutputTextSubcategory : public ASISubcategory {
public:
    CSICmdOutputTextSubcategory(const std::string& command, ASICategory* category, const std::string& title,
                                const std::string& id, int32_t refresh = 0);
    ~CSICmdOutputTextSubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
    const std::string& command() const { return command_; }

private:
    std::string command_;
};

class CSICmdOutputListSubcategory : public ASISubcategory {
public:
    CSICmdOutputListSubcategory(const std::string& command, const std::string& separator, ASICategory* category,
                                const std::string& title, const std::string& id, int32_t refresh = 0);
    ~CSICmdOutputListSubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
    const std::string& command() const { return command_; }

    // The list layout of one output.
    static void parse(std::string_view output, const std::string& separator, SIGrid& grid);

private:
    std::string command_;
    std::string separator_;
};

// Without the blanks (space, TAB, LF, VT, FF, CR) at both ends.
std::string_view trimmed(std::string_view text);
// Every run of the separator written more than once becomes one.
std::string collapseRuns(std::string_view line, std::string_view separator);
void collapseRunsInto(std::string_view line, std::string_view separator, std::string& out);

struct TableLayout {
    int32_t columnCount = 1;
    std::string separator = " ";
    bool collapseSeparators = false;
    bool trimLines = false;
    std::vector<std::string> headerRow;
};

class CSICmdOutputTableSubcategory : public ASISubcategory {
public:
    CSICmdOutputTableSubcategory(const std::string& command, int32_t columnCount, const std::string& separator,
                                 bool collapseSeparators, bool trimLines, ASICategory* category,
                                 const std::string& title, const std::string& id, int32_t refresh = 0);
    ~CSICmdOutputTableSubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
    const std::string& command() const { return command_; }
    std::vector<std::string>& headerRow() { return layout_.headerRow; }
    const TableLayout& layout() const { return layout_; }

    // The table layout of one output.
    static void parse(std::string_view output, const TableLayout& layout, SIGrid& grid);

private:
    std::string command_;
    TableLayout layout_;
};

class CSIMissingCommandSubcategory : public ASISubcategory {
public:
    CSIMissingCommandSubcategory(const std::vector<std::string>& missingCommands, ASICategory* category,
                                 const std::string& title, const std::string& id, int32_t refresh = 0);
    ~CSIMissingCommandSubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
    const std::vector<std::string>& missingCommands() const { return missing_; }

private:
    std::vector<std::string> missing_;
};

class CSIFileContentsSubcategory : public ASISubcategory {
public:
    CSIFileContentsSubcategory(ASICategory* category, const std::string& title, const std::string& id,
                               const std::string& filePath);
    ~CSIFileContentsSubcategory() override;
    void gatherData(SIGrid& grid, std::vector<std::string>& popup) override;
    void setMaxBytes(int64_t bytes) { maxBytes_ = bytes; }

private:
    CPath path_;
    int64_t maxBytes_ = 102400;
};

}  // namespace sysinfo
