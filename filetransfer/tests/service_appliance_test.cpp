// The "LocalFileTransfer" service of a session logged into the test
// appliance: an anonymous download from the appliance's file-transfer server
// (named by the session value the canned scripts read) followed through its
// operation, and an anonymous share of the service that the appliance, as a
// representative, fetches by its token.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

#include "filetransfer/CFileTransferService.h"
#include "filetransfer/FileTransferDispatch.h"
#include "filetransfer/TransferOperation.h"
#include "filetransfer/tests/file_bytes.h"
#include "misc/util/ev.h"
#include "session/tests/dispatcher_test_util.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::jsonField;
using clustertest::jsonQuote;
using file_transfer::TransferOperation;

namespace {

// The value is pushed by the appliance and read back from the session under this one name, so both
// sides have to use the constant.
constexpr const char* kServerValue = "brain_file_transfer_server_address";

using fttest::bytesOf;
using fttest::fileText;
using fttest::putFile;

// What an operation announces, in order.
struct Signals : sigslot::has_slots<Signals> {
    // Connect before start() is called, or "started" would be missing from the record.
    explicit Signals(TransferOperation& op)
    {
        op.eventStarted.connect(this, [this](TransferOperation*) { seen.push_back("started"); });
        // Keeps only the part after the last separator, so "/x/local/a.txt" is recorded as "file
        // a.txt". Without a separator rfind gives npos, npos + 1 wraps to 0 and the whole name is
        // kept.
        op.eventFileStarted.connect(this, [this](TransferOperation* o) {
            seen.push_back("file " + o->getLocalFilename().substr(o->getLocalFilename().rfind('/') + 1));
        });
        // A file that ended well has an empty text and is recorded as a bare "ended:".
        op.eventFileEnded.connect(this, [this](TransferOperation*, std::string text) {
            seen.push_back("ended:" + text);
        });
        op.eventFinished.connect(this, [this](TransferOperation*) { seen.push_back("finished"); });
    }
    // Disconnects before seen is destroyed, so no late event can write into it.
    ~Signals() override { disconnect_all(); }
    std::vector<std::string> seen;
};

// Brings up a session logged into a test appliance and a file service on it. Each step of SetUp
// uses the one before: the appliance supplies the certificate and the port, the login needs both,
// and the service is built on the logged-in session. TearDown therefore goes backwards.
class FtServiceOnAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        client = std::make_unique<ClientSide>(settings);
        ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
        client->master->setMessageRouterCluster(&client->cluster);
        service = std::make_unique<CFileTransferService>(std::string(), client->master.get());
        // The text ends in a comma, so a command is formed by appending its own fields to it.
        node_ = "\"node\": " + std::to_string(service->getListenerAddress().nodeID) + ", ";
        // Links are resolved once here, so that paths built from root do not change when resolved
        // again.
        root = CPath(files.path(), CPath::kFollowLinks, "/").getRealPath(false);
        for (const char* d : {"/served", "/local", "/rep"})
            ::mkdir((root + d).c_str(), 0755);
    }
    void TearDown() override
    {
        // Undoes the clock steps of the share test, even when that test stopped early.
        clocks::setMonotonicSkewMs(0);
        // The service holds a plain pointer to the client's master, so it has to go first.
        service.reset();
        // TearDown also runs after a fatal failure in SetUp, so the appliance may be missing.
        // front() is evaluated only when the check fails, and then the list has an entry.
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        client.reset();
        appliance.reset();
        clustertest::clearSite();
    }

    // ft_get of the service's anonymous share as the representative.
    std::string fetchShare(const std::string& token)
    {
        return appliance->command(node_ + "\"cmd\": \"ft_get\", \"address\": \"" +
                                  service->getListenerAddress().toString() + "\", \"anonymous\": true, \"token\": " +
                                  jsonQuote(token) + ", \"dest\": " + jsonQuote(root + "/rep"));
    }

    // Members are destroyed in reverse order, so the directories declared first outlast the
    // appliance, client and service.
    tlstest::TempDir dir;
    zvtest::TempDir settings;
    zvtest::TempDir files{"zvftsa"};
    std::string root;
    std::string node_;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> client;
    std::unique_ptr<CFileTransferService> service;
};

}  // namespace

