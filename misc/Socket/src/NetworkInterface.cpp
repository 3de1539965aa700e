#include "misc/Socket/src/NetworkInterface.h"

#include <cstdlib>
#include <list>

#include "logging/blog.h"
#include "misc/util/escaped_map.h"

namespace net {

std::string serializeInterface(const NetworkInterface& record)
{
    StringMap map;
    map["ip_nm"] = record.name;
    map["ip_ad"] = addressBytesToString(record.address);
    map["ip_bc"] = addressBytesToString(record.broadcast);
    map["ip_pf"] = std::to_string(record.prefixLength);
    map["ip_sn"] = addressBytesToString(record.subnet);
    map["ip_hw"] = hardwareAddressToString(record.hardwareAddress);
    map["gw_ip"] = addressBytesToString(record.gatewayAddress);
    map["gw_hw"] = hardwareAddressToString(record.gatewayHardwareAddress);
    return mapToEscapedString(map);
}

std::string serializeInterfaces(const NetworkInterfaceList& list)
{
    std::list<std::string> texts;
    for (const NetworkInterface& record : list)
        texts.push_back(serializeInterface(record));
    return joinEscapedList(texts, ';');
}

namespace {

std::string valueOf(const StringMap& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

bool readAddress(const std::string& text, IPNumber& number)
{
    const IPTextKind kind = parseIPNumber(text, number);
    if (kind == kIPTextIPv4 || kind == kIPTextIPv6)
        return true;
    number.clear();
    return false;
}

bool readHardware(const std::string& text, HardwareAddress& bytes)
{
    if (parseAddressBytes(text, bytes))
        return true;
    bytes.clear();
    return false;
}

}  // namespace

bool deserializeInterface(const std::string& text, NetworkInterface& record)
{
    StringMap map;
    escapedStringToMap(text, map, 0);
    bool ok = true;
    record.name = valueOf(map, "ip_nm");
    ok = readAddress(valueOf(map, "ip_ad"), record.address) && ok;
    ok = readAddress(valueOf(map, "ip_bc"), record.broadcast) && ok;
    const std::string prefix = valueOf(map, "ip_pf");
    const unsigned long value = std::strtoul(prefix.c_str(), nullptr, 10);
    record.prefixLength = value > 0xFFFF ? 0 : static_cast<uint16_t>(value);
    const IPTextKind subnetKind = parseIPNumber(valueOf(map, "ip_sn"), record.subnet);
    if (subnetKind == kIPTextInvalid) {
        record.subnet.clear();
        ok = false;
    }
    ok = readHardware(valueOf(map, "ip_hw"), record.hardwareAddress) && ok;
    readAddress(valueOf(map, "gw_ip"), record.gatewayAddress);
    readHardware(valueOf(map, "gw_hw"), record.gatewayHardwareAddress);
    return ok;
}

bool deserializeInterfaces(const std::string& text, NetworkInterfaceList& list)
{
    list.clear();
    std::list<std::string> texts;
    splitEscapedToList(text, texts, ';');
    for (const std::string& item : texts) {
        NetworkInterface record;
        deserializeInterface(item, record);
        list.push_back(record);
    }
    return true;
}

bool interfaceListsEqual(const NetworkInterfaceList& a, const NetworkInterfaceList& b)
{
    return a == b;
}

}  // namespace net

void extractSubnetAddress(net::NetworkInterface& record)
{
    record.subnet.clear();
    if (record.address.size() == 4) {
        std::vector<uint8_t> netmask;
        netmaskFromPrefix(record, netmask);
        netmask.resize(4, 0);
        for (size_t i = 0; i < 4; ++i)
            record.subnet.push_back(record.address[i] & netmask[i]);
        BLOG_PRINTF(BC_SOCK, BL_DBG3, "Found IPv4 subnet address[%d.%d.%d.%d]\n", record.subnet[0],
                    record.subnet[1], record.subnet[2], record.subnet[3]);
    } else if (record.address.size() == 16) {
        record.subnet.assign(record.address.begin() + 6, record.address.begin() + 8);
        BLOG_PRINTF(BC_SOCK, BL_DBG3, "Found IPv6 subnet address[%02x%02x]\n", record.subnet[0], record.subnet[1]);
    } else {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "extractSubnetAddress - Invalid IP address size[%lu] - Aborting\n",
                    static_cast<unsigned long>(record.address.size()));
    }
}

bool netmaskFromPrefix(const net::NetworkInterface& record, std::vector<uint8_t>& netmask)
{
    if (record.address.size() != 4)
        return false;
    netmask.clear();
    unsigned bits = record.prefixLength;
    while (bits >= 8) {
        netmask.push_back(0xFF);
        bits -= 8;
    }
    if (bits > 0)
        netmask.push_back(static_cast<uint8_t>(0xFF << (8 - bits)));
    while (netmask.size() < 4)
        netmask.push_back(0);
    return true;
}

bool prefixLengthFromNetmask(const std::vector<uint8_t>& netmask, uint16_t& prefixLength)
{
    if (netmask.size() != 4 && netmask.size() != 16)
        return false;
    uint16_t length = 0;
    for (uint8_t byte : netmask) {
        if (byte == 0xFF) {
            length += 8;
            continue;
        }
        for (int bit = 7; bit >= 0 && (byte & (1 << bit)) != 0; --bit)
            ++length;
        break;
    }
    prefixLength = length;
    return true;
}
