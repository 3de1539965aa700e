// A manually configured proxy: kind, host and port as in net::ProxySpec,
// a user name and a password.
#pragma once

#include "misc/util/escaped_map.h"

#include <cstdint>
#include <string>

class ManualProxyInfo {
public:
    enum Kind { kNone = 0, kDirect = 1, kHttp = 2, kSocks4 = 3, kSocks5 = 4 };

    Kind kind = kNone;
    std::string host;
    uint16_t port = 0;
    std::string user;
    std::string password;

    // "pl" = the proxy as a URI, "pu" = user, "pw" = password; nothing
    // without a proxy. Carries the password: keep it out of logs.
    StringMap toMap() const
    {
        StringMap m;
        if (kind == kNone)
            return m;
        m["pl"] = toUri();
        if (!user.empty())
            m["pu"] = user;
        if (!password.empty())
            m["pw"] = password;
        return m;
    }
    // Without "pl" the proxy is empty; a "pl" that does not parse gives a
    // proxy of kind none, and "pu" and "pw" are still taken.
    static ManualProxyInfo fromMap(const StringMap& m)
    {
        ManualProxyInfo r;
        auto pl = m.find("pl");
        if (pl == m.end())
            return r;
        r.parseUri(pl->second);
        if (auto it = m.find("pu"); it != m.end())
            r.user = it->second;
        if (auto it = m.find("pw"); it != m.end())
            r.password = it->second;
        return r;
    }

    // net::ProxySpec::toURI: an HTTP proxy without scheme, "socks4://",
    // "socks5://", "direct://".
    std::string toUri() const;

    friend bool operator==(const ManualProxyInfo& a, const ManualProxyInfo& b)
    {
        if (a.kind != b.kind)
            return false;
        if (a.kind != kDirect && (a.host != b.host || a.port != b.port))
            return false;
        return a.user == b.user && a.password == b.password;
    }
    friend bool operator!=(const ManualProxyInfo& a, const ManualProxyInfo& b) { return !(a == b); }

private:
    // net::ProxySpec::fromURI with HTTP for a text without scheme; false
    // (kind none) for a text it refuses.
    bool parseUri(const std::string& uri);
};
