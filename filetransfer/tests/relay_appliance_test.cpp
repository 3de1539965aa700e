// Files through the test appliance's content relay: the representative's
// uploads into the engine's receiver and downloads from its sender, and the
// engine's own starters against the appliance's server, with the relay
// passing, failing, dropping, or sending too much or too little.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <sstream>
#include <sys/stat.h>
#include <unistd.h>

#include "filetransfer/tests/file_bytes.h"
#include "filetransfer/tests/ft_test_util.h"
#include "localisation/CTranslator.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::jsonField;
using clustertest::jsonQuote;

namespace {

// The engine with each file's end kept: status, detail and extra values.
class Engine : public FileTransferService2::AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    // Shuts the engine down while this class's mutex and list still exist. By the time the base
    // destructor runs, the overrides and members here are gone, so a late callback would have
    // nowhere to go.
    ~Engine() override { shutdown(); }
    void onDownloadFileEnded(int32_t, const std::string& status, const StringMap& values,
                             const std::string& detail) override
    {
        add("down", status, values, detail);
    }
    void onUploadFileEnded(int32_t, const std::string& status, const StringMap& values,
                           const std::string& detail) override
    {
        add("up", status, values, detail);
    }
    void onTempFileDeleted(int32_t, const std::string&) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        ++tempDeleted;
    }
    // status holds the text composed by add(), with side and detail, not the bare status passed to
    // the callback.
    struct End {
        std::string status;
        StringMap values;
    };
    // Hands over the recorded ends and leaves the list empty, so the next wait counts from zero
    // again.
    std::vector<End> take()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return std::exchange(ends, {});
    }
    size_t count()
    {
        std::lock_guard<std::mutex> hold(mutex);
        return ends.size();
    }
    std::mutex mutex;
    std::vector<End> ends;
    int tempDeleted = 0;

private:
    // Joins side, status and the unpacked detail with spaces: "down", "error" and "disk full"
    // become "down error disk full". An empty detail adds no trailing space, which is why a
    // success compares equal to "down finished".
    void add(const char* side, const std::string& status, const StringMap& values, const std::string& detail)
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends.push_back({std::string(side) + " " + status +
                            (detail.empty() ? std::string() : " " + unpack_ex_tr(currentTranslator(), detail)),
                        values});
    }
};

using fttest::bytesOf;
using fttest::fileText;
using fttest::putFile;

bool exists(const std::string& path)
{
    // lstat does not follow links, so a dangling symbolic link counts as existing too.
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

std::string value(const StringMap& map, const char* key)
{
    // A missing key and an empty value both give an empty string; callers cannot tell them apart.
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

class FtRelayOnAppliance : public ::testing::Test {
protected:
    // The order matters: the appliance must be up before the client can log in to its port, and
    // the engine is built on the client's cluster. A failed ASSERT here skips the test body, but
    // TearDown still runs.
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        client = std::make_unique<ClientSide>(settings);
        ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
        engine = std::make_unique<Engine>(client->cluster);
        node = engine->getListenerAddress().nodeID;
        // Ends in a comma and a space, so a command is made by appending its members directly:
        // "node": N, "cmd": "relay".
        node_ = "\"node\": " + std::to_string(node) + ", ";
        root = CPath(files.path(), CPath::kFollowLinks, "/").getRealPath(false);
        for (const char* d : {"/mine", "/theirs", "/in", "/out"})
            ::mkdir((root + d).c_str(), 0755);
        // The relay, named to the client as its node's session value.
        relay = mrs::RAddress(jsonField(appliance->command(node_ + "\"cmd\": \"relay\""), "address"));
        ASSERT_NE(relay.handlerID, 0u);
        // The engine's receiver learns of the relay through this session value. It is pushed from
        // the appliance, so the set-up polls below until the client's cluster shows the same
        // address; a transfer begun sooner might find no relay.
        appliance->command(node_ + "\"cmd\": \"private\", \"push\": true, \"values\": {\"ft_relay_address\": \"" +
                           relay.toString() + "\"}");
        ASSERT_TRUE(clustertest::eventually(
            [&] { return client->cluster.getSessionValue(node, "ft_relay_address") == relay.toString(); }));
    }
    void TearDown() override
    {
        // Takes things down in the reverse of SetUp: the engine uses the client's cluster, and the
        // client is connected to the appliance.
        engine.reset();
        // SetUp may have stopped before the appliance was made. The message calls front() only
        // when the check fails, which means the list is not empty.
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        client.reset();
        appliance.reset();
        clustertest::clearSite();
    }
    // Sets how the relay treats the transfers that follow. With empty members the command is the
    // bare "relay" one that SetUp uses to ask for the address.
    void mode(const std::string& members)
    {
        appliance->command(node_ + "\"cmd\": \"relay\"" + (members.empty() ? "" : ", " + members));
    }
    std::string head() const
    {
        // Names the engine's listener as the address the appliance's representative is to contact;
        // like node_, it ends ready for more members.
        const mrs::RAddress address = engine->getListenerAddress();
        return node_ + "\"address\": \"" + address.toString() + "\", ";
    }
    // Waits for n file ends and takes them.
    std::vector<Engine::End> ends(size_t n)
    {
        // Waits for at least n but takes whatever is there, so a caller's size check also catches
        // a surplus end recorded by then.
        EXPECT_TRUE(clustertest::eventually([&] { return engine->count() >= n; }));
        return engine->take();
    }

    tlstest::TempDir dir;
    zvtest::TempDir settings;
    zvtest::TempDir files{"zvftrelay"};
    // Declared from the appliance to the engine, so plain destruction would also run engine,
    // client, appliance, as TearDown does.
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> client;
    std::unique_ptr<Engine> engine;
    uint32_t node = 0;
    std::string node_;
    std::string root;
    mrs::RAddress relay;
};

}  // namespace

