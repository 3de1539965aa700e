// Loopback helpers shared by the socket tests.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/util/tests/exception_text.h"

struct LoopbackConnection {
    CTCPListenSocket listener{true};
    std::unique_ptr<CTCPSocket> client = std::make_unique<CTCPSocket>(true);
    std::unique_ptr<CTCPSocket> server = std::make_unique<CTCPSocket>(true);
    uint16_t port = 0;

    // A connected client/server pair over 127.0.0.1, port chosen by the kernel.
    bool open()
    {
        port = listener.listen("127.0.0.1", 0, 8);
        if (!client->connect("127.0.0.1", port, 5000))
            return false;
        return listener.accept(*server, 5000);
    }
};

using zvtest::exceptionText;
