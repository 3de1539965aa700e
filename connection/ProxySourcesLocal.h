// The proxy sources the user sets up on this machine: the environment
// (http_proxy and its relatives, no_proxy) and the proxy preferences of each
// Firefox profile. Both read outside text as data, with bounded sizes, and
// write nothing.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "connection/ProxyConfig.h"

namespace net {

// Reads the environment at every call.
class ProxyConfigServiceLinux : public ProxyConfigService {
public:
    static bool Available() { return true; }
    bool GetProxyConfig(ProxyConfig& config) override;
    bool userNamed() const override { return true; }

    // The work of GetProxyConfig on given values; a null value is unset.
    static bool configFrom(const char* httpProxy, const char* noProxy, ProxyConfig& config);
    // The proxy value with any user information removed; false when the
    // value cannot be used (an "@" before its "://").
    static bool stripUserInfo(std::string& value);
    // no_proxy (comma or blank separated, "*", ".domain", "domain", host:port)
    // as the bypass patterns of the detection (";" separated wildcards).
    static std::string bypassFromNoProxy(std::string_view noProxy);
};

struct FirefoxProfile {
    std::string name;
    std::string path;
    bool isUsable() const;
};

class ProxyConfigServiceFirefox : public ProxyConfigService {
public:
    // Files larger than these are not read.
    static constexpr size_t kMaxProfilesIni = 1u << 20;
    static constexpr size_t kMaxPrefsJs = 16u << 20;
    static constexpr size_t kLinePiece = 1023;

    explicit ProxyConfigServiceFirefox(const FirefoxProfile& profile) : profile_(profile) {}

    // profiles.ini can be read.
    static bool Available();
    // The usable profiles of profiles.ini, in file order.
    static std::vector<FirefoxProfile> Profiles();
    bool GetProxyConfig(ProxyConfig& config) override;
    bool userNamed() const override { return true; }

    // Reads the profile's prefs.js into config.
    static bool readPrefs(const FirefoxProfile& profile, ProxyConfig& config);
    // The "network.proxy." preferences of a prefs.js text.
    static std::map<std::string, std::string> parsePrefs(std::string_view text);
    // The configuration the preferences describe; false for none.
    static bool configFromPrefs(const std::map<std::string, std::string>& prefs, ProxyConfig& config);
    // The profiles a profiles.ini text names; dir holds the file (ends in "/").
    static std::vector<FirefoxProfile> profilesFromIni(std::string_view text, const std::string& dir);
    // profiles.ini under $HOME (or $home); empty when neither is set.
    static std::string profilesIniPath();

    const FirefoxProfile& profile() const { return profile_; }

private:
    FirefoxProfile profile_;
};

// Registers the environment and Firefox listers with setProxySourceLister.
void installLocalProxySources();

}  // namespace net
