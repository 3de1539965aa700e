// Configuration texts come from a file anyone may have written: parsing one
// must never crash, whatever it holds.
#include "logging/BlogConfig.h"

#include <cstddef>
#include <cstdint>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BlogIniText ini(text);
    for (const auto& section : ini.sections()) {
        (void)ini.value(section.name, "output", "");
        for (const auto& key : section.keys)
            (void)ini.value(section.name, key.first, "");
    }
    return 0;
}
