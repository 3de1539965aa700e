// Any "FilesOffered" map: read, written and read again; equal but for the
// unset key (back set and empty), path types other than 1 (back 0) and a
// filter's unset ids at the edges of its list.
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

// The filters whose written form reads back the same.
bool roundTrips(const ConferenceMessageFilter& f)
{
    return f.kind != ConferenceMessageFilter::GsNumbers || f.ids.empty() ||
           (!f.ids.front().isNull() && !f.ids.back().isNull());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const StringMap message = escapedStringToMap(std::string_view(reinterpret_cast<const char*>(data), size));
    FileOffer first;
    check(FileOffer::readFrom(message, first));
    check(first.getPaths().size() <= static_cast<size_t>(FileOffer::kMaxPaths));
    StringMap written{{"unrelated", "x"}};
    first.writeTo(written);
    check(written.at("unrelated") == "x" && written.at("action") == "FilesOffered");
    FileOffer second;
    FileOffer::readFrom(written, second);
    check(second.getConferenceKey() == ConferenceKey(first.getConferenceKey().toString()));
    check(second.getGsNumber() == first.getGsNumber());
    if (roundTrips(first.getFilter()))
        check(second.getFilter() == first.getFilter());
    check(second.getPaths() == first.getPaths());
    check(second.getSingleFileToTransfer() == first.getSingleFileToTransfer());
    check(second.getServerAddress() == first.getServerAddress());
    check(second.getDownloadToken() == first.getDownloadToken());
    return 0;
}
