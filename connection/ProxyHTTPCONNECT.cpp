#include "connection/ProxyHTTPCONNECT.h"

#include "connection/GSSObjects.h"
#include "connection/NTLM.h"
#include "logging/blog.h"
#include "misc/Socket/src/NetAddress.h"
#include "misc/util/AThread.h"
#include "security/base64.h"

#include <cctype>
#include <cerrno>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <strings.h>

#include <poll.h>

namespace {

const int kSchemeOrder[3] = {kAuthNegotiate, kAuthNTLM, kAuthBasic};

bool startsWithNoCase(const char* text, size_t length, const char* prefix)
{
    const size_t n = std::strlen(prefix);
    return length >= n && ::strncasecmp(text, prefix, n) == 0;
}

bool startsWithNoCase(const std::string& text, const char* prefix)
{
    return startsWithNoCase(text.data(), text.size(), prefix);
}

// The library's major status text, without its closing line end (the log
// line adds its own).
std::string statusText(const GSS::GSSException& e)
{
    std::string t = e.majorStatusText();
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r'))
        t.pop_back();
    return t;
}

// The next scheme after current in the order that is in allowed, or 0.
int nextScheme(int current, int allowed)
{
    for (int s : kSchemeOrder)
        if (s > current && (allowed & s) != 0)
            return s;
    return 0;
}

}  // namespace

std::string authSchemeName(int bit)
{
    switch (bit) {
    case kAuthNegotiate:
        return "Negotiate";
    case kAuthNTLM:
        return "NTLM";
    case kAuthBasic:
        return "Basic";
    default:
        return std::string();
    }
}

ProxyResponseHead::Result ProxyResponseHead::feedLine(const char* line, size_t length)
{
    std::string text(line, length);
    if (length == 0) {
        if (lines_ == 0) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Invalid response: %s\n", text.c_str());
            return kFail;
        }
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "Finished reading headers: %d\n", 0);
        return kDone;
    }
    if (lines_ == 0) {
        unsigned ma = 0, mi = 0, co = 0;
        if (length <= 6 || text.compare(0, 5, "HTTP/") != 0
            || std::sscanf(text.c_str(), "HTTP/%u.%u %u", &ma, &mi, &co) != 3) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Invalid response: %s\n", text.c_str());
            return kFail;
        }
        if (ma == 0) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Unsupported response: %s\n", text.c_str());
            return kFail;
        }
        if (co != 200 && co != 407) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Failed response code: %d\n", int(co));
            code = co;  // the caller tells the proxy's own failures from the target's
            return kFail;
        }
        major = ma;
        minor = mi;
        code = co;
        if (ma == 1 && mi == 0)
            keepAlive = false;
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "HTTP Major: %d, Minor: %d, Response Code: %d\n", int(ma), int(mi),
                    int(co));
    } else {
        if (lines_ > kMaxHeaderLines) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Header length exceeded. Aborting\n");
            return kFail;
        }
        const bool isAuth = startsWithNoCase(text, "Proxy-Authenticate: ");
        if (blogEnabled(BC_SOCK_PROXY, BL_DBG3)) {
            // A challenge carries a token: only its scheme word is logged.
            if (isAuth) {
                const size_t end = text.find(' ', 20);
                blogPrintf(BC_SOCK_PROXY, BL_DBG3, "Read header: %s%s\n", text.substr(0, end).c_str(),
                           end == std::string::npos ? "" : " ***");
            } else {
                blogPrintf(BC_SOCK_PROXY, BL_DBG3, "Read header: %s\n", text.c_str());
            }
        }
        if (startsWithNoCase(text, "Content-Length: ")) {
            unsigned long value = 0;
            if (std::sscanf(text.c_str() + 16, "%lu", &value) != 1) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Unable to read content length: %s\n", text.c_str());
                return kFail;
            }
            contentLength = value;
        } else if (isAuth) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "HTTP: Proxy auth header found\n");
            proxyAuthenticate.push_back(text.substr(20));
        }
        std::string token;
        bool haveToken = false;
        if (startsWithNoCase(text, "Connection: ")) {
            connectionSeen_ = true;
            token = text.substr(12);
            haveToken = true;
        } else if (!connectionSeen_ && startsWithNoCase(text, "Proxy-Connection: ")) {
            token = text.substr(18);
            haveToken = true;
        }
        if (haveToken) {
            if (major == 1 && minor == 0)
                keepAlive = startsWithNoCase(token, "keep-alive");
            else
                keepAlive = !startsWithNoCase(token, "close");
        }
    }
    ++lines_;
    total_ += length;
    if (total_ > kMaxHeadChars) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Header length exceeded. Aborting\n");
        return kFail;
    }
    return kMore;
}

