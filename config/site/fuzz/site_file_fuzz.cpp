// The site-file reader on arbitrary bytes: every input is refused or opened,
// never a crash.
#include "config/site/SiteFile.h"
#include "config/site/SystemId.h"

#include <cstddef>
#include <cstdint>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view image(reinterpret_cast<const char*>(data), size);
    try {
        (void)site::decodeSiteFile(image, site::builtinKeys());
    } catch (const std::runtime_error&) {
    }
    (void)site::parseSmbiosSystemEntry(image);
    return 0;
}
