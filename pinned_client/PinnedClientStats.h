// The machine statistics the pinned client reports: which attributes of its
// record are refreshed on every collection, which only on request, which
// are reset when not requested, and where each is cut.
#pragma once

#include "objectmodel/wire/QuavItem.h"

#include <string>

class CConnectionFactory;

namespace pinned {

inline constexpr size_t kTextLimit = 128;
inline constexpr size_t kCpuLimit = 64;
inline constexpr size_t kThumbnailLimit = 8192;
inline constexpr size_t kDiskLimit = 64;
inline constexpr size_t kInterfaceLimit = 32;

// Fills `record` and returns the mask of every attribute set in this call.
// A null factory counts as one without a manual proxy.
wire::PinnedClientMask collectPinnedClientStats(wire::PinnedClient& record, const wire::PinnedClientMask& requested,
                                                bool enabled, bool isDrone, int passiveListeningPort,
                                                CConnectionFactory* factory);

// Cuts: a text over the limit keeps limit - 3 characters and "...", with
// one WARNING line of `what`; maps keep their first entries in key order;
// lists their first entries.
std::string cutText(const std::string& text, size_t limit, const char* what);
void cutDiskEntries(StringMap& disk);
void cutInterfaces(NetworkInterfaceList& interfaces);

// "#&%" and the one-minute load average with two decimals.
std::string cpuText(double loadAverage);
// The load-testing screen grab (site value "QA" = "1" only), else empty.
std::string grabScreenThumbnail();

} // namespace pinned
