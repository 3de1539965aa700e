// The factory's candidate run through a real squid that asks for Basic:
// a proxy the user named gets the prompted password and keeps that origin
// in the proxy store; a proxy found on the network never gets Basic, even
// with a stored credential.
#include <gtest/gtest.h>

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/ProxyConfigStore.h"
#include "connection/tests/appliance_peer.h"
#include "connection/tests/test_site.h"
#include "connection/tests/proxy_peers.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/tests/log_capture.h"
#include "security/SecureValueCodec.h"
#include "security/credentials.h"
#include "security/tests/test_support.h"

using net::HostPortPair;
using net::ProxySpec;

namespace {

tlstest::Certificates& certs()
{
    return tlstest::Certificates::get();
}

std::shared_ptr<UsernamePasswordCredential> alice()
{
    char pw[] = "wonder";
    return std::make_shared<UsernamePasswordCredential>("alice", SecureField(pw, sizeof pw));
}

class Prompt : public ProxyGUI {
public:
    bool promptForCredentials(std::shared_ptr<ICredential>& credential, int) override
    {
        ++shown;
        credential = alice();
        return true;
    }
    int shown = 0;
};

// The appliance: "/np" echoes the request id, "/ns" switches and echoes.
peers::Answer answer(const std::string& req)
{
    peers::Answer a;
    if (req.rfind("HEAD /np", 0) == 0) {
        a.response = "HTTP/1.1 200 OK\r\nX-Request-Id: " + peers::headerOf(req, "X-Request-Id") + "\r\n\r\n";
    } else {
        a.response = "HTTP/1.1 101 Switching Protocols\r\n\r\n";
        a.echoAfter = true;
    }
    return a;
}

class FactorySquidTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        REQUIRE_KEYRING();
        ASSERT_TRUE(certs().ok());
        squid_ = std::make_unique<proxytest::Squid>(false, false, true);
        if (squid_->port() == 0)
            GTEST_SKIP() << "squid not available";
        peers::installTestSite(dir_, certs().der("ca"));
        db_ = std::make_unique<CINIFileConfigDB>(dir_.file("proxy-settings.ini"));
        appliance_ = std::make_unique<peers::ApplianceResponder>(certs().pem("server"), certs().key("server"), answer);
        dest_ = HostPortPair("localhost", appliance_->port());
        proxy_ = ProxySpec(ProxySpec::kHttp, HostPortPair("127.0.0.1", squid_->port()));
    }
    void TearDown() override
    {
        setProxyDetectionHooks(ProxyDetectionHooks());
        peers::clearTestSite();
    }
    // Detection candidates: the squid alone, as a source would report it.
    void detectThroughSquid(bool userNamed, std::shared_ptr<ICredential> credential)
    {
        ProxyDetectionHooks hooks;
        const ProxyCandidate candidate(proxy_, dest_, std::move(credential), userNamed);
        hooks.candidates = [candidate](CConnectionFactory&, const std::vector<HostPortPair>&,
                                       std::vector<std::string>&, bool&) {
            return std::vector<ProxyCandidate>{candidate};
        };
        setProxyDetectionHooks(hooks);
    }
    std::vector<StoredProxy> stored(int kind)
    {
        auto section = db_->openSubDB("Proxy");
        ProxyConfigStore store(section.get(), 'n');
        std::vector<StoredProxy> out;
        store.Get(dest_, kind, out);
        return out;
    }

    tlstest::TempDir dir_;
    std::unique_ptr<proxytest::Squid> squid_;
    std::unique_ptr<CINIFileConfigDB> db_;
    std::unique_ptr<peers::ApplianceResponder> appliance_;
    HostPortPair dest_;
    ProxySpec proxy_;
};

}  // namespace

TEST_F(FactorySquidTest, UserNamedProxyGetsBasicAndKeepsItsOrigin)
{
    Prompt prompt;
    COmniraConnectionFactory factory(db_.get(), &prompt, 'n');
    factory.uiEnabled = true;
    detectThroughSquid(true, nullptr);
    EXPECT_TRUE(factory.proxyDetect({dest_.toString()}, 30, false));
    EXPECT_EQ(prompt.shown, 1);
    EXPECT_TRUE(squid_->accessLogHas(" alice "));

    const auto detected = stored(ProxyConfigStore::Detected);
    ASSERT_EQ(detected.size(), 1u);
    EXPECT_TRUE(detected[0].userNamed);
    ASSERT_TRUE(detected[0].credential);
    EXPECT_EQ(detected[0].credential->getUsername(), "alice");

    // The stored entry still counts as user-named: the next connect goes
    // through the squid with the stored password and no prompt.
    COmniraConnectionFactory again(db_.get(), nullptr, 'n');
    again.setAutoProxyDetection(false);
    ProxyConnectSettings settings{30};
    auto socket = again.connectApp({dest_.toString()}, "gateway", settings);
    ASSERT_TRUE(socket);
    EXPECT_TRUE(socket->isVerified());
    const auto lastGood = stored(ProxyConfigStore::LastGood);
    ASSERT_EQ(lastGood.size(), 1u);
    EXPECT_EQ(lastGood[0].proxy, proxy_);
    EXPECT_TRUE(lastGood[0].userNamed);
    socket.reset();
    EXPECT_EQ(tlstest::readFile(dir_.file("proxy-settings.ini")).find("wonder"), std::string::npos);
}

TEST_F(FactorySquidTest, ProxyFoundOnTheNetworkNeverGetsBasic)
{
    LogCapture log(LogCapture::allLevels(BC_SOCK_PROXY));
    COmniraConnectionFactory factory(db_.get(), nullptr, 'n');
    detectThroughSquid(false, alice());
    EXPECT_FALSE(factory.proxyDetect({dest_.toString()}, 30, false));
    EXPECT_TRUE(log.contains("no more methods or credentials are available"));
    // squid saw the request without a password: one refused CONNECT.
    EXPECT_TRUE(squid_->accessLogHas("TCP_DENIED/407"));
    EXPECT_EQ(squid_->accessLog().find("alice"), std::string::npos);
    const auto detected = stored(ProxyConfigStore::Detected);
    ASSERT_EQ(detected.size(), 1u);  // 102: remembered as wanting credentials
    EXPECT_FALSE(detected[0].userNamed);
}
