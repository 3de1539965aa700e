// The shell recorder over a link of the test's own: the appliance's answers
// are given, the log mailbox is a real one on an in-process router, read back
// by a mailbox at the log address.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/tests/log_capture.h"
#include "remote_shell/RemoteShellProcess.h"
#include "remote_shell/RemoteShellRecorder.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

namespace {

struct Request {
    int32_t node; // -1: the primary's brain
    std::string service;
    StringMap values;
    int timeoutMs;
};

class FakeLink : public ShellLogLink {
public:
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CMailbox> log = router.createMailbox();
    mrs::RAddress logAddress = log->allocateAddress();
    std::vector<Request> requests;
    bool answerInfo = true;
    bool answerStart = true;
    std::string success = "1";
    bool giveMailbox = true;
    std::string logAddressText = logAddress.toString();

    std::string sessionKey() override { return "GSKEY"; }
    bool requestFromBrain(const std::string& service, StringMap& request, StringMap& reply, int timeoutMs) override
    {
        requests.push_back({-1, service, request, timeoutMs});
        reply = {{"recorderInfo", "INFO-7"}};
        return answerInfo;
    }
    bool requestFromNodeBrain(int32_t node, const std::string& service, StringMap& request, StringMap& reply,
                              int timeoutMs) override
    {
        requests.push_back({node, service, request, timeoutMs});
        reply = {{"success", success}};
        if (success == "1")
            reply["logAddress"] = logAddressText;
        return answerStart;
    }
    bool sendToNode(int32_t node, const std::string& service, const StringMap& values, int timeoutMs) override
    {
        requests.push_back({node, service, values, timeoutMs});
        return true;
    }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override
    {
        return giveMailbox ? router.createMailbox() : nullptr;
    }

