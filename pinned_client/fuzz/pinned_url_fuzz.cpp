// Spawn URLs from anywhere: parsing fails only with the URI errors, what is
// parsed builds, and the percent coding gives back what it was given.
#include "connection/uri.h"
#include "pinned_client/PinnedURL.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    try {
        const pinned::PinnedURL url = pinned::parsePinnedURL(text);
        for (size_t i = 1; i < url.query.size(); ++i)
            if (url.query[i - 1].first > url.query[i].first)
                std::abort();
        try {
            (void)pinned::buildPinnedURL(url);
        } catch (const std::runtime_error&) {
            // Only a pair without a key is refused.
            bool emptyKey = false;
            for (const auto& pair : url.query)
                emptyKey = emptyKey || pair.first.empty();
            if (!emptyKey)
                std::abort();
        }
    } catch (const network::uri_syntax_error&) {
    } catch (const network::percent_decoding_error&) {
    }

    std::string decoded;
    try {
        pinned::percentDecode(text, decoded);
        if (decoded.size() > text.size())
            std::abort();
    } catch (const network::percent_decoding_error&) {
    }

    std::string encoded;
    for (char c : text)
        pinned::percentEncodeChar(c, encoded, "/?");
    std::string back;
    pinned::percentDecode(encoded, back);
    if (back != text)
        std::abort();
    return 0;
}
