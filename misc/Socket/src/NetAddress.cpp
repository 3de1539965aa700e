#include "misc/Socket/src/NetAddress.h"

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <netdb.h>
#include <netinet/in.h>

#include "logging/blog.h"
#include "misc/util/string_utils.h"

namespace net {

HostPortPair::HostPortPair(const std::string& h, uint16_t p) : port(p)
{
    setHost(h);
}

void HostPortPair::setHost(const std::string& text)
{
    if (text.size() > 1 && text.front() == '[' && text.back() == ']')
        host = text.substr(1, text.size() - 2);
    else
        host = text;
}

std::string HostPortPair::bracketedHost() const
{
    if (host.find(':') != std::string::npos)
        return "[" + host + "]";
    return host;
}

std::string HostPortPair::toString() const
{
    return bracketedHost() + ":" + std::to_string(port);
}

}  // namespace net

bool isWhitespace(char c)
{
    return c == ' ' || c == '\t';
}

void trimWhitespace(const char*& begin, const char*& end)
{
    while (begin < end && isWhitespace(*begin))
        ++begin;
    while (end > begin && isWhitespace(end[-1]))
        --end;
}

bool splitHostAndPort(const char* begin, const char* end, std::string& host, int& port)
{
    if (begin == nullptr || end <= begin)
        return false;
    const size_t length = static_cast<size_t>(end - begin);
    size_t lastColon = std::string::npos;
    size_t lastBracket = std::string::npos;
    size_t colons = 0;
    for (size_t i = 0; i < length; ++i) {
        if (begin[i] == ':') {
            lastColon = i;
            ++colons;
        } else if (begin[i] == ']') {
            lastBracket = i;
        }
    }
    if (begin[0] == '[' && lastBracket == std::string::npos)
        lastBracket = length;

    const bool bracketAfterColon =
        lastColon == std::string::npos || (lastBracket != std::string::npos && lastBracket > lastColon);
    if (bracketAfterColon || (lastBracket == std::string::npos && colons > 1)) {
        host.assign(begin, length);
        port = -1;
        return true;
    }
    if (lastColon == 0)
        return false;

    const char* p = begin + lastColon + 1;
    if (p == end)
        return false;
    while (p < end && *p == '0')
        ++p;
    if (p == end)
        return false;  // zeros only
    if (end - p > 5)
        return false;
    long value = 0;
    for (const char* q = p; q < end; ++q) {
        if (*q < '0' || *q > '9')
            return false;
        value = value * 10 + (*q - '0');
    }
    if (value > 65535)
        return false;
    host.assign(begin, lastColon);
    port = static_cast<int>(value);
    return true;
}

bool splitHostAndPort(const std::string& text, std::string& host, int& port)
{
    return splitHostAndPort(text.data(), text.data() + text.size(), host, port);
}

bool parseHostPortPair(const char* begin, const char* end, net::HostPortPair& pair)
{
    std::string host;
    int port = -1;
    if (!splitHostAndPort(begin, end, host, port) || host.empty() || port < 0)
        return false;
    net::HostPortPair parsed;
    parsed.setHost(host);
    // "[]:443" has a host text that is empty once its brackets go.
    if (parsed.host.empty())
        return false;
    parsed.port = static_cast<uint16_t>(port);
    pair = parsed;
    return true;
}

bool parseHostPortPair(const std::string& text, net::HostPortPair& pair)
{
    return parseHostPortPair(text.data(), text.data() + text.size(), pair);
}

namespace {

uint8_t hexHalf(const std::string& text)
{
    return static_cast<uint8_t>(std::strtoul(text.c_str(), nullptr, 16) & 0xFF);
}

}  // namespace

IPTextKind parseIPNumber(const std::string& text, IPNumber& number)
{
    // The system parsers stop at a NUL; a text with one inside is no address.
    if (text.find('\0') != std::string::npos) {
        number.clear();
        return kIPTextInvalid;
    }
    if (text.size() == 4) {
        number.assign({hexHalf(text.substr(0, 2)), hexHalf(text.substr(2, 2))});
        BLOG_PRINTF(BC_SOCK, BL_DBG3, "Found IPv6 subnet [0x%02x%02x]\n", number[0], number[1]);
        return kIPTextSubnetId;
    }

    const size_t firstColon = text.find(':');
    const bool hasDot = text.find('.') != std::string::npos;
    // An IPv4 text may carry a port ("10.0.0.1:8080"); a text whose dots only
    // follow its first colon is IPv6 with an embedded IPv4 tail
    // ("::ffff:10.0.0.1").
    const bool isIPv4 = hasDot && (firstColon == std::string::npos
                                   || text.substr(0, firstColon).find('.') != std::string::npos);
    if (isIPv4) {
        std::string part = text;
        if (firstColon != std::string::npos) {
            part = text.substr(0, firstColon);
            BLOG_PRINTF(BC_SOCK, BL_DBG2, "Stripped IPv4 address with port from %s to %s\n", text.c_str(),
                        part.c_str());
        }
        in_addr address{};
        if (inet_aton(part.c_str(), &address) != 0) {
            number.resize(4);
            std::memcpy(number.data(), &address, 4);
            return kIPTextIPv4;
        }
        number.clear();
        return kIPTextInvalid;
    }

    std::string part = text;
    if (!text.empty() && text[0] == '[') {
        const size_t close = text.find(']');
        part = text.substr(1, close == std::string::npos ? std::string::npos : close - 1);
        BLOG_PRINTF(BC_SOCK, BL_DBG2, "Stripped IPv6 address with port from %s to %s\n", text.c_str(),
                    part.c_str());
    }
    in6_addr address{};
    if (inet_pton(AF_INET6, part.c_str(), &address) == 1) {
        number.resize(16);
        std::memcpy(number.data(), &address, 16);
        return kIPTextIPv6;
    }
    number.clear();
    return kIPTextInvalid;
}

