// Feeds one response, then the end of the stream, to the HTTP response
// parser over a socket pair; every input must end in DONE or a clean error.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "misc/Socket/src/UDPSocket.h"
#include "misc/Socket/src/tls/http_client.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 65536)
        return 0;
    CTCPSocketPair pair;
    if (pair.first() == nullptr)
        return 0;
    int err = 0;
    if (size > 0 && pair.second()->write(CTCPSocket::WaitAll, data, static_cast<int>(size), err) !=
                        static_cast<int>(size))
        return 0;
    pair.second()->shutdown(1);
    CTCPStream stream(pair.first());
    CHTTPResponse response(stream);
    try {
        // All bytes are already there: each poll makes progress or fails.
        for (size_t steps = 0; steps <= size + 2; ++steps) {
            if (response.wait(CHTTPResponse::BODY, 0))
                break;
        }
        if (response.getState() != CHTTPResponse::DONE)
            std::abort();
        (void)response.getHeader("content-type");
    } catch (const std::runtime_error&) {
    }
    return 0;
}
