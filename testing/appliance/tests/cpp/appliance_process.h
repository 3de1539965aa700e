#pragma once
// The test appliance as a child of a C++ test: its first JSON line gives the
// port and the CA, which the site trusts (as "CACERT", strictly) until the
// appliance is stopped. The test's target defines ZV_PYTHON and ZV_APPLIANCE.
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/Socket/src/tls/http_client.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace appliancetest {

// A field of one of the appliance's JSON lines: a string's text, or a
// number as written; empty when the line has no such field.
inline std::string field(const std::string& json, const std::string& name)
{
    const std::string key = "\"" + name + "\": ";
    size_t at = json.find(key);
    if (at == std::string::npos)
        return std::string();
    at += key.size();
    if (json[at] == '"') {
        const size_t end = json.find('"', at + 1);
        return json.substr(at + 1, end - at - 1);
    }
    return json.substr(at, json.find_first_of(",}", at) - at);
}

// The application switch on a fresh TLS connection to the appliance: the
// "/ns" upgrade request. The answer's status code, 0 when no answer came.
inline int32_t applicationSwitch(CTCPSSLClientSocket& tls)
{
    CHTTPRequest request("localhost", CHTTPRequest::GET_1_1, "/ns");
    request.setHeader("X-Ns-Company", "demo_company");
    request.setHeader("Connection", "upgrade");
    request.setHeader("Upgrade", "palvero support desk customer");
    CTCPStream stream(&tls);
    CHTTPResponse response = request.beginResponse(stream);
    if (!response.waitForHeaders(30000))
        return 0;
    return response.getStatusCode();
}

class ApplianceProcess {
public:
    ApplianceProcess() = default;
    ApplianceProcess(const ApplianceProcess&) = delete;
    ApplianceProcess& operator=(const ApplianceProcess&) = delete;
    ~ApplianceProcess() { stop(); }

    // Runs the appliance with these arguments; false when it gave no first
    // line or no CA (output() says why).
    bool start(const std::vector<std::string>& args)
    {
        std::vector<std::string> argv{ZV_PYTHON, "-B", ZV_APPLIANCE};
        argv.insert(argv.end(), args.begin(), args.end());
        child_ = std::make_unique<tlstest::Child>(argv);
        const std::string first = child_->waitFor("(\\{\"port\"[^\\n]*\\})\\n", 60000);
        if (first.empty())
            return false;
        port_ = static_cast<uint16_t>(std::stoi(field(first, "port")));
        der_ = tlstest::readFile(field(first, "cacert_der"));
        if (der_.empty())
            return false;
        CEnvironment::SetSiteValue("CACERT", joinEscapedList({der_}, ';'));
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "1");
        CEnvironment::SetSiteValue("VERIFY_STRICT", "1");
        return true;
    }

    // Asks the appliance to quit, waits for it and forgets its CA.
    void stop()
    {
        if (child_)
            child_->send("{\"cmd\":\"quit\"}\n");
        child_.reset();
        CEnvironment::SetSiteValue("CACERT", "");
        CEnvironment::SetSiteValue("VERIFY_INTERNAL", "");
        CEnvironment::SetSiteValue("VERIFY_STRICT", "");
    }

    tlstest::Child& child() { return *child_; }
    std::string output() const { return child_ ? child_->output() : std::string(); }
    uint16_t port() const { return port_; }
    const std::string& der() const { return der_; }

private:
    std::unique_ptr<tlstest::Child> child_;
    uint16_t port_ = 0;
    std::string der_;
};

} // namespace appliancetest
