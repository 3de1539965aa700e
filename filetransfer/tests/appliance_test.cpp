// The engine of a cluster logged into the test appliance, asked by the
// appliance as a representative (ft_request): listings, "mkdir" and "rename"
// with good, expired, wrong-right and forged tokens.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include "filetransfer/tests/ft_test_util.h"
#include "localisation/CTranslator.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::jsonQuote;
using fttest::Tree;

namespace {

class FtOnAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        client = std::make_unique<ClientSide>(settings);
        ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
        engine = std::make_unique<FileTransferService2::AFileTransferService>(client->cluster);
    }
    void TearDown() override
    {
        clocks::setMonotonicSkewMs(0);
        engine.reset();
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        client.reset();
        appliance.reset();
        clustertest::clearSite();
    }

    // The appliance's answer to one request of a representative.
    std::string ask(const StringMap& request, const std::string& reply = "payloads")
    {
        std::string members;
        for (const auto& [key, value] : request)
            members += (members.empty() ? "" : ", ") + jsonQuote(key) + ": " + jsonQuote(value);
        const mrs::RAddress address = engine->getListenerAddress();
        return appliance->command("\"cmd\": \"ft_request\", \"node\": " + std::to_string(address.nodeID) +
                                  ", \"address\": \"" + address.toString() + "\", \"reply\": \"" + reply +
                                  "\", \"request\": {" + members + "}");
    }

    tlstest::TempDir dir;
    zvtest::TempDir settings;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> client;
    std::unique_ptr<FileTransferService2::AFileTransferService> engine;
};

std::string payloads(const std::vector<std::string>& items)
{
    std::string out = "\"payloads\": [";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? ", " : "") + jsonQuote(items[i]);
    return out + "]";
}

}  // namespace

TEST_F(FtOnAppliance, ListsMakesDirectoriesAndRenames)
{
    Tree t;
    const std::string up = engine->createSecurityToken(true, true, false, {t.file("docs")}, 60);
    const std::string down = engine->createSecurityToken(true, false, false, {t.file("docs")}, 60);
    const std::string brief = engine->createSecurityToken(true, true, false, {t.file("docs")}, 5);

    std::string answer = ask({{"request", "get directory listing"}, {"token", up}, {"path", ""}}, "lines");
    EXPECT_NE(answer.find("\"lines\": [\"begin\", \"8\", \"unix\", "), std::string::npos) << answer;
    EXPECT_NE(answer.find("name=a.txt;"), std::string::npos) << answer;
    EXPECT_NE(answer.find("\"ended\": true"), std::string::npos) << answer;

    answer = ask({{"request", "mkdir"}, {"token", up}, {"path", t.file("docs/made")}});
    EXPECT_NE(answer.find(payloads({"success"})), std::string::npos) << answer;
    EXPECT_TRUE(CPath(t.file("docs/made"), 0).isDir());
    answer = ask({{"request", "mkdir"}, {"token", up}, {"path", t.file("docs/made")}});
    EXPECT_NE(answer.find(payloads({"failed", "File exists"})), std::string::npos) << answer;

    answer = ask({{"request", "rename"}, {"token", up}, {"path", t.file("docs/made")}, {"newName", "renamed"}});
    EXPECT_NE(answer.find(payloads({"success", t.file("docs/renamed")})), std::string::npos) << answer;
    answer = ask({{"request", "rename"}, {"token", up}, {"path", t.file("docs/renamed")}, {"newName", "a.txt"}});
    EXPECT_NE(answer.find(payloads({"failed", EX_TR("File or directory already exists with the new name")})),
              std::string::npos)
        << answer;

    // Wrong right, forged and expired tokens are refused alike.
    const std::string denied = payloads({"failed", "permission denied by administrator"});
    for (const std::string& token : {down, std::string("du:00000000000000000001"), brief}) {
        if (token == brief)
            clocks::setMonotonicSkewMs(6000);
        answer = ask({{"request", "mkdir"}, {"token", token}, {"path", t.file("docs/other")}});
        EXPECT_NE(answer.find(denied), std::string::npos) << answer;
        answer = ask({{"request", "rename"}, {"token", token}, {"path", t.file("docs/a.txt")}, {"newName", "b"}});
        EXPECT_NE(answer.find(denied), std::string::npos) << answer;
    }
    EXPECT_FALSE(CPath(t.file("docs/other"), 0).exists());
    EXPECT_TRUE(CPath(t.file("docs/a.txt"), 0).exists());
    answer = ask({{"request", "get directory listing"}, {"token", brief}, {"path", t.file("docs")}}, "lines");
    EXPECT_NE(answer.find("\"lines\": [\"failed\"]"), std::string::npos) << answer;
}
