// prefs.js and profiles.ini text from another program: read as data. Only
// "network.proxy." names are kept, no value outlives its line's bound, and
// the configuration step accepts whatever the reader kept.
#include <strings.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "connection/ProxySourcesLocal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto prefs = net::ProxyConfigServiceFirefox::parsePrefs(text);
    for (const auto& [name, value] : prefs) {
        if (name.size() < 14 || ::strncasecmp(name.c_str(), "network.proxy.", 14) != 0)
            std::abort();
        if (value.size() > net::ProxyConfigServiceFirefox::kLinePiece)
            std::abort();
    }
    net::ProxyConfig config;
    net::ProxyConfigServiceFirefox::configFromPrefs(prefs, config);
    // A base directory that does not exist: only profiles named by an
    // absolute path can remain, and each of them is there to be read.
    for (const auto& profile : net::ProxyConfigServiceFirefox::profilesFromIni(text, "/nonexistent-zv-fuzz/"))
        if (profile.path.rfind("/nonexistent-zv-fuzz/", 0) == 0)
            std::abort();
    return 0;
}
