// The reference of the idle benchmark: one TLS connection and nothing else,
// a line written and its answer read every INTERVAL seconds, the thread
// asleep in poll in between. Arguments: port, interval seconds.
#include <openssl/ssl.h>

#include <arpa/inet.h>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int port = std::atoi(argv[1]);
    const int interval = std::atoi(argv[2]);
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
        return 3;
    SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_connect(ssl) != 1)
        return 4;
    std::printf("connected\n");
    std::fflush(stdout);
    // Non-blocking from here, so records without data (session tickets)
    // send it back to poll instead of blocking in the read.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    char buffer[256];
    // Data read (> 0), nothing within the time (0), or the end (-1).
    auto readSome = [&](int timeoutMs) {
        for (;;) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n > 0)
                return n;
            if (SSL_get_error(ssl, n) != SSL_ERROR_WANT_READ)
                return -1;
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, timeoutMs) <= 0)
                return 0;
        }
    };
    for (;;) {
        const int got = readSome(interval * 1000);
        if (got < 0)
            break;
        if (got > 0)
            continue;
        if (SSL_write(ssl, "PING\n", 5) != 5)
            break;
        if (readSome(10000) <= 0)
            break;
    }
    SSL_free(ssl);
    SSL_CTX_free(ctx);
    ::close(fd);
    return 0;
}
