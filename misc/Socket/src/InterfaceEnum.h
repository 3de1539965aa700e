// The machine's usable interface addresses, its default gateway (from the
// kernel routing table) and ARP lookups.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "misc/Socket/src/NetworkInterface.h"

// One record per IPv4/IPv6 address of each interface that is up and not a
// loopback. false only when the interface list cannot be read (list unchanged).
bool EnumerateNetworkInterfaces(net::NetworkInterfaceList& list);

// The gateway of the first default route of the main table; unchanged when
// there is none or the dump fails.
void getDefaultGatewayIp(IPNumber& gateway);

// Appends the ARP table's hardware address for ip on that interface.
bool getMacAddress(const IPNumber& ip, const std::string& interfaceName, HardwareAddress& hardware);

// Walks the netlink messages of one route dump datagram (or a concatenation
// of them). true when a default route of the main table was found; its
// gateway bytes (possibly none) go to gateway. Never reads past length.
bool findDefaultRoute(const uint8_t* data, size_t length, IPNumber& gateway);
