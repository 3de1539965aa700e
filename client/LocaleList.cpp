#include "client/LocaleList.h"

#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"

#include <stdexcept>

namespace {
// Enough for any list of locales; a longer answer is refused.
constexpr size_t kMaxLines = 1000;

[[noreturn]] void fail(const std::string& why)
{
    throw std::runtime_error("fetchLocaleList -- " + why);
}
}  // namespace

namespace {
std::vector<std::string> fetch(const std::string& wwwHost, int timeoutMs)
{
    std::string host = wwwHost;
    uint16_t port = 443;
    const size_t colon = wwwHost.rfind(':');
    if (colon != std::string::npos && wwwHost.find(']', colon) == std::string::npos) {
        const std::string digits = wwwHost.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos ||
            std::stoi(digits) == 0 || std::stoi(digits) > 65535)
            fail("bad web host '" + wwwHost + "'");
        port = static_cast<uint16_t>(std::stoi(digits));
        host = wwwHost.substr(0, colon);
    }
    if (host.empty())
        fail("no web host");
    const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
    net::ProxyConnectJob job(direct, net::HostPortPair(host, port));
    if (job.Connect(timeoutMs, nullptr) != net::kConnected || !job.socket)
        fail("cannot connect to " + host + ":" + std::to_string(port));
    CHTTPRequest request(host, CHTTPRequest::GET_1_0, "/get_locale_list");
    CTCPStream stream(job.socket.get());
    CHTTPResponse response = request.beginResponse(stream);
    if (!response.waitForHeaders(timeoutMs))
        fail("no answer");
    if (response.getStatusCode() != 200)
        fail("status " + std::to_string(response.getStatusCode()));
    CHTTPResponseBody body = response.beginBody(timeoutMs);
    if (!body.readCheck("0 Successful", false))
        fail("the answer is not a locale list");
    std::vector<std::string> lines;
    while (!body.atEnd()) {
        std::string line;
        body.readString(line);
        if (!line.empty())
            lines.push_back(line);
        if (lines.size() > kMaxLines)
            fail("too many lines");
    }
    return lines;
}
}  // namespace

std::vector<std::string> fetchLocaleList(const std::string& wwwHost, int timeoutMs)
{
    // Every reason carries the prefix, the HTTP and TLS layers' own too.
    static const std::string kPrefix = "fetchLocaleList -- ";
    try {
        return fetch(wwwHost, timeoutMs);
    } catch (const std::exception& e) {
        const std::string why = e.what();
        if (why.compare(0, kPrefix.size(), kPrefix) == 0)
            throw;
        fail(why);
    }
}
