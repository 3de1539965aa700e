#include "pinned_client/archivers/StableValueForms.h"

#include "logging/blog.h"

#include <exception>

namespace pinned {

namespace {

bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Sign and saturated magnitude; false when no digit follows.
bool readMagnitude(std::string_view t, bool& negative, uint64_t& magnitude, bool& overflow)
{
    size_t i = 0;
    while (i < t.size() && isBlank(t[i]))
        ++i;
    negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) {
        negative = t[i] == '-';
        ++i;
    }
    magnitude = 0;
    overflow = false;
    bool any = false;
    for (; i < t.size() && t[i] >= '0' && t[i] <= '9'; ++i) {
        any = true;
        const uint64_t d = static_cast<uint64_t>(t[i] - '0');
        if (magnitude > (UINT64_MAX - d) / 10)
            overflow = true;
        else
            magnitude = magnitude * 10 + d;
    }
    return any;
}

} // namespace

int64_t readSigned64(std::string_view text)
{
    bool negative, overflow;
    uint64_t m;
    if (!readMagnitude(text, negative, m, overflow))
        return 0;
    if (negative) {
        if (overflow || m > static_cast<uint64_t>(INT64_MAX) + 1)
            return INT64_MIN;
        return m == static_cast<uint64_t>(INT64_MAX) + 1 ? INT64_MIN : -static_cast<int64_t>(m);
    }
    if (overflow || m > static_cast<uint64_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(m);
}

uint64_t readUnsigned64(std::string_view text)
{
    bool negative, overflow;
    uint64_t m;
    if (!readMagnitude(text, negative, m, overflow))
        return 0;
    if (overflow)
        return UINT64_MAX;
    return negative ? 0 - m : m;
}

void parseGuid(const std::string& text, CGuid& guid)
{
    try {
        guid = CGuid(text);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "Failed to convert [%s] to a guid successfully, error = %s\n",
                    text.c_str(), e.what());
    }
}

} // namespace pinned
