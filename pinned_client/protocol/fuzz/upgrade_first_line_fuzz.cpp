// The upgrade connection's first line from the appliance: read it gives a
// version and a map, or one of its two errors, never anything else.
#include "pinned_client/protocol/PinnedClientUpgradeThread.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string line(reinterpret_cast<const char*>(data), size);
    try {
        const pinned::UpgradeFirstLine first = pinned::parseUpgradeFirstLine(line);
        if (line.empty() || line[0] == '@' || line[0] == '\0')
            std::abort();
        (void)first.version.toString();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what != "Error Communicating with server (2pc)" && what.rfind("@", 0) != 0)
            std::abort();
    }
    return 0;
}