TEST_F(FtRelayOnAppliance, RepresentativeUploadsThroughTheRelay)
{
    const std::string body = bytesOf(200000, 3);
    putFile(root + "/theirs/up.bin", body);
    // The second flag is the one set for uploads into the engine; the download test below sets the
    // first instead. The path list names the directory the token covers.
    const std::string token = engine->createSecurityToken(false, true, false, {root + "/in"}, 600);
    // Token and command are built once and sent for the passing transfer and again for each
    // failure case; only the relay's mode changes in between.
    const std::string put = head() + "\"cmd\": \"ft_put\", \"token\": " + jsonQuote(token) + ", \"save_to\": " +
                            jsonQuote(root + "/in") + ", \"files\": [" + jsonQuote(root + "/theirs/up.bin") + "]";
    const std::string target = root + "/in/up.bin";

    // Passed whole: in place, with the relay's tag and the permit's correlation id.
    mode("\"mode\": \"pass\", \"is_tag\": \"tag-7\"");
    std::string answer = appliance->command(put);
    EXPECT_NE(answer.find("\"replies\": [\"do want file\", \"relay info\", \"good\"]"), std::string::npos) << answer;
    EXPECT_TRUE(fileText(target) == body);
    // The engine receives the bytes of an upload, so its own entry is a "down" one.
    auto got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "down finished");
    EXPECT_EQ(value(got[0].values, "is_tag"), "tag-7");
    // The engine makes a new id for the transfer, so the test checks its length and then looks for
    // the same id in the permit request the relay saw, followed there by "/up.bin".
    const std::string correlation = value(got[0].values, "correlation_id");
    EXPECT_EQ(correlation.size(), 32u) << correlation;
    const std::string permit = appliance->command(node_ + "\"cmd\": \"events\", \"event\": \"relay_permit_in\"");
    EXPECT_NE(permit.find("\"correlationId\": \"" + correlation + "/up.bin\""), std::string::npos) << permit;
    EXPECT_NE(permit.find("\"remoteFileSize\": \"200000\""), std::string::npos) << permit;
    EXPECT_NE(permit.find("\"action\": \"CreateRelayPermit\""), std::string::npos) << permit;

    // Every failure leaves neither the file nor its partial file.
    struct Case {
        // mode is sent to the relay, entry is the engine's whole recorded end, and reply is the
        // tail of the representative's list of replies. The closing bracket in reply pins it to
        // the last element, so an "error" followed by something else would not match.
        std::string mode;
        std::string entry;
        std::string reply;
    };
    // The rows differ in who notices what. A dropped relay leaves the representative with an end
    // of stream where the other failures give it an "error" reply, and a refused permit is
    // recorded as cancelled instead of as an error, since no bytes were ever due.
    const std::vector<Case> cases = {
        {"\"mode\": \"fail\", \"message\": \"disk full\"", "down error disk full", "\"error\"]"},
        {"\"mode\": \"fail\", \"after\": 50000, \"message\": \"gone\"", "down error gone", "\"error\"]"},
        {"\"mode\": \"drop\"", "down error received unexpected chunk type", "\"<eof>\"]"},
        // Cut inside a data chunk: a failure, not a cancellation.
        {"\"mode\": \"cut\"", "down error The relay stream ended unexpectedly.", "\"error\"]"},
        {"\"mode\": \"extra\"", "down error The relay delivered more bytes than the file holds.", "\"error\"]"},
        {"\"mode\": \"short\", \"bytes\": 1", "down error The relay delivered fewer bytes than the file holds.",
         "\"error\"]"},
        {"\"mode\": \"refuse\", \"message\": \"No relay today\"", "down cancelled No relay today",
         "\"relay refused\"]"},
    };
    // The first round also has to remove the up.bin that the passing transfer put in place;
    // otherwise the check that the target does not exist would fail for the wrong reason.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        ::unlink(target.c_str());
        mode(c.mode);
        answer = appliance->command(put);
        EXPECT_NE(answer.find(c.reply), std::string::npos) << answer;
        got = ends(1);
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].status, c.entry);
        EXPECT_FALSE(exists(target));
        // The partial file has the target's name plus ".n$t".
        EXPECT_FALSE(exists(target + ".n$t"));
    }
}

