#include "misc/util/string_utils.h"

#include <algorithm>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <cwctype>
#include <sstream>

#include "misc/util/utf8_decode.h"

namespace {

template <typename Change>
std::string changeCase(std::string_view text, Change change)
{
    std::string out;
    out.reserve(text.size());
    size_t pos = 0;
    while (pos < text.size()) {
        char32_t cp = 0;
        const size_t length = utf8_text::decode(text, pos, cp);
        if (length == 0) {
            out.push_back(text[pos]); // not UTF-8: keep the byte
            ++pos;
            continue;
        }
        const wint_t changed = change(static_cast<wint_t>(cp));
        const auto result = static_cast<char32_t>(changed);
        if (result > 0x10FFFF || (result >= 0xD800 && result <= 0xDFFF))
            out.append(text.substr(pos, length));
        else
            utf8_text::append(out, result);
        pos += length;
    }
    return out;
}

inline bool isBlank(unsigned char c)
{
    // The C locale's isspace, fixed so that bytes above 127 never count.
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

inline unsigned char asciiLower(unsigned char c) { return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c + 32) : c; }

std::string invertAndApply(std::string_view text, const unsigned char* table)
{
    unsigned char inverse[256];
    bool given[256] = {};
    for (int i = 0; i < 256; ++i)
        inverse[i] = static_cast<unsigned char>(i);
    for (int i = 0; i < 256; ++i) {
        if (!given[table[i]]) {
            given[table[i]] = true;
            inverse[table[i]] = static_cast<unsigned char>(i);
        }
    }
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(inverse[static_cast<unsigned char>(text[i])]);
    return out;
}

} // namespace

std::string toLower(std::string_view text)
{
    return changeCase(text, [](wint_t c) { return std::towlower(c); });
}

std::string toUpper(std::string_view text)
{
    return changeCase(text, [](wint_t c) { return std::towupper(c); });
}

void toLower(std::string& text)
{
    text = toLower(std::string_view(text));
}

void toUpper(std::string& text)
{
    text = toUpper(std::string_view(text));
}

std::string& trim(std::string& text)
{
    size_t end = text.size();
    while (end > 0 && isBlank(static_cast<unsigned char>(text[end - 1])))
        --end;
    size_t begin = 0;
    while (begin < end && isBlank(static_cast<unsigned char>(text[begin])))
        ++begin;
    text.erase(end);
    text.erase(0, begin);
    return text;
}

std::string popToken(std::string& text, std::string_view separator)
{
    const size_t at = text.find(separator);
    if (at == std::string::npos) {
        std::string all;
        all.swap(text);
        return all;
    }
    std::string token = text.substr(0, at);
    text.erase(0, at + separator.size());
    return token;
}

std::string popToken(std::string& text, char separator)
{
    return popToken(text, std::string_view(&separator, 1));
}

bool startsWith(std::string_view text, std::string_view prefix, bool caseSensitive)
{
    if (prefix.size() > text.size())
        return false;
    if (caseSensitive)
        return text.compare(0, prefix.size(), prefix) == 0;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (asciiLower(static_cast<unsigned char>(text[i])) != asciiLower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

bool wildcardMatch(std::string_view pattern, std::string_view text)
{
    // Greedy with one back-track point: the latest "*" takes one more byte
    // whenever the rest fails. Linear in practice, never exponential.
    size_t p = 0, t = 0;
    size_t starP = std::string_view::npos, starT = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || (pattern[p] != '*' && pattern[p] == text[t]))) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            starP = p++;
            starT = t;
        } else if (starP != std::string_view::npos) {
            p = starP + 1;
            t = ++starT;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

std::vector<std::string> splitByAnyOf(std::string_view text, std::string_view delimiters)
{
    std::vector<std::string> tokens;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t begin = text.find_first_not_of(delimiters, pos);
        if (begin == std::string_view::npos)
            break;
        size_t end = text.find_first_of(delimiters, begin);
        if (end == std::string_view::npos)
            end = text.size();
        tokens.emplace_back(text.substr(begin, end - begin));
        pos = end;
    }
    return tokens;
}

