// The update exchange on the gateway's handshake socket (plain or TLS).
#pragma once

#include "session/update/UpdateChannel.h"

class CTCPSocket;

namespace update {

class SocketUpdateChannel : public UpdateChannel {
public:
    explicit SocketUpdateChannel(CTCPSocket& socket) : socket_(socket) {}
    void write(std::string_view text) override;
    int readLine(char* buffer, int size) override;
    ssize_t read(char* buffer, size_t size) override;
    std::string remoteHost() const override;
    int handle() const override;

private:
    CTCPSocket& socket_;
};

} // namespace update
