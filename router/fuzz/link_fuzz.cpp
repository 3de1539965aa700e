// A whole router as a peer's bytes reach it: the handshake reader, then the
// frame reader and every frame check, the input cut into reads of the
// sizes its first bytes choose.
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "misc/Socket/src/Socket.h"
#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace {

struct Fixture {
    Fixture()
    {
        std::signal(SIGPIPE, SIG_IGN);
        router = std::make_unique<mrs::CMessageRouter>(3000);
        router->setNodeID(7);
        mailbox = router->createMailbox();
        mailbox->allocateAddress(2048);
    }
    std::unique_ptr<mrs::CMessageRouter> router;
    std::shared_ptr<mrs::CMailbox> mailbox;
};

Fixture& fixture()
{
    static Fixture f;
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    Fixture& f = fixture();
    if (size < 1 || size > 65536)
        return 0;
    const size_t count = 1 + (data[0] & 3);
    std::vector<size_t> chunks;
    size_t used = 1;
    for (size_t i = 0; i < count && used < size; ++i, ++used)
        chunks.push_back(1 + (static_cast<size_t>(data[used]) * 53) % 2048);

    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0)
        return 0;
    auto* routerEnd = new CTCPSocket(true);
    routerEnd->_donateConnectedSocketHandle(fds[0], "127.0.0.1", 1);
    std::thread handshake([&] { f.router->connectToRouter(routerEnd, 2, 2); });
    // The router's own output is read and thrown away so that it never stalls.
    std::thread drain([&] {
        char sink[4096];
        while (::recv(fds[1], sink, sizeof sink, 0) > 0) {
        }
    });
    size_t pos = used;
    size_t chunk = 0;
    while (pos < size) {
        const size_t n = std::min(chunks.empty() ? size : chunks[chunk++ % chunks.size()], size - pos);
        if (::send(fds[1], data + pos, n, MSG_NOSIGNAL) <= 0)
            break;
        pos += n;
    }
    ::shutdown(fds[1], SHUT_WR);
    handshake.join();
    // The link ends at the end of input; wait (bounded) until it is gone.
    const int64_t end = clocks::monotonicMs() + 10000;
    while (f.router->linkCount() != 0 && clocks::monotonicMs() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ::shutdown(fds[1], SHUT_RDWR);
    drain.join();
    ::close(fds[1]);
    std::string payload;
    while (f.mailbox->readPayload(payload, 0)) {
    }
    return 0;
}
