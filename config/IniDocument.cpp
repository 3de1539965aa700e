#include "config/IniDocument.h"

#include "config/section_path.h"
#include "misc/util/string_utils.h"

#include <unordered_set>

namespace config {

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t';
}

std::string_view trim(std::string_view text)
{
    size_t begin = 0;
    while (begin < text.size() && isBlank(text[begin]))
        ++begin;
    size_t end = text.size();
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

bool isBlankLine(const std::string& raw)
{
    return trim(raw).empty();
}

} // namespace

IniDocument::IniDocument()
{
    sections_.emplace_back();
    reindex();
}

std::string IniDocument::quoteValue(std::string_view value)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(value.size() + 2);
    out += '"';
    for (char c : value) {
        auto u = static_cast<unsigned char>(c);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += '\t'; break;
        default:
            if (u < 0x20 || u == 0x7f) {
                out += "\\x";
                out += digits[u >> 4];
                out += digits[u & 0xf];
            } else {
                out += c;
            }
        }
    }
    out += '"';
    return out;
}

std::string IniDocument::readValueText(std::string_view text)
{
    text = trim(text);
    if (text.empty() || text.front() != '"')
        return std::string(text);
    // Quoted: escapes are read up to the closing quote, the rest of the line is
    // ignored; an unknown escape stays as written, and a missing closing quote
    // takes the rest of the line.
    std::string out;
    size_t i = 1;
    while (i < text.size()) {
        char c = text[i];
        if (c == '"')
            break;
        if (c != '\\' || i + 1 >= text.size()) {
            out += c;
            ++i;
            continue;
        }
        char e = text[i + 1];
        switch (e) {
        case '"': out += '"'; i += 2; break;
        case '\\': out += '\\'; i += 2; break;
        case 'n': out += '\n'; i += 2; break;
        case 'r': out += '\r'; i += 2; break;
        case 't': out += '\t'; i += 2; break;
        case '0': out += '\0'; i += 2; break;
        case 'x': {
            int hi = i + 2 < text.size() ? hexDigitValue(text[i + 2]) : -1;
            int lo = i + 3 < text.size() ? hexDigitValue(text[i + 3]) : -1;
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>((hi << 4) | lo);
                i += 4;
            } else {
                out += '\\';
                ++i;
            }
            break;
        }
        default:
            out += '\\';
            ++i;
        }
    }
    return out;
}

bool IniDocument::validKey(std::string_view key)
{
    if (key.empty() || trim(key).size() != key.size())
        return false;
    if (key.front() == '[' || key.front() == ';' || key.front() == '#')
        return false;
    return key.find_first_of("=\n\r") == std::string_view::npos;
}

bool IniDocument::validSectionName(std::string_view section)
{
    if (trim(section).size() != section.size())
        return false;
    return section.find_first_of("\n\r") == std::string_view::npos;
}

IniDocument IniDocument::parse(std::string_view text)
{
    IniDocument doc;
    if (text.substr(0, 3) == "\xEF\xBB\xBF")
        text.remove_prefix(3);
    size_t current = 0;
    size_t pos = 0;
    while (pos < text.size()) {
        size_t end = text.find('\n', pos);
        if (end == std::string_view::npos)
            end = text.size();
        std::string_view line = text.substr(pos, end - pos);
        pos = end + 1;
        while (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);

        std::string_view t = trim(line);
        Line entry;
        if (t.size() >= 2 && t.front() == '[' && t.back() == ']') {
            std::string_view name = trim(t.substr(1, t.size() - 2));
            std::string lower = lowerAscii(name);
            auto it = doc.index_.find(lower);
            if (it != doc.index_.end()) {
                current = it->second;
            } else {
                Section s;
                s.name = std::string(name);
                s.lower = std::move(lower);
                doc.sections_.push_back(std::move(s));
                current = doc.sections_.size() - 1;
                doc.index_.emplace(doc.sections_[current].lower, current);
            }
            continue;
        }
        size_t eq = t.find('=');
        if (!t.empty() && t.front() != ';' && t.front() != '#' && t.front() != '[' && eq != std::string_view::npos
            && !trim(t.substr(0, eq)).empty()) {
            entry.entry = true;
            entry.key = std::string(trim(t.substr(0, eq)));
            entry.lowerKey = lowerAscii(entry.key);
            entry.value = readValueText(t.substr(eq + 1));
        } else {
            entry.raw = std::string(line);
        }
        doc.sections_[current].lines.push_back(std::move(entry));
    }
    return doc;
}

std::string IniDocument::serialize() const
{
    std::string out;
    bool first = true;
    for (const Section& s : sections_) {
        if (!first) {
            out += '[';
            out += s.name;
            out += "]\n";
        }
        first = false;
        for (const Line& l : s.lines) {
            if (l.entry) {
                out += l.key;
                out += '=';
                out += quoteValue(l.value);
            } else {
                out += l.raw;
            }
            out += '\n';
        }
    }
    // The reader drops one leading byte-order mark; text that begins with one
    // of its own keeps it behind an extra mark.
    if (out.compare(0, 3, "\xEF\xBB\xBF") == 0)
        out.insert(0, "\xEF\xBB\xBF");
    return out;
}

void IniDocument::reindex()
{
    index_.clear();
    for (size_t i = 0; i < sections_.size(); ++i)
        index_.emplace(sections_[i].lower, i);
}

