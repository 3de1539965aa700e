/*
 * Runs child programs and a local TLS server for the crash tests, and creates the certificates
 * that server needs. makeTestPki writes the files first, then a TlsServer loads them and answers
 * on its own thread, one connection at a time. That thread appends server names and requests under
 * a mutex, and the accessors hand out copies under the same mutex, so a test may ask while the
 * server runs. runProgram collects a child's standard error and exit status within a time bound
 * and reaps the child before returning.
 */
#include "logging/crash/tests/crash_test_util.h"

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace crashtest {

// A file that cannot be opened yields an empty string, the same as an empty file.
std::string readFile(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void writeFile(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary);
    out << bytes;
}

std::vector<std::string> listDir(const std::string& dir)
{
    std::vector<std::string> names;
    std::error_code ec;
    // With the error code overload a directory that cannot be opened gives an empty list instead
    // of an exception. The order of the names is unspecified.
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
        names.push_back(e.path().filename().string());
    return names;
}

RunResult runProgram(const std::vector<std::string>& argv, const std::vector<std::string>& env, int timeoutSec)
{
    RunResult result;
    int err[2];
    // Close-on-exec keeps the pipe's own descriptors out of the new program. The copy that dup2
    // makes as descriptor 2 does not have the flag and survives.
    if (pipe2(err, O_CLOEXEC) != 0)
        return result;
    // Built before the fork because the parent may have other threads, such as a TlsServer; the
    // child then makes nothing but plain system calls. The pointers refer to the caller's strings,
    // which outlive the call.
    std::vector<char*> av, ev;
    for (const auto& a : argv)
        av.push_back(const_cast<char*>(a.c_str()));
    av.push_back(nullptr);
    for (const auto& e : env)
        ev.push_back(const_cast<char*>(e.c_str()));
    ev.push_back(nullptr);
    pid_t pid = fork();
    if (pid == 0) {
        dup2(err[1], 2);
        execve(av[0], av.data(), ev.data());
        _exit(127);
    }
    // While the parent held this end open, read would not report end of file.
    close(err[1]);
    // Read standard error until it closes or the bound passes.
    const int limitMs = timeoutSec * 1000;
    // Counts idle time, not total time: a poll that returns data adds nothing. With the default
    // 120 seconds the loop gives up when the sum passes 120000.
    int waitedMs = 0;
    char buf[4096];
    for (;;) {
        pollfd p{err[0], POLLIN, 0};
        int r = poll(&p, 1, 100);
        if (r > 0) {
            ssize_t n = read(err[0], buf, sizeof buf);
            // End of file comes when the last process holding the descriptor has closed it, so a
            // sender that inherited standard error is waited for as well.
            if (n <= 0)
                break;
            result.stderrText.append(buf, static_cast<size_t>(n));
            continue;
        }
        waitedMs += 100;
        if (waitedMs > limitMs)
            break;
    }
    close(err[0]);
    for (;;) {
        int status = 0;
        pid_t r = waitpid(pid, &status, WNOHANG);
        if (r == pid) {
            result.status = status;
            return result;
        }
        if (waitedMs > limitMs) {
            kill(pid, SIGKILL);
            // Reaps the killed child. The status becomes -1 so that the timeout is not mistaken
            // for a crash by signal.
            waitpid(pid, &status, 0);
            result.status = -1;
            return result;
        }
        usleep(50 * 1000);
        waitedMs += 50;
    }
}

std::string victimPath()
{
    char buf[4096];
    // readlink adds no terminating zero, so the length comes from its result. "/b/minidump_test"
    // becomes "/b/crash_victim"; if the call fails, the bare name remains.
    ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
    std::string self(buf, n > 0 ? static_cast<size_t>(n) : 0);
    return self.substr(0, self.rfind('/') + 1) + "crash_victim";
}

bool makeTestPki(const std::string& dir, TestPki& pki)
{
    pki.caFile = dir + "/ca.pem";
    pki.certFile = dir + "/server.pem";
    pki.keyFile = dir + "/server.key";
    pki.otherCaFile = dir + "/other-ca.pem";
    writeFile(dir + "/ext.cnf", "subjectAltName=DNS:localhost\nbasicConstraints=CA:FALSE\n");
    const std::string q = " >/dev/null 2>&1";
    const std::string d = dir + "/";
    const std::string cmds[] = {
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=zv-test-ca -keyout " +
            d + "ca.key -out " + pki.caFile,
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 2 -subj /CN=zv-other-ca -keyout " +
            d + "other.key -out " + pki.otherCaFile,
        "openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj /CN=localhost -keyout " + pki.keyFile +
            " -out " + d + "server.csr",
        "openssl x509 -req -in " + d + "server.csr -CA " + pki.caFile + " -CAkey " + d + "ca.key -CAcreateserial -days 2 " +
            "-extfile " + d + "ext.cnf -out " + pki.certFile,
    };
    // The order matters: the last command signs the request of the third with the CA of the first.
    // The paths in pki are filled in even when a command fails.
    for (const auto& c : cmds)
        if (std::system((c + q).c_str()) != 0)
            return false;
    return true;
}

TlsServer::TlsServer(const TestPki& pki, Mode mode, const std::string& reply) : mode_(mode), reply_(reply)
{
    SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx, pki.certFile.c_str());
    SSL_CTX_use_PrivateKey_file(ctx, pki.keyFile.c_str(), SSL_FILETYPE_PEM);
    ctx_ = ctx;
    listenFd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The port in the zeroed address is 0, so the kernel picks a free one, which getsockname then
    // reads back. Parallel test runs do not collide.
    bind(listenFd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listenFd_, 16);
    socklen_t len = sizeof a;
    getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    if (pipe2(wakeFd_, O_CLOEXEC) != 0)
        wakeFd_[0] = wakeFd_[1] = -1;
    // Started last because run() uses the context and descriptors set up above. The socket already
    // listens, so a client may connect as soon as the constructor returns.
    thread_ = std::thread([this] { run(); });
}

