// A manually configured proxy. Least form; the connection team completes it.
#pragma once

#include "misc/util/escaped_map.h"

#include <cstdint>
#include <cstdlib>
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
    static ManualProxyInfo fromMap(const StringMap& m)
    {
        ManualProxyInfo r;
        auto pl = m.find("pl");
        if (pl == m.end() || !r.parseUri(pl->second))
            return ManualProxyInfo();
        if (auto it = m.find("pu"); it != m.end())
            r.user = it->second;
        if (auto it = m.find("pw"); it != m.end())
            r.password = it->second;
        return r;
    }

    std::string toUri() const
    {
        static const char* const kSchemes[] = {"", "direct", "http", "socks4", "socks5"};
        if (kind == kNone)
            return std::string();
        if (kind == kDirect)
            return "direct://";
        return std::string(kSchemes[kind]) + "://" + host + ":" + std::to_string(port);
    }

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
    bool parseUri(const std::string& uri)
    {
        static const struct {
            const char* scheme;
            Kind kind;
        } kSchemes[] = {{"direct://", kDirect}, {"http://", kHttp}, {"socks4://", kSocks4}, {"socks5://", kSocks5}};
        for (const auto& s : kSchemes) {
            const std::string scheme(s.scheme);
            if (uri.compare(0, scheme.size(), scheme) != 0)
                continue;
            kind = s.kind;
            if (kind == kDirect)
                return true;
            std::string rest = uri.substr(scheme.size());
            size_t colon = rest.rfind(':');
            if (colon == std::string::npos || colon == 0)
                return false;
            char* end = nullptr;
            long p = std::strtol(rest.c_str() + colon + 1, &end, 10);
            if (colon + 1 == rest.size() || *end != '\0' || p < 0 || p > 65535)
                return false;
            host = rest.substr(0, colon);
            port = static_cast<uint16_t>(p);
            return true;
        }
        return false;
    }
};
