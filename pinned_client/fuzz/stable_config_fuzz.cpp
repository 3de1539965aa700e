// Escaped map text into a configuration record through every value form:
// what one load gives stores to a map that loads and stores the same again.
#include "misc/util/escaped_map.h"
#include "pinned_client/archivers/StableArchivers.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    const pinned::StableKeyMap map = escapedStringToMap(text);
    const wire::PinnedClientConfig first = pinned::loadPinnedClientConfig(map);

    pinned::StableKeyMap stored;
    {
        pinned::PinnedClientConfigStableArchiver archiver;
        archiver.store(first, wire::PinnedClientConfigMask::full(), stored);
    }
    // Only the keys that were in the map are set after a load.
    for (const auto& [key, value] : stored)
        if (map.count(key) == 0)
            std::abort();
    const wire::PinnedClientConfig second = pinned::loadPinnedClientConfig(stored);
    pinned::StableKeyMap again;
    {
        pinned::PinnedClientConfigStableArchiver archiver;
        archiver.store(second, wire::PinnedClientConfigMask::full(), again);
    }
    if (again != stored)
        std::abort();
    // The whole text as a key list as well.
    wire::PinnedClientMask mask;
    pinned::PinnedClientStableArchiver::fromString(text, mask);
    wire::PinnedClientMask back;
    pinned::PinnedClientStableArchiver::fromString(pinned::PinnedClientStableArchiver::toString(mask), back);
    if (back != mask)
        std::abort();
    return 0;
}
