// The handshake's line reader and the readers of each line, fed whatever
// an appliance might send: lines are cut at the buffer sizes the phases
// use, an overlong line is refused whole, and every reader stays calm.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "misc/Socket/src/Socket.h"
#include "session/HandshakeLines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size > 32768)
        return 0;
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    // Everything fits the socket buffer, so the writer never blocks.
    if (size > 0 && ::send(fds[1], data, size, MSG_NOSIGNAL) != static_cast<ssize_t>(size)) {
        ::close(fds[0]);
        ::close(fds[1]);
        return 0;
    }
    ::shutdown(fds[1], SHUT_WR);
    CTCPSocket socket(true);
    socket._donateConnectedSocketHandle(fds[0], "127.0.0.1", 1);
    const int sizes[] = {4096, 1024, 256, 256};
    for (int round = 0; round < 64; ++round) {
        const int bufferSize = sizes[round % 4];
        const std::optional<std::string> line = gws::readBoundedLine(socket, bufferSize);
        if (!line)
            break;
        if (line->size() >= static_cast<size_t>(bufferSize) || line->find('\n') != std::string::npos)
            std::abort();
        switch (round % 4) {
        case 0: {
            const gws::FirstLine first = gws::parseFirstLine(*line);
            (void)first.version.toString();
            break;
        }
        case 1: {
            const gws::ServerValues v = gws::parseServerValues(*line);
            if (v.brainAddress && gws::isAddressText(*v.brainAddress))
                (void)mrs::RAddress(*v.brainAddress);
            break;
        }
        case 2:
            if (gws::isAddressText(*line))
                (void)mrs::RAddress(*line);
            break;
        default:
            (void)gws::parseLeadingInt32(*line);
            break;
        }
    }
    ::close(fds[1]);
    return 0;
}
