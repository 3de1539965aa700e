#include "misc/Socket/src/InterfaceEnum.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <map>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <netpacket/packet.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"

namespace {

constexpr size_t kHeader = 16;       // struct nlmsghdr
constexpr size_t kRouteHeader = 12;  // struct rtmsg

size_t align4(size_t n)
{
    return (n + 3) & ~static_cast<size_t>(3);
}

uint32_t readU32(const uint8_t* p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

uint16_t readU16(const uint8_t* p)
{
    uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

// Examines one route message; true when it is the default route.
bool parseRoutes(const uint8_t* msg, size_t length, IPNumber& gateway)
{
    BLOG_TRACE(BC_SOCK, BL_DBG3);
    if (length < kHeader + kRouteHeader || readU16(msg + 4) != RTM_NEWROUTE)
        return false;
    const uint8_t family = msg[kHeader];
    const uint8_t table = msg[kHeader + 4];
    if ((family != AF_INET && family != AF_INET6) || table != RT_TABLE_MAIN)
        return false;
    const size_t addressSize = family == AF_INET ? 4 : 16;
    bool hasDestination = false;
    IPNumber gw;
    size_t pos = kHeader + kRouteHeader;
    while (length - pos >= 4) {
        const size_t attrLength = readU16(msg + pos);
        const uint16_t type = readU16(msg + pos + 2);
        if (attrLength < 4 || attrLength > length - pos)
            break;
        const uint8_t* value = msg + pos + 4;
        const size_t valueLength = attrLength - 4;
        if (type == RTA_DST)
            hasDestination = true;
        else if (type == RTA_GATEWAY && valueLength >= addressSize)
            gw.assign(value, value + addressSize);
        pos += std::min(align4(attrLength), length - pos);
    }
    if (hasDestination)
        return false;
    gateway = gw;
    return true;
}

const char* errText()
{
    return std::strerror(errno);
}

}  // namespace

bool findDefaultRoute(const uint8_t* data, size_t length, IPNumber& gateway)
{
    size_t pos = 0;
    while (data != nullptr && length - pos >= kHeader) {
        const size_t msgLength = readU32(data + pos);
        if (msgLength < kHeader || msgLength > length - pos)
            break;
        if (parseRoutes(data + pos, msgLength, gateway))
            return true;
        pos += std::min(align4(msgLength), length - pos);
    }
    return false;
}

void getDefaultGatewayIp(IPNumber& gateway)
{
    BLOG_TRACE(BC_SOCK, BL_DBG3);
    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_ROUTE);
    if (fd < 0) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "Error: socket - Socket creation failed: %d[%s]\n", errno, errText());
        return;
    }
    uint8_t request[28] = {};
    const uint32_t requestLength = 28;
    const uint16_t type = RTM_GETROUTE;
    const uint16_t flags = NLM_F_REQUEST | NLM_F_DUMP;
    const uint32_t pid = static_cast<uint32_t>(getpid());
    std::memcpy(request, &requestLength, 4);
    std::memcpy(request + 4, &type, 2);
    std::memcpy(request + 6, &flags, 2);
    std::memcpy(request + 12, &pid, 4);
    if (::send(fd, request, sizeof request, 0) != static_cast<ssize_t>(sizeof request)) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "Error - getDefaultGatewayIp - Write to socket failed: %d[%s]\n", errno,
                    errText());
        ::close(fd);
        return;
    }

    {
        static int readCounter = 0;
        BlogTrace readTrace(&readCounter, "readNetlinkSocket", BC_SOCK, BL_DBG3);
        // Each datagram is examined as it arrives, so a routing table of any
        // size is read to its end (or to its first default route) without
        // holding the whole dump.
        std::vector<uint8_t> buffer(64 * 1024);
        for (;;) {
            ssize_t n = ::recv(fd, buffer.data(), buffer.size(), MSG_PEEK | MSG_TRUNC);
            if (n > 0 && static_cast<size_t>(n) > buffer.size())
                buffer.resize(static_cast<size_t>(n));
            n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0) {
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "Error - readNetlinkSocket: recv failed: %d[%s]\n", errno,
                            errText());
                break;
            }
            const size_t got = static_cast<size_t>(n);
            const uint32_t firstLength = got >= kHeader ? readU32(buffer.data()) : 0;
            const uint16_t firstType = got >= kHeader ? readU16(buffer.data() + 4) : 0;
            if (got < kHeader || firstLength < kHeader || firstLength > got || firstType == NLMSG_ERROR) {
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "Error - readNetlinkSocket: invalid message received: %d[%s]\n",
                            errno, errText());
                break;
            }
            if (firstType == NLMSG_DONE)
                break;
            if (findDefaultRoute(buffer.data(), got, gateway))
                break;
            if ((readU16(buffer.data() + 6) & NLM_F_MULTI) == 0)
                break;
        }
    }
    ::close(fd);
}

