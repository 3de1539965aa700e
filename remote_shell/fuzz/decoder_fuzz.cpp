// The stream decoder cut at every point of the input agrees with the whole
// input in one piece: the same messages in the same order, the same failure.
#include "remote_shell/RemoteShellMessage.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

struct Outcome {
    std::vector<std::string> frames;
    bool failed = false;
    bool operator==(const Outcome&) const = default;
};

// Feeds one chunk, then keeps decoding what is pending while it moves.
void feed(RemoteShellMessageDecoder& decoder, std::string_view chunk, Outcome& out)
{
    std::string_view next = chunk;
    for (;;) {
        const size_t before = decoder.pendingSize();
        const RemoteShellMessagePtr message = decoder.decodeSingle(next);
        const bool moved = !next.empty() || decoder.pendingSize() != before;
        next = std::string_view();
        if (message) {
            const std::string frame = encodeRemoteShellMessage(*message);
            // What came out goes back in unchanged.
            RemoteShellMessagePtr again;
            std::string rest;
            if (decodeRemoteShellMessage(frame, again, rest) != 0 || !again || again->getData() != message->getData()
                || again->getType() != message->getType() || !rest.empty())
                std::abort();
            out.frames.push_back(frame);
        } else if (!moved) {
            break;
        }
        if (decoder.failed())
            break;
        if (decoder.pendingSize() > kRemoteShellMaxPayload + 2 * kRemoteShellMaxHeaderField + 2 + chunk.size())
            std::abort();
    }
    out.failed = decoder.failed();
}

Outcome decodeInPieces(std::string_view input, const std::vector<size_t>& cuts)
{
    RemoteShellMessageDecoder decoder;
    Outcome out;
    size_t at = 0;
    for (size_t cut : cuts) {
        feed(decoder, input.substr(at, cut - at), out);
        at = cut;
    }
    feed(decoder, input.substr(at), out);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const Outcome whole = decodeInPieces(input, {});
    // Every single cut, a bounded number of them for long inputs.
    const size_t step = size > 256 ? size / 256 : 1;
    for (size_t cut = 0; cut <= size; cut += step)
        if (decodeInPieces(input, {cut}) != whole)
            std::abort();
    // Byte by byte.
    if (size <= 4096) {
        std::vector<size_t> cuts;
        for (size_t i = 1; i < size; ++i)
            cuts.push_back(i);
        if (decodeInPieces(input, cuts) != whole)
            std::abort();
    }
    return 0;
}
