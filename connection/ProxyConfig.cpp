#include "connection/ProxyConfig.h"

#include <cctype>
#include <cstring>
#include <map>
#include <mutex>
#include <strings.h>

#include "logging/blog.h"

namespace net {
namespace {

bool equalsNoCase(const char* begin, const char* end, const char* word)
{
    const size_t n = static_cast<size_t>(end - begin);
    return std::strlen(word) == n && ::strncasecmp(begin, word, n) == 0;
}

std::string text(const char* begin, const char* end)
{
    return std::string(begin, static_cast<size_t>(end - begin));
}

// A host is a name (letters, digits, "-", "_", ".", or non-ASCII bytes of an
// international name) or an IPv6 literal with an optional zone. Anything else
// ("/", "=", ";", brackets left after unwrapping, control characters) makes a
// host that could not be written back and read as the same proxy.
bool usableHost(const std::string& host)
{
    if (host.empty())
        return false;
    auto nameChar = [](unsigned char c) {
        return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c >= 0x80;
    };
    if (host.find(':') == std::string::npos) {
        for (unsigned char c : host)
            if (!nameChar(c))
                return false;
        return true;
    }
    const size_t zone = host.find('%');
    for (size_t i = 0; i < host.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(host[i]);
        const bool ok = i < zone ? (std::isxdigit(c) || c == ':' || c == '.')
                                 : (i == zone || (c < 0x80 && nameChar(c)));
        if (!ok)
            return false;
    }
    return true;
}

}  // namespace

int ProxySpec::defaultPort(int scheme)
{
    switch (scheme) {
    case kHttp:
        return 80;
    case kSocks4:
    case kSocks5:
        return 1080;
    default:
        return -1;
    }
}

ProxySpec ProxySpec::fromURI(const std::string& t, int defaultScheme)
{
    return fromURI(t.data(), t.data() + t.size(), defaultScheme);
}

ProxySpec ProxySpec::fromURI(const char* begin, const char* end, int defaultScheme)
{
    trimWhitespace(begin, end);
    int scheme = defaultScheme;
    const char* colon = begin;
    while (colon < end && *colon != ':')
        ++colon;
    if (colon < end && end - colon >= 3 && colon[1] == '/' && colon[2] == '/') {
        if (equalsNoCase(begin, colon, "http")) {
            scheme = kHttp;
        } else if (equalsNoCase(begin, colon, "socks") || equalsNoCase(begin, colon, "socks4")) {
            scheme = kSocks4;
        } else if (equalsNoCase(begin, colon, "socks5")) {
            scheme = kSocks5;
        } else if (equalsNoCase(begin, colon, "direct")) {
            scheme = kDirect;
        } else {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Unrecognized URI scheme: %s\n", text(begin, colon).c_str());
            scheme = kInvalid;
        }
        begin = colon + 3;
    }
    return parseHostAndPort(scheme, begin, end);
}

ProxySpec ProxySpec::fromPac(const std::string& t)
{
    return fromPac(t.data(), t.data() + t.size());
}

ProxySpec ProxySpec::fromPac(const char* begin, const char* end)
{
    trimWhitespace(begin, end);
    const char* wordEnd = begin;
    while (wordEnd < end && *wordEnd != ' ' && *wordEnd != '\t')
        ++wordEnd;
    int scheme = kInvalid;
    if (equalsNoCase(begin, wordEnd, "proxy")) {
        scheme = kHttp;
    } else if (equalsNoCase(begin, wordEnd, "socks") || equalsNoCase(begin, wordEnd, "socks4")) {
        scheme = kSocks4;
    } else if (equalsNoCase(begin, wordEnd, "socks5")) {
        scheme = kSocks5;
    } else if (equalsNoCase(begin, wordEnd, "direct")) {
        scheme = kDirect;
    } else {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Unrecognized scheme: %s\n", text(begin, wordEnd).c_str());
    }
    return parseHostAndPort(scheme, wordEnd, end);
}

ProxySpec ProxySpec::parseHostAndPort(int scheme, const char* begin, const char* end)
{
    trimWhitespace(begin, end);
    if (scheme == kDirect) {
        if (begin != end) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Unexpected trailing characters for DIRECT: %s\n",
                        text(begin, end).c_str());
            return ProxySpec();
        }
        return ProxySpec(kDirect, HostPortPair());
    }
    if (scheme != kHttp && scheme != kSocks4 && scheme != kSocks5)
        return ProxySpec();
    std::string host;
    int port = -1;
    HostPortPair pair;
    if (!splitHostAndPort(begin, end, host, port) || host.empty() || (pair.setHost(host), !usableHost(pair.host))) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Unable to parse host and port from %s\n", text(begin, end).c_str());
        return ProxySpec();
    }
    pair.port = static_cast<uint16_t>(port < 0 ? defaultPort(scheme) : port);
    return ProxySpec(scheme, pair);
}

