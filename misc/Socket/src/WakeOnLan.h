// Wake-on-LAN: magic packets sent to the broadcast address of every interface.
#pragma once

#include <string>
#include <vector>

#include "misc/Socket/src/NetAddress.h"

// Six 0xFF bytes, the hardware address 16 times, then the password. Empty
// for an address shorter than 6 bytes (it cannot be repeated whole).
std::string generateMagicPacket(const HardwareAddress& hardwareAddress, const std::string& password);

// Sends every address's packet to UDP port 7 of every interface's broadcast
// address. Returns the number of packets sent; failures are only logged.
int sendWakeupMessage(const std::vector<HardwareAddress>& hardwareAddresses, const std::string& password);
