// The incremental "msg:" reader over arbitrary bytes, fed in chunks whose
// sizes come from the input itself: it must find exactly the frames, and end
// in exactly the state, that the same bytes fed whole give.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "misc/Socket/src/MsgFraming.h"

namespace {

struct Outcome {
    std::vector<std::string> frames;
    msgframe::Decoder::Status last = msgframe::Decoder::NeedMore;
};

Outcome decode(const char* p, size_t left, size_t chunk)
{
    Outcome out;
    msgframe::Decoder decoder(4096);
    size_t pending = 0; // bytes of the current chunk not yet consumed
    while (left > 0) {
        const size_t n = pending > 0 ? pending : (left < chunk ? left : chunk);
        size_t used = 0;
        const auto status = decoder.feed(p, n, used);
        if (used > n)
            std::abort();
        out.last = status;
        if (status == msgframe::Decoder::Frame) {
            if (decoder.payload().size() >= 4096)
                std::abort();
            out.frames.push_back(decoder.payload());
        }
        if (status < 0)
            break;
        if (used == 0 && status != msgframe::Decoder::Frame)
            break;
        p += used;
        left -= used;
        pending = n - used;
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const size_t chunk = data[0] % 16 + 1;
    const char* p = reinterpret_cast<const char*>(data + 1);
    const Outcome chunked = decode(p, size - 1, chunk);
    const Outcome whole = decode(p, size - 1, size - 1);
    if (chunked.frames != whole.frames || chunked.last != whole.last)
        std::abort();
    return 0;
}
