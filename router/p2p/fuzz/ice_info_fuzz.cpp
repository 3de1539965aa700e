// The peer's ICE connection information: reading never fails badly, and
// what was read reads back the same after writing it again.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "router/p2p/IceInfo.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    mrs::IceConnectionInfo info;
    if (!mrs::decodeIceConnectionInfo(text, info))
        return 0;
    const std::string again = mrs::encodeIceConnectionInfo(info);
    mrs::IceConnectionInfo second;
    if (!mrs::decodeIceConnectionInfo(again, second) || mrs::encodeIceConnectionInfo(second) != again)
        std::abort();
    return 0;
}
