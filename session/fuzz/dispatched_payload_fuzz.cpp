// The feeder's reading of a mailbox payload: the reference form first, then
// the text form, then the message's log text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "session/CDispatchedMessage.h"
#include "session/MessageReference.h"

using namespace message_dispatcher;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view payload(reinterpret_cast<const char*>(data), size);
    // Outside bytes never name a message.
    if (decodeMessageReference(payload))
        std::abort();
    std::string service;
    StringMap values;
    if (!parseTextPayload(payload, service, values))
        return 0;
    for (bool loggable : {true, false}) {
        const CDispatchedMessage message(nullptr, service, values, mrs::RAddress(1, 1500, 0),
                                         mrs::RAddress(1, 1500, 2048), loggable);
        (void)message.describe();
    }
    // What a sender writes back is read as the same message.
    std::string again;
    StringMap againValues;
    if (!parseTextPayload(makeTextPayload(service, mapToEscapedString(values)), again, againValues) ||
        again != service || againValues != values)
        std::abort();
    return 0;
}
