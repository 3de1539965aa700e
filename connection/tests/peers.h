// Real peers of the connection tests, each started on loopback on a port
// chosen at run time, in a temporary directory, and stopped when its object
// goes: a byte echo target, a scripted one-connection peer, dante and
// "ssh -D" against a private sshd.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "misc/Socket/src/tests/tls_test_util.h"

namespace peers {

using tlstest::Child;
using tlstest::TempDir;

// A listening socket on 127.0.0.1 (or ::1) with a kernel-chosen port.
inline int listenOn(bool ipv6, uint16_t& port)
{
    const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_storage ss{};
    socklen_t len;
    if (ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
        a->sin6_family = AF_INET6;
        a->sin6_addr = in6addr_loopback;
        len = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&ss);
        a->sin_family = AF_INET;
        a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        len = sizeof *a;
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, 16) != 0) {
        ::close(fd);
        return -1;
    }
    len = sizeof ss;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    port = ntohs(ipv6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
    return fd;
}

// A port that was free a moment ago, for daemons that must be told one.
inline uint16_t freePort()
{
    uint16_t port = 0;
    const int fd = listenOn(false, port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

// Accepts connections until destroyed and serves each with handler (the
// connected descriptor, closed afterwards), one at a time.
class Server {
public:
    typedef std::function<void(int)> Handler;
    Server(Handler handler, bool ipv6 = false) : handler_(std::move(handler))
    {
        fd_ = listenOn(ipv6, port_);
        if (fd_ >= 0)
            thread_ = std::thread([this] { loop(); });
    }
    ~Server()
    {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (fd_ >= 0)
            ::close(fd_);
    }
    uint16_t port() const { return port_; }
    int accepted() const { return accepted_.load(); }

private:
    void loop()
    {
        while (!stop_) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0)
                continue;
            const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            ++accepted_;
            handler_(c);
            ::close(c);
        }
    }
    Handler handler_;
    int fd_ = -1;
    uint16_t port_ = 0;
    std::atomic<bool> stop_{false};
    std::atomic<int> accepted_{0};
    std::thread thread_;
};

// Reads up to n bytes within a bounded wait.
inline std::string readSome(int fd, size_t n, int timeoutMs = 10000)
{
    std::string out;
    while (out.size() < n) {
        pollfd p{fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            break;
        char buf[512];
        const ssize_t got = ::read(fd, buf, std::min(sizeof buf, n - out.size()));
        if (got <= 0)
            break;
        out.append(buf, static_cast<size_t>(got));
    }
    return out;
}

inline void writeAll(int fd, const std::string& s)
{
    size_t done = 0;
    while (done < s.size()) {
        const ssize_t w = ::send(fd, s.data() + done, s.size() - done, MSG_NOSIGNAL);
        if (w <= 0)
            return;
        done += static_cast<size_t>(w);
    }
}

// Echoes what it reads until the client closes.
inline Server::Handler echo()
{
    return [](int fd) {
        for (;;) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 10000) <= 0)
                return;
            char buf[4096];
            const ssize_t got = ::read(fd, buf, sizeof buf);
            if (got <= 0)
                return;
            writeAll(fd, std::string(buf, static_cast<size_t>(got)));
        }
    };
}

// dante on loopback, SOCKS4 without authentication.
class Dante {
public:
    Dante()
    {
        port_ = freePort();
        tlstest::writeFile(dir_.file("danted.conf"),
                           "logoutput: stderr\n"
                           "internal: 127.0.0.1 port = " + std::to_string(port_) + "\n"
                           "external: 127.0.0.1\n"
                           "socksmethod: none\nclientmethod: none\n"
                           "user.privileged: root\nuser.unprivileged: nobody\n"
                           "client pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n"
                           "socks pass { from: 127.0.0.0/8 to: 0.0.0.0/0 }\n");
        child_.reset(new Child({"danted", "-f", dir_.file("danted.conf"), "-N", "1", "-p", dir_.file("danted.pid")}));
        ok_ = !child_->waitFor("(running)").empty();
    }
    // dante reaps its own processes only when told to stop with SIGTERM;
    // killed outright, they would linger as orphans.
    ~Dante()
    {
        const std::string pid = tlstest::readFile(dir_.file("danted.pid"));
        if (!pid.empty() && std::atoi(pid.c_str()) > 1) {
            const std::string mother = std::to_string(std::atoi(pid.c_str()));
            ::kill(std::atoi(pid.c_str()), SIGTERM);
            child_->waitFor("danted\\[" + mother + "\\]: info: (sigterm)", 5000);
        }
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string output() const { return child_->output(); }

private:
    TempDir dir_;
    std::unique_ptr<Child> child_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

// A private sshd and "ssh -D" through it: SOCKS4 and 4a on port().
class SshSocks {
public:
    SshSocks()
    {
        const std::string d = dir_.path();
        if (!tlstest::run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/hostkey") ||
            !tlstest::run("ssh-keygen -q -t ed25519 -N '' -f " + d + "/clientkey"))
            return;
        tlstest::writeFile(d + "/authorized", tlstest::readFile(d + "/clientkey.pub"));
        ::chmod((d + "/authorized").c_str(), 0600);
        ::mkdir("/run/sshd", 0755);  // sshd insists on its privilege-separation directory
        const uint16_t sshPort = freePort();
        tlstest::writeFile(d + "/sshd_config", "Port " + std::to_string(sshPort) +
                                                   "\nListenAddress 127.0.0.1\nHostKey " + d +
                                                   "/hostkey\nAuthorizedKeysFile " + d +
                                                   "/authorized\nPidFile " + d +
                                                   "/sshd.pid\nStrictModes no\nUsePAM no\nPermitRootLogin yes\n"
                                                   "PasswordAuthentication no\nAllowTcpForwarding yes\n");
        sshd_.reset(new Child({"/usr/sbin/sshd", "-D", "-e", "-f", d + "/sshd_config"}));
        if (sshd_->waitFor("(Server listening)").empty())
            return;
        port_ = freePort();
        ssh_.reset(new Child({"ssh", "-v", "-N", "-D", "127.0.0.1:" + std::to_string(port_), "-i", d + "/clientkey",
                              "-p", std::to_string(sshPort), "-o", "StrictHostKeyChecking=no", "-o",
                              "UserKnownHostsFile=/dev/null", "-o", "BatchMode=yes", "-o",
                              "ExitOnForwardFailure=yes", "root@127.0.0.1"}));
        ok_ = !ssh_->waitFor("(Local forwarding listening)").empty();
    }
    bool ok() const { return ok_; }
    uint16_t port() const { return port_; }
    std::string output() const { return (sshd_ ? sshd_->output() : "") + (ssh_ ? ssh_->output() : ""); }

private:
    TempDir dir_;
    std::unique_ptr<Child> sshd_;
    std::unique_ptr<Child> ssh_;
    uint16_t port_ = 0;
    bool ok_ = false;
};

}  // namespace peers
