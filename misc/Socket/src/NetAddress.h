// Address values shared by the whole system: host/port pairs, IP numbers
// (raw address bytes), hardware addresses and their text forms.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <sys/socket.h>

// An address in network byte order: 4 bytes (IPv4), 16 bytes (IPv6) or
// 2 bytes (the subnet identifier of an IPv6 interface). Empty: no address.
typedef std::vector<uint8_t> IPNumber;
// A hardware (link-layer) address; Ethernet addresses have 6 bytes.
typedef std::vector<uint8_t> HardwareAddress;

// What parseIPNumber found in a text.
enum IPTextKind : int {
    kIPTextInvalid = 0,
    kIPTextSubnetId = 1,
    kIPTextIPv4 = 2,
    kIPTextIPv6 = 3,
};

namespace net {

struct HostPortPair {
    std::string host;   // IPv6 literals are held without brackets
    uint16_t port = 0;

    HostPortPair() = default;
    HostPortPair(const std::string& host, uint16_t port);

    // "[x]" becomes "x"; anything else is stored as given.
    void setHost(const std::string& text);
    // The host in brackets when it holds a ":".
    std::string bracketedHost() const;
    // bracketedHost() + ":" + port.
    std::string toString() const;

    bool operator==(const HostPortPair& other) const = default;
};

}  // namespace net

bool isWhitespace(char c);
// Narrows [begin, end) past leading and trailing spaces and tabs.
void trimWhitespace(const char*& begin, const char*& end);

// Splits "host:port", "[v6]:port", "host" or a bare IPv6 literal. port is -1
// when the text carries none. false when the text is not acceptable.
bool splitHostAndPort(const char* begin, const char* end, std::string& host, int& port);
bool splitHostAndPort(const std::string& text, std::string& host, int& port);

// A host and a port are both required; the pair is left alone on false.
bool parseHostPortPair(const char* begin, const char* end, net::HostPortPair& pair);
bool parseHostPortPair(const std::string& text, net::HostPortPair& pair);

IPTextKind parseIPNumber(const std::string& text, IPNumber& number);

bool addressBytesToString(const IPNumber& number, std::string& text);
std::string addressBytesToString(const IPNumber& number);

bool parseAddressBytes(const std::string& text, HardwareAddress& bytes);
bool hardwareAddressToString(const HardwareAddress& bytes, std::string& text);
std::string hardwareAddressToString(const HardwareAddress& bytes);

bool socketAddressToIPNumber(const sockaddr* address, socklen_t length, IPNumber& number);
// Copies an IP number of the given size (4 or 16) into the address field of
// an IPv4 or IPv6 socket address; the family field is left to the caller.
bool ipNumberToSocketAddress(const IPNumber& number, sockaddr* address, size_t size);
std::string socketAddressToString(const sockaddr* address, socklen_t length);
// Host-order port, or -1 when the address has no port field.
int socketAddressPort(const sockaddr* address, socklen_t length);
net::HostPortPair hostPortPairFromSocketAddress(const sockaddr* address, socklen_t length);
