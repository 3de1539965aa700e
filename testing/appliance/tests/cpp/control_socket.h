#pragma once
// The appliance's control socket as a C++ test speaks it: one JSON line out,
// one line back, each wait bounded.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdint>
#include <string>

#include "misc/util/clocks.h"

namespace appliancetest {

class ControlSocket {
public:
    ControlSocket() = default;
    ControlSocket(const ControlSocket&) = delete;
    ControlSocket& operator=(const ControlSocket&) = delete;
    ~ControlSocket() { close(); }

    bool open(const std::string& path)
    {
        close();
        sockaddr_un address{};
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return false;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    void close()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
        pending_.clear();
    }
    // The answer line, empty when none came within the time.
    std::string ask(const std::string& line, int timeoutMs = 30000)
    {
        const std::string out = line + "\n";
        if (fd_ < 0 || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return std::string();
        const int64_t until = clocks::monotonicMs() + timeoutMs;
        for (;;) {
            const size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string answer = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return answer;
            }
            const int64_t left = until - clocks::monotonicMs();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return std::string();
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::string();
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string pending_;
};

}  // namespace appliancetest
