// The HTTP CONNECT proxy connector: one TCP connection to the proxy, a
// CONNECT request for the target, and Negotiate, NTLM or Basic when the
// proxy answers 407. The tunnelled socket is returned; it reports the target
// as its remote end.
#pragma once

#include "connection/AProxy.h"
#include "misc/Socket/src/Socket.h"
#include "security/credentials.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

enum AuthScheme { kAuthNegotiate = 1, kAuthNTLM = 2, kAuthBasic = 4 };

// "Negotiate", "NTLM", "Basic"; empty for any other value.
std::string authSchemeName(int bit);

// Reads one response head line by line with the connector's bounds: a status
// line "HTTP/x.y code" (200 and 407 only), at most 4095 characters and 100
// header lines in all. Logs its own failures (category SOCK_PROXY).
class ProxyResponseHead {
public:
    enum Result { kMore, kDone, kFail };

    static constexpr size_t kLineBuffer = 1023;
    static constexpr size_t kMaxHeadChars = 4095;
    static constexpr size_t kMaxHeaderLines = 100;

    void reset() { *this = ProxyResponseHead(); }
    // One line without its line end, as the socket's line reader gives it.
    Result feedLine(const char* line, size_t length);

    unsigned major = 0;
    unsigned minor = 0;
    unsigned code = 0;
    uint64_t contentLength = 0;
    bool keepAlive = true;
    std::vector<std::string> proxyAuthenticate;

private:
    size_t lines_ = 0;
    size_t total_ = 0;
    bool connectionSeen_ = false;
};

// What one connect call needs. userNamedProxy: the proxy came from the user
// (manual settings, environment, Firefox profile), so Basic may be sent; a
// proxy found on the network (PAC/WPAD, mDNS) never gets a Basic password.
struct HttpConnectParams {
    std::string targetHost;
    uint16_t targetPort = 0;
    std::string proxyHost;
    uint16_t proxyPort = 0;
    std::shared_ptr<ICredential> credential;  // may be empty
    bool userNamedProxy = false;
    int32_t timeoutMs = -1;                     // connect time-out, -1 none
    const std::atomic<bool>* cancel = nullptr;  // may be null
};

// Made by net::createProxyConnector for HTTP proxies. The connect job sets
// credential and basicAllowed before connect.
class CProxyHTTPCONNECT : public AProxy {
public:
    static constexpr uint64_t kMaxBody = 32768;
    static constexpr int kMaxLegs = 12;

    // Sets credential and basicAllowed from params, then connects.
    std::unique_ptr<CTCPSocket> connect(const HttpConnectParams& params);
    // The connect-job form: uses the credential and basicAllowed members.
    CTCPSocket* connect(const std::string& targetHost, uint16_t targetPort, const std::string& proxyHost,
                        uint16_t proxyPort, int32_t timeoutMs, const std::atomic<bool>* cancel) override;

    static std::string buildConnectRequest(const std::string& targetHost, uint16_t targetPort,
                                           const std::string& authorizationValue);
    // challenges: scheme bit -> the parameters after the scheme name.
    static void parseProxyAuthenticate(const std::vector<std::string>& values, std::map<int, std::string>& challenges,
                                       int& offeredSchemes);

    // Basic may be sent: the proxy came from the user (see HttpConnectParams).
    bool basicAllowed = false;
};
