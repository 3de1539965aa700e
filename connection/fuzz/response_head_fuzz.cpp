// The CONNECT response-head reader, fed the lines the socket's line reader
// would give (a line too long for its buffer ends the head as an error).
#include "connection/ProxyHTTPCONNECT.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    ProxyResponseHead head;
    const std::string input(reinterpret_cast<const char*>(data), size);
    size_t pos = 0;
    while (pos < input.size()) {
        size_t end = input.find('\n', pos);
        if (end == std::string::npos)
            end = input.size();
        size_t length = end - pos;
        if (length > ProxyResponseHead::kLineBuffer - 2)
            break;
        if (length > 0 && input[pos + length - 1] == '\r')
            --length;
        std::string line = input.substr(pos, length);
        if (head.feedLine(line.c_str(), line.size()) != ProxyResponseHead::kMore)
            break;
        pos = end + 1;
    }
    std::map<int, std::string> challenges;
    int offered = 0;
    CProxyHTTPCONNECT::parseProxyAuthenticate(head.proxyAuthenticate, challenges, offered);
    return 0;
}
