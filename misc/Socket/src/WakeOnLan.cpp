/*
 * Builds wake-up packets and broadcasts them over UDP. The interfaces are enumerated once; then
 * each usable hardware address gets one packet, which is sent separately to every interface that
 * has a broadcast address. A failure skips only the address or interface concerned, so the
 * returned count is one of single sends: two addresses on three interfaces give at most 6.
 */
#include "misc/Socket/src/WakeOnLan.h"

#include "logging/blog.h"
#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/Socket/src/UDPSocket.h"
#include "misc/util/clocks.h"

std::string generateMagicPacket(const HardwareAddress& hardwareAddress, const std::string& password)
{
    BLOG_TRACE(BC_SOCK, BL_DBG3);
    if (hardwareAddress.empty()) {
        BLOG_PRINTF(BC_SOCK, BL_WARNING, "Cannot generate magic packet for empty hardware address\n");
        return std::string();
    }
    if (hardwareAddress.size() < 6) {
        // A partly read address would be repeated with bytes it does not have.
        BLOG_PRINTF(BC_SOCK, BL_WARNING, "Cannot generate magic packet for a hardware address of %u bytes\n",
                    static_cast<unsigned>(hardwareAddress.size()));
        return std::string();
    }
    std::string packet(6, '\xFF');
    // 6 + 16 * 6 = 102 bytes come before the password, so a 6-byte password makes a packet of 108
    // bytes. Of a longer hardware address only the first 6 bytes are used.
    packet.reserve(102 + password.size());
    for (int i = 0; i < 16; ++i)
        packet.append(reinterpret_cast<const char*>(hardwareAddress.data()), 6);
    packet += password;
    return packet;
}

int sendWakeupMessage(const std::vector<HardwareAddress>& hardwareAddresses, const std::string& password)
{
    BLOG_TRACE(BC_SOCK, BL_DBG3);
    net::NetworkInterfaceList interfaces;
    if (!EnumerateNetworkInterfaces(interfaces)) {
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "Unable to enumerate network interfaces on current machine.\n");
        return 0;
    }
    int sent = 0;
    for (const HardwareAddress& address : hardwareAddresses) {
        if (address.empty()) {
            BLOG_PRINTF(BC_SOCK, BL_DBG3, "Found blank hardware address - skipping it.\n");
            continue;
        }
        // The check avoids formatting the address when the level is off. The log shows only
        // whether a password was given, not its text.
        if (blogEnabled(BC_SOCK, BL_DBG1))
            blogPrintf(BC_SOCK, BL_DBG1, "Generating magic packet for destination[%s] with password[%s]\n",
                       hardwareAddressToString(address).c_str(), password.empty() ? "<No Password>" : "*******");
        const std::string packet = generateMagicPacket(address, password);
        // A non-blank address of fewer than 6 bytes passes the check above and is dropped here.
        if (packet.empty()) {
            BLOG_PRINTF(BC_SOCK, BL_WARNING, "Skipping this address since the packet generation failed\n");
            continue;
        }
        for (const net::NetworkInterface& record : interfaces) {
            // Loopback and point-to-point interfaces commonly have no broadcast address.
            if (record.broadcast.empty()) {
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "No broadcast address for network interface[%s]\n",
                            record.name.c_str());
                continue;
            }
            std::string target;
            if (!addressBytesToString(record.broadcast, target)) {
                BLOG_PRINTF(BC_SOCK, BL_WARNING,
                            "sendWakeupMessage - failed to convert broadcast IPNumber to literal\n");
                continue;
            }
            BLOG_PRINTF(BC_SOCK, BL_DBG1, "Writing magic packet to interface [%s] and broadcast address [%s]\n",
                        record.name.c_str(), target.c_str());
            try {
                // Linux refuses a send to a broadcast address unless SO_BROADCAST is set, hence
                // the flag. With throwOnError true, a short or failed send arrives as an
                // exception, so sent counts complete sends only.
                sendUDP(target, 7, packet.data(), static_cast<int>(packet.size()), kUDPBroadcast, true);
            } catch (const std::exception& e) {
                BLOG_PRINTF(BC_SOCK, BL_ERROR, "Failed to send magic packet -- %s\n", e.what());
                continue;
            }
            ++sent;
            // Failed sends skip this pause, because their paths continue with the next interface.
            clocks::sleep(clocks::Sec(0), 10);
        }
    }
    if (sent > 0)
        BLOG_PRINTF(BC_SOCK, BL_DBG1, "Sent %d wake up packets successfully\n", sent);
    else
        BLOG_PRINTF(BC_SOCK, BL_ERROR, "Was unable to send any wake up packets successfully\n");
    return sent;
}
