// Builds small translation files in memory for the tests and fuzz seeds.
#pragma once

#include "logging/blog.h"
#include "misc/util/tests/log_capture.h"

#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace rdf {

// One translation of a source text. An empty key leaves its item out of the file, and withText =
// false leaves the text item out, which differs from an empty text: that is still written, as a
// lone NUL.
struct Form {
    std::string text;
    std::string key;
    std::string context;
    int32_t id = 0;
    int32_t number = 0;
    bool withText = true;

    Form() = default;
    Form(std::string t, std::string k = std::string()) : text(std::move(t)), key(std::move(k)) {}
    // The converting constructors let a test write a form as a plain string, as in {{"Au
    // revoir"}}.
    Form(const char* t) : text(t) {}
};

struct Entry {
    std::string source;
    std::vector<Form> forms;
};

// An append-only buffer whose methods return *this, so items can be chained in file order.
class Bytes {
public:
    std::string data;

    Bytes& tag(uint8_t t)
    {
        data += static_cast<char>(t);
        return *this;
    }
    // Writes the tag, then v with its highest byte first: v = 0x1234 and size 2 give 12 34. Bits
    // beyond size bytes are dropped.
    Bytes& number(uint8_t t, uint64_t v, int size)
    {
        tag(t);
        for (int i = size - 1; i >= 0; --i)
            data += static_cast<char>((v >> (8 * i)) & 0xff);
        return *this;
    }
    // Picks the shortest width that holds the length: 255 becomes 91 FF, 256 becomes 92 01 00.
    Bytes& prefix(uint64_t length)
    {
        if (length < 0x100)
            return number(0x91, length, 1);
        if (length < 0x10000)
            return number(0x92, length, 2);
        return number(0x93, length, 4);
    }
    // The length stands before the tag and counts the closing NUL but not the tag, so "and" has
    // length 4.
    Bytes& text(uint8_t t, const std::string& s)
    {
        prefix(s.size() + 1);
        tag(t);
        data += s;
        data += '\0';
        return *this;
    }
    // The content must be finished first, because its length is written ahead of it.
    Bytes& section(uint8_t t, const Bytes& content)
    {
        prefix(content.data.size());
        tag(t);
        data += content.data;
        return *this;
    }
};

inline Bytes translations(const std::vector<Entry>& entries)
{
    Bytes b;
    // The counts come from the vectors, so they match the records that follow as long as they fit:
    // 4 bytes for entries, 2 for forms.
    b.number(0x87, entries.size(), 4);
    for (const auto& e : entries) {
        b.tag(0x88).text(0x89, e.source).tag(0x8A).number(0x8B, e.forms.size(), 2);
        for (const auto& f : e.forms) {
            b.tag(0x8C).number(0x8D, static_cast<uint32_t>(f.id), 4).text(0x8E, f.context);
            b.number(0x8F, static_cast<uint32_t>(f.number), 4);
            if (f.withText)
                b.text(0x90, f.text);
            if (!f.key.empty())
                b.text(0x9E, f.key);
        }
    }
    return b;
}

inline Bytes specifiers(const std::vector<std::pair<std::string, std::string>>& records)
{
    Bytes b;
    b.number(0x95, records.size(), 2);
    for (const auto& [name, pattern] : records)
        b.tag(0x96).text(0x97, name).text(0x98, pattern);
    return b;
}

inline Bytes settings(const std::vector<std::pair<std::string, std::string>>& values)
{
    Bytes b;
    // A one-byte count holds at most 255 settings; 256 would be written as 0.
    b.number(0x9A, values.size(), 1);
    for (const auto& [name, value] : values)
        b.tag(0x9B).text(0x9C, name).text(0x9D, value);
    return b;
}

// Magic, a header item, then the sections in the order given.
inline std::string file(const std::vector<std::pair<uint8_t, Bytes>>& sections)
{
    Bytes b;
    b.data = "ZRDF";
    b.number(0x80, 1, 2);
    for (const auto& [t, content] : sections)
        b.section(t, content);
    return b.data;
}

inline std::string standard(const std::vector<Entry>& entries,
                            const std::vector<std::pair<std::string, std::string>>& formats = {},
                            const std::vector<std::pair<std::string, std::string>>& sets = {})
{
    // The three sections are present even when a list is empty; such a section holds just a count
    // of 0.
    return file({{0x86, translations(entries)}, {0x94, specifiers(formats)}, {0x99, settings(sets)}});
}

// The stream closes on return, so the file is complete before a caller loads it.
inline void write(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// Collects the NLS log lines while alive (the logging library is not linked).
struct LogCapture : ::LogCapture {
    // The leading :: is needed because this struct hides the global class of the same name.
    LogCapture() : ::LogCapture(allLevels(BC_NLS)) {}
};

} // namespace rdf
