// Splits arbitrary bytes as an escaped list (the first byte picks the
// separator); a join and a second split must give the same items.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "misc/util/escaped_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static const char kSeparators[] = {';', ':', ',', '|', '=', ' '};
    if (size == 0) {
        if (!splitEscaped(std::string_view(), ';').empty())
            std::abort();
        return 0;
    }
    const char separator = kSeparators[data[0] % sizeof(kSeparators)];
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    const std::vector<std::string> items = splitEscaped(text, separator);
    const std::string joined = joinEscaped(items, separator);
    if (splitEscaped(joined, separator) != items)
        std::abort();
    // The number and set forms read the same items.
    if (splitEscapedToUInts(text, separator).size() != items.size())
        std::abort();
    const std::set<std::string> unique(items.begin(), items.end());
    if (splitEscapedToSet(joined, separator) != unique)
        std::abort();
    return 0;
}