bool getMacAddress(const IPNumber& ip, const std::string& interfaceName, HardwareAddress& hardware)
{
    BLOG_TRACE(BC_SOCK, BL_DBG3);
    if (blogEnabled(BC_SOCK, BL_DBG3))
        blogPrintf(BC_SOCK, BL_DBG3, "Getting MAC address for IP[%s]\n", addressBytesToString(ip).c_str());
    if (ip.size() != 4 && ip.size() != 16)
        return false;
    arpreq request;
    std::memset(&request, 0, sizeof request);
    const int family = ip.size() == 4 ? AF_INET : AF_INET6;
    request.arp_pa.sa_family = static_cast<sa_family_t>(family);
    // The ARP table holds IPv4 entries only; an IPv6 socket address would not
    // even fit the request, so its query is left to fail in the kernel.
    if (family == AF_INET)
        std::memcpy(&reinterpret_cast<sockaddr_in*>(&request.arp_pa)->sin_addr, ip.data(), 4);
    request.arp_ha.sa_family = ARPHRD_ETHER;
    std::strncpy(request.arp_dev, interfaceName.c_str(), sizeof request.arp_dev - 1);

    const int fd = ::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "getMacAddress: Unable to create DGRAM socket - %d[%s]\n", errno, errText());
        return false;
    }
    if (ioctl(fd, SIOCGARP, &request) != 0) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "getMacAddress: SIOCGARP ioctl failed on socket[%d] - %d[%s]\n", fd, errno,
                    errText());
        ::close(fd);
        return false;
    }
    const auto* p = reinterpret_cast<const uint8_t*>(request.arp_ha.sa_data);
    hardware.insert(hardware.end(), p, p + 6);
    ::close(fd);
    return true;
}

