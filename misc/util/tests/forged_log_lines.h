// Test helper: peer texts that would forge a log line or reach a console as
// a control sequence, each with the form a log line shows it in, and the
// check that a log holds only lines of its own.
#pragma once

#include <regex>
#include <string>
#include <vector>

namespace zvtest {

struct ForgedLogText {
    const char* name;
    std::string text;    // as the peer sends it
    std::string escaped; // as the log shows it
};

// The forged heads name process 0, which never writes a log.
inline const std::vector<ForgedLogText>& forgedLogTexts()
{
    static const std::string head = "20261230 13:00:00    100 0:main(t00000) CORE:ERROR>FORGED";
    static const std::vector<ForgedLogText> texts = {
        {"line feed", "a\n" + head, "a\\n" + head},
        {"carriage return", "b\r" + head, "b\\r" + head},
        {"carriage return and line feed", "c\r\n" + head, "c\\r\\n" + head},
        {"escape", "d\x1b[2K\x1b]0;owned\x07", "d\\x1b[2K\\x1b]0;owned\\x07"},
        {"other controls", "e\x01\t\x7f\\n", "e\\x01\\t\\x7f\\n"},
    };
    return texts;
}

// Empty when every line of the log begins with a log head (date, time, the
// time since the thread's previous line, the program name if any and a
// process id other than 0) and no byte but the line ends is a control byte;
// otherwise the first line that is not the log's own.
inline std::string notALogLine(const std::string& log)
{
    static const std::regex head("\\d{8} \\d\\d:\\d\\d:\\d\\d(\\.\\d+)? [ \\d]{5}\\d(\\.\\d{3})?( [^ ]+)? [1-9]\\d*:");
    size_t from = 0;
    while (from < log.size()) {
        size_t end = log.find('\n', from);
        if (end == std::string::npos)
            end = log.size();
        const std::string line = log.substr(from, end - from);
        bool clean = true;
        for (const char c : line)
            clean = clean && static_cast<unsigned char>(c) >= 0x20 && c != 0x7f;
        const std::string start = line.substr(0, 300); // the head lies within it
        if (!clean || !std::regex_search(start, head, std::regex_constants::match_continuous))
            return line.empty() ? std::string("(an empty line)") : line;
        from = end + 1;
    }
    return std::string();
}

} // namespace zvtest
