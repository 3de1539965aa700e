#include "session/HandshakeLines.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <limits>
#include <vector>

#include "misc/Socket/src/Socket.h"

namespace gws {

std::optional<std::string> readBoundedLine(CTCPSocket& socket, int bufferSize, bool* tooLong)
{
    std::vector<char> buffer(static_cast<size_t>(bufferSize > 1 ? bufferSize : 2), '\0');
    // A peer that writes its lines one by one with Nagle on holds each next
    // line until this side acknowledges the last: acknowledge at once while
    // reading handshake lines (fails harmlessly on anything but TCP).
    const int fd = socket.getHandle(false);
    if (fd >= 0) {
        const int on = 1;
        (void)::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    }
    int error = 0;
    const int n = socket.readLine(buffer.data(), static_cast<int>(buffer.size()), error);
    // A full buffer (error -1) means the line feed was not reached.
    if (tooLong != nullptr)
        *tooLong = n >= 0 && error == -1;
    if (n < 0 || error != 0)
        return std::nullopt;
    return std::string(buffer.data(), static_cast<size_t>(n));
}

FirstLine parseFirstLine(const std::string& line)
{
    FirstLine out;
    const size_t bar = line.find('|');
    if (bar == std::string::npos) {
        out.version = OmniraVersion::fromString(line);
        return out;
    }
    out.version = OmniraVersion::fromString(line.substr(0, bar));
    const size_t next = line.find('|', bar + 1);
    const std::string values =
        line.substr(bar + 1, next == std::string::npos ? std::string::npos : next - bar - 1);
    out.patches = escapedStringToMap(values);
    return out;
}

ServerValues parseServerValues(const std::string& line)
{
    const StringMap map = escapedStringToMap(line);
    ServerValues out;
    auto take = [&](const char* key, std::optional<std::string>& into) {
        const auto it = map.find(key);
        if (it != map.end())
            into = it->second;
    };
    take("session_key", out.sessionKey);
    take("session_number", out.sessionNumber);
    take("brain_address", out.brainAddress);
    const auto ts = map.find("server_timestamp_ms");
    if (ts != map.end())
        out.serverTimestampMs = parseLeadingInt64(ts->second);
    return out;
}

namespace {

bool readLeading(const std::string& text, int64_t low, int64_t high, int64_t& value)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t' || text[i] == '\n' || text[i] == '\v'
                               || text[i] == '\f' || text[i] == '\r'))
        ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-'))
        negative = text[i++] == '-';
    if (i >= text.size() || text[i] < '0' || text[i] > '9')
        return false;
    // Accumulate toward the sign so the lowest value fits too.
    int64_t v = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        const int d = text[i] - '0';
        if (negative) {
            if (v < (low + d) / 10)
                return false;
            v = v * 10 - d;
        } else {
            if (v > (high - d) / 10)
                return false;
            v = v * 10 + d;
        }
    }
    value = v;
    return true;
}

}  // namespace

int32_t parseLeadingInt32(const std::string& text)
{
    int64_t v = 0;
    if (!readLeading(text, std::numeric_limits<int32_t>::min(), std::numeric_limits<int32_t>::max(), v))
        return 0;
    return static_cast<int32_t>(v);
}

int64_t parseLeadingInt64(const std::string& text)
{
    int64_t v = 0;
    if (!readLeading(text, std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max(), v))
        return 0;
    return v;
}

bool isAddressText(const std::string& text)
{
    int fields = 0;
    size_t i = 0;
    while (fields < 3) {
        uint64_t v = 0;
        size_t digits = 0;
        for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i, ++digits) {
            v = v * 10 + static_cast<uint64_t>(text[i] - '0');
            if (v > 0xFFFFFFFFull)
                return false;
        }
        if (digits == 0)
            return false;
        ++fields;
        if (fields < 3) {
            if (i >= text.size() || text[i] != ':')
                return false;
            ++i;
        }
    }
    return i == text.size();
}

}  // namespace gws
