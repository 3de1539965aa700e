// Configuration texts come from a file anyone may have written: parsing one
// must never crash, whatever it holds.
#include "logging/BlogConfig.h"
#include "logging/LogOutlet.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BlogIniText ini(text);
    uint16_t port = 0;
    for (const auto& section : ini.sections()) {
        (void)ini.value(section.name, "output", "");
        for (const auto& key : section.keys) {
            std::string value = ini.value(section.name, key.first, "");
            (void)blog::parseSizeWithSuffix(value);
            blog::trim(value);
            std::string out;
            (void)CUDPLogOutlet::parseHostPort(value, out, port);
        }
    }
    return 0;
}