TEST_F(FtServiceOnAppliance, DownloadsFromTheApplianceServerThroughAnAnonymousOperation)
{
    const std::string big = bytesOf(300000, 3);
    putFile(root + "/served/a.txt", "alpha");
    putFile(root + "/served/b.bin", big);
    const std::string server = jsonField(
        appliance->command(node_ + "\"cmd\": \"ft_serve\", \"root\": " + jsonQuote(root + "/served") +
                           ", \"download_token\": \"dl-4242\""),
        "address");
    ASSERT_FALSE(server.empty());
    // The server's address reaches the session as the canned scripts expect it.
    appliance->command(node_ + "\"cmd\": \"private\", \"push\": true, \"values\": {\"" + kServerValue + "\": \"" +
                       server + "\"}");
    // The pushed value arrives on its own time, so the test waits for it before the factory reads
    // it.
    ASSERT_TRUE(clustertest::eventually([&] { return client->master->getSessionValue(kServerValue) == server; }));

    ev::RunnableContext loop;
    file_transfer::OperationFactory factory(&client->dispatcher, loop.callDelegator(), service->serviceName(),
                                            mrs::RAddress(client->master->getSessionValue(kServerValue)), "");
    auto op = factory.createAnonymousDownloadOperation("dl-4242", root + "/local");
    Signals s(*op);
    op->start();
    ASSERT_EQ(op->getState(), TransferOperation::kRunning) << op->getResultText();
    // start() only leaves the operation running; it reaches its end while the loop is pumped.
    ASSERT_TRUE(dsptest::pumpUntil(loop, [&] { return op->getState() == TransferOperation::kFinished; }, 60000));
    EXPECT_EQ(op->getResult(), TransferOperation::kAllFinished) << op->getResultText();
    EXPECT_EQ(s.seen, (std::vector<std::string>{"started", "file a.txt", "ended:", "file b.bin", "ended:", "finished"}));
    EXPECT_EQ(op->getFileCount(), 2);
    EXPECT_EQ(fileText(root + "/local/a.txt"), "alpha");
    // Compared inside EXPECT_TRUE so that a mismatch does not print 300000 bytes.
    EXPECT_TRUE(fileText(root + "/local/b.bin") == big);

    // Another token: the server ends the request unanswered, and the
    // operation ends with errors, no file begun, nothing written.
    auto refused = factory.createAnonymousDownloadOperation("dl-4243", root + "/rep");
    Signals r(*refused);
    refused->start();
    ASSERT_EQ(refused->getState(), TransferOperation::kRunning) << refused->getResultText();
    ASSERT_TRUE(
        dsptest::pumpUntil(loop, [&] { return refused->getState() == TransferOperation::kFinished; }, 60000));
    EXPECT_EQ(refused->getResult(), TransferOperation::kFinishedWithErrors);
    EXPECT_EQ(r.seen, (std::vector<std::string>{"started", "finished"}));
    // This directory was chosen as the destination because it is still empty, while /local already
    // holds the first download.
    EXPECT_TRUE(std::filesystem::is_empty(root + "/rep"));
    // The appliance's own event shows that its server turned the token down, which a lost
    // connection would not.
    EXPECT_NE(appliance->command(node_ + "\"cmd\": \"events\", \"event\": \"ft_anonymous_refused\"")
                  .find("ft_anonymous_refused"),
              std::string::npos);
}

TEST_F(FtServiceOnAppliance, TheRepresentativeFetchesAShareByItsTokenUntilItsLifetimeEnds)
{
    putFile(root + "/local/shared.txt", "shared by the customer");
    putFile(root + "/local/kept.txt", "not shared");
    // The last argument is empty, so the service makes up a token; the renewal below passes the
    // existing one and gets it back.
    const std::string token = file_transfer::requestAnonymousShare(
        client->dispatcher, service->serviceName(), {CPath(root + "/local/shared.txt")}, 30, std::string());
    ASSERT_FALSE(token.empty());

    std::string answer = fetchShare(token);
    EXPECT_NE(answer.find("\"statuses\": [\"good\"]"), std::string::npos) << answer;
    EXPECT_EQ(fileText(root + "/rep/shared.txt"), "shared by the customer") << answer;
    EXPECT_FALSE(CPath(root + "/rep/kept.txt", 0).exists());
    ::unlink((root + "/rep/shared.txt").c_str());

    // Wrong tokens (another, a prefix, none) are refused: the stream ends unanswered.
    for (const std::string& wrong : {token + "x", token.substr(0, token.size() - 1), std::string()}) {
        // One character more, one fewer and none at all: only the exact token may match.
        answer = fetchShare(wrong);
        EXPECT_NE(answer.find("\"refused\": true"), std::string::npos) << wrong << " " << answer;
    }
    // A renewal under the same token restarts its lifetime (here a shorter one).
    EXPECT_EQ(file_transfer::requestAnonymousShare(client->dispatcher, service->serviceName(),
                                                   {CPath(root + "/local/shared.txt")}, 10, token),
              token);
    // 5 seconds is within the renewed 10, so the share is still served.
    clocks::setMonotonicSkewMs(5000);
    answer = fetchShare(token);
    EXPECT_NE(answer.find("\"statuses\": [\"good\"]"), std::string::npos) << answer;
    ::unlink((root + "/rep/shared.txt").c_str());
    // Past the renewed lifetime (though within the first) the token is refused.
    clocks::setMonotonicSkewMs(12000);
    // At 12 seconds the renewed 10 have passed but the first 30 have not, so a refusal shows that
    // the renewal replaced the lifetime and did not extend it.
    answer = fetchShare(token);
    EXPECT_NE(answer.find("\"refused\": true"), std::string::npos) << answer;
    // The earlier copy was unlinked, so a file here could only come from this last fetch.
    EXPECT_FALSE(CPath(root + "/rep/shared.txt", 0).exists());
}
