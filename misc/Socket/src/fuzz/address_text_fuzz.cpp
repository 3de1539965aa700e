// The address-text parsers: host:port, IP numbers, hardware addresses, the
// interface record text and service names. Round trips are checked where
// the text form is canonical.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "misc/Socket/src/NetAddress.h"
#include "misc/Socket/src/NetworkInterface.h"
#include "misc/Socket/src/ServiceName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    net::HostPortPair pair;
    if (parseHostPortPair(text, pair)) {
        if (pair.host.empty() || pair.port == 0)
            std::abort();
    }
    std::string host;
    int port = 0;
    splitHostAndPort(text, host, port);

    IPNumber number;
    const IPTextKind kind = parseIPNumber(text, number);
    if (kind == kIPTextIPv4 || kind == kIPTextIPv6) {
        // Four-character texts ("::ff") always read as a subnet identifier.
        const std::string back = addressBytesToString(number);
        IPNumber again;
        if (back.size() != 4 && (parseIPNumber(back, again) != kind || again != number))
            std::abort();
    } else if (kind == kIPTextInvalid && !number.empty()) {
        std::abort();
    }

    HardwareAddress hw;
    if (parseAddressBytes(text, hw) && hw.size() > 6)
        std::abort();
    if (hw.size() == 6) {
        HardwareAddress again;
        if (!parseAddressBytes(hardwareAddressToString(hw), again) || again != hw)
            std::abort();
    }

    net::NetworkInterface record;
    net::deserializeInterface(text, record);
    net::NetworkInterfaceList list;
    net::deserializeInterfaces(text, list);
    net::serializeInterfaces(list);

    try {
        CNetworkServiceName name(text);
        (void)name.toString();
    } catch (const std::runtime_error&) {
    }
    return 0;
}
