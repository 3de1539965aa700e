// Framing: the whole-buffer parser over a stream of messages, and the step
// parser fed in chunks chosen by the input.
#include "thin/ThinProtocolMessage.h"

#include <cstdlib>
#include <cstring>

namespace {

// The whole-buffer parse done with the step parser alone.
size_t stepParse(const uint8_t* data, size_t size, ThinProtocolMessage& m)
{
    m.reset();
    long need = m.feed(nullptr, 0);
    size_t used = 0;
    while (need > 0) {
        if (size - used < static_cast<size_t>(need))
            return 0;
        size_t n = static_cast<size_t>(need);
        need = m.feed(data + used, n);
        used += n;
    }
    return need == 0 ? used : 0;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    size_t pos = 0;
    ThinProtocolMessage m;
    while (pos < size) {
        ThinParseStatus status = ThinParseStatus::Complete;
        size_t used = parseThinMessage(data + pos, size - pos, m, &status);
        // The two parsers agree.
        ThinProtocolMessage stepped;
        size_t steppedUsed = stepParse(data + pos, size - pos, stepped);
        if (steppedUsed != used
            || (used != 0
                && (stepped.getType() != m.getType() || stepped.getRequestId() != m.getRequestId()
                    || stepped.getResponseValue() != m.getResponseValue() || stepped.getPayload() != m.getPayload()
                    || stepped.getExtraHeader() != m.getExtraHeader())))
            std::abort();
        if (used == 0) {
            if (status == ThinParseStatus::Complete)
                std::abort();
            break;
        }
        // What was parsed writes back to a header that parses the same.
        std::string again = writeThinMessageHeader(m);
        if (!again.empty() && m.getType() != 1) {
            again += m.getPayload();
            ThinProtocolMessage back;
            if (parseThinMessage(again.data(), again.size(), back) != again.size() || back.getType() != m.getType()
                || back.getPayload() != m.getPayload())
                std::abort();
        }
        pos += used;
    }

    // The step parser asked for what it needs, fed from the input.
    ThinProtocolMessage s;
    long need = s.feed(nullptr, 0);
    pos = 0;
    while (need > 0 && pos < size) {
        size_t n = static_cast<size_t>(need);
        if (n > size - pos)
            n = size - pos;
        need = s.feed(data + pos, n);
        pos += n;
    }
    return 0;
}
