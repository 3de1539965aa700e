// How the proxy machinery names a proxy (scheme, host and port) in its URI
// and PAC text forms, what a configuration source reports, and the list of
// configuration sources.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "misc/Socket/src/NetAddress.h"

namespace net {

class ProxySpec {
public:
    enum Scheme : int { kInvalid = 0, kDirect = 1, kHttp = 2, kSocks4 = 3, kSocks5 = 4 };

    ProxySpec() = default;
    ProxySpec(int scheme, const HostPortPair& hostPort) : scheme(scheme), hostPort(hostPort) {}

    // Text forms; scheme 0 when the text cannot be used (with one ERROR line).
    static ProxySpec fromURI(const std::string& text, int defaultScheme);
    static ProxySpec fromURI(const char* begin, const char* end, int defaultScheme);
    static ProxySpec fromPac(const std::string& text);
    static ProxySpec fromPac(const char* begin, const char* end);
    static ProxySpec parseHostAndPort(int scheme, const char* begin, const char* end);
    // -1 for a scheme without one.
    static int defaultPort(int scheme);

    // Empty (and one ERROR line) for an invalid proxy.
    std::string toURI() const;
    std::string toPac() const;

    bool isValid() const { return scheme >= kDirect && scheme <= kSocks5; }
    bool isDirect() const { return scheme == kDirect; }

    // Direct proxies are equal whatever their host and port.
    static int compare(const ProxySpec& a, const ProxySpec& b);
    friend bool operator<(const ProxySpec& a, const ProxySpec& b) { return compare(a, b) < 0; }
    friend bool operator==(const ProxySpec& a, const ProxySpec& b) { return compare(a, b) == 0; }

    int scheme = kInvalid;
    HostPortPair hostPort;
};

class ProxyRuleSet {
public:
    enum Mode : int { kNoRules = 0, kSingle = 1, kPerScheme = 2 };

    // Replaces the rule set by what the text says.
    void parse(const std::string& text);
    // The slot serving a URL scheme word (any case); null for other words.
    ProxySpec* specForScheme(const std::string& word);

    int mode = kNoRules;
    ProxySpec single;
    ProxySpec forHttp;
    ProxySpec forHttps;
    ProxySpec forFtp;
    ProxySpec socksFallback;
};

struct ProxyConfig {
    bool autoDetect = false;
    std::string bypassList;
    std::string pacUrl;
    ProxyRuleSet rules;
};

// One configuration source (environment, an mDNS announcement, a Firefox
// profile).
class ProxyConfigService {
public:
    virtual ~ProxyConfigService() = default;
    // true when the source found a configuration; config is a new one.
    virtual bool GetProxyConfig(ProxyConfig& config) = 0;
    // The user named this source's proxies (environment, Firefox profile),
    // so they may be sent Basic; false for what the network announces.
    virtual bool userNamed() const { return false; }
};

typedef std::vector<std::shared_ptr<ProxyConfigService>> ProxyConfigServiceList;

// The sources themselves live with proxy detection; each kind registers the
// function that lists its sources here. A kind without a function adds
// nothing.
enum class ProxySourceKind { kEnvironment = 0, kMDNS = 1, kFirefox = 2 };
typedef std::function<ProxyConfigServiceList()> ProxySourceLister;
void setProxySourceLister(ProxySourceKind kind, ProxySourceLister lister);

// Environment, then every mDNS source, then every Firefox profile.
ProxyConfigServiceList createProxyConfigServices();
// The mDNS sources alone.
ProxyConfigServiceList createMDNSProxyConfigServices();

}  // namespace net
