// The rule-set parser and both proxy text forms on arbitrary text; a valid
// result must print and read back as itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/ProxyConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    net::ProxyRuleSet rules;
    rules.parse(text);
    for (const net::ProxySpec* s : {&rules.single, &rules.forHttp, &rules.forHttps, &rules.forFtp, &rules.socksFallback})
        if (s->isValid() && !(net::ProxySpec::fromPac(s->toPac()) == *s))
            std::abort();
    const net::ProxySpec uri = net::ProxySpec::fromURI(text, net::ProxySpec::kHttp);
    if (uri.isValid() && !(net::ProxySpec::fromURI(uri.toURI(), net::ProxySpec::kHttp) == uri))
        std::abort();
    const net::ProxySpec pac = net::ProxySpec::fromPac(text);
    if (pac.isValid() && !(net::ProxySpec::fromPac(pac.toPac()) == pac))
        std::abort();
    return 0;
}