TEST_F(FtRelayOnAppliance, RepresentativeDownloadsThroughTheRelay)
{
    const std::string body = bytesOf(150000, 4);
    putFile(root + "/mine/down.bin", body);
    // Covers /mine for downloads; the same token serves the four transfers of this test, including
    // the one for the larger file.
    const std::string token = engine->createSecurityToken(true, false, false, {root + "/mine"}, 600);
    const std::string get = head() + "\"cmd\": \"ft_get\", \"relay\": true, \"token\": " + jsonQuote(token) +
                            ", \"filenames\": [" + jsonQuote(root + "/mine/down.bin") + "], \"dest\": " +
                            jsonQuote(root + "/theirs");

    mode("\"mode\": \"pass\"");
    std::string answer = appliance->command(get);
    EXPECT_NE(answer.find("\"statuses\": [\"good\"]"), std::string::npos) << answer;
    EXPECT_TRUE(fileText(root + "/theirs/down.bin") == body);
    // Here the engine is the sending side, so its entries begin with "up".
    auto got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "up finished");
    // The receiving side chooses the correlation id. In this direction that is the appliance,
    // hence its short "rep-0" where the engine's own ids have 32 characters.
    EXPECT_EQ(value(got[0].values, "correlation_id"), "rep-0");

    // The relay's failure reaches the sender through the receiver's answer.
    ::unlink((root + "/theirs/down.bin").c_str());
    mode("\"mode\": \"fail\", \"message\": \"disk full\"");
    answer = appliance->command(get);
    EXPECT_NE(answer.find("relay 2, sender finished"), std::string::npos) << answer;
    got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "up error disk full");
    EXPECT_FALSE(exists(root + "/theirs/down.bin"));

    // A relay that stops taking the bytes: the sender's write fails, it says
    // "interrupted" and takes the receiver's answer as the entry's end.
    const std::string large = bytesOf(4 << 20, 8);
    putFile(root + "/mine/large.bin", large);
    mode("\"mode\": \"drop\", \"after\": 100000");
    answer = appliance->command(head() + "\"cmd\": \"ft_get\", \"relay\": true, \"token\": " + jsonQuote(token) +
                                ", \"filenames\": [" + jsonQuote(root + "/mine/large.bin") + "], \"dest\": " +
                                jsonQuote(root + "/theirs"));
    EXPECT_NE(answer.find("sender interrupted"), std::string::npos) << answer;
    got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    // rfind with position 0 is a prefix test: it matches only at the start, and whatever follows
    // "up error the relay ended" is left open.
    EXPECT_EQ(got[0].status.rfind("up error the relay ended", 0), 0u) << got[0].status;
    EXPECT_FALSE(exists(root + "/theirs/large.bin"));

    // A refused relay ends the sender's transfer with the receiver's reason.
    mode("\"mode\": \"refuse\", \"message\": \"No relay today\"");
    answer = appliance->command(get);
    EXPECT_NE(answer.find("\"statuses\": [\"refused\"]"), std::string::npos) << answer;
    got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    // Refusal in this direction is an error on the engine's side, unlike the "down cancelled" the
    // engine records when its own receiver is refused.
    EXPECT_EQ(got[0].status, "up error No relay today");
}

TEST_F(FtRelayOnAppliance, StartersMoveFilesThroughTheRelay)
{
    // The two files differ in size and seed, so a transfer that delivered the wrong one would not
    // compare equal.
    putFile(root + "/out/there.bin", bytesOf(70000, 5));
    putFile(root + "/mine/here.bin", bytesOf(90000, 6));
    const mrs::RAddress server(jsonField(
        appliance->command(node_ + "\"cmd\": \"ft_serve\", \"relay\": true, \"root\": " + jsonQuote(root + "/out")),
        "address"));
    ASSERT_NE(server.handlerID, 0u);
    mode("\"mode\": \"pass\"");
    // The download's receiver takes the relay from the node's session value.
    ASSERT_GT(engine->startDownloadFiles({root + "/out/there.bin"}, root + "/mine", server, "d:1", "", {}, true, false,
                                         false),
              0);
    auto got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "down finished");
    // bytesOf gives the same bytes for the same size and seed, so the expected content can be made
    // again instead of kept.
    EXPECT_TRUE(fileText(root + "/mine/there.bin") == bytesOf(70000, 5));
    // The upload's sender is told to use it by the appliance's receiver.
    ASSERT_GT(engine->startUploadFiles({root + "/mine/here.bin"}, root + "/out", server, "u:1", "", {}, true, false,
                                       false),
              0);
    got = ends(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].status, "up finished");
    EXPECT_TRUE(fileText(root + "/out/here.bin") == bytesOf(90000, 6));
}