std::string CProxyHTTPCONNECT::buildConnectRequest(const std::string& targetHost, uint16_t targetPort,
                                                   const std::string& authorizationValue)
{
    // The authority form: an IPv6 literal goes in brackets.
    const std::string host = net::HostPortPair(targetHost, targetPort).bracketedHost();
    std::string r;
    r.reserve(128 + authorizationValue.size());
    r += "CONNECT " + host + ":" + std::to_string(targetPort) + " HTTP/1.1\r\n";
    r += "Host: " + host + "\r\n";
    r += "Proxy-Connection: keep-alive\r\n";
    if (!authorizationValue.empty())
        r += "Proxy-Authorization: " + authorizationValue + "\r\n";
    r += "Content-Length: 0\r\n\r\n";
    return r;
}

void CProxyHTTPCONNECT::parseProxyAuthenticate(const std::vector<std::string>& values,
                                               std::map<int, std::string>& challenges, int& offeredSchemes)
{
    challenges.clear();
    offeredSchemes = 0;
    for (const std::string& v : values) {
        for (int bit : kSchemeOrder) {
            const std::string name = authSchemeName(bit);
            if (!startsWithNoCase(v, name.c_str()))
                continue;
            size_t i = name.size();
            while (i < v.size() && std::isspace(static_cast<unsigned char>(v[i])))
                ++i;
            challenges[bit] = v.substr(i);
            offeredSchemes |= bit;
        }
    }
}

namespace {

// The state of one connect call.
class ConnectCall {
public:
    ConnectCall(CProxyHTTPCONNECT& owner, const std::string& targetHost, uint16_t targetPort,
                const std::string& proxyHost, uint16_t proxyPort, int32_t timeoutMs,
                const std::atomic<bool>* cancel)
        : owner_(owner), targetHost_(targetHost), targetPort_(targetPort), proxyHost_(proxyHost),
          proxyPort_(proxyPort), timeoutMs_(timeoutMs), cancel_(cancel)
    {
    }

    std::unique_ptr<CTCPSocket> run();

private:
    enum Step { kNextLeg, kFailed, kConnected };

    bool connectSocket();
    bool writeRequest();
    bool readHead();
    Step on200();
    Step on407();
    bool drainBody();
    bool waitReadable(int64_t& remainingMs);
    Step negotiateLeg();
    Step ntlmLeg();
    Step basicLeg();
    std::shared_ptr<UsernamePasswordCredential> userPassword() const;
    void dropGss()
    {
        context_.reset();
        target_.reset();
        gssCredential_.reset();
    }
    void giveNegotiateUpAfter200();

    CProxyHTTPCONNECT& owner_;
    const std::string& targetHost_;
    uint16_t targetPort_;
    const std::string& proxyHost_;
    uint16_t proxyPort_;
    int32_t timeoutMs_;
    const std::atomic<bool>* cancel_;

    std::unique_ptr<CTCPSocket> socket_;
    GSS::NativeGSSManager gss_;
    GSS::CredentialPtr gssCredential_;
    GSS::NamePtr target_;
    GSS::ContextPtr context_;
    int currentScheme_ = kAuthNegotiate;
    int offeredSchemes_ = 0;
    int usedSchemes_ = 0;
    std::string authorizationValue_;
    std::map<int, std::string> challenges_;
    ProxyResponseHead head_;
};

std::unique_ptr<CTCPSocket> ConnectCall::run()
{
    socket_ = std::make_unique<CTCPSocket>(true);
    try {
        for (int leg = 0;; ++leg) {
            if (leg >= CProxyHTTPCONNECT::kMaxLegs) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Too many authentication legs. Aborting\n");
                break;
            }
            if (!socket_->isConnected() && !connectSocket())
                break;
            if (!writeRequest() || !readHead())
                break;
            Step step = head_.code == 200 ? on200() : on407();
            if (step == kConnected) {
                dropGss();
                return std::move(socket_);
            }
            if (step == kFailed || currentScheme_ == 0)
                break;
            if (!socket_)
                socket_ = std::make_unique<CTCPSocket>(true);
        }
    } catch (...) {
        socket_.reset();
        dropGss();
        throw;
    }
    socket_.reset();
    dropGss();
    return nullptr;
}