IniDocument::Section* IniDocument::findSection(std::string_view section)
{
    auto it = index_.find(lowerAscii(section));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

const IniDocument::Section* IniDocument::findSection(std::string_view section) const
{
    auto it = index_.find(lowerAscii(section));
    return it == index_.end() ? nullptr : &sections_[it->second];
}

IniDocument::Section& IniDocument::sectionFor(std::string_view section)
{
    if (Section* s = findSection(section))
        return *s;
    // Keep a blank line between sections so the file stays easy to read.
    Section& last = sections_.back();
    if (!last.lines.empty() && !(!last.lines.back().entry && isBlankLine(last.lines.back().raw)))
        last.lines.push_back(Line());
    Section s;
    s.name = std::string(section);
    s.lower = lowerAscii(section);
    sections_.push_back(std::move(s));
    index_.emplace(sections_.back().lower, sections_.size() - 1);
    return sections_.back();
}

const std::string* IniDocument::find(std::string_view section, std::string_view key) const
{
    const Section* s = findSection(section);
    if (!s)
        return nullptr;
    std::string lower = lowerAscii(key);
    for (const Line& l : s->lines)
        if (l.entry && l.lowerKey == lower)
            return &l.value;
    return nullptr;
}

void IniDocument::set(std::string_view section, std::string_view key, std::string_view value)
{
    Section& s = sectionFor(section);
    std::string lower = lowerAscii(key);
    size_t insertAt = 0;
    for (size_t i = 0; i < s.lines.size(); ++i) {
        Line& l = s.lines[i];
        if (!l.entry)
            continue;
        if (l.lowerKey == lower) {
            l.value = std::string(value);
            return;
        }
        insertAt = i + 1;
    }
    Line l;
    l.entry = true;
    l.key = std::string(key);
    l.lowerKey = std::move(lower);
    l.value = std::string(value);
    s.lines.insert(s.lines.begin() + static_cast<std::ptrdiff_t>(insertAt), std::move(l));
}

bool IniDocument::removeKey(std::string_view section, std::string_view key, bool dropEmptySection)
{
    Section* s = findSection(section);
    if (!s)
        return false;
    std::string lower = lowerAscii(key);
    bool removed = false;
    bool entriesLeft = false;
    std::vector<Line> kept;
    kept.reserve(s->lines.size());
    for (Line& l : s->lines) {
        if (l.entry && l.lowerKey == lower) {
            removed = true;
            continue;
        }
        entriesLeft = entriesLeft || l.entry;
        kept.push_back(std::move(l));
    }
    s->lines = std::move(kept);
    if (removed && dropEmptySection && !entriesLeft && s != &sections_.front()) {
        sections_.erase(sections_.begin() + (s - sections_.data()));
        reindex();
    }
    return removed;
}

size_t IniDocument::removeSections(std::string_view path)
{
    if (path.empty())
        return 0;
    size_t before = sections_.size();
    std::vector<Section> kept;
    kept.reserve(sections_.size());
    for (size_t i = 0; i < sections_.size(); ++i) {
        if (i != 0 && isSameOrBelow(sections_[i].name, path))
            continue;
        kept.push_back(std::move(sections_[i]));
    }
    sections_ = std::move(kept);
    reindex();
    return before - sections_.size();
}

void IniDocument::clear()
{
    sections_.clear();
    sections_.emplace_back();
    reindex();
}

bool IniDocument::renameSections(std::string_view from, std::string_view to)
{
    if (from.empty() || to.empty() || isSameOrBelow(to, from))
        return false;
    std::vector<std::pair<size_t, std::string>> moves;
    std::unordered_set<std::string> moving;
    for (size_t i = 1; i < sections_.size(); ++i) {
        const std::string& name = sections_[i].name;
        if (isSameOrBelow(name, from)) {
            moves.emplace_back(i, std::string(to) + name.substr(from.size()));
            moving.insert(sections_[i].lower);
        }
    }
    if (moves.empty())
        return false;
    for (const auto& m : moves) {
        auto it = index_.find(lowerAscii(m.second));
        if (it != index_.end() && !moving.count(it->first))
            return false;
    }
    for (auto& m : moves) {
        sections_[m.first].name = std::move(m.second);
        sections_[m.first].lower = lowerAscii(sections_[m.first].name);
    }
    reindex();
    return true;
}

bool IniDocument::renameKey(std::string_view section, std::string_view from, std::string_view to)
{
    Section* s = findSection(section);
    if (!s || !find(section, from))
        return false;
    std::string lowerFrom = lowerAscii(from);
    std::string lowerTo = lowerAscii(to);
    bool renamed = false;
    std::vector<Line> kept;
    kept.reserve(s->lines.size());
    for (Line& l : s->lines) {
        if (l.entry && l.lowerKey == lowerTo && lowerTo != lowerFrom)
            continue;
        if (l.entry && l.lowerKey == lowerFrom) {
            if (renamed)
                continue;
            l.key = std::string(to);
            l.lowerKey = lowerTo;
            renamed = true;
        }
        kept.push_back(std::move(l));
    }
    s->lines = std::move(kept);
    return true;
}

bool IniDocument::hasSection(std::string_view section) const
{
    return findSection(section) != nullptr;
}

std::vector<std::string> IniDocument::sectionNames() const
{
    std::vector<std::string> out;
    out.reserve(sections_.size());
    for (size_t i = 1; i < sections_.size(); ++i)
        out.push_back(sections_[i].name);
    return out;
}

std::vector<std::string> IniDocument::keyNames(std::string_view section) const
{
    std::vector<std::string> out;
    const Section* s = findSection(section);
    if (!s)
        return out;
    std::unordered_set<std::string> seen;
    for (const Line& l : s->lines)
        if (l.entry && seen.insert(l.lowerKey).second)
            out.push_back(l.key);
    return out;
}

size_t IniDocument::entryCount(std::string_view section) const
{
    return keyNames(section).size();
}

} // namespace config