TlsServer::~TlsServer()
{
    // Set before the wake byte is written, so the thread finds it when poll returns. Without a
    // pipe the 200 ms poll timeout ends the loop. The descriptors and the context may go only
    // after the join, since the thread uses them.
    stop_ = true;
    if (wakeFd_[1] >= 0 && write(wakeFd_[1], "x", 1) < 0) {
    }
    thread_.join();
    close(listenFd_);
    close(wakeFd_[0]);
    close(wakeFd_[1]);
    SSL_CTX_free(static_cast<SSL_CTX*>(ctx_));
}

std::vector<std::string> TlsServer::serverNames()
{
    std::lock_guard<std::mutex> g(mutex_);
    return names_;
}

std::vector<std::string> TlsServer::requests()
{
    std::lock_guard<std::mutex> g(mutex_);
    return requests_;
}

void TlsServer::run()
{
    std::vector<int> held;  // connections kept open without an answer
    while (!stop_) {
        pollfd p[2] = {{listenFd_, POLLIN, 0}, {wakeFd_[0], POLLIN, 0}};
        if (poll(p, 2, 200) <= 0 || !(p[0].revents & POLLIN))
            continue;
        int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0)
            continue;
        // Counted before the handshake, so connections whose handshake fails are included.
        ++connections_;
        if (mode_ == Mode::NoTls) {
            held.push_back(fd);
            continue;
        }
        serve(fd);
        // The client has sent its request and now sees neither an answer nor a close until the
        // server is destroyed.
        if (mode_ == Mode::NeverAnswer)
            held.push_back(fd);
        else
            close(fd);
    }
    for (int fd : held)
        close(fd);
}

void TlsServer::serve(int fd)
{
    // Bounds each read and write to 10 seconds, so a silent client cannot block the destructor's
    // join for good.
    timeval tv{10, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    SSL* ssl = SSL_new(static_cast<SSL_CTX*>(ctx_));
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) != 1) {
        SSL_free(ssl);
        return;
    }
    {
        const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name);
        std::lock_guard<std::mutex> g(mutex_);
        names_.push_back(sni ? sni : "");
    }
    std::string req;
    size_t want = std::string::npos;
    char buf[16384];
    for (;;) {
        if (want != std::string::npos && req.size() >= want)
            break;
        int n = SSL_read(ssl, buf, sizeof buf);
        if (n <= 0)
            break;
        req.append(buf, static_cast<size_t>(n));
        size_t end = req.find("\r\n\r\n");
        if (want == std::string::npos && end != std::string::npos) {
            size_t cl = req.find("Content-Length: ");
            // A match after the header end belongs to the body and is ignored. 16 is the length of
            // "Content-Length: ". With the header end at 100 and a length of 50, the whole request
            // has 100 + 4 + 50 = 154 bytes.
            size_t length = cl != std::string::npos && cl < end ? std::strtoul(req.c_str() + cl + 16, nullptr, 10) : 0;
            want = end + 4 + length;
        }
    }
    {
        // Stored before the reply goes out, so a client that has its answer can rely on the
        // request being listed.
        std::lock_guard<std::mutex> g(mutex_);
        requests_.push_back(req);
    }
    if (mode_ == Mode::Reply) {
        SSL_write(ssl, reply_.data(), static_cast<int>(reply_.size()));
        SSL_shutdown(ssl);
    }
    // Does not close the socket: SSL_set_fd leaves it with the caller, and run() decides whether
    // to close or hold it.
    SSL_free(ssl);
}

} // namespace crashtest
