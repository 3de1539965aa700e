// The SRV answer parser over arbitrary bytes, with the resolver claiming
// lengths both shorter and longer than what was received.
#include <cstdint>
#include <cstring>
#include <vector>

#include "misc/Socket/src/ServiceName.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 2)
        return 0;
    // The first two bytes pick the length the resolver "reports".
    const int reported = (data[0] << 8 | data[1]) * 2;
    std::vector<uint8_t> held(data + 2, data + size);
    held.shrink_to_fit();
    parseSrvAnswer("_x._tcp.example.org", held.empty() ? nullptr : held.data(), reported, held.size());
    parseSrvAnswer("_x._tcp.example.org", held.empty() ? nullptr : held.data(), static_cast<int>(held.size()),
                   held.size());
    return 0;
}