std::string ProxySpec::toURI() const
{
    switch (scheme) {
    case kDirect:
        return "direct://";
    case kHttp:
        return hostPort.toString();
    case kSocks4:
        return "socks4://" + hostPort.toString();
    case kSocks5:
        return "socks5://" + hostPort.toString();
    default:
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Cannot convert invalid proxy to URI\n");
        return std::string();
    }
}

std::string ProxySpec::toPac() const
{
    switch (scheme) {
    case kDirect:
        return "DIRECT";
    case kHttp:
        return "PROXY " + hostPort.toString();
    case kSocks4:
        return "SOCKS " + hostPort.toString();
    case kSocks5:
        return "SOCKS5 " + hostPort.toString();
    default:
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "Cannot convert invalid proxy to PAC\n");
        return std::string();
    }
}

int ProxySpec::compare(const ProxySpec& a, const ProxySpec& b)
{
    if (a.scheme != b.scheme)
        return a.scheme < b.scheme ? -1 : 1;
    if (a.scheme == kDirect)
        return 0;
    if (int c = a.hostPort.host.compare(b.hostPort.host); c != 0)
        return c < 0 ? -1 : 1;
    if (a.hostPort.port != b.hostPort.port)
        return a.hostPort.port < b.hostPort.port ? -1 : 1;
    return 0;
}

// ---- rule set ---------------------------------------------------------------

namespace {

std::vector<std::string> tokens(const std::string& t, char delimiter)
{
    std::vector<std::string> out;
    size_t i = 0;
    while (i < t.size()) {
        while (i < t.size() && t[i] == delimiter)
            ++i;
        const size_t start = i;
        while (i < t.size() && t[i] != delimiter)
            ++i;
        if (i > start)
            out.push_back(t.substr(start, i - start));
    }
    return out;
}

std::string trimBlanks(const std::string& t)
{
    static const char kBlanks[] = "\t\n\v\f\r ";
    const size_t first = t.find_first_not_of(kBlanks);
    if (first == std::string::npos)
        return std::string();
    return t.substr(first, t.find_last_not_of(kBlanks) - first + 1);
}

}  // namespace

void ProxyRuleSet::parse(const std::string& t)
{
    *this = ProxyRuleSet();
    for (const std::string& item : tokens(t, ';')) {
        // A lone word is a single proxy only in a text without "=": in
        // "http=" it is a scheme that names no proxy, never a host "http".
        const bool paired = item.find('=') != std::string::npos;
        const std::vector<std::string> words = tokens(item, '=');
        for (size_t i = 0; i < words.size(); i += 2) {
            if (i + 1 >= words.size()) {
                if (mode == kPerScheme || paired)
                    continue;
                single = ProxySpec::fromURI(words[i], ProxySpec::kHttp);
                mode = kSingle;
                return;
            }
            if (trimBlanks(words[i + 1]).empty())
                continue;
            const std::string word = trimBlanks(words[i]);
            mode = kPerScheme;
            if (ProxySpec* slot = specForScheme(word))
                *slot = ProxySpec::fromURI(words[i + 1],
                                           slot == &socksFallback ? ProxySpec::kSocks4 : ProxySpec::kHttp);
        }
    }
}

ProxySpec* ProxyRuleSet::specForScheme(const std::string& word)
{
    if (::strcasecmp(word.c_str(), "http") == 0)
        return &forHttp;
    if (::strcasecmp(word.c_str(), "https") == 0)
        return &forHttps;
    if (::strcasecmp(word.c_str(), "ftp") == 0)
        return &forFtp;
    if (::strcasecmp(word.c_str(), "socks") == 0)
        return &socksFallback;
    return nullptr;
}

// ---- sources ----------------------------------------------------------------

namespace {

std::mutex& listerLock()
{
    static std::mutex m;
    return m;
}

std::map<ProxySourceKind, ProxySourceLister>& listers()
{
    static std::map<ProxySourceKind, ProxySourceLister> m;
    return m;
}

void appendFrom(ProxySourceKind kind, ProxyConfigServiceList& out)
{
    ProxySourceLister lister;
    {
        std::lock_guard<std::mutex> lock(listerLock());
        auto it = listers().find(kind);
        if (it == listers().end() || !it->second)
            return;
        lister = it->second;
    }
    for (auto& s : lister())
        if (s)
            out.push_back(s);
}

}  // namespace

void setProxySourceLister(ProxySourceKind kind, ProxySourceLister lister)
{
    std::lock_guard<std::mutex> lock(listerLock());
    listers()[kind] = std::move(lister);
}

ProxyConfigServiceList createProxyConfigServices()
{
    ProxyConfigServiceList out;
    appendFrom(ProxySourceKind::kEnvironment, out);
    appendFrom(ProxySourceKind::kMDNS, out);
    appendFrom(ProxySourceKind::kFirefox, out);
    return out;
}

ProxyConfigServiceList createMDNSProxyConfigServices()
{
    ProxyConfigServiceList out;
    appendFrom(ProxySourceKind::kMDNS, out);
    return out;
}

}  // namespace net
