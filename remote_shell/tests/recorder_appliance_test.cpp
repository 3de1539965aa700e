// The shell recorder against the test appliance run as two nodes: the
// recorder info from the primary's brain, the start at the viewer's node
// (node 2), the records at a log mailbox there as the appliance splits them
// apart, typed input kept out of the recording, the stop through the log
// address's node, and a log whose node link was dropped.
#include "router/cluster/tests/cluster_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "misc/util/AThread.h"
#include "misc/util/tests/log_capture.h"
#include "remote_shell/RemoteShellProcessClient.h"
#include "remote_shell/RemoteShellRecorder.h"
#include "remote_shell/RemoteShellViewer.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "security/crypto.h"

using clustertest::ClientSide;
using clustertest::ClusterAppliance;
using clustertest::jsonField;

namespace {

class RecorderOnAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        appliance = std::make_unique<ClusterAppliance>(dir.path(), std::vector<std::string>{}, 2);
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
    // The key node 2's session holds (the node session checks replies
    // against it); the session is made first.
    std::string nodeKey()
    {
        {
            CRWMutexLocker holder;
            if (client->cluster.getGWS(2, holder) == nullptr)
                return std::string();
        }
        const std::string status = appliance->status(2);
        return jsonField(status, "gskey", status.rfind("\"session\": "));
    }
    // The brains' answers: recorder info at the primary, "1" and the log
    // address at node 2.
    void answerStart(const std::string& logAddress)
    {
        appliance->command("\"cmd\": \"reply_rule\", \"service\": \"SupportDesk\", \"action\": "
                           "\"RequestShellRecorderInfo\", \"values\": {\"recorderInfo\": \"RI-3\"}");
        const std::string key = nodeKey();
        ASSERT_FALSE(key.empty());
        appliance->command("\"cmd\": \"reply_rule\", \"node\": 2, \"service\": \"SupportDesk\", \"action\": "
                           "\"StartRemoteShellLog\", \"values\": {\"success\": \"1\", \"gskey\": \"" + key +
                           "\", \"logAddress\": \"" + logAddress + "\"}");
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

namespace {

// A shell of the test's own under a real hub: what is typed is kept here.
class TypedProcess : public RemoteShellProcess {
public:
    TypedProcess() : RemoteShellProcess(CGuid::generate(), nullptr) {}
    int write(const char* data, int length) override
    {
        typed.append(data, static_cast<size_t>(length));
        return length;
    }
    std::shared_ptr<RemoteShellWindowSizeMessage const> setWindowSize(int rows, int columns) override
    {
        return std::make_shared<RemoteShellWindowSizeMessage>(rows, columns);
    }
    std::string read() override { throw std::runtime_error("the test's shell is never read"); }
    std::string typed;
};

// The viewer's stream, on an in-process router; the console's end is read
// empty on a thread of its own so the hub's output never waits for it.
struct ViewerStreams {
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CStream> console, viewer;
    std::atomic<bool> done{false};
    std::thread reader;
    ViewerStreams()
    {
        auto listener = router.createStreamListener(0);
        std::thread t([&] { viewer = listener->accept(10000); });
        console = router.createStream(listener->getAddress(), 10000);
        t.join();
        reader = std::thread([this] {
            std::string chunk;
            while (!done.load() && console && console->read(chunk, 200) >= 0) {
            }
        });
    }
    ~ViewerStreams()
    {
        done.store(true);
        reader.join();
    }
};

std::vector<std::pair<std::string, int>> recordsOf(const std::string& summary)
{
    std::vector<std::pair<std::string, int>> out;
    for (size_t at = summary.find("\"kind\": "); at != std::string::npos; at = summary.find("\"kind\": ", at + 1))
        out.emplace_back(jsonField(summary, "kind", at - 1), std::stoi(jsonField(summary, "length", at)));
    return out;
}

// Through a real hub: output chunks are cut into records of at most 8192
// bytes at the log, a size change is one 'W' record, and what the viewer
// types never reaches the recording.
TEST_F(RecorderOnAppliance, RecordsSplitAtTheLogAndTypedInputStaysOut)
{
    const std::string box = appliance->command("\"cmd\": \"log_mailbox\", \"node\": 2, \"name\": \"log\"");
    const std::string logAddress = jsonField(box, "address");
    ASSERT_EQ(logAddress.rfind("2:", 0), 0u) << box;
    answerStart(logAddress);

    ViewerStreams streams;
    auto owned = std::make_unique<TypedProcess>();
    TypedProcess* process = owned.get();
    auto ownedViewer = std::make_unique<RemoteShellViewer>(RemoteShellViewer::SessionNumber(20), CGuid::generate(),
                                                           streams.viewer, nullptr);
    RemoteShellViewer* viewer = ownedViewer.get();
    RemoteShellProcessClient hub(std::move(owned), std::move(ownedViewer), nullptr);
    auto recorder = std::make_unique<RemoteShellRecorder>(client->master.get(), ShellLogSession::ConferenceKey("CK"),
                                                          ShellLogSession::ClientId(20), mrs::RAddress(2, 4097, 2224));
    ASSERT_TRUE(recorder->session()->isRecording());
    hub.setRecorder(std::move(recorder));

    std::string big(20000, '\0');
    for (size_t i = 0; i < big.size(); ++i)
        big[i] = static_cast<char>(i * 7 + i / 251);
    const std::string exact(8192, 'y');
    const std::string last = "done\r\n";
    hub.onReceivedShellData(process, std::make_shared<const std::string>(big));
    hub.onReceivedShellData(process, std::make_shared<const std::string>(exact));
    viewer->receivedWindowSize.emit(std::make_shared<RemoteShellWindowSizeMessage>(25, 80));
    viewer->receivedKeyInput.emit(
        std::make_shared<RemoteShellKeyInputMessage>(StringMap{{"i", "echo typed-secret\r"}}), *viewer);
    EXPECT_EQ(process->typed, "echo typed-secret\r");
    hub.onReceivedShellData(process, std::make_shared<const std::string>(last));

    const std::string lastRecord = wait(2, "log_record", "\"mailbox\": \"log\", \"length\": 7");
    EXPECT_NE(lastRecord.find("\"ok\": true"), std::string::npos) << lastRecord;
    const std::string summary =
        appliance->command("\"cmd\": \"log_recording\", \"node\": 2, \"name\": \"log\", \"find\": \"typed-secret\"");
    EXPECT_EQ(recordsOf(summary), (std::vector<std::pair<std::string, int>>{
                                      {"D", 8193}, {"D", 8193}, {"D", 3617}, {"D", 8193}, {"W", 20}, {"D", 7}}))
        << summary;
    EXPECT_EQ(jsonField(summary, "found"), "false") << summary;
    EXPECT_EQ(summary.find("\"loggable\": true"), std::string::npos) << summary;
    const std::string output = big + exact + last;
    EXPECT_EQ(jsonField(summary, "output_sha256"),
              crypto::util::toHex(crypto::hash::sha256(crypto::hash::getEngine(), output.data(), output.size())));
    const std::string size = wait(2, "log_record", "\"mailbox\": \"log\", \"kind\": \"W\"");
    EXPECT_NE(size.find("\"text\": \"columns=80;lines=25\""), std::string::npos) << size;
}

// Records on a thread of its own until told to stop.
class WriterThread : public AThread {
public:
    explicit WriterThread(ShellLogSession& session)
        : session_(session)
    {
    }
    ~WriterThread() override { stopAndWait(); }
    void main() override { session_.recordOutput(std::string(20000, 'z').data(), 20000); }

private:
    ShellLogSession& session_;
};

// The link to the log's node is dropped and the node refuses to take it
// back: every write fails, the writer keeps trying (backing off) and ends,
// with the recording lost, once its thread is told to stop.
TEST_F(RecorderOnAppliance, DroppedNodeLinkLeavesTheWriterTryingUntilStopped)
{
    const std::string logAddress =
        jsonField(appliance->command("\"cmd\": \"log_mailbox\", \"node\": 2, \"name\": \"log\""), "address");
    answerStart(logAddress);
    RemoteShellRecorder recorder(client->master.get(), ShellLogSession::ConferenceKey("CK"),
                                 ShellLogSession::ClientId(22), mrs::RAddress(2, 4097, 2225));
    ASSERT_TRUE(recorder.session()->isRecording());
    recorder.shellOutput.emit(nullptr, std::make_shared<const std::string>("before\r\n"));
    wait(2, "log_record", "\"mailbox\": \"log\", \"length\": 9");

    LogCapture log({{BC_MRS_MB, BL_WARNING}, {BC_MRS_RC, BL_DBG1}});
    appliance->command("\"cmd\": \"node_down\", \"node\": 2, \"down_ms\": 600000");
    // The node's link is gone on this side too before the writer starts.
    ASSERT_TRUE(clustertest::eventually([&] { return log.countEvents("orc-remove") >= 1; }));
    WriterThread writer(*recorder.session());
    writer.start(AThread::kDefaultStackSize);
    ASSERT_TRUE(clustertest::eventually([&] { return log.occurrences("no route found for address") >= 3; }, 60000));
    writer.setStop(true);
    EXPECT_TRUE(writer.wait(-1));
    EXPECT_TRUE(recorder.session()->recordingLost());
    const std::string summary = appliance->command("\"cmd\": \"log_recording\", \"node\": 2, \"name\": \"log\"");
    EXPECT_EQ(jsonField(summary, "output_length"), "8") << summary;
}

} // namespace
