// The text of an INI file as an editable document: sections in file order,
// each with its key=value entries and the other lines (comments, blank lines,
// lines that cannot be read) kept as they were, so a rewrite loses nothing a
// person put into the file.
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace config {

class IniDocument {
public:
    IniDocument();

    // Never fails: a line that is neither a header nor an entry is kept as it is.
    static IniDocument parse(std::string_view text);
    std::string serialize() const;

    // Section names are full paths ("a\b"); the empty name is the part of the
    // file before the first header. Names and keys compare without case.
    const std::string* find(std::string_view section, std::string_view key) const;
    // Replaces the first entry of the key, or adds it (and the section).
    void set(std::string_view section, std::string_view key, std::string_view value);
    // Removes every entry of the key; with dropEmptySection a named section
    // left without entries goes too.
    bool removeKey(std::string_view section, std::string_view key, bool dropEmptySection);
    // Removes the named section and every section below it; the empty path
    // removes nothing (use clear).
    size_t removeSections(std::string_view path);
    void clear();
    // Moves `from` and every section below it to `to`; false when nothing is
    // there or when a target section exists already.
    bool renameSections(std::string_view from, std::string_view to);
    bool renameKey(std::string_view section, std::string_view from, std::string_view to);

    bool hasSection(std::string_view section) const;
    // Every named section, in file order.
    std::vector<std::string> sectionNames() const;
    // The keys of one section in file order, each once.
    std::vector<std::string> keyNames(std::string_view section) const;
    size_t entryCount(std::string_view section) const;

    // What a rewrite can store without changing the meaning of the file.
    static bool validKey(std::string_view key);
    static bool validSectionName(std::string_view section);

    // The quoted form of a value and its reading; the reader also takes the
    // unquoted values of hand-written files.
    static std::string quoteValue(std::string_view value);
    static std::string readValueText(std::string_view text);

private:
    struct Line {
        bool entry = false;
        std::string key;
        std::string lowerKey;
        std::string value;
        std::string raw;
    };
    struct Section {
        std::string name;
        std::string lower;
        std::vector<Line> lines;
    };

    Section* findSection(std::string_view section);
    const Section* findSection(std::string_view section) const;
    Section& sectionFor(std::string_view section);
    void reindex();

    std::vector<Section> sections_;
    std::unordered_map<std::string, size_t> index_;
};

} // namespace config
