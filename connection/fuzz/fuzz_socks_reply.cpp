// SOCKS replies and requests on arbitrary bytes: the first byte picks the
// request form (SOCKS4 or 4a) and a host name length, the next eight are
// the proxy's reply. Only 0, 90 may count as granted, and a request is
// either whole or refused, never cut short.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/AProxy.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    const bool v4a = (data[0] & 1) != 0;
    const size_t nameLength = static_cast<size_t>(data[0]) * 2;  // up to 510: some do not fit
    const std::string name(nameLength, 'h');
    static const uint8_t kAddress[4] = {127, 0, 0, 1};
    const std::string request = CProxySOCKS::buildRequest(name, 443, v4a ? nullptr : kAddress);
    if (!v4a && request.size() != 9)
        std::abort();
    if (v4a && !(request.empty() ? nameLength > CProxySOCKS::kMaxHostName
                                 : request.size() == 10 + nameLength && request.back() == '\0'))
        std::abort();
    if (request.size() > CProxySOCKS::kRequestBufferSize)
        std::abort();

    uint8_t reply[8] = {};
    const size_t n = size - 1 < 8 ? size - 1 : 8;
    for (size_t i = 0; i < n; ++i)
        reply[i] = data[1 + i];
    int code = 0;
    const int verdict = CProxySOCKS::judgeReply(reply, &code);
    if ((verdict == 0) != (reply[0] == 0 && reply[1] == 90) || code < -128 || code > 127)
        std::abort();
    return 0;
}