bool ConnectCall::connectSocket()
{
    bool ok = false;
    try {
        const uint32_t limit = timeoutMs_ > 0 ? static_cast<uint32_t>(timeoutMs_) : 0u;
        ok = socket_->connect(proxyHost_, proxyPort_, limit, cancel_);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Exception connecting to %s:%d %s\n", proxyHost_.c_str(),
                    int(proxyPort_), e.what());
    }
    if (!ok) {
        owner_.lastErrorCode = errno;
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Error connecting to %s:%d %d\n", proxyHost_.c_str(),
                    int(proxyPort_), owner_.lastErrorCode);
    }
    return ok;
}

bool ConnectCall::writeRequest()
{
    std::string request = CProxyHTTPCONNECT::buildConnectRequest(targetHost_, targetPort_, authorizationValue_);
    security::secure_zero(authorizationValue_.data(), authorizationValue_.size());
    authorizationValue_.clear();
    int written = -1;
    try {
        written = socket_->write(CTCPSocket::WaitAll, request.data(), static_cast<int>(request.size()),
                                 owner_.lastErrorCode);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Exception writing request: %s\n", e.what());
    }
    security::secure_zero(request.data(), request.size());
    if (written != static_cast<int>(request.size())) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Error writing request: %d\n", owner_.lastErrorCode);
        return false;
    }
    return true;
}

bool ConnectCall::readHead()
{
    head_.reset();
    char line[ProxyResponseHead::kLineBuffer];
    try {
        for (;;) {
            const int n = socket_->readLine(line, sizeof line, owner_.lastErrorCode, cancel_);
            if (owner_.lastErrorCode != 0) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Error reading response: %d\n", owner_.lastErrorCode);
                return false;
            }
            if (n < 0) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "HTTP: Read EOF\n");
                return false;
            }
            const ProxyResponseHead::Result r = head_.feedLine(line, static_cast<size_t>(n));
            if (r == ProxyResponseHead::kFail) {
                if (head_.code >= 500 && head_.code <= 599)
                    owner_.targetUnreachable = true;
                return false;
            }
            if (r == ProxyResponseHead::kDone)
                return true;
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Exception reading headers: %s\n", e.what());
        return false;
    }
}

void ConnectCall::giveNegotiateUpAfter200()
{
    usedSchemes_ |= kAuthNegotiate;
    dropGss();
    if ((offeredSchemes_ & kAuthNTLM) != 0)
        currentScheme_ = kAuthNTLM;
    else if ((offeredSchemes_ & kAuthBasic) != 0 && owner_.basicAllowed)
        currentScheme_ = kAuthBasic;
    else
        currentScheme_ = 0;
    socket_.reset();
}

ConnectCall::Step ConnectCall::on200()
{
    BLOG_PRINTF(BC_SOCK_PROXY, BL_NOTICE, "HTTP: Server returned 200 - Finishing connection\n");
    if (head_.contentLength != 0) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: More data sent after headers. Invalid proxy!\n");
        return kFailed;
    }
    // A proxy that accepted our token without a final one of its own (squid
    // does so) has opened the tunnel: that is success, even though our
    // context cannot tell the exchange complete.
    if (currentScheme_ == kAuthNegotiate && context_ && !head_.proxyAuthenticate.empty()) {
        bool established = false;
        try {
            established = context_->isEstablished();
        } catch (const GSS::GSSException& e) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: SPNEGO exception: %s\n", statusText(e).c_str());
        }
        if (!established) {
            const std::string* value = nullptr;
            for (const std::string& v : head_.proxyAuthenticate)
                if (startsWithNoCase(v, "Negotiate ")) {
                    value = &v;
                    break;
                }
            const std::string token = value != nullptr ? base64Decode(value->substr(10)) : std::string();
            bool complete = false;
            if (!token.empty()) {
                try {
                    complete = context_->initSecContext(token).empty() && context_->isEstablished();
                } catch (const GSS::GSSException& e) {
                    BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: SPNEGO exception: %s\n",
                                statusText(e).c_str());
                }
            }
            if (!complete) {
                BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Unable to complete final SPNEGO leg\n");
                giveNegotiateUpAfter200();
                return kNextLeg;
            }
        }
    }
    BLOG_PRINTF(BC_SOCK_PROXY, BL_NOTICE, "HTTP: Proxy connected\n");
    socket_->setRemoteOverride(targetHost_);
    socket_->overridePort = targetPort_;
    return kConnected;
}