bool addressBytesToString(const IPNumber& number, std::string& text)
{
    char buffer[INET6_ADDRSTRLEN + 1] = {};
    if (number.size() == 2) {
        std::snprintf(buffer, sizeof buffer, "%02x%02x", number[0], number[1]);
    } else if (number.size() == 4) {
        if (inet_ntop(AF_INET, number.data(), buffer, sizeof buffer) == nullptr)
            return false;
    } else if (number.size() == 16) {
        if (inet_ntop(AF_INET6, number.data(), buffer, sizeof buffer) == nullptr)
            return false;
    } else {
        return false;
    }
    text = buffer;
    return true;
}

std::string addressBytesToString(const IPNumber& number)
{
    std::string text;
    addressBytesToString(number, text);
    return text;
}

namespace {

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

}  // namespace

bool parseAddressBytes(const std::string& text, HardwareAddress& bytes)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    bytes.clear();
    if (begin == end)
        return true;

    size_t pos = begin;
    for (;;) {
        size_t colon = text.find(':', pos);
        if (colon == std::string::npos || colon > end)
            colon = end;
        if (colon - pos > 2)
            return false;
        int value = 0;
        for (size_t i = pos; i < colon; ++i) {
            const int digit = hexDigitValue(text[i]);
            if (digit < 0)
                return false;
            value = value * 16 + digit;
        }
        bytes.push_back(static_cast<uint8_t>(value));
        pos = colon < end ? colon + 1 : end;
        if (pos >= end)
            return true;
        if (bytes.size() == 6)
            return false;
    }
}

bool hardwareAddressToString(const HardwareAddress& bytes, std::string& text)
{
    if (bytes.size() != 6)
        return false;
    char buffer[18];
    std::snprintf(buffer, sizeof buffer, "%02x:%02x:%02x:%02x:%02x:%02x", bytes[0], bytes[1], bytes[2], bytes[3],
                  bytes[4], bytes[5]);
    text = buffer;
    return true;
}

std::string hardwareAddressToString(const HardwareAddress& bytes)
{
    std::string text;
    hardwareAddressToString(bytes, text);
    return text;
}

bool socketAddressToIPNumber(const sockaddr* address, socklen_t length, IPNumber& number)
{
    if (address == nullptr)
        return false;
    if (address->sa_family == AF_INET) {
        if (length < sizeof(sockaddr_in))
            return false;
        const auto* in = reinterpret_cast<const sockaddr_in*>(address);
        const auto* p = reinterpret_cast<const uint8_t*>(&in->sin_addr);
        number.assign(p, p + 4);
        return true;
    }
    if (address->sa_family == AF_INET6) {
        if (length < sizeof(sockaddr_in6))
            return false;
        const auto* in6 = reinterpret_cast<const sockaddr_in6*>(address);
        const auto* p = reinterpret_cast<const uint8_t*>(&in6->sin6_addr);
        number.assign(p, p + 16);
        return true;
    }
    BLOG_PRINTF(BC_SOCK, BL_ERROR, "Unsupported address type[%u]\n", static_cast<unsigned>(address->sa_family));
    return false;
}

bool ipNumberToSocketAddress(const IPNumber& number, sockaddr* address, size_t size)
{
    if (address != nullptr && size == 4 && number.size() >= 4) {
        std::memcpy(&reinterpret_cast<sockaddr_in*>(address)->sin_addr, number.data(), 4);
        return true;
    }
    if (address != nullptr && size == 16 && number.size() >= 16) {
        std::memcpy(&reinterpret_cast<sockaddr_in6*>(address)->sin6_addr, number.data(), 16);
        return true;
    }
    BLOG_PRINTF(BC_SOCK, BL_ERROR, "Unsupported address length[%d]\n", static_cast<int>(size));
    return false;
}

std::string socketAddressToString(const sockaddr* address, socklen_t length)
{
    char host[1025];
    const int rc = getnameinfo(address, length, host, sizeof host, nullptr, 0, NI_NUMERICHOST);
    if (rc != 0) {
        BLOG_PRINTF(BC_SOCK, BL_WARNING, "getnameinfo() failed with %d\n", rc);
        return std::string();
    }
    return host;
}

int socketAddressPort(const sockaddr* address, socklen_t length)
{
    if (address == nullptr)
        return -1;
    if (address->sa_family == AF_INET && length >= sizeof(sockaddr_in))
        return ntohs(reinterpret_cast<const sockaddr_in*>(address)->sin_port);
    if (address->sa_family == AF_INET6 && length >= sizeof(sockaddr_in6))
        return ntohs(reinterpret_cast<const sockaddr_in6*>(address)->sin6_port);
    return -1;
}

net::HostPortPair hostPortPairFromSocketAddress(const sockaddr* address, socklen_t length)
{
    net::HostPortPair pair;
    pair.host = socketAddressToString(address, length);
    pair.port = static_cast<uint16_t>(socketAddressPort(address, length));
    return pair;
}