bool EnumerateNetworkInterfaces(net::NetworkInterfaceList& list)
{
    BLOG_TRACE(BC_SOCK, BL_DBG1);
    ifaddrs* all = nullptr;
    if (getifaddrs(&all) != 0) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "getifaddrs failed - %d[%s]\n", errno, errText());
        return false;
    }
    const bool ipv6 = isIPv6EnabledForSite();
    BLOG_PRINTF(BC_SOCK, BL_DBG3, "IPv6 support enabled flag[%d]\n", ipv6 ? 1 : 0);
    list.clear();

    IPNumber gateway;
    HardwareAddress gatewayHardware;
    std::map<std::string, HardwareAddress> hardwareByName;

    try {
        for (ifaddrs* ifa = all; ifa != nullptr; ifa = ifa->ifa_next) {
            BLOG_PRINTF(BC_SOCK, BL_DBG3, "Processing interface[%s]\n", ifa->ifa_name);
            if ((ifa->ifa_flags & IFF_UP) == 0) {
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Skipping this interface because it is down\n");
                continue;
            }
            if ((ifa->ifa_flags & IFF_LOOPBACK) != 0) {
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Skipping this interface because it is a loopback\n");
                continue;
            }
            if (ifa->ifa_addr == nullptr) {
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Skipping this interface because there is no address pointer\n");
                continue;
            }
            const int family = ifa->ifa_addr->sa_family;
            socklen_t length = 0;
            if (family == AF_PACKET) {
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Found an AF_PACKET interface record\n");
                const auto* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
                const size_t n = std::min<size_t>(ll->sll_halen, 6);
                HardwareAddress hw(ll->sll_addr, ll->sll_addr + n);
                hardwareByName[ifa->ifa_name] = hw;
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Found MAC address[%s]\n", hardwareAddressToString(hw).c_str());
                continue;
            }
            if (family == AF_INET6) {
                if (!ipv6) {
                    BLOG_PRINTF(BC_SOCK, BL_DBG3,
                                "  Skipping this interface because it is IPv6 and support is not enabled\n");
                    continue;
                }
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Found an AF_INET6 interface record\n");
                const auto* a6 = &reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr)->sin6_addr;
                const auto* b = reinterpret_cast<const uint8_t*>(a6);
                if (IN6_IS_ADDR_LOOPBACK(a6) || (b[0] == 0xFE && (b[1] & 0xC0) == 0x80)) {
                    BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Skipping this interface because it is an IPv6 loopback\n");
                    continue;
                }
                length = sizeof(sockaddr_in6);
            } else if (family == AF_INET) {
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Found an AF_INET interface record\n");
                const auto* a4 = &reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr)->sin_addr;
                if (a4->s_addr == htonl(INADDR_LOOPBACK)) {
                    BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Skipping this interface because it is an IPv4 loopback\n");
                    continue;
                }
                length = sizeof(sockaddr_in);
            } else {
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Skipping this interface - unrecognized family[%d]\n", family);
                continue;
            }

            net::NetworkInterface record;
            record.name = ifa->ifa_name;
            socketAddressToIPNumber(ifa->ifa_addr, length, record.address);
            IPNumber netmask;
            if (ifa->ifa_netmask != nullptr && socketAddressToIPNumber(ifa->ifa_netmask, length, netmask)
                && prefixLengthFromNetmask(netmask, record.prefixLength))
                BLOG_PRINTF(BC_SOCK, BL_DBG3, "  Prefix length[%d]\n", record.prefixLength);
            if (ifa->ifa_ifu.ifu_broadaddr != nullptr)
                socketAddressToIPNumber(ifa->ifa_ifu.ifu_broadaddr, length, record.broadcast);
            if (record.broadcast.empty() && family == AF_INET6)
                parseIPNumber("ff02::1", record.broadcast);
            if (blogEnabled(BC_SOCK, BL_DBG3))
                blogPrintf(BC_SOCK, BL_DBG3, "  Broadcast address[%s]\n",
                           addressBytesToString(record.broadcast).c_str());
            if (gateway.empty()) {
                getDefaultGatewayIp(gateway);
                if (blogEnabled(BC_SOCK, BL_DBG3))
                    blogPrintf(BC_SOCK, BL_DBG3, "  Default gateway IP address[%s]\n",
                               addressBytesToString(gateway).c_str());
            }
            if (gatewayHardware.empty()) {
                getMacAddress(gateway, record.name, gatewayHardware);
                if (blogEnabled(BC_SOCK, BL_DBG3))
                    blogPrintf(BC_SOCK, BL_DBG3, "  Default gateway hardware address[%s]\n",
                               hardwareAddressToString(gatewayHardware).c_str());
            }
            extractSubnetAddress(record);
            if (blogEnabled(BC_SOCK, BL_DBG3))
                blogPrintf(BC_SOCK, BL_DBG3, "  Subnet IP address[%s]\n", addressBytesToString(record.subnet).c_str());
            list.push_back(record);
        }
    } catch (...) {
        freeifaddrs(all);
        throw;
    }
    freeifaddrs(all);

    for (net::NetworkInterface& record : list) {
        auto it = hardwareByName.find(record.name);
        record.hardwareAddress = it == hardwareByName.end() ? HardwareAddress() : it->second;
        record.gatewayAddress = gateway;
        record.gatewayHardwareAddress = gatewayHardware;
        if (blogEnabled(BC_SOCK, BL_DBG3)) {
            const std::string address = addressBytesToString(record.address);
            blogPrintf(BC_SOCK, BL_DBG3, "  Associating interface[%s-%s] with hardware address[%s]\n",
                       record.name.c_str(), address.c_str(), hardwareAddressToString(record.hardwareAddress).c_str());
            blogPrintf(BC_SOCK, BL_DBG3, "  Associating interface[%s-%s] with gateway IP address[%s]\n",
                       record.name.c_str(), address.c_str(), addressBytesToString(gateway).c_str());
            blogPrintf(BC_SOCK, BL_DBG3, "  Associating interface[%s-%s] with gateway hardware address[%s]\n",
                       record.name.c_str(), address.c_str(), hardwareAddressToString(gatewayHardware).c_str());
        }
    }
    return true;
}
