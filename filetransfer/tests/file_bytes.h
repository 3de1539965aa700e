// Files and their bytes for the tests that move them through an engine.
#pragma once

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>

namespace fttest {

inline std::string fileText(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void putFile(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// `size` bytes that differ with the seed and are no text (no compression
// or line handling can pass them unchanged by accident).
inline std::string bytesOf(size_t size, unsigned seed)
{
    std::string s(size, '\0');
    uint32_t x = seed;
    for (char& c : s) {
        x = x * 1103515245u + 12345u;
        c = static_cast<char>(x >> 16);
    }
    return s;
}

}  // namespace fttest
