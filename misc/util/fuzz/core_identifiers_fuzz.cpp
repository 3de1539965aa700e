// GUID texts and identifier values arrive in messages from peers.
#include "misc/util/CGuid.h"
#include "misc/util/OpaqueType.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

struct FuzzIdTag;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);

    try {
        CGuid guid(text);
        // Whatever form was accepted, both text forms read back to the same value.
        if (CGuid(guid.asString()) != guid || CGuid(guid.toString()) != guid)
            std::abort();
        if (guid.asString().size() != 32 || guid.toString().size() != 36)
            std::abort();
    } catch (const std::runtime_error&) {
    }

    using Id = OpaqueType<int, FuzzIdTag>;
    Id id = Id::fromString(text);
    if (id.isNull() != text.empty())
        std::abort();
    if (!id.isNull() && Id::fromString(id.toString()) != id)
        std::abort();
    return 0;
}
