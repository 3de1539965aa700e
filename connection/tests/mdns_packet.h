// mDNS replies built by hand, and the origin of a datagram from the local
// network, for the mDNS tests and benchmarks.
#pragma once

#include "connection/MDNS.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstdint>
#include <string>
#include <vector>

namespace mdnstest {

// A reply datagram built by hand.
struct Packet {
    std::vector<uint8_t> b;
    explicit Packet(uint16_t flags = 0x8400, uint16_t an = 0, uint16_t ns = 0, uint16_t ar = 0, uint16_t qd = 0)
    {
        put16(0);
        put16(flags);
        put16(qd);
        put16(an);
        put16(ns);
        put16(ar);
    }
    void put16(uint16_t v)
    {
        b.push_back(uint8_t(v >> 8));
        b.push_back(uint8_t(v));
    }
    static std::vector<uint8_t> name(const std::string& n)
    {
        std::vector<uint8_t> out;
        size_t start = 0;
        while (start < n.size()) {
            size_t dot = n.find('.', start);
            if (dot == std::string::npos)
                dot = n.size();
            out.push_back(uint8_t(dot - start));
            out.insert(out.end(), n.begin() + long(start), n.begin() + long(dot));
            start = dot + 1;
        }
        out.push_back(0);
        return out;
    }
    void rr(const std::vector<uint8_t>& owner, uint16_t type, const std::vector<uint8_t>& data)
    {
        b.insert(b.end(), owner.begin(), owner.end());
        put16(type);
        put16(1);
        put16(0);
        put16(120);
        put16(uint16_t(data.size()));
        b.insert(b.end(), data.begin(), data.end());
    }
    void rr(const std::string& owner, uint16_t type, const std::vector<uint8_t>& data) { rr(name(owner), type, data); }
};

inline std::vector<uint8_t> srvData(uint16_t port, const std::string& target)
{
    std::vector<uint8_t> d{0, 1, 0, 2, uint8_t(port >> 8), uint8_t(port)};
    const auto n = Packet::name(target);
    d.insert(d.end(), n.begin(), n.end());
    return d;
}

inline std::vector<uint8_t> aData(const char* text)
{
    in_addr a{};
    ::inet_pton(AF_INET, text, &a);
    const auto* p = reinterpret_cast<const uint8_t*>(&a);
    return {p[0], p[1], p[2], p[3]};
}

inline std::vector<uint8_t> txtData(const std::vector<std::string>& strings)
{
    std::vector<uint8_t> d;
    for (const std::string& s : strings) {
        d.push_back(uint8_t(s.size()));
        d.insert(d.end(), s.begin(), s.end());
    }
    return d;
}

inline mdns_cpp::Origin lanOrigin(const char* sender = "192.0.2.99", uint16_t port = 5353)
{
    mdns_cpp::Origin o;
    auto* s = reinterpret_cast<sockaddr_in*>(&o.sender);
    s->sin_family = AF_INET;
    s->sin_port = htons(port);
    ::inet_pton(AF_INET, sender, &s->sin_addr);
    auto* l = reinterpret_cast<sockaddr_in*>(&o.local);
    l->sin_family = AF_INET;
    ::inet_pton(AF_INET, "192.0.2.1", &l->sin_addr);
    auto* m = reinterpret_cast<sockaddr_in*>(&o.netmask);
    m->sin_family = AF_INET;
    ::inet_pton(AF_INET, "255.255.255.0", &m->sin_addr);
    return o;
}

} // namespace mdnstest
