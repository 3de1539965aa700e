// Base64 text comes from configuration files, proxies and peers.
#include "security/base64.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>

// Decodes the raw input to get sample bytes, which must then survive encoding and decoding in both
// alphabets, padded or not; abort() reports a mismatch.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string text(reinterpret_cast<const char*>(data), size);
    std::string bytes = base64Decode(text);
    for (int alphabet : {0, 1})
        for (bool pad : {true, false})
            if (base64Decode(base64Encode(bytes, alphabet, pad)) != bytes)
                std::abort();
    return 0;
}
