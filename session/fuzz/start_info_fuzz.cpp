// The start information's reader: any text gives a verdict without harm,
// and what it accepts writes back to a text that reads as the same fields.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "session/SupportSessionStartInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    const std::string text(reinterpret_cast<const char*>(data), size);
    SupportSessionStartInfo info;
    if (!info.deserialize(text))
        return 0;
    SupportSessionStartInfo again;
    if (!again.deserialize(info.serialize()))
        std::abort();
    if (again.modeDigit != info.modeDigit || !(again.quietMode == info.quietMode) || again.startType != info.startType
        || again.paFlag != info.paFlag)
        std::abort();
    // ASCII keys and passwords come back as they were, capitals included.
    auto ascii = [](const std::string& t) {
        for (unsigned char c : t)
            if (c >= 0x80)
                return false;
        return true;
    };
    if (ascii(info.sessionKey) && again.sessionKey != info.sessionKey)
        std::abort();
    if (info.proxy.kind != ManualProxyInfo::kNone && ascii(info.proxy.password) && again.proxy.password != info.proxy.password)
        std::abort();
    return 0;
}