ConnectCall::Step ConnectCall::on407()
{
    if (head_.proxyAuthenticate.empty()) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR,
                    "HTTP: Proxy requested authentication without specifying supported methods\n");
        return kFailed;
    }
    owner_.authRequired = true;
    CProxyHTTPCONNECT::parseProxyAuthenticate(head_.proxyAuthenticate, challenges_, offeredSchemes_);
    // Basic would hand the password in the clear to a proxy the user never named.
    if (!owner_.basicAllowed)
        offeredSchemes_ &= ~kAuthBasic;

    if ((offeredSchemes_ & currentScheme_) == 0) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "HTTP: Proxy no longer supports %d\n", currentScheme_);
        currentScheme_ = nextScheme(currentScheme_, offeredSchemes_);
        BLOG_PRINTF(BC_SOCK_PROXY, BL_DBG3, "HTTP: Trying %d\n", currentScheme_);
    }
    if (currentScheme_ != 0 && (usedSchemes_ & currentScheme_) != 0)
        currentScheme_ = nextScheme(currentScheme_, offeredSchemes_ & ~usedSchemes_);
    if (currentScheme_ == 0) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR,
                    "HTTP: Proxy requires authentication and no more methods or credentials are available\n");
        return kFailed;
    }

    if (!head_.keepAlive) {
        socket_.reset();
    } else {
        if (head_.contentLength > CProxyHTTPCONNECT::kMaxBody) {
            blogpp_ostream(BC_SOCK_PROXY, BL_ERROR) << "HTTP: Response content more than "
                                                    << CProxyHTTPCONNECT::kMaxBody << ". Aborting ("
                                                    << head_.contentLength << ")";
            return kFailed;
        }
        if (!drainBody())
            return kFailed;
    }

    switch (currentScheme_) {
    case kAuthNegotiate:
        return negotiateLeg();
    case kAuthNTLM:
        return ntlmLeg();
    default:
        return basicLeg();
    }
}

bool ConnectCall::waitReadable(int64_t& remainingMs)
{
    // The body of a 407 comes right after its head; a proxy that stops
    // sending is given the connect time-out (or 30 s) and the cancel flag.
    for (;;) {
        if (cancel_ != nullptr && cancel_->load())
            return false;
        if (remainingMs <= 0)
            return false;
        pollfd p{socket_->getHandle(), POLLIN, 0};
        const int slice = static_cast<int>(std::min<int64_t>(remainingMs, 250));
        const int rc = ::poll(&p, 1, slice);
        if (rc > 0)
            return true;
        if (rc < 0 && errno != EINTR)
            return false;
        remainingMs -= slice;
    }
}

bool ConnectCall::drainBody()
{
    char scratch[1024];
    if (head_.contentLength > 0) {
        int64_t remainingMs = timeoutMs_ > 0 ? timeoutMs_ : 30000;
        uint64_t left = head_.contentLength;
        try {
            while (left > 0) {
                int n = 0;
                if (waitReadable(remainingMs)) {
                    const int want = static_cast<int>(std::min<uint64_t>(left, sizeof scratch));
                    n = socket_->read(CTCPSocket::WaitSome, scratch, want, owner_.lastErrorCode);
                }
                if (n <= 0) {
                    BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Unexpected error draining response content: %d\n",
                                owner_.lastErrorCode);
                    socket_.reset();
                    return true;
                }
                left -= static_cast<uint64_t>(n);
            }
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Exception while draining response content: %s\n",
                        e.what());
            return false;
        }
        return true;
    }
    // No length given: take what is already there, bounded like a body.
    uint64_t total = 0;
    for (;;) {
        const int n = socket_->read(CTCPSocket::WaitNone, scratch, sizeof scratch, owner_.lastErrorCode);
        if (n <= 0)
            break;
        total += static_cast<uint64_t>(n);
        if (total > CProxyHTTPCONNECT::kMaxBody) {
            blogpp_ostream(BC_SOCK_PROXY, BL_ERROR) << "HTTP: Response content more than "
                                                    << CProxyHTTPCONNECT::kMaxBody << ". Aborting (" << total
                                                    << ")";
            return false;
        }
        AThread::sleep(0, 100);
    }
    owner_.lastErrorCode = 0;
    return true;
}

