#pragma once

#include "objectmodel/Archive.h"

#include <string>
#include <string_view>

namespace objtest {

inline std::string bytes(std::initializer_list<int> list)
{
    std::string s;
    for (int b : list)
        s.push_back(static_cast<char>(b));
    return s;
}

// An archive with an empty prefix and the given body.
inline std::string delimited(std::string_view body) { return "|L" + std::string(body); }
inline std::string binary(std::string_view body) { return "|B" + std::string(body); }

inline std::string hex(std::string_view s)
{
    static const char* d = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (!out.empty())
            out += ' ';
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace objtest
