// The incremental "msg:" reader over arbitrary bytes, fed in chunks whose
// sizes come from the input itself.
#include <cstdint>
#include <cstdlib>

#include "misc/Socket/src/MsgFraming.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t chunk = data[0] % 16 + 1;
    msgframe::Decoder decoder(4096);
    const char* p = reinterpret_cast<const char*>(data + 1);
    size_t left = size - 1;
    while (left > 0) {
        const size_t n = left < chunk ? left : chunk;
        size_t used = 0;
        const auto status = decoder.feed(p, n, used);
        if (used > n)
            std::abort();
        if (status == msgframe::Decoder::Frame && decoder.payload().size() >= 4096)
            std::abort();
        if (status < 0)
            break;
        if (used == 0 && status != msgframe::Decoder::Frame)
            break;
        p += used;
        left -= used;
    }
    return 0;
}
