// Key information as the command line or a key file gives it, read the way
// the customer client reads it (fields, then the proxy they may name), and
// a recorded process identity: no input may crash or throw.
#include "client/ASDCustClient.h"
#include "connection/ManualProxyInfo.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const StringMap fields = ASDCustClient::parseKeyInfo(text);
    if (text.find('=') == std::string::npos && (fields.size() != 1 || fields.at("sessionKey") != text))
        std::abort(); // a text without "=" is a bare key, whole
    const ManualProxyInfo proxy = ManualProxyInfo::fromMap(fields);
    if (fields.count("pl") == 0 && proxy.kind != ManualProxyInfo::kNone)
        std::abort();
    (void)ASDCustClient::identityIsAlive(text);
    return 0;
}
