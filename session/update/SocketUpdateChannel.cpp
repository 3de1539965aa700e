/*
 * Passes the update exchange's reads and writes on to a CTCPSocket; the socket's error code
 * reaches the caller only through the exception from write, while the read methods drop it and
 * leave the return value as the sign of failure.
 */
#include "session/update/SocketUpdateChannel.h"

#include "misc/Socket/src/Socket.h"

#include <climits>
#include <stdexcept>

namespace update {

void SocketUpdateChannel::write(std::string_view text)
{
    int error = 0;
    const int n = socket_.write(CTCPSocket::WaitAll, text.data(), static_cast<int>(text.size()), error);
    if (n != static_cast<int>(text.size()))
        throw std::runtime_error("SocketUpdateChannel::write -- error writing to the server -- " +
                                 std::to_string(error));
}

int SocketUpdateChannel::readLine(char* buffer, int size)
{
    int error = 0;
    return socket_.readLine(buffer, size, error);
}

ssize_t SocketUpdateChannel::read(char* buffer, size_t size)
{
    int error = 0;
    // Capped at INT_MAX because the socket takes an int; a larger request just reads less.
    const int n = socket_.read(CTCPSocket::WaitSome, buffer, static_cast<int>(std::min<size_t>(size, INT_MAX)), error);
    return n;
}

std::string SocketUpdateChannel::remoteHost() const
{
    return socket_.getRemoteHostname();
}

int SocketUpdateChannel::handle() const
{
    return socket_.getHandle(false);
}

} // namespace update
