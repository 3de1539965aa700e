// Reads arbitrary bytes as escaped map text. Whatever the reader keeps must
// survive a write and a second read unchanged.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "misc/util/escaped_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const size_t start = size > 0 ? data[0] % 4 : 0;
    StringMap map;
    escapedStringToMap(text, map, start);
    const std::string written = mapToEscapedString(map);
    if (escapedStringToMap(written) != map)
        std::abort();
    if (mapToEscapedString(escapedStringToMap(written)) != written)
        std::abort();
    return 0;
}
