// The server's half of the update exchange from arbitrary bytes: the offer
// lines, the announced size and the download that follows.
#include "session/update/UpdateExchange.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string input(reinterpret_cast<const char*>(data), size);
    update::MemoryUpdateChannel channel(input);
    try {
        update::UpdateOffer offer = update::readUpdateOffer(channel, size % 2 == 0);
        FILE* sink = std::tmpfile();
        if (!sink)
            return 0;
        int64_t announced = offer.size;
        int64_t received = 0;
        update::downloadInstaller(channel, fileno(sink), announced, received, [](int64_t) { return true; });
        std::fclose(sink);
        if (received > offer.size)
            __builtin_trap();
    } catch (const std::exception&) {
    }
    (void)update::parseAnnouncedSize(input.c_str());
    (void)update::splitInstallerArgs(input);
    return 0;
}