std::shared_ptr<UsernamePasswordCredential> ConnectCall::userPassword() const
{
    auto c = std::dynamic_pointer_cast<UsernamePasswordCredential>(owner_.credential);
    if (!c || c->getUsername().empty()) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Basic auth: unsupported credentials\n");
        return nullptr;
    }
    return c;
}

ConnectCall::Step ConnectCall::negotiateLeg()
{
    // Negotiate proves the user's Kerberos ticket, not a stored password: it
    // runs without a credential, and without a ticket it fails below and the
    // next scheme is tried.
    std::string output;
    try {
        if (!context_) {
            gssCredential_ = gss_.createCredential(GSS::kInitiateOnly);
            target_ = gss_.createName("HTTP@" + proxyHost_, GSS::hostBasedServiceOID());
            context_ = gss_.createContext(target_, GSS::spnegoOID(), gssCredential_, 0);
        }
        const std::string& challenge = challenges_[kAuthNegotiate];
        const std::string input = base64Decode(challenge);
        if (!context_->isEstablished()) {
            if (!input.empty())
                output = context_->initSecContext(input);
            else if (challenge.empty())
                output = context_->initSecContext(std::string());
        }
    } catch (const GSS::GSSException& e) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Authentication failure: %s\n", statusText(e).c_str());
        output.clear();
    }
    if (!output.empty()) {
        authorizationValue_ = "Negotiate " + base64Encode(output, 0, true);
        return kNextLeg;
    }
    dropGss();
    usedSchemes_ |= kAuthNegotiate;
    return kNextLeg;
}

ConnectCall::Step ConnectCall::ntlmLeg()
{
    auto cred = userPassword();
    if (!cred)
        return kFailed;
    const std::string& challenge = challenges_[kAuthNTLM];
    if (challenge.empty()) {
        authorizationValue_ = "NTLM " + base64Encode(buildNTLMType1Message(), 0, true);
        return kNextLeg;
    }
    const std::string type2 = base64Decode(challenge);
    // DOMAIN\user; a name without a backslash is a user of no domain.
    const std::string name = cred->getUsername();
    const size_t slash = name.find('\\');
    const std::string domain = slash == std::string::npos ? std::string() : name.substr(0, slash);
    const std::string user = slash == std::string::npos ? name : name.substr(slash + 1);
    usedSchemes_ |= kAuthNTLM;
    try {
        authorizationValue_ =
            "NTLM " + base64Encode(buildNTLMType3Message(domain, user, cred->getPassword(), "", type2), 0, true);
    } catch (const std::invalid_argument&) {
        BLOG_PRINTF(BC_SOCK_PROXY, BL_ERROR, "HTTP: Invalid NTLM challenge\n");
    }
    return kNextLeg;
}

ConnectCall::Step ConnectCall::basicLeg()
{
    auto cred = userPassword();
    if (!cred)
        return kFailed;
    SecureField password = cred->getPassword();
    security::ZeroedString plain;
    {
        SecureField::UnprotectGuard guard(password);
        plain.append(cred->getUsername().c_str()).append(":");
        if (password.size() > 0 && password.data() != nullptr)
            plain.append(password.data(), password.size() - 1);
    }
    authorizationValue_ = "Basic " + base64Encode(reinterpret_cast<const unsigned char*>(plain.data()), plain.size(),
                                                  0, true);
    usedSchemes_ |= kAuthBasic;
    return kNextLeg;
}

}  // namespace

std::unique_ptr<CTCPSocket> CProxyHTTPCONNECT::connect(const HttpConnectParams& params)
{
    credential = params.credential;
    basicAllowed = params.userNamedProxy;
    return std::unique_ptr<CTCPSocket>(connect(params.targetHost, params.targetPort, params.proxyHost,
                                               params.proxyPort, params.timeoutMs, params.cancel));
}

CTCPSocket* CProxyHTTPCONNECT::connect(const std::string& targetHost, uint16_t targetPort, const std::string& proxyHost,
                                       uint16_t proxyPort, int32_t timeoutMs, const std::atomic<bool>* cancel)
{
    ConnectCall call(*this, targetHost, targetPort, proxyHost, proxyPort, timeoutMs, cancel);
    return call.run().release();
}
