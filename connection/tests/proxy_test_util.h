// Helpers of the proxy tests: a scripted fake proxy on loopback, a free
// loopback port, and the child/temp-dir helpers of the socket tests.
#pragma once

#include "misc/Socket/src/tests/tls_test_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace proxytest {

using tlstest::Child;
using tlstest::TempDir;

inline int listenLoopback(uint16_t& port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0
        || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        if (fd >= 0)
            ::close(fd);
        return -1;
    }
    port = ntohs(a.sin_port);
    return fd;
}

// Waits (bounded) until a TCP connection to 127.0.0.1:port is taken: squid
// logs that it accepts on a port a moment before it listens there.
inline bool acceptsConnections(uint16_t port, int timeoutMs = 20000, bool ipv6 = false)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    for (;;) {
        const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        a.sin_port = htons(port);
        sockaddr_in6 a6{};
        a6.sin6_family = AF_INET6;
        a6.sin6_addr = in6addr_loopback;
        a6.sin6_port = htons(port);
        const bool ok = fd >= 0 &&
                        (ipv6 ? ::connect(fd, reinterpret_cast<sockaddr*>(&a6), sizeof a6)
                              : ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a)) == 0;
        if (fd >= 0)
            ::close(fd);
        if (ok)
            return true;
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// A port that was free a moment ago, for daemons that cannot report theirs.
inline uint16_t freePort()
{
    uint16_t port = 0;
    const int fd = listenLoopback(port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// A listening loopback socket that one thread serves until stopped. A
// server derived from it starts the thread once it is built and stops it in
// its destructor, before its own members go.
class LoopbackServer {
public:
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;
    uint16_t port() const { return port_; }

protected:
    LoopbackServer() { listen_ = listenLoopback(port_); }
    ~LoopbackServer()
    {
        stopServing();
        if (listen_ >= 0)
            ::close(listen_);
    }
    void startServing(std::function<void()> serve) { thread_ = std::thread(std::move(serve)); }
    void stopServing()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
    }
    // Whether fd became readable before the server was stopped.
    bool waitReadable(int fd)
    {
        while (!stop_) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 50) > 0)
                return true;
        }
        return false;
    }

    int listen_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};

private:
    std::thread thread_;
};

// Serves one connection at a time. For each request head (up to the empty
// line) the script gives the reply bytes and whether to close afterwards.
class FakeProxy : public LoopbackServer {
public:
    struct Reply {
        std::string bytes;
        bool close = false;
        bool hold = false;  // send nothing; wait until the client goes
    };
    // request head, connection number (0-based), request number overall.
    using Script = std::function<Reply(const std::string& request, int connection, int index)>;

    explicit FakeProxy(Script script) : script_(std::move(script))
    {
        startServing([this] { serve(); });
    }
    ~FakeProxy() { stopServing(); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }
    int connections() const { return connections_.load(); }

private:
    void serve()
    {
        int index = 0;
        while (!stop_) {
            if (!waitReadable(listen_))
                return;
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            const int connection = connections_++;
            std::string buffer;
            bool open = true;
            while (open && !stop_) {
                size_t end;
                while ((end = buffer.find("\r\n\r\n")) == std::string::npos) {
                    char chunk[4096];
                    if (!waitReadable(fd)) {
                        open = false;
                        break;
                    }
                    const ssize_t n = ::read(fd, chunk, sizeof chunk);
                    if (n <= 0) {
                        open = false;
                        break;
                    }
                    buffer.append(chunk, size_t(n));
                }
                if (!open)
                    break;
                const std::string request = buffer.substr(0, end + 4);
                buffer.erase(0, end + 4);
                {
                    std::lock_guard<std::mutex> lock(mutex_);
                    requests_.push_back(request);
                }
                const Reply reply = script_(request, connection, index++);
                if (reply.hold) {
                    char c;
                    while (waitReadable(fd) && ::read(fd, &c, 1) > 0) {
                    }
                    break;
                }
                size_t sent = 0;
                while (sent < reply.bytes.size()) {
                    const ssize_t n = ::send(fd, reply.bytes.data() + sent, reply.bytes.size() - sent, MSG_NOSIGNAL);
                    if (n <= 0)
                        break;
                    sent += size_t(n);
                }
                if (reply.close)
                    break;
            }
            ::close(fd);
        }
    }

    Script script_;
    std::atomic<int> connections_{0};
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// Echoes every connection's bytes back, one connection at a time.
class EchoServer : public LoopbackServer {
public:
    EchoServer()
    {
        startServing([this] { serve(); });
    }
    ~EchoServer() { stopServing(); }

private:
    void serve()
    {
        while (waitReadable(listen_)) {
            const int fd = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0)
                continue;
            char chunk[4096];
            ssize_t n;
            while (waitReadable(fd) && (n = ::read(fd, chunk, sizeof chunk)) > 0)
                if (::send(fd, chunk, size_t(n), MSG_NOSIGNAL) != n)
                    break;
            ::close(fd);
        }
    }
};

// The value of a request header, empty when absent.
inline std::string header(const std::string& request, const std::string& name)
{
    const std::string key = "\r\n" + name + ": ";
    const size_t at = request.find(key);
    if (at == std::string::npos)
        return std::string();
    const size_t start = at + key.size();
    return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace proxytest
