// The link read buffer: whatever the bytes and however they are split into
// reads, the same frames come out and the same verdict ends the link.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "router/LinkProtocol.h"
#include "router/RAddress.h"

namespace {

// What one pass over the input produced. Frames are copied out whole, header included, because the
// read buffer that held them is gone when run() returns.
struct Outcome {
    std::vector<std::vector<uint8_t>> frames;
    mrs::LinkReadBuffer::Result result = mrs::LinkReadBuffer::Result::Ok;
};

Outcome run(const uint8_t* data, size_t size, const std::vector<size_t>& chunks)
{
    Outcome out;
    mrs::LinkReadBuffer buffer;
    size_t pos = 0;
    size_t chunk = 0;
    while (pos < size) {
        // Any refusal by prepare() is recorded as BufferLimit, so the verdict stays comparable
        // between runs.
        if (buffer.prepare() != mrs::LinkReadBuffer::Result::Ok) {
            out.result = mrs::LinkReadBuffer::Result::BufferLimit;
            return out;
        }
        // The sizes are used in rotation; an empty list asks for everything, cut down to the free
        // space. The loop advances only if prepare() has left at least one free byte.
        size_t want = chunks.empty() ? size : chunks[chunk++ % chunks.size()];
        want = std::min({want, buffer.freeSize(), size - pos});
        std::memcpy(buffer.freeSpace(), data + pos, want);
        buffer.commit(want);
        pos += want;
        out.result = buffer.process([&](uint8_t* frame, uint32_t length) {
            const mrs::FrameHeader h = mrs::FrameHeader::decode(frame);
            // The length counts the header, so the subtraction below cannot wrap once this check
            // has passed.
            if (h.length != length || length < mrs::kFrameHeaderSize || length > mrs::kMaxFrameLength)
                std::abort();
            // Payload texts are read as addresses by the control messages.
            const std::string text(reinterpret_cast<const char*>(frame + mrs::kFrameHeaderSize),
                                   std::min<size_t>(length - mrs::kFrameHeaderSize, 64));
            const mrs::RAddress a(text);
            // Whatever address the text parses to, printing and parsing it again must give an
            // equal one.
            if (mrs::RAddress(a.toString()) != a)
                std::abort();
            out.frames.emplace_back(frame, frame + length);
        });
        if (out.result != mrs::LinkReadBuffer::Result::Ok)
            return out;
    }
    // An incomplete last frame is no error here: it is not in frames, and the last verdict stands.
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte chooses the read sizes: 1..8 sizes of 1..(2^k) bytes.
    const size_t count = 1 + (data[0] & 7);
    std::vector<size_t> chunks;
    size_t used = 1;
    // Byte 111 gives 111 * 37 = 4107, modulo 4096 is 11, so reads of 12 bytes. Short input yields
    // fewer sizes, or none.
    for (size_t i = 0; i < count && used < size; ++i, ++used)
        chunks.push_back(1 + (static_cast<size_t>(data[used]) * 37) % 4096);
    const Outcome whole = run(data + used, size - used, {});
    const Outcome split = run(data + used, size - used, chunks);
    // One byte at a time puts a read boundary at every position, inside headers too.
    const Outcome bytewise = run(data + used, size - used, {1});
    if (whole.frames != split.frames || whole.frames != bytewise.frames || whole.result != split.result ||
        whole.result != bytewise.result)
        std::abort();
    return 0;
}
