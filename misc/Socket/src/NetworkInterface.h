// One address of one network interface, with the machine's default gateway,
// and the text form in which such records cross process and machine borders.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/Socket/src/NetAddress.h"

namespace net {

struct NetworkInterface {
    std::string name;
    IPNumber address;                // 4 or 16 bytes
    IPNumber broadcast;              // IPv4 broadcast or peer; IPv6 ff02::1
    uint16_t prefixLength = 0;
    IPNumber subnet;                 // IPv4 network address; IPv6 2-byte subnet id
    HardwareAddress hardwareAddress;
    IPNumber gatewayAddress;
    HardwareAddress gatewayHardwareAddress;

    NetworkInterface()
    {
        hardwareAddress.reserve(6);
        gatewayHardwareAddress.reserve(6);
    }

    bool operator==(const NetworkInterface& other) const
    {
        return name == other.name && address == other.address && broadcast == other.broadcast
            && prefixLength == other.prefixLength && subnet == other.subnet
            && hardwareAddress == other.hardwareAddress && gatewayAddress == other.gatewayAddress
            && gatewayHardwareAddress == other.gatewayHardwareAddress;
    }
    bool operator!=(const NetworkInterface& other) const { return !(*this == other); }
};

typedef std::vector<NetworkInterface> NetworkInterfaceList;

std::string serializeInterface(const NetworkInterface& record);
std::string serializeInterfaces(const NetworkInterfaceList& list);
// Fills a default-constructed record; false when the address, broadcast,
// subnet or hardware address could not be read (the rest is still filled).
bool deserializeInterface(const std::string& text, NetworkInterface& record);
// Replaces the list's content; always true.
bool deserializeInterfaces(const std::string& text, NetworkInterfaceList& list);
bool interfaceListsEqual(const NetworkInterfaceList& a, const NetworkInterfaceList& b);

}  // namespace net

// Fills subnet from address and prefixLength.
void extractSubnetAddress(net::NetworkInterface& record);
// IPv4 records only: the netmask of the record's prefix length.
bool netmaskFromPrefix(const net::NetworkInterface& record, std::vector<uint8_t>& netmask);
// 4 or 16 netmask bytes: the number of leading one bits.
bool prefixLengthFromNetmask(const std::vector<uint8_t>& netmask, uint16_t& prefixLength);
