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

// Whether the well-formed sequence of `length` bytes at text[i] is one a
// viewer acts on, by its bytes: a C1 control (U+0080..U+009F), a
// display-reordering control (U+061C, U+200E, U+200F, U+202A..U+202E,
// U+2066..U+2069) or a line or paragraph separator (U+2028, U+2029).
inline bool actedOnByViewers(const std::string& text, size_t i, size_t length)
{
    const auto b = [&](size_t k) { return static_cast<unsigned char>(text[i + k]); };
    if (length == 2)
        return (b(0) == 0xc2 && b(1) <= 0x9f) || (b(0) == 0xd8 && b(1) == 0x9c);
    if (length == 3 && b(0) == 0xe2 && b(1) == 0x80)
        return b(2) == 0x8e || b(2) == 0x8f || (b(2) >= 0xa8 && b(2) <= 0xae);
    if (length == 3 && b(0) == 0xe2 && b(1) == 0x81)
        return b(2) >= 0xa6 && b(2) <= 0xa9;
    return false;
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
        // A viewer shows "gnp.exe" after U+202E as "exe.png"; U+2028 starts
        // a line in some.
        {"right-to-left override", "j\xe2\x80\xaegnp.exe", "j\\xe2\\x80\\xaegnp.exe"},
        {"marks and isolates", "k\xd8\x9c\xe2\x80\x8f\xe2\x81\xa6x\xe2\x81\xa9\xe2\x80\x8e",
         "k\\xd8\\x9c\\xe2\\x80\\x8f\\xe2\\x81\\xa6x\\xe2\\x81\\xa9\\xe2\\x80\\x8e"},
        {"line separator", "l\xe2\x80\xa8" + head, "l\\xe2\\x80\\xa8" + head},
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
// and the rest is valid UTF-8 without a sequence viewers act on; otherwise the first line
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
            clean = c >= 0x20 && c != 0x7f && length != 0 && !actedOnByViewers(line, i, length);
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
