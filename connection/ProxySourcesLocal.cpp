#include "connection/ProxySourcesLocal.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <memory>

#include "config/IniDocument.h"
#include "logging/blog.h"

namespace net {
namespace {

bool startsWithNoCase(std::string_view text, std::string_view prefix)
{
    if (text.size() < prefix.size())
        return false;
    for (size_t i = 0; i < prefix.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(text[i])) != std::tolower(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// The whole file when it is a regular file of at most limit bytes.
bool readBounded(const std::string& path, size_t limit, std::string& out)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && static_cast<uint64_t>(st.st_size) <= limit;
    if (!ok && S_ISREG(st.st_mode))
        BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Firefox: %s is too large to read\n", path.c_str());
    out.clear();
    char buf[8192];
    while (ok) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        if (out.size() + static_cast<size_t>(n) > limit) {
            ok = false;
            break;
        }
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return ok;
}

const char* envValue(const char* lower, const char* upper)
{
    const char* v = std::getenv(lower);
    return v != nullptr ? v : std::getenv(upper);
}

}  // namespace

// ---- environment ------------------------------------------------------------------

bool ProxyConfigServiceLinux::stripUserInfo(std::string& value)
{
    // The last "@" ends the user information, whatever the password holds
    // ("@", "/", ":"): no piece of it may stay in the host (and so reach a
    // log line).
    const size_t scheme = value.find("://");
    const size_t at = value.rfind('@');
    if (at == std::string::npos)
        return true;
    if (scheme == std::string::npos) {
        value = value.substr(at + 1);
        return true;
    }
    if (scheme > at)
        return false;
    value = value.substr(0, scheme + 3) + value.substr(at + 1);
    return true;
}

std::string ProxyConfigServiceLinux::bypassFromNoProxy(std::string_view noProxy)
{
    std::string out;
    auto add = [&out](const std::string& pattern) {
        if (pattern.empty())
            return;
        if (!out.empty())
            out += ';';
        out += pattern;
    };
    size_t i = 0;
    while (i < noProxy.size()) {
        while (i < noProxy.size() && (noProxy[i] == ',' || noProxy[i] == ' ' || noProxy[i] == '\t'))
            ++i;
        size_t end = i;
        while (end < noProxy.size() && noProxy[end] != ',' && noProxy[end] != ' ' && noProxy[end] != '\t')
            ++end;
        std::string entry(noProxy.substr(i, end - i));
        i = end;
        if (entry.empty())
            continue;
        // ";" separates patterns: an entry holding one cannot be a host.
        if (entry.find(';') != std::string::npos)
            continue;
        if (entry == "*") {
            add("*");
            continue;
        }
        if (entry[0] == '.') {
            add("*" + entry);
            continue;
        }
        if (entry.compare(0, 2, "*.") == 0) {
            add(entry);
            add(entry.substr(2));
            continue;
        }
        add(entry);
        add("*." + entry);
    }
    return out;
}

bool ProxyConfigServiceLinux::configFrom(const char* httpProxy, const char* noProxy, ProxyConfig& config)
{
    if (httpProxy == nullptr)
        return false;
    std::string value(httpProxy);
    if (!stripUserInfo(value))
        return false;
    if (!value.empty() && value.back() == '/')
        value.pop_back();
    // An empty value (or a bare scheme) names no proxy; the rule parser
    // would read "http=" as a proxy host called "http".
    if (!value.empty() && value.compare(value.size() - std::min<size_t>(3, value.size()), 3, "://") != 0)
        config.rules.parse("http=" + value);
    if (noProxy != nullptr)
        config.bypassList = bypassFromNoProxy(noProxy);
    return true;
}

bool ProxyConfigServiceLinux::GetProxyConfig(ProxyConfig& config)
{
    // http_proxy first, as always; the tunnel to the appliance is HTTPS, so
    // a user who set only https_proxy (or all_proxy) means that one.
    const char* value = envValue("http_proxy", "HTTP_PROXY");
    if (value == nullptr)
        value = envValue("https_proxy", "HTTPS_PROXY");
    if (value == nullptr)
        value = envValue("all_proxy", "ALL_PROXY");
    return configFrom(value, envValue("no_proxy", "NO_PROXY"), config);
}

// ---- Firefox ----------------------------------------------------------------------

bool FirefoxProfile::isUsable() const
{
    return !path.empty() && ::access((path + "/prefs.js").c_str(), R_OK) == 0;
}

std::string ProxyConfigServiceFirefox::profilesIniPath()
{
    const char* home = std::getenv("HOME");
    if (home == nullptr)
        home = std::getenv("home");
    if (home == nullptr)
        return std::string();
    return std::string(home) + "/.mozilla/firefox/" + "/profiles.ini";
}

bool ProxyConfigServiceFirefox::Available()
{
    const std::string path = profilesIniPath();
    return !path.empty() && ::access(path.c_str(), R_OK) == 0;
}

std::vector<FirefoxProfile> ProxyConfigServiceFirefox::profilesFromIni(std::string_view text, const std::string& dir)
{
    std::vector<FirefoxProfile> out;
    const config::IniDocument doc = config::IniDocument::parse(text);
    for (const std::string& section : doc.sectionNames()) {
        if (section.find('\\') != std::string::npos || !startsWithNoCase(section, "Profile"))
            continue;
        const std::string* name = doc.find(section, "Name");
        const std::string* path = doc.find(section, "Path");
        if (name == nullptr || name->empty() || path == nullptr || path->empty())
            continue;
        const std::string* relative = doc.find(section, "IsRelative");
        FirefoxProfile p;
        p.name = *name;
        p.path = (relative != nullptr && *relative == "1") ? dir + *path : *path;
        struct stat st {};
        if (::stat(p.path.c_str(), &st) != 0)
            continue;
        out.push_back(p);
    }
    return out;
}

std::vector<FirefoxProfile> ProxyConfigServiceFirefox::Profiles()
{
    std::vector<FirefoxProfile> out;
    const std::string path = profilesIniPath();
    if (path.empty())
        return out;
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path.c_str(), nullptr), &std::free);
    if (!real)
        return out;
    std::string text;
    if (!readBounded(real.get(), kMaxProfilesIni, text))
        return out;
    std::string dir(real.get());
    dir.erase(dir.rfind('/') + 1);
    for (const FirefoxProfile& p : profilesFromIni(text, dir))
        if (p.isUsable())
            out.push_back(p);
    return out;
}

