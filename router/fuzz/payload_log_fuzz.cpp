// The log text of any payload: never fails, masks every secret value that
// the map reader finds in the service line or in the map after it, and
// masking its own output changes nothing further.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "misc/util/escaped_map.h"
#include "router/PayloadLogText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string shown = mrs::payloadLogText(data, size, true);
    if (mrs::payloadLogText(shown.data(), shown.size(), true) != shown)
        std::abort();
    // The service line and the map after it, each read as map text.
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    const std::string_view out(shown);
    const size_t inLf = in.find('\n');
    const size_t outLf = out.find('\n');
    if ((inLf == std::string_view::npos) != (outLf == std::string_view::npos))
        std::abort();
    std::vector<std::pair<std::string_view, std::string_view>> parts;
    if (inLf == std::string_view::npos) {
        parts.emplace_back(in, out);
    } else {
        parts.emplace_back(in.substr(0, inLf), out.substr(0, outLf));
        parts.emplace_back(in.substr(inLf + 1), out.substr(outLf + 1));
    }
    for (const auto& [before, after] : parts) {
        StringMap was;
        StringMap now;
        escapedStringToMap(before, was);
        escapedStringToMap(after, now);
        for (const auto& [key, value] : was) {
            if (!mrs::isSecretPayloadKey(key))
                continue;
            const auto it = now.find(key);
            if (it == now.end() || it->second != "***")
                std::abort();
        }
    }
    if (mrs::payloadLogText(data, size, false) != "***")
        std::abort();
    return 0;
}
