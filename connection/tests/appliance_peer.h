// A small TLS HTTP responder that plays the appliance: it reads one request
// head, answers what the test's function says, and then either closes or
// echoes bytes (after a protocol switch).
#pragma once

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "connection/tests/peers.h"

namespace peers {

struct Answer {
    std::string response;  // written as is
    bool echoAfter = false;
};

class ApplianceResponder {
public:
    typedef std::function<Answer(const std::string& request)> Script;

    ApplianceResponder(const std::string& certFile, const std::string& keyFile, Script script)
        : script_(std::move(script))
    {
        ctx_ = SSL_CTX_new(TLS_server_method());
        if (SSL_CTX_use_certificate_chain_file(ctx_, certFile.c_str()) != 1 ||
            SSL_CTX_use_PrivateKey_file(ctx_, keyFile.c_str(), SSL_FILETYPE_PEM) != 1)
            ERR_clear_error();
        server_.reset(new Server([this](int fd) { serve(fd); }));
    }
    ~ApplianceResponder()
    {
        server_.reset();
        SSL_CTX_free(ctx_);
    }
    uint16_t port() const { return server_->port(); }
    std::vector<std::string> requests() const
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return requests_;
    }

private:
    void serve(int fd)
    {
        SSL* ssl = SSL_new(ctx_);
        SSL_set_fd(ssl, fd);
        if (SSL_accept(ssl) == 1) {
            std::string head;
            char c;
            while (head.find("\r\n\r\n") == std::string::npos && waitReadable(ssl, fd) && SSL_read(ssl, &c, 1) == 1)
                head.push_back(c);
            {
                std::lock_guard<std::mutex> lock(mutex_);
                requests_.push_back(head);
            }
            const Answer a = script_(head);
            if (!a.response.empty())
                SSL_write(ssl, a.response.data(), static_cast<int>(a.response.size()));
            if (a.echoAfter) {
                char buf[4096];
                for (;;) {
                    if (!waitReadable(ssl, fd))
                        break;
                    const int n = SSL_read(ssl, buf, sizeof buf);
                    if (n <= 0 || SSL_write(ssl, buf, n) != n)
                        break;
                }
            }
            SSL_shutdown(ssl);
        }
        SSL_free(ssl);
        ERR_clear_error();
    }
    static bool waitReadable(SSL* ssl, int fd)
    {
        if (SSL_pending(ssl) > 0)
            return true;
        pollfd p{fd, POLLIN, 0};
        return ::poll(&p, 1, 10000) > 0;
    }

    Script script_;
    SSL_CTX* ctx_ = nullptr;
    std::unique_ptr<Server> server_;
    mutable std::mutex mutex_;
    std::vector<std::string> requests_;
};

// The value of a request header (name compared as given), empty when absent.
inline std::string headerOf(const std::string& request, const std::string& name)
{
    std::string lower = request;
    std::string key = name + ":";
    for (auto* s : {&lower, &key})
        for (char& ch : *s)
            ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const size_t at = lower.find("\r\n" + key);
    if (at == std::string::npos)
        return std::string();
    size_t start = at + 2 + key.size();
    while (start < request.size() && request[start] == ' ')
        ++start;
    return request.substr(start, request.find("\r\n", start) - start);
}

}  // namespace peers
