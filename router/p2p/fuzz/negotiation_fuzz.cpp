// The texts a peer's manager and task send: requests, directions, ports and
// interface lists. Reading them never fails badly; a request read back
// formats to a request that reads the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "misc/Socket/src/NetworkInterface.h"
#include "router/p2p/P2PErrors.h"
#include "router/p2p/P2PNegotiation.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    mrs::P2PRequest request;
    std::string error;
    if (mrs::parseP2PRequest(text, request, error)) {
        mrs::P2PRequest again;
        const std::string formatted = mrs::formatP2PRequest(request.local, static_cast<uint32_t>(request.direction),
                                                            request.address);
        if (!mrs::parseP2PRequest(formatted, again, error) || again.address != request.address ||
            again.direction != request.direction || again.local != request.local)
            std::abort();
    }
    const int32_t theirs = mrs::parseP2PInt(text);
    try {
        mrs::p2pThisSideAccepts(3, theirs, 1, 2);
    } catch (const mrs::p2p_exception&) {
    }
    (void)mrs::parseP2PPort(text);
    net::NetworkInterfaceList interfaces;
    net::deserializeInterfaces(text, interfaces);
    return 0;
}