void splitWords(std::string_view text, std::vector<std::string>& tokens)
{
    tokens.clear();
    size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        size_t end = pos + 1;
        if (c != '\n') {
            const bool blank = isBlank(c);
            while (end < text.size() && text[end] != '\n' && isBlank(static_cast<unsigned char>(text[end])) == blank)
                ++end;
        }
        tokens.emplace_back(text.substr(pos, end - pos));
        pos = end;
    }
}

std::vector<std::string> splitWords(std::string_view text)
{
    std::vector<std::string> tokens;
    splitWords(text, tokens);
    return tokens;
}

int64_t stringToLong(std::string_view text)
{
    // As a stream reads it (leading blanks, a sign, digits; out of range
    // gives the nearest limit), without building a stream per number.
    size_t i = 0;
    while (i < text.size() && isBlank(static_cast<unsigned char>(text[i])))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    uint64_t magnitude = 0;
    bool overflow = false;
    const uint64_t limit = negative ? static_cast<uint64_t>(INT64_MAX) + 1 : static_cast<uint64_t>(INT64_MAX);
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const auto digit = static_cast<uint64_t>(text[i] - '0');
        if (overflow || magnitude > (limit - digit) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + digit;
    }
    if (overflow)
        return negative ? INT64_MIN : INT64_MAX;
    return negative ? static_cast<int64_t>(0 - magnitude) : static_cast<int64_t>(magnitude);
}

std::string formatByteCount(int64_t bytes)
{
    if (bytes <= 1023)
        return stringPrintf("%lld B", static_cast<long long>(bytes));
    if (bytes <= 1073741823)
        return stringPrintf("%lld KB", static_cast<long long>(bytes / 1024));
    return stringPrintf("%.2f GB", static_cast<double>(bytes) / 1073741824.0);
}

std::string& stringAssignVPrintf(std::string& out, const char* format, va_list args)
{
    char small[256];
    va_list copy;
    va_copy(copy, args);
    const int needed = std::vsnprintf(small, sizeof(small), format, copy);
    va_end(copy);
    if (needed < 0) {
        out.clear();
    } else if (static_cast<size_t>(needed) < sizeof(small)) {
        out.assign(small, static_cast<size_t>(needed));
    } else {
        out.resize(static_cast<size_t>(needed));
        std::vsnprintf(out.data(), out.size() + 1, format, args);
    }
    return out;
}

std::string& stringAssignPrintf(std::string& out, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    stringAssignVPrintf(out, format, args);
    va_end(args);
    return out;
}

std::string stringVPrintf(const char* format, va_list args)
{
    std::string out;
    stringAssignVPrintf(out, format, args);
    return out;
}

std::string stringPrintf(const char* format, ...)
{
    std::string out;
    va_list args;
    va_start(args, format);
    stringAssignVPrintf(out, format, args);
    va_end(args);
    return out;
}

std::string shellQuote(std::string_view argument)
{
    const auto plain = [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::strchr("_-./,:@%+", c) != nullptr;
    };
    bool quote = argument.empty();
    for (char c : argument)
        if (c == '\0' || !plain(static_cast<unsigned char>(c))) {
            quote = true;
            break;
        }
    if (!quote)
        return std::string(argument);
    std::string out;
    out.reserve(argument.size() + 2);
    out.push_back('\'');
    for (char c : argument) {
        if (c == '\'')
            out.append("'\\''");
        else
            out.push_back(c);
    }
    out.push_back('\'');
    return out;
}

std::string buildCommandLine(const std::vector<std::string>& arguments)
{
    std::string line;
    if (arguments.empty())
        return line;
    if (arguments.front() != "exec")
        line = "exec ";
    for (size_t i = 0; i < arguments.size(); ++i) {
        if (i != 0)
            line.push_back(' ');
        line += shellQuote(arguments[i]);
    }
    return line;
}

