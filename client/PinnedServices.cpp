#include "client/PinnedServices.h"

#include "client/ASDCustClient.h"
#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/CDir.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/file_functions.h"
#include "security/base64.h"

#include <cerrno>
#include <fcntl.h>
#include <filesystem>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// A translation file is small; a longer answer is refused.
constexpr size_t kMaxRdfBytes = 16u << 20;

[[noreturn]] void fail(const std::string& why)
{
    throw std::runtime_error("pullRDF -- " + why);
}

// Product and locale codes name a file and travel in a query: letters,
// digits, "-" and "_" only.
bool isCode(const std::string& code)
{
    if (code.empty() || code.size() > 64)
        return false;
    for (char c : code)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

} // namespace

StartupSpinner& StartupSpinner::instance()
{
    static StartupSpinner spinner;
    return spinner;
}

void StartupSpinner::hide(const std::string& instanceId)
{
    hidden_ = instanceId;
    BLOG_PRINTF(BC_NONE, BL_DBG1, "startup indicator: hiding the animation of instance [%s]\n", instanceId.c_str());
}

std::string StartupSpinner::hiddenInstance() const { return hidden_; }

std::string rdfRequestPath(const std::string& productCode, const std::string& localeCode)
{
    return "/get_rdf?product=" + productCode + "&locale=" + localeCode;
}

std::string rdfFilePath(const std::string& productCode, const std::string& localeCode)
{
    return CEnvironment::DataDir().getPath() + productCode + "-" + localeCode + ".rdf";
}

std::string pullRDFFrom(const std::string& wwwHost, CTranslator* translator, const std::string& productCode,
                        const std::string& localeCode, int timeoutMs)
{
    if (!isCode(productCode) || !isCode(localeCode))
        fail("bad product or locale code");
    std::string host = wwwHost;
    uint16_t port = 443;
    const size_t colon = wwwHost.rfind(':');
    if (colon != std::string::npos && wwwHost.find(']', colon) == std::string::npos) {
        const std::string digits = wwwHost.substr(colon + 1);
        if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos
            || std::stoi(digits) == 0 || std::stoi(digits) > 65535)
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
    CHTTPRequest request(host, CHTTPRequest::GET_1_0, rdfRequestPath(productCode, localeCode));
    CTCPStream stream(job.socket.get());
    CHTTPResponse response = request.beginResponse(stream);
    if (!response.waitForHeaders(timeoutMs))
        fail("no answer");
    if (response.getStatusCode() != 200)
        fail("status " + std::to_string(response.getStatusCode()));
    CHTTPResponseBody body = response.beginBody(timeoutMs);
    if (!body.readCheck("0 Successful", false))
        fail("the answer is not a translation file");
    std::string encoded;
    while (!body.atEnd()) {
        std::string line;
        body.readString(line);
        encoded += line;
        if (encoded.size() > kMaxRdfBytes * 4 / 3 + 4)
            fail("the translation file is too long");
    }
    const std::string bytes = base64Decode(encoded);
    if (bytes.size() < 4 || bytes.compare(0, 4, "ZRDF") != 0)
        fail("the answer is not a translation file");

    // Written aside and renamed, so a reader never sees half a file.
    const std::string path = rdfFilePath(productCode, localeCode);
    const std::string part = path + ".part";
    ::unlink(part.c_str());
    const int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0)
        fail("cannot write " + part);
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += static_cast<size_t>(n);
    }
    if (::close(fd) != 0 || done != bytes.size() || ::rename(part.c_str(), path.c_str()) != 0) {
        ::unlink(part.c_str());
        fail("cannot write " + path);
    }
    if (translator != nullptr && !translator->LoadRDF(path, localeCode, true, false))
        fail("cannot load " + path);
    return localeCode;
}

void ASDCustClient::deleteTempFolder(const std::string& folder)
{
    for (int attempt = 0; attempt < 20; ++attempt) {
        if (!pathExists(folder, false))
            return;
        CDir(folder).recursiveDelete(false);
        if (!pathExists(folder, false))
            return;
        if (attempt + 1 < 20)
            clocks::sleep(clocks::Sec(0L), 250);
    }
    BLOG_PRINTF(BC_NONE, BL_ERROR, "failed to cleanup temp unpack folder: '%s'\n", folder.c_str());
}

bool ASDCustClient::signalElevationResult(bool)
{
    // This build starts no elevation, so none is ever pending.
    return false;
}

int ASDCustClient::runDroneManager(AConfigDB&)
{
    BLOG_PRINTF(BC_NONE, BL_ERROR, "the drone manager does not run on this platform\n");
    return 1;
}

std::string ASDCustClient::pullRDF(CTranslator* translator, const std::string& productCode,
                                   const std::string& localeCode)
{
    return pullRDFFrom(CEnvironment::GetSiteValue("WWWHOST"), translator, productCode, localeCode, 30000);
}