std::map<std::string, std::string> ProxyConfigServiceFirefox::parsePrefs(std::string_view text)
{
    static const std::string_view kOpen = "user_pref(\"";
    std::map<std::string, std::string> prefs;
    size_t pos = 0;
    while (pos < text.size()) {
        const size_t lf = text.find('\n', pos);
        if (lf == std::string_view::npos)
            break;  // a last line without a line feed is not read
        std::string_view line = text.substr(pos, lf - pos);
        pos = lf + 1;
        // The reader's pieces hold 1022 characters and the line feed.
        if (line.size() > kLinePiece - 1) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_WARNING, "Skipping overlong line in Firefox proxy config\n");
            continue;
        }
        while (!line.empty() && std::isspace(static_cast<unsigned char>(line.back())))
            line.remove_suffix(1);
        if (line.empty() || line[0] == '#' || line.substr(0, 2) == "/*" ||
            (line.size() >= 2 && std::isspace(static_cast<unsigned char>(line[0])) && line[1] == '*'))
            continue;
        bool parsed = false;
        std::string name;
        std::string value;
        if (line.substr(0, kOpen.size()) == kOpen) {
            const size_t nameEnd = line.find('"', kOpen.size());
            if (nameEnd != std::string_view::npos && nameEnd > kOpen.size() && nameEnd + 1 < line.size() &&
                line[nameEnd + 1] == ',') {
                size_t v = nameEnd + 2;
                while (v < line.size() && std::isspace(static_cast<unsigned char>(line[v])))
                    ++v;
                size_t vEnd = line.find(')', v);
                if (vEnd == std::string_view::npos)
                    vEnd = line.size();
                if (vEnd > v) {
                    name.assign(line.substr(kOpen.size(), nameEnd - kOpen.size()));
                    value.assign(line.substr(v, vEnd - v));
                    parsed = true;
                }
            }
        }
        if (!parsed) {
            if (blogEnabled(BC_SOCK_PROXY, BL_DBG1))
                blogPrintf(BC_SOCK_PROXY, BL_DBG1, "Firefox: Unparsed pref: %s\n", std::string(line).c_str());
            continue;
        }
        if (value.size() > 1 && value[0] == '"')
            value = value.substr(1, value.size() - 2);
        if (startsWithNoCase(name, "network.proxy."))
            prefs[name] = value;
    }
    return prefs;
}

