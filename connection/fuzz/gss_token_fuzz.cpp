// What the GSS layer wraps of a proxy's Negotiate challenge: the challenge
// values, the Base64 token, and OID records in both forms.
#include "connection/GSSOID.h"
#include "connection/ProxyHTTPCONNECT.h"
#include "security/base64.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string> values;
    size_t pos = 0;
    while (pos <= input.size() && values.size() < 16) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = input.size();
        values.push_back(input.substr(pos, end - pos));
        pos = end + 1;
    }
    std::map<int, std::string> challenges;
    int offered = 0;
    CProxyHTTPCONNECT::parseProxyAuthenticate(values, challenges, offered);
    const std::string token = base64Decode(challenges[kAuthNegotiate]);

    const GSS::OID der(token, true);
    GSS::SafeOID record(der);
    GSS::SafeOID copy(static_cast<const GSS::gss_OID_desc_struct*>(record.get()));
    if (copy.value().der() != der.der())
        __builtin_trap();
    const GSS::OID dotted(input, false);
    if (dotted.valid() && GSS::OID(dotted.der(), true).dotted().empty())
        __builtin_trap();
    return 0;
}
