// The shell recorder against the test appliance run as three nodes: the
// recorder info from the primary's brain, the start at the viewer's node
// (node 2), the records in a raw mailbox there (their splitting is the
// unit tests'), and the stop through the log
// address's node.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include "remote_shell/RemoteShellRecorder.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::jsonField;

namespace {

class RecorderOnAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path());
        ASSERT_TRUE(appliance->ok()) << appliance->child->output();
        clustertest::installSite(appliance->cacertDer);
        client = std::make_unique<ClientSide>(settings);
        ASSERT_EQ(client->login(appliance->port(1)), "<no exception>");
    }
    void TearDown() override
    {
        if (appliance) {
            EXPECT_TRUE(appliance->failures.empty()) << appliance->failures.front();
        }
        client.reset();
        appliance.reset();
        clustertest::clearSite();
    }
    std::string wait(int node, const std::string& event, const std::string& match)
    {
        return appliance->command("\"cmd\": \"wait\", \"node\": " + std::to_string(node) + ", \"event\": \"" + event +
                                  "\", \"match\": {" + match + "}, \"timeout_ms\": 20000");
    }

    tlstest::TempDir dir;
    zvtest::TempDir settings;
    std::unique_ptr<ClusterAppliance> appliance;
    std::unique_ptr<ClientSide> client;
};

TEST_F(RecorderOnAppliance, RecordsToALogMailboxOfTheViewersNode)
{
    const std::string box = appliance->command("\"cmd\": \"mailbox\", \"node\": 2, \"name\": \"log\", \"raw\": true");
    const std::string logAddress = jsonField(box, "address");
    ASSERT_EQ(logAddress.rfind("2:", 0), 0u) << box;
    appliance->command("\"cmd\": \"reply_rule\", \"service\": \"SupportDesk\", \"action\": \"RequestShellRecorderInfo\", "
                       "\"values\": {\"recorderInfo\": \"RI-1\"}");
    // Node 2's session answers with its own key (the node session checks
    // the reply against it).
    {
        CRWMutexLocker holder;
        ASSERT_NE(client->cluster.getGWS(2, holder), nullptr);
    }
    const std::string status = appliance->status(2);
    const std::string nodeKey = jsonField(status, "gskey", status.rfind("\"session\": "));
    ASSERT_FALSE(nodeKey.empty()) << status;
    appliance->command("\"cmd\": \"reply_rule\", \"node\": 2, \"service\": \"SupportDesk\", \"action\": "
                       "\"StartRemoteShellLog\", \"values\": {\"success\": \"1\", \"gskey\": \"" + nodeKey +
                       "\", \"logAddress\": \"" + logAddress + "\"}");
    {
        RemoteShellRecorder recorder(client->master.get(), ShellLogSession::ConferenceKey("CK"),
                                     ShellLogSession::ClientId(20), mrs::RAddress(2, 4097, 2222));
        ASSERT_TRUE(recorder.session()->isRecording());
        EXPECT_EQ(recorder.session()->logAddress().toString(), logAddress);
        // Small records: the control channel's answers are read with a
        // regular expression, which long lines would overflow.
        recorder.shellOutput.emit(nullptr, std::make_shared<const std::string>("ls\r\nfile\r\n"));
        recorder.windowSizeChanged.emit(nullptr, 25, 80);
        const std::string size = wait(2, "mailbox_payload", "\"mailbox\": \"log\", \"length\": 20");
        EXPECT_NE(size.find("\"hex\": \"57636f6c756d6e733d38303b6c696e65733d3235\""), std::string::npos) << size;
        EXPECT_NE(size.find("\"loggable\": false"), std::string::npos) << size;
    }
    const std::string records = appliance->command("\"cmd\": \"events\", \"node\": 2, \"event\": \"mailbox_payload\"");
    std::vector<int> lengths;
    for (size_t at = records.find("\"length\": "); at != std::string::npos; at = records.find("\"length\": ", at + 1))
        lengths.push_back(std::stoi(records.substr(at + 10)));
    EXPECT_EQ(lengths, (std::vector<int>{11, 20}));
    EXPECT_NE(records.find("\"hex\": \"446c730d0a66696c650d0a\""), std::string::npos) << records;

    // The info came from the primary's brain, the start from node 2's.
    const std::string info = wait(1, "message", "\"action\": \"RequestShellRecorderInfo\"");
    EXPECT_NE(info.find("\"clusterNodeAddress\": \"2:4097:2222\""), std::string::npos) << info;
    EXPECT_NE(info.find("\"rep_gsnumber\": \"20\""), std::string::npos) << info;
    const std::string start = wait(2, "message", "\"action\": \"StartRemoteShellLog\"");
    EXPECT_NE(start.find("\"recorderInfo\": \"RI-1\""), std::string::npos) << start;
    const std::string stop = wait(2, "message", "\"action\": \"StopRemoteShellLog\"");
    EXPECT_NE(stop.find("\"logAddress\": \"" + logAddress + "\""), std::string::npos) << stop;
}

} // namespace

namespace {

// The start's answer at the viewer's node decides: "1" records, "-1" goes
// on without a recording, another value or silence fails the shell.
TEST_F(RecorderOnAppliance, StartAnswersDecideTheRecording)
{
    const std::string box = appliance->command("\"cmd\": \"mailbox\", \"node\": 2, \"name\": \"log\", \"raw\": true");
    const std::string logAddress = jsonField(box, "address");
    appliance->command("\"cmd\": \"reply_rule\", \"service\": \"SupportDesk\", \"action\": \"RequestShellRecorderInfo\", "
                       "\"values\": {\"recorderInfo\": \"RI-2\"}");
    {
        CRWMutexLocker holder;
        ASSERT_NE(client->cluster.getGWS(2, holder), nullptr);
    }
    const std::string status = appliance->status(2);
    const std::string nodeKey = jsonField(status, "gskey", status.rfind("\"session\": "));
    struct Case {
        const char* success; // nullptr: no answer at all
        bool recording;
        const char* error;
    };
    const std::vector<Case> cases = {
        {"1", true, nullptr},
        {"-1", false, nullptr},
        {"7", false, "failed to create logging mechanism (3)"},
        {nullptr, false, "failed to create logging mechanism (4)"},
    };
    for (const auto& c : cases) {
        if (c.success != nullptr)
            appliance->command("\"cmd\": \"reply_rule\", \"node\": 2, \"service\": \"SupportDesk\", \"action\": "
                               "\"StartRemoteShellLog\", \"count\": 1, \"values\": {\"success\": \"" +
                               std::string(c.success) + "\", \"gskey\": \"" + nodeKey + "\", \"logAddress\": \"" +
                               logAddress + "\"}");
        std::string error;
        bool recording = false;
        try {
            RemoteShellRecorder recorder(client->master.get(), ShellLogSession::ConferenceKey("CK"),
                                         ShellLogSession::ClientId(21), mrs::RAddress(2, 4097, 2223));
            recording = recorder.session()->isRecording();
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        const char* shown = c.success ? c.success : "silence";
        EXPECT_EQ(recording, c.recording) << shown;
        EXPECT_EQ(error, c.error ? c.error : "") << shown;
    }
}

} // namespace
