// The URI parser on arbitrary text: it must accept or throw its syntax
// error, every view must lie inside the text, and the query cursor must end.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "connection/uri.h"

namespace {
void inside(const network::uri& u, std::string_view part)
{
    const std::string_view all = u.string();
    if (!part.empty() && (part.data() < all.data() || part.data() + part.size() > all.data() + all.size()))
        std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    try {
        const network::uri u(std::string_view(reinterpret_cast<const char*>(data), size));
        for (std::string_view p : {u.scheme(), u.user_info(), u.host(), u.port(), u.path(), u.query(), u.fragment()})
            inside(u, p);
        size_t n = 0;
        for (auto c = u.query_begin(); !(c == u.query_end()); ++c) {
            inside(u, c.key());
            inside(u, c.value());
            if (++n > size + 1)
                std::abort();
        }
    } catch (const network::uri_syntax_error&) {
    }
    return 0;
}