    std::vector<std::string> records()
    {
        std::vector<std::string> out;
        std::string payload;
        while (log->queuedFrames() > 0 && log->readPayload(payload, 1000))
            out.push_back(payload);
        return out;
    }
};

const mrs::RAddress kNode(2, 5, 9);

TEST(RemoteShellRecorder, StartsRecordsAndStops)
{
    FakeLink link;
    {
        RemoteShellRecorder recorder(link, ShellLogSession::ConferenceKey("CK"), ShellLogSession::ClientId(20), kNode);
        ASSERT_TRUE(recorder.session()->isRecording());
        ASSERT_EQ(link.requests.size(), 2u);
        EXPECT_EQ(link.requests[0].node, -1);
        EXPECT_EQ(link.requests[0].service, "SupportDesk");
        EXPECT_EQ(link.requests[0].timeoutMs, 15000);
        EXPECT_EQ(link.requests[0].values, (StringMap{{"action", "RequestShellRecorderInfo"},
                                                      {"gskey", "GSKEY"},
                                                      {"ckey", "CK"},
                                                      {"rep_gsnumber", "20"},
                                                      {"clusterNodeAddress", "2:5:9"}}));
        EXPECT_EQ(link.requests[1].node, 2);
        EXPECT_EQ(link.requests[1].timeoutMs, 10000);
        EXPECT_EQ(link.requests[1].values,
                  (StringMap{{"action", "StartRemoteShellLog"}, {"gskey", "GSKEY"}, {"recorderInfo", "INFO-7"}}));

        // Output in records of at most 8192 bytes; sizes; typed input ignored.
        std::string big(20000, 'x');
        for (size_t i = 0; i < big.size(); ++i)
            big[i] = static_cast<char>(i * 7);
        recorder.shellOutput.emit(nullptr, std::make_shared<const std::string>(big));
        recorder.shellOutput.emit(nullptr, std::make_shared<const std::string>(std::string(8192, 'y')));
        recorder.windowSizeChanged.emit(nullptr, 25, 80);
        // A size past int records the number that the viewers are sent.
        recorder.windowSizeChanged.emit(nullptr, -1, -2);
        const auto records = link.records();
        ASSERT_EQ(records.size(), 6u);
        EXPECT_EQ(records[0], "D" + big.substr(0, 8192));
        EXPECT_EQ(records[1], "D" + big.substr(8192, 8192));
        EXPECT_EQ(records[2], "D" + big.substr(16384));
        EXPECT_EQ(records[2].size(), 3617u);
        EXPECT_EQ(records[3], "D" + std::string(8192, 'y'));
        EXPECT_EQ(records[4], "Wcolumns=80;lines=25");
        const RemoteShellWindowSizeMessage sent(-1, -2);
        EXPECT_EQ(records[5], "Wcolumns=" + std::to_string(sent.getColumns()) + ";lines=" +
                                  std::to_string(sent.getRows()));
        EXPECT_EQ(records[5], "Wcolumns=4294967294;lines=4294967295");
    }
    ASSERT_EQ(link.requests.size(), 3u);
    EXPECT_EQ(link.requests[2].node, static_cast<int32_t>(link.logAddress.nodeID));
    EXPECT_EQ(link.requests[2].timeoutMs, 500);
    EXPECT_EQ(link.requests[2].values, (StringMap{{"action", "StopRemoteShellLog"},
                                                  {"gskey", "GSKEY"},
                                                  {"logAddress", link.logAddress.toString()}}));
}

TEST(RemoteShellRecorder, NotRecordedWritesAndStopsNothing)
{
    FakeLink link;
    link.success = "-1";
    {
        RemoteShellRecorder recorder(link, {}, {}, kNode);
        EXPECT_FALSE(recorder.session()->isRecording());
        // An unset representative number goes out empty.
        EXPECT_EQ(link.requests[0].values.at("rep_gsnumber"), "");
        EXPECT_EQ(link.requests[0].values.at("ckey"), "");
        recorder.shellOutput.emit(nullptr, std::make_shared<const std::string>("abc"));
        recorder.windowSizeChanged.emit(nullptr, 25, 80);
    }
    EXPECT_TRUE(link.records().empty());
    EXPECT_EQ(link.requests.size(), 2u);
}

TEST(RemoteShellRecorder, FailuresThrowTheirNumbers)
{
    struct Case {
        const char* name;
        std::function<void(FakeLink&)> set;
        std::string error;
        std::string logLine;
    };
    const std::vector<Case> cases = {
        {"no info", [](FakeLink& l) { l.answerInfo = false; }, "failed to create logging mechanism (1)",
         "failed to receive response from server when requesting recorderInfo"},
        {"no start", [](FakeLink& l) { l.answerStart = false; }, "failed to create logging mechanism (4)",
         "failed to receive response from server when starting a remote shell log"},
        {"other value", [](FakeLink& l) { l.success = "0"; }, "failed to create logging mechanism (3)",
         "the server reported an error when starting a remote shell log"},
        {"silence", [](FakeLink& l) { l.success = ""; }, "failed to create logging mechanism (3)",
         "the server reported an error when starting a remote shell log"},
        {"no mailbox", [](FakeLink& l) { l.giveMailbox = false; }, "failed to create logging mechanism (2)",
         "failed to create a mailbox for logging to address: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        FakeLink link;
        c.set(link);
        try {
            RemoteShellRecorder recorder(link, {}, ShellLogSession::ClientId(1), kNode);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.error);
        }
        EXPECT_EQ(log.occurrences(c.logLine), 1u);
    }
}

// Records on a thread of its own until told to stop.
class WriterThread : public AThread {
public:
    WriterThread(ShellLogSession& session, std::atomic<bool>& began)
        : session_(session)
        , began_(began)
    {
    }
    ~WriterThread() override { stopAndWait(); }
    void main() override
    {
        began_.store(true);
        session_.recordOutput(std::string(20000, 'z').data(), 20000);
    }

private:
    ShellLogSession& session_;
    std::atomic<bool>& began_;
};

TEST(RemoteShellRecorder, FailingWriterBacksOffAndEndsOnStop)
{
    FakeLink link;
    // A log address nobody listens at: every write is undeliverable.
    mrs::RAddress nowhere = link.logAddress;
    nowhere.handlerID += 1000;
    link.logAddressText = nowhere.toString();
    ShellLogSession session(link, {}, {}, kNode);
    ASSERT_TRUE(session.isRecording());
    LogCapture log({{BC_MRS_MB, BL_WARNING}});
    std::atomic<bool> began{false};
    WriterThread writer(session, began);
    writer.start(AThread::kDefaultStackSize);
    // Wait until the writer has tried again a few times.
    while (log.occurrences("mb is null for address") < 3)
        std::this_thread::yield();
    writer.setStop(true);
    EXPECT_TRUE(writer.wait(-1));
    EXPECT_TRUE(session.recordingLost());
    EXPECT_TRUE(link.records().empty());
}

// Output that can no longer be recorded ends the shell: the log's router is
// gone, so the writer gives up and the recorder stops the process it came from.
TEST(RemoteShellRecorder, LostRecordingEndsTheShell)
{
    struct Process : RemoteShellProcess {
        Process() : RemoteShellProcess(CGuid::generate(), nullptr) {}
        int write(const char*, int length) override { return length; }
        std::shared_ptr<RemoteShellWindowSizeMessage const> setWindowSize(int, int) override { return nullptr; }
        std::string read() override { return {}; }
        void stop() override { ++stops; }
        int stops = 0;
    } process;
    auto link = std::make_unique<FakeLink>();
    RemoteShellRecorder recorder(*link, {}, {}, kNode);
    ASSERT_TRUE(recorder.session()->isRecording());
    link->router.shutdown();
    LogCapture log({{BC_RS, BL_ERROR}});
    recorder.onShellOutput(&process, std::make_shared<const std::string>("ls\r\n"));
    recorder.onShellOutput(&process, std::make_shared<const std::string>("more"));
    EXPECT_TRUE(recorder.session()->recordingLost());
    EXPECT_EQ(process.stops, 1);
    EXPECT_EQ(log.occurrences("shell output could not be recorded -- ending the shell"), 1u);
}

} // namespace
