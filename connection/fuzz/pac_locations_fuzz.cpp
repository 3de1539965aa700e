// What configuration sources report (rule text, bypass list, PAC URL, the
// auto-detect flag; fields split at NUL) turned into detection candidates
// and PAC locations: no candidate twice, direct last for every destination,
// each PAC location once, WPAD only when asked for and nothing else named.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <set>
#include <string>
#include <vector>

#include "connection/ProxyDetection.h"

namespace {

class Source : public net::ProxyConfigService {
public:
    explicit Source(net::ProxyConfig c) : c_(std::move(c)) {}
    bool GetProxyConfig(net::ProxyConfig& c) override
    {
        c = c_;
        return true;
    }

private:
    net::ProxyConfig c_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> fields(1);
    for (size_t i = 0; i < size && fields.size() <= 12; ++i) {
        if (data[i] == 0)
            fields.emplace_back();
        else
            fields.back().push_back(static_cast<char>(data[i]));
    }
    net::ProxyConfigServiceList sources;
    std::vector<net::HostPortPair> destinations;
    for (size_t i = 0; i + 3 < fields.size(); i += 4) {
        net::ProxyConfig c;
        c.rules.parse(fields[i]);
        c.bypassList = fields[i + 1];
        c.pacUrl = fields[i + 2];
        c.autoDetect = !fields[i + 3].empty() && (fields[i + 3][0] & 1);
        sources.push_back(std::make_shared<Source>(c));
        destinations.emplace_back(fields[i + 3], 443);
    }
    if (destinations.empty())
        destinations.emplace_back(fields[0], 443);
    std::vector<ProxyCandidate> candidates;
    std::vector<std::string> pacUrls;
    bool autoDetect = false;
    proxydetect::getProxyConfig(destinations, sources, candidates, pacUrls, autoDetect);
    std::set<ProxyCandidate> seen;
    for (const ProxyCandidate& c : candidates)
        if (!seen.insert(c).second)
            std::abort();
    if (candidates.empty() || !candidates.back().proxy.isDirect())
        std::abort();
    const auto locations = proxydetect::pacLocations(pacUrls, autoDetect);
    if (std::set<std::string>(locations.begin(), locations.end()).size() != locations.size())
        std::abort();
    bool anyUrl = false;
    for (const std::string& u : pacUrls)
        anyUrl = anyUrl || !u.empty();
    const bool wpad = !locations.empty() && locations[0] == proxydetect::kWpadUrl && !anyUrl;
    if (wpad != (autoDetect && !anyUrl))
        std::abort();
    return 0;
}
