// Configuration texts come from a file anyone may have written: parsing one
// must never crash, whatever it holds, and the small helpers keep their
// promises on every value.
#include "logging/BlogConfig.h"
#include "logging/LogOutlet.h"

#include <cctype>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <string_view>

namespace {

bool blank(char c) { return static_cast<unsigned char>(c) < 0x80 && isspace(static_cast<unsigned char>(c)); }

void checkHelpers(const std::string& value)
{
    // trim: a piece of the text with no blank at either end, and a second
    // trim changes nothing.
    std::string trimmed = value;
    blog::trim(trimmed);
    if (value.find(trimmed) == std::string::npos)
        std::abort();
    if (!trimmed.empty() && (blank(trimmed.front()) || blank(trimmed.back())))
        std::abort();
    std::string again = trimmed;
    if (blog::trim(again) != trimmed)
        std::abort();

    // A size keeps the sign of its number and is a whole multiple of its
    // suffix's unit unless it saturated.
    int64_t number = 0;
    std::istringstream in(value);
    if (!(in >> number))
        number = 0;
    const int64_t size = blog::parseSizeWithSuffix(value);
    if ((size < 0) != (number < 0) || (size == 0) != (number == 0))
        std::abort();
    if (value.size() >= 2 && value.back() == 'K' && size != INT64_MAX && size != INT64_MIN && size % 1024 != 0)
        std::abort();

    // host:port accepted gives a host and a port that read back the same
    // (a host left with stray brackets has no text form to compare).
    std::string host;
    uint16_t port = 0;
    if (CUDPLogOutlet::parseHostPort(value, host, port)) {
        if (host.empty() || port == 0)
            std::abort();
        if (host.find_first_of("[]") != std::string::npos)
            return;
        const std::string text =
            (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(port);
        std::string host2;
        uint16_t port2 = 0;
        if (!CUDPLogOutlet::parseHostPort(text, host2, port2) || host2 != host || port2 != port)
            std::abort();
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    BlogIniText ini(text);
    for (const auto& section : ini.sections()) {
        (void)ini.value(section.name, "output", "");
        for (const auto& key : section.keys)
            checkHelpers(ini.value(section.name, key.first, ""));
    }
    checkHelpers(std::string(text.substr(0, 256)));
    return 0;
}
