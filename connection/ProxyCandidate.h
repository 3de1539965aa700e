// One way to reach one appliance destination.
#pragma once

#include <memory>

#include "connection/ProxyConfig.h"

class ICredential;

struct ProxyCandidate {
    net::ProxySpec proxy;
    net::HostPortPair destination;
    // Candidates that share a credential share this object.
    std::shared_ptr<ICredential> credential;
    // The user named this proxy (manual settings, environment, a Firefox
    // profile), so an HTTP proxy may be sent Basic; false for proxies found
    // on the network (PAC/WPAD, mDNS). Not part of the ordering.
    bool userNamed = false;

    ProxyCandidate() = default;
    ProxyCandidate(const net::ProxySpec& s, const net::HostPortPair& d, std::shared_ptr<ICredential> c = nullptr,
                   bool named = false)
        : proxy(s), destination(d), credential(std::move(c)), userNamed(named)
    {
    }

    // Proxy (direct proxies all equal), destination host and port, then the
    // credential object's address.
    friend bool operator<(const ProxyCandidate& a, const ProxyCandidate& b)
    {
        if (int c = net::ProxySpec::compare(a.proxy, b.proxy); c != 0)
            return c < 0;
        if (int c = a.destination.host.compare(b.destination.host); c != 0)
            return c < 0;
        if (a.destination.port != b.destination.port)
            return a.destination.port < b.destination.port;
        return std::less<const ICredential*>()(a.credential.get(), b.credential.get());
    }
    bool sameAs(const ProxyCandidate& o) const { return !(*this < o) && !(o < *this); }
};
