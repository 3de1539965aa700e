// The detection child for the tests: the program's own child side, or a
// child that misbehaves as ZV_DETECT_CHILD_MODE says ("crash", "silent",
// "exit"). "credentials": the HTTP proxy stand-in connects to the appliance
// port ZV_REAL_PORT only with the credential alice/wonder, and only while
// the temporary file holds no trace of the password.
#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "connection/AProxy.h"
#include "connection/ProxyDetection.h"
#include "misc/Socket/src/Socket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "security/credentials.h"

namespace {

std::string gTempFile;

class CheckingProxy : public AProxy {
public:
    CTCPSocket* connect(const std::string& host, uint16_t, const std::string&, uint16_t, int32_t timeoutMs,
                        const std::atomic<bool>* cancel) override
    {
        auto up = std::dynamic_pointer_cast<UsernamePasswordCredential>(credential);
        if (!up || up->getUsername() != "alice") {
            authRequired = true;
            return nullptr;
        }
        SecureField field = up->getPassword();
        SecureField::UnprotectGuard guard(field);
        if (field.size() != 7 || std::memcmp(field.data(), "wonder", 6) != 0)
            return nullptr;
        if (tlstest::readFile(gTempFile).find("wonder") != std::string::npos)
            return nullptr;
        CProxyDirect direct;
        return direct.connect(host, static_cast<uint16_t>(std::atoi(std::getenv("ZV_REAL_PORT"))), "", 0, timeoutMs,
                              cancel);
    }
};

}  // namespace

int main(int argc, char** argv)
{
    const char* m = std::getenv("ZV_DETECT_CHILD_MODE");
    const std::string mode = m ? m : "";
    if (mode == "crash")
        ::abort();
    if (mode == "exit")
        return 3;
    if (mode == "silent") {
        for (;;)
            ::pause();
    }
    if (const char* ca = std::getenv("ZV_CACERT"))
        CEnvironment::SetSiteValue("CACERT", ca);
    proxydetect::installProxyDetection();
    // No multicast from here: this child runs on the host's network.
    net::setProxySourceLister(net::ProxySourceKind::kMDNS, nullptr);
    if (mode == "credentials") {
        net::setProxyConnectorMaker(net::ProxySpec::kHttp, [] { return std::make_unique<CheckingProxy>(); });
        for (int i = 0; i + 1 < argc; ++i)
            if (std::string(argv[i]) == proxydetect::kChildSwitch && i + 5 < argc)
                gTempFile = argv[i + 5];
    }
    CCmdLineArgs args(argc, argv);
    proxydetect::mainHook(args, nullptr);
    return 99;  // the hook ends the process
}
