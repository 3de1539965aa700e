// Any "MessageFromConference" map: read, written and read again; equal but for
// the unset key (back set and empty), an isTyping of 0 or less (back 0) and a
// filter's unset ids at the edges of its list.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "conference/ConferenceRecords.h"

namespace {

void check(bool ok)
{
    if (!ok)
        std::abort();
}

bool roundTrips(const ConferenceMessageFilter& f)
{
    return f.kind != ConferenceMessageFilter::GsNumbers || f.ids.empty() ||
           (!f.ids.front().isNull() && !f.ids.back().isNull());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const StringMap message = escapedStringToMap(std::string_view(reinterpret_cast<const char*>(data), size));
    ChatMessageFromConference first;
    check(ChatMessageFromConference::readFrom(message, first));
    StringMap written;
    first.writeTo(written);
    ChatMessageFromConference second;
    ChatMessageFromConference::readFrom(written, second);
    check(second.getTimestamp() == first.getTimestamp());
    check(second.getConferenceKey() == ConferenceKey(first.getConferenceKey().toString()));
    check(second.getFromGsNumber() == first.getFromGsNumber());
    check(second.getFromPublicName() == first.getFromPublicName());
    check(second.getFromPrivateName() == first.getFromPrivateName());
    if (roundTrips(first.getFilter()))
        check(second.getFilter() == first.getFilter());
    check(second.getBody() == first.getBody());
    check(second.getRenderAsStatus() == first.getRenderAsStatus());
    check(second.getReplaying() == first.getReplaying());
    check(second.getIsTyping() == std::max(0, first.getIsTyping()));
    check(second.getStatusType() == first.getStatusType());
    return 0;
}
