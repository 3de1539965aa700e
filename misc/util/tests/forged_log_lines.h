// Test helper: peer texts that would forge a log line or reach a console as
// a control sequence, each with the form a log line shows it in, and the
// check that a log holds only lines of its own.
#pragma once

#include <cstdio>
#include <regex>
#include <string>
#include <vector>

namespace zvtest {

// The length of the well-formed UTF-8 sequence at text[i] (its first byte
// 0x80 or above), by the ranges of the standard's table, or 0.
inline size_t utf8SequenceLength(const std::string& text, size_t i)
{
    const auto at = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
    const unsigned b0 = at(0);
    const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
    if (in(b0, 0xc2, 0xdf))
        return in(at(1), 0x80, 0xbf) ? 2 : 0;
    if (in(b0, 0xe0, 0xef)) {
        const unsigned lo = b0 == 0xe0 ? 0xa0 : 0x80, hi = b0 == 0xed ? 0x9f : 0xbf;
        return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) ? 3 : 0;
    }
    if (in(b0, 0xf0, 0xf4)) {
        const unsigned lo = b0 == 0xf0 ? 0x90 : 0x80, hi = b0 == 0xf4 ? 0x8f : 0xbf;
        return in(at(1), lo, hi) && in(at(2), 0x80, 0xbf) && in(at(3), 0x80, 0xbf) ? 4 : 0;
    }
    return 0;
}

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
        // An 8-bit terminal reads C1 controls as ESC sequences; some readers
        // split lines at U+0085. Other UTF-8 text ("\xc3\xa9") stays.
        {"C1 control sequence", "f\xc2\x9b" "6n \xc3\xa9", "f\\xc2\\x9b" "6n \xc3\xa9"},
        {"C1 operating system command", "g\xc2\x9d" "0;owned\xc2\x9c", "g\\xc2\\x9d" "0;owned\\xc2\\x9c"},
        {"C1 next line", "h\xc2\x85" + head, "h\\xc2\\x85" + head},
        {"bytes outside UTF-8", "i\x9b" "6n \xc3\xa9\xff\xc3", "i\\x9b" "6n \xc3\xa9\\xff\\xc3"},
    };
    return texts;
}

// A JSON string of the text for the test appliance's control requests:
// control bytes as "\u00NN", and each byte outside UTF-8 as "\udcNN", the
// lone surrogate the appliance writes back as that byte.
inline std::string jsonText(const std::string& text)
{
    std::string out = "\"";
    char code[8];
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t length = c < 0x80 ? 1 : utf8SequenceLength(text, i);
        if (c < 0x20 || c == 0x7f || length == 0) {
            std::snprintf(code, sizeof code, c < 0x80 ? "\\u%04x" : "\\udc%02x", static_cast<unsigned>(c));
            out += code;
            ++i;
            continue;
        }
        if (c == '\\' || c == '"')
            out += '\\';
        out.append(text, i, length);
        i += length;
    }
    return out + "\"";
}

// Empty when every line of the log begins with a log head (date, time, the
// time since the thread's previous line, the program name if any and a
// process id other than 0), no byte but the line ends is a control byte,
// and the rest is valid UTF-8 without C1 controls; otherwise the first line
// that is not the log's own.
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
        for (size_t i = 0; clean && i < line.size();) {
            const auto c = static_cast<unsigned char>(line[i]);
            const size_t length = c < 0x80 ? 1 : utf8SequenceLength(line, i);
            // A C1 control is "\xc2" and 0x80..0x9f.
            clean = c >= 0x20 && c != 0x7f && length != 0
                && !(c == 0xc2 && static_cast<unsigned char>(line[i + 1]) <= 0x9f);
            i += length;
        }
        const std::string start = line.substr(0, 300); // the head lies within it
        if (!clean || !std::regex_search(start, head, std::regex_constants::match_continuous))
            return line.empty() ? std::string("(an empty line)") : line;
        from = end + 1;
    }
    return std::string();
}

} // namespace zvtest
