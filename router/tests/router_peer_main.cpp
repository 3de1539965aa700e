// A router in a process of its own for the two-process tests: it accepts one
// router link (plain TCP, or TLS with the given certificate and key), prints
// its port and router ID, and answers every message "to|ADDRESS|TEXT" with
// "echo:TEXT" sent to ADDRESS; "quit" ends it.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "misc/Socket/src/ListenSocket.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/string_utils.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

int main(int argc, char** argv)
{
    std::signal(SIGPIPE, SIG_IGN);
    const bool tls = argc >= 4 && std::strcmp(argv[1], "tls") == 0;
    mrs::CMessageRouter router(0);
    router.setNodeID(7);
    auto mailbox = router.createMailbox();
    mailbox->allocateAddress(3000);
    CTCPListenSocket listener(true);
    const uint16_t port = listener.listen("127.0.0.1", 0, 4);
    std::printf("PORT %u ROUTER %u\n", port, router.getRouterID());
    std::fflush(stdout);

    CTCPSocket accepted(true);
    if (!listener.accept(accepted, 30000))
        return 2;
    bool linked = false;
    if (tls) {
        auto server = std::make_unique<COpenSSLSocket>(true, true, true);
        server->certificateFile = argv[2];
        server->privateKeyFile = argv[3];
        server->setVerifyPeer(false);
        server->adoptConnection(accepted);
        linked = router.connectToRouter(server.release(), 2, 2);
    } else {
        auto plain = std::make_unique<CTCPSocket>(true);
        plain->adoptConnection(accepted);
        linked = router.connectToRouter(plain.release(), 2, 2);
    }
    if (!linked)
        return 3;
    std::printf("LINKED\n");
    std::fflush(stdout);
    for (;;) {
        mrs::RMailboxMessage m;
        if (!mailbox->read(m, 30000))
            return 4;
        if (m.payload == "quit")
            break;
        std::string rest = m.payload;
        if (popToken(rest, '|') != "to")
            continue;
        const mrs::RAddress replyTo(popToken(rest, '|'));
        mailbox->write(replyTo, "echo:" + rest, 10000);
    }
    std::printf("DONE\n");
    std::fflush(stdout);
    return 0;
}
