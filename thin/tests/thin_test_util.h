// Helpers shared by the thin protocol tests.
#pragma once

#include "misc/util/tests/log_capture.h"

#include <cstdint>
#include <string>
#include <vector>

// "02 0B 08" -> bytes.
inline std::string hexBytes(const std::string& hex)
{
    // Characters that are not hex digits are skipped without touching the pending digit, so "0 2"
    // still makes the single byte 02.
    std::string out;
    int nibble = -1;
    for (char ch : hex) {
        int v;
        if (ch >= '0' && ch <= '9')
            v = ch - '0';
        else if (ch >= 'a' && ch <= 'f')
            v = ch - 'a' + 10;
        else if (ch >= 'A' && ch <= 'F')
            v = ch - 'A' + 10;
        else
            continue;
        // The high digit waits here for its partner: "0B" gives 0 * 16 + 11 = 11. An unpaired
        // digit at the end of the text is dropped.
        if (nibble < 0) {
            nibble = v;
        } else {
            out.push_back(static_cast<char>(nibble * 16 + v));
            nibble = -1;
        }
    }
    return out;
}

inline std::string toHex(const std::string& bytes)
{
    static const char* digits = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < bytes.size(); ++i) {
        if (i)
            out.push_back(' ');
        // Plain char may be signed, and a negative value would index before the table. As
        // unsigned, 0xFF picks entries 15 and 15.
        unsigned char b = static_cast<unsigned char>(bytes[i]);
        out.push_back(digits[b >> 4]);
        out.push_back(digits[b & 15]);
    }
    return out;
}

inline std::string toHex(const std::vector<uint8_t>& bytes)
{
    return toHex(std::string(bytes.begin(), bytes.end()));
}

// Every category and level the thin code logs at.
inline std::vector<std::pair<int, int>> thinLogLevels()
{
    // The inner loop steps through the levels as integers, with both BL_FATAL and BL_DBG3
    // included.
    std::vector<std::pair<int, int>> v;
    for (int c : {BC_NONE, BC_NSTV, BC_THIN, BC_UTIL})
        for (int l = BL_FATAL; l <= BL_DBG3; ++l)
            v.emplace_back(c, l);
    return v;
}

// The texts of the captured lines, in order.
inline std::vector<std::string> lineTexts(const LogCapture& log)
{
    std::vector<std::string> out;
    for (const CapturedLine& l : log.lines())
        out.push_back(l.text);
    return out;
}
