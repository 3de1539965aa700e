// The golden texts of the engine's streams (testing/appliance/golden/
// filetransfer.txt, written by its make_filetransfer.py).
#pragma once

#include <fstream>
#include <map>
#include <string>

namespace fttest {

// Python's escapes as the golden file writes them: \\, \n, \xNN.
inline std::string unescape(const std::string& text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
            continue;
        }
        const char c = text[++i];
        if (c == 'n')
            out += '\n';
        else if (c == 'x' && i + 2 < text.size()) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else
            out += c;
    }
    return out;
}

inline std::map<std::string, std::string> golden()
{
    std::map<std::string, std::string> records;
    std::ifstream in(ZV_FT_GOLDEN);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty() || line[0] == '#')
            continue;
        const size_t space = line.find(' ');
        records[line.substr(0, space)] = unescape(line.substr(space + 1));
    }
    return records;
}

}  // namespace fttest
