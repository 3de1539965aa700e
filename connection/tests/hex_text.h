// Hex text of bytes, for comparing binary results in test failures.
#pragma once

#include <string>

namespace conntest {

inline std::string hex(const std::string& s)
{
    static const char* d = "0123456789abcdef";
    std::string out;
    for (unsigned char c : s) {
        out += d[c >> 4];
        out += d[c & 15];
    }
    return out;
}

} // namespace conntest
