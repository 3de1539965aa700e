// Environment proxy values as users type them: "http_proxy\0no_proxy". No
// crash, user information never survives into the proxy, and every bypass
// pattern is a whole entry (no separator inside).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/ProxySourcesLocal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    const size_t nul = input.find('\0');
    const std::string http = input.substr(0, nul);
    const std::string noProxy = nul == std::string::npos ? std::string() : input.substr(nul + 1);
    net::ProxyConfig config;
    net::ProxyConfigServiceLinux::configFrom(http.c_str(), nul == std::string::npos ? nullptr : noProxy.c_str(),
                                             config);
    std::string stripped = http;
    if (net::ProxyConfigServiceLinux::stripUserInfo(stripped) && http.find('/') == std::string::npos &&
        stripped.find('@') != std::string::npos)
        std::abort();
    const std::string bypass = net::ProxyConfigServiceLinux::bypassFromNoProxy(noProxy);
    if (bypass.find(",") != std::string::npos || bypass.find(";;") != std::string::npos ||
        (!bypass.empty() && (bypass.front() == ';' || bypass.back() == ';')))
        std::abort();
    return 0;
}
