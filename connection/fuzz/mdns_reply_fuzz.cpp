// mDNS replies from the network: reading never leaves the datagram, names
// stay within their bounds, and a refused reply leaves nothing behind that
// a proxy source could use.
#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "connection/MDNS.h"
#include "connection/tests/mdns_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const bool quiet = (mdns_cpp::setLogSink([](const std::string&) {}), true);
    (void)quiet;
    const mdns_cpp::Origin origin = mdnstest::lanOrigin("192.0.2.9", 0);

    mdns_cpp::QueryResult r;
    size_t records = 0;
    const bool taken = mdns_cpp::mDNS::digest(data, size, "_qzp-acme._tcp.local.", origin, r, &records);
    // Each record takes at least 11 bytes (a name byte and 10 of header).
    if (records * 11 > size)
        std::abort();
    if (r.ptrName.size() > mdns_cpp::mDNS::kMaxName || r.srv.target.size() > mdns_cpp::mDNS::kMaxName)
        std::abort();
    if (!taken && (!r.ipv4Address.empty() || r.srv.port != 0 || !r.txt.empty()))
        std::abort();
    if (taken) {
        net::ProxyConfig config;
        const bool proxy = net::ProxyConfigServiceMDNS(r).GetProxyConfig(config);
        if (proxy != !r.ipv4Address.empty())
            std::abort();
    }
    for (size_t at = 0; at < size && at < 64; ++at) {
        std::string name;
        size_t next = 0;
        if (mdns_cpp::mDNS::readName(data, size, at, name, &next) && (next > size || next <= at ||
                                                                       name.size() > mdns_cpp::mDNS::kMaxName))
            std::abort();
    }
    return 0;
}
