// Test helpers: an emulator that records what it hands to its subclass, and
// readers of the screen as text.
#pragma once

#include "remote_shell/emulator/TEmuVt102.h"

#include <string>
#include <string_view>
#include <vector>

namespace vt102test {

// Each branch writes the lead byte with the top bits and then six bits per continuation byte, so
// the order of the lines is the order of the bytes. U+2500 takes the third branch and becomes E2
// 94 80.
inline void appendUtf8(std::string& out, uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Decodes UTF-8 the simple way: the tests' inputs are well formed.
inline std::u32string decodeUtf8(std::string_view bytes)
{
    std::u32string out;
    for (size_t i = 0; i < bytes.size();) {
        auto b = static_cast<unsigned char>(bytes[i]);
        // The lead byte gives the number of bytes that follow. E4 B8 AD has two: c starts at 4,
        // becomes 0x138 and then 0x4E2D.
        int extra = b < 0x80 ? 0 : b < 0xE0 ? 1 : b < 0xF0 ? 2 : 3;
        char32_t c = extra == 0 ? b : extra == 1 ? (b & 0x1F) : extra == 2 ? (b & 0x0F) : (b & 0x07);
        size_t j = 1;
        // The size check stops at the end of the input. j is at least 1 afterwards, so the outer
        // loop moves on.
        for (; j <= static_cast<size_t>(extra) && i + j < bytes.size(); ++j)
            c = (c << 6) | (static_cast<unsigned char>(bytes[i + j]) & 0x3F);
        out += c;
        i += j;
    }
    return out;
}

// One row of cells as UTF-8, second halves of wide characters left out and
// trailing blanks trimmed.
inline std::string rowText(const Cell* cells, int columns)
{
    std::string out;
    for (int x = 0; x < columns; ++x) {
        if (cells[x].character != 0)
            appendUtf8(out, cells[x].character);
    }
    // Only trailing spaces go, so a blank row reads as "" and a printed space at the end looks the
    // same as an untouched cell.
    while (!out.empty() && out.back() == ' ')
        out.pop_back();
    return out;
}

class RecordingEmulator : public TEmuVt102 {
public:
    explicit RecordingEmulator(int lines = 25, int columns = 80, int historyLines = 500)
        : TEmuVt102(lines, columns, historyLines)
    {
    }

    // The text is copied, and an empty reply still adds an entry.
    void sendString(const char* text) override { replies.emplace_back(text); }
    void ringBell() override { ++bells; }
    // Receives the character after the character set was applied: q under the graphics set is
    // recorded as 0x2500.
    void onPrintable(uint16_t c) override { printed.push_back(c); }
    void onCursorLineTabulation(int p, int q) override { lineTabulations.push_back({p, q}); }
    void onCursorBackwardTabulation(int p, int q) override { backwardTabulations.push_back({p, q}); }
    void setColumnCount(int n) override { columnCounts.push_back(n); }
    void setMouseFree(bool free) override { mouseFree.push_back(free); }
    void onCursorDown() override { ++cursorDowns; }

    void feed(std::u32string_view text)
    {
        for (char32_t c : text)
            receiveChar(c);
    }
    // Each call decodes alone, so a character's bytes must not be split between two calls. An
    // escape sequence may be, because the emulator holds it open.
    void feed(std::string_view utf8) { feed(decodeUtf8(utf8)); }

    // Reads the live image of the screen in use, without the cursor or reverse video that
    // cookedImage adds.
    std::string row(int y) const
    {
        const TEScreen& s = currentScreen();
        return rowText(&s.cellAt(y, 0), s.columns());
    }
    const Cell& cell(int y, int x) const { return currentScreen().cellAt(y, x); }

    std::vector<std::string> replies;
    int bells = 0;
    std::vector<uint16_t> printed;
    std::vector<std::pair<int, int>> lineTabulations;
    std::vector<std::pair<int, int>> backwardTabulations;
    std::vector<int> columnCounts;
    std::vector<bool> mouseFree;
    int cursorDowns = 0;
};

} // namespace vt102test