bool ProxyConfigServiceFirefox::configFromPrefs(const std::map<std::string, std::string>& prefs, ProxyConfig& config)
{
    auto get = [&prefs](const char* key) {
        auto it = prefs.find(key);
        return it == prefs.end() ? std::string() : it->second;
    };
    auto port = [&get](const char* key) {
        std::string p = get(key);
        return p == "0" ? std::string() : p;
    };
    const std::string type = get("network.proxy.type");
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox: Detected proxy type: %s\n", type.c_str());
    if (type.empty() || type == "0" || type == "3") {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  DIRECT proxy detected\n");
        return true;
    }
    if (type == "5") {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox: Proxy configured to use system settings\n");
        return true;
    }
    if (type == "4") {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  WPAD proxy detected\n");
        config.autoDetect = true;
        return true;
    }
    if (type == "2") {
        config.pacUrl = get("network.proxy.autoconfig_url");
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  PAC proxy detected: %s\n", config.pacUrl.c_str());
        return true;
    }
    if (type != "1") {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_INFO, "Firefox: Unrecognized proxy type: %s\n", type.c_str());
        return false;
    }
    std::string http = get("network.proxy.http");
    const std::string httpPort = port("network.proxy.http_port");
    if (!http.empty() && !httpPort.empty())
        http += ":" + httpPort;
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  HTTP Proxy: %s\n", http.c_str());
    const std::string share = get("network.proxy.share_proxy_settings");
    std::string rules;
    if (share == "true" || share == "1") {
        rules = http;
    } else {
        if (!http.empty())
            rules = "http=" + http;
        const std::string ssl = get("network.proxy.ssl");
        const std::string sslPort = port("network.proxy.ssl_port");
        if (!ssl.empty())
            rules += ";https=" + ssl + (sslPort.empty() ? "" : ":" + sslPort);
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  HTTPS Proxy: %s[:%s]\n", ssl.c_str(), sslPort.c_str());
        const std::string ftp = get("network.proxy.ftp");
        const std::string ftpPort = port("network.proxy.ftp_port");
        if (!ftp.empty())
            rules += ";ftp=" + ftp + (ftpPort.empty() ? "" : ":" + ftpPort);
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  FTP Proxy: %s[:%s]\n", ftp.c_str(), ftpPort.c_str());
        std::string version = get("network.proxy.socks_version");
        if (version.empty())
            version = "4";
        const std::string socks = get("network.proxy.socks");
        const std::string socksPort = port("network.proxy.socks_port");
        if (!socks.empty())
            rules += ";socks=socks" + version + "://" + socks + (socksPort.empty() ? "" : ":" + socksPort);
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  SOCKS Proxy: %s%s[:%s]\n", socks.c_str(), version.c_str(),
                    socksPort.c_str());
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG1, "Firefox:  Proxy String: %s\n", rules.c_str());
    if (rules.empty())
        return false;
    config.rules.parse(rules);
    return true;
}

bool ProxyConfigServiceFirefox::readPrefs(const FirefoxProfile& profile, ProxyConfig& config)
{
    std::string text;
    if (!readBounded(profile.path + "/prefs.js", kMaxPrefsJs, text))
        return false;
    const auto prefs = parsePrefs(text);
    BLOG_PRINTF(BC_SOCK_PROXY, BL_INFO, "Firefox: Read profile: %s\n", profile.name.c_str());
    return configFromPrefs(prefs, config);
}

bool ProxyConfigServiceFirefox::GetProxyConfig(ProxyConfig& config)
{
    if (!profile_.isUsable())
        return false;
    const FirefoxProfile copy = profile_;
    return readPrefs(copy, config);
}

void installLocalProxySources()
{
    setProxySourceLister(ProxySourceKind::kEnvironment, [] {
        return ProxyConfigServiceList{std::make_shared<ProxyConfigServiceLinux>()};
    });
    setProxySourceLister(ProxySourceKind::kFirefox, [] {
        ProxyConfigServiceList out;
        if (!ProxyConfigServiceFirefox::Available())
            return out;
        for (const FirefoxProfile& p : ProxyConfigServiceFirefox::Profiles())
            out.push_back(std::make_shared<ProxyConfigServiceFirefox>(p));
        return out;
    });
}

}  // namespace net
