// Decodes arbitrary bytes as a compressed-string envelope; whatever decodes
// must encode and decode back to itself at every kind.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "misc/util/compressed_string.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view envelope(reinterpret_cast<const char*>(data), size);
    std::string text;
    if (!decompressString(envelope, text))
        return 0;
    for (int kind : {0, 1, 2, 3}) {
        std::string back;
        if (!decompressString(compressString(text, kind), back) || back != text)
            std::abort();
    }
    // The raw input as a text to pack, too.
    std::string back;
    if (!decompressString(compressString(envelope, 2), back) || back != envelope)
        std::abort();
    return 0;
}