std::string sanitizeFileName(std::string_view name)
{
    std::string out;
    out.reserve(name.size());
    size_t pos = 0;
    while (pos < name.size()) {
        const auto c = static_cast<unsigned char>(name[pos]);
        if (c < 0x80) {
            if (c != '/' && c >= 0x20 && c != 0x7F)
                out.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        char32_t cp = 0;
        const size_t length = utf8_text::decode(name, pos, cp);
        if (length == 0) {
            ++pos; // a stray byte is not a printable character
            continue;
        }
        out.append(name.substr(pos, length));
        pos += length;
    }
    return out;
}

std::string escapeForConsole(std::string_view text) { return escapeForConsole(text, {}, std::string::npos); }

std::string escapeForConsole(std::string_view text, std::string_view alsoAsHex, size_t limit)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(std::min(text.size(), limit));
    std::string piece;
    for (size_t pos = 0; pos < text.size();) {
        const auto c = static_cast<unsigned char>(text[pos]);
        char32_t cp = c;
        size_t length = c < 0x80 ? 1 : utf8_text::decode(text, pos, cp);
        const bool kept = c < 0x80 ? c >= 0x20 && c != 0x7f && alsoAsHex.find(static_cast<char>(c)) == alsoAsHex.npos
                                   : length != 0 && utf8_text::shownAsItCame(cp);
        length = length == 0 ? 1 : length;
        piece.clear();
        if (kept) {
            piece.assign(text.substr(pos, length));
        } else if (c == '\n' || c == '\r' || c == '\t') {
            piece.push_back('\\');
            piece.push_back(c == '\n' ? 'n' : c == '\r' ? 'r' : 't');
        } else {
            for (size_t i = 0; i < length; ++i) {
                const auto b = static_cast<unsigned char>(text[pos + i]);
                piece += "\\x";
                piece.push_back(kHex[b >> 4]);
                piece.push_back(kHex[b & 15]);
            }
        }
        if (out.size() + piece.size() > limit)
            break;
        out += piece;
        pos += length;
    }
    return out;
}

std::string escapeControlBytes(std::string_view text)
{
    static const char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    auto escape = [&out](unsigned char c) {
        out += "\\x";
        out.push_back(kHex[c >> 4]);
        out.push_back(kHex[c & 15]);
    };
    size_t pos = 0;
    while (pos < text.size()) {
        const auto c = static_cast<unsigned char>(text[pos]);
        if (c < 0x80) {
            if (c == '\\')
                out += "\\\\";
            else if (c < 0x20 || c == 0x7F)
                escape(c);
            else
                out.push_back(static_cast<char>(c));
            ++pos;
            continue;
        }
        char32_t cp = 0;
        const size_t length = utf8_text::decode(text, pos, cp);
        if (length == 0) {
            escape(c);
            ++pos;
            continue;
        }
        if (cp >= 0x80 && cp <= 0x9F) {
            for (size_t i = 0; i < length; ++i)
                escape(static_cast<unsigned char>(text[pos + i]));
        } else {
            out.append(text.substr(pos, length));
        }
        pos += length;
    }
    return out;
}

std::string substituteBytes(std::string_view text, const unsigned char* table256)
{
    std::string out(text.size(), '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i] = static_cast<char>(table256[static_cast<unsigned char>(text[i])]);
    return out;
}

std::string substituteBytes(std::string_view text, const ByteTable& table)
{
    return substituteBytes(text, table.data());
}

std::string unsubstituteBytes(std::string_view text, const unsigned char* table256)
{
    return invertAndApply(text, table256);
}

std::string unsubstituteBytes(std::string_view text, const ByteTable& table)
{
    return invertAndApply(text, table.data());
}

std::string errnoText(int errorNumber)
{
    char buffer[256];
    // GNU strerror_r: returns a pointer to the text (maybe a static one).
    const char* text = strerror_r(errorNumber, buffer, sizeof(buffer));
    return text ? std::string(text) : std::string();
}
