// Message channels and viewers on an in-process router's stream pair: the
// cutting of chunks into messages, flow control, failures that end the
// stream, dispatch on the owner's thread and the closing chain.
#include <gtest/gtest.h>

#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "remote_shell/RemoteShellViewer.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kPatience = 60s;

struct StreamPair {
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CStream> client, server;
    StreamPair()
    {
        auto listener = router.createStreamListener(0);
        std::thread t([&] { server = listener->accept(10000); });
        client = router.createStream(listener->getAddress(), 10000);
        t.join();
    }
    void send(std::string_view bytes)
    {
        ASSERT_EQ(client->write(bytes.data(), bytes.size(), -1), static_cast<int>(bytes.size()));
    }
    // The client's view: the stream has ended (no data is expected).
    bool clientSeesEnd()
    {
        std::string payload;
        for (;;) {
            const int n = client->readBlocking(payload, 60000);
            if (n < 0)
                return true;
            if (n == 0)
                return false;
        }
    }
};

// What a channel emits, kept as values so no message stays referenced.
class Recorder : public sigslot::has_slots<Recorder> {
public:
    ~Recorder() override { disconnect_all(); }
    void attach(RemoteShellMessageChannel& channel)
    {
        channel.receivedMessage.connect(this, &Recorder::onMessage);
        channel.channelClosed.connect(this, &Recorder::onClosed);
    }
    bool waitFor(size_t count)
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kPatience, [&] { return frames.size() >= count; });
    }
    bool waitClosed()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return cond.wait_for(lock, kPatience, [&] { return closed > 0; });
    }

    std::mutex mutex;
    std::condition_variable cond;
    std::vector<std::string> frames; // each message encoded again
    int closed = 0;

private:
    void onMessage(std::shared_ptr<RemoteShellMessage const> message)
    {
        const std::string frame = encodeRemoteShellMessage(*message);
        message.reset();
        {
            std::lock_guard<std::mutex> lock(mutex);
            frames.push_back(frame);
        }
        cond.notify_all();
    }
    void onClosed(RemoteShellMessageChannel*)
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++closed;
        }
        cond.notify_all();
    }
};

const std::vector<std::string> kFrames = {
    encodeRemoteShellMessage(RemoteShellWindowSizeMessage(50, 132)),
    encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{{"i", std::string("ls;\0:\n", 6)}})),
    encodeRemoteShellMessage(RemoteShellExecuteNamedActionMessage(StringMap{{"namedAction", "resetTerminal"}})),
};

TEST(RemoteShellChannel, EverySplitOfAMultiFrameInputGivesTheMessagesInOrder)
{
    StreamPair pair;
    RemoteShellMessageChannel channel(pair.server, "rschan-test", nullptr);
    Recorder recorder;
    recorder.attach(channel);
    channel.start(AThread::kDefaultStackSize);
    EXPECT_FALSE(pair.server->getMailbox()->payloadLoggable.load());

    const std::string input = kFrames[0] + kFrames[1] + kFrames[2];
    size_t expected = 0;
    for (size_t a = 0; a <= input.size(); ++a) {
        for (size_t b : {a, a + 1, a + 3, a + 8}) {
            if (b > input.size())
                continue;
            for (std::string_view part : {std::string_view(input).substr(0, a),
                                          std::string_view(input).substr(a, b - a),
                                          std::string_view(input).substr(b)})
                if (!part.empty())
                    pair.send(part);
            expected += 3;
        }
    }
    ASSERT_TRUE(recorder.waitFor(expected));
    std::lock_guard<std::mutex> lock(recorder.mutex);
    ASSERT_EQ(recorder.frames.size(), expected);
    for (size_t i = 0; i < expected; ++i)
        ASSERT_EQ(recorder.frames[i], kFrames[i % 3]) << i;
    EXPECT_EQ(channel.pauseCount(), 0);
}

TEST(RemoteShellChannel, TwelveMessagesInOneChunkCostTwoPauses)
{
    StreamPair pair;
    RemoteShellMessageChannel channel(pair.server, "rschan-test", nullptr);
    Recorder recorder;
    recorder.attach(channel);
    channel.start(AThread::kDefaultStackSize);
    std::string chunk;
    for (int i = 0; i < 12; ++i)
        chunk += encodeRemoteShellMessage(RemoteShellScrollPositionMessage(
            StringMap{{"position", std::to_string(i)}, {"range", "12"}}));
    pair.send(chunk);
    ASSERT_TRUE(recorder.waitFor(12));
    // The pause after the 12th comes after its emission: the next chunk's
    // message shows that the first chunk is done. It starts with nothing
    // held, so it costs no pause of its own.
    pair.send(kFrames[0]);
    ASSERT_TRUE(recorder.waitFor(13));
    EXPECT_EQ(channel.pauseCount(), 2);
}

TEST(RemoteShellChannel, AnOverlongHeaderOrAFailedFrameEndsTheStream)
{
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"21-digit type", std::string(21, '1')},
        {"21-digit length", "3:" + std::string(21, '2')},
        {"failed frame after a good one", kFrames[0] + "3:019:columns=132;rows=50"},
        {"failed frame split over chunks", "x"},
    };
    for (const auto& [name, bad] : cases) {
        SCOPED_TRACE(name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        StreamPair pair;
        RemoteShellMessageChannel channel(pair.server, "rschan-test", nullptr);
        Recorder recorder;
        recorder.attach(channel);
        channel.start(AThread::kDefaultStackSize);
        pair.send(bad);
        if (bad == "x")
            pair.send(":1:a");
        ASSERT_TRUE(recorder.waitClosed());
        EXPECT_TRUE(pair.clientSeesEnd());
        EXPECT_EQ(log.count(BC_RS, BL_ERROR, "Failure decoding RemoteShellMessage"), 1u);
        std::lock_guard<std::mutex> lock(recorder.mutex);
        EXPECT_EQ(recorder.frames.size(), bad.starts_with(kFrames[0]) ? 1u : 0u);
        EXPECT_EQ(recorder.closed, 1);
    }
}

// A viewer whose owner runs an event loop on the test's thread.
class ViewerTest : public ::testing::Test, public sigslot::has_slots<ViewerTest> {
protected:
    ~ViewerTest() override { disconnect_all(); }

    void attach(RemoteShellViewer& viewer)
    {
        viewer.receivedKeyInput.connect(this, &ViewerTest::onKeyInput);
        viewer.receivedWindowSize.connect(this, &ViewerTest::onWindowSize);
        viewer.receivedScrollPosition.connect(this, &ViewerTest::onScrollPosition);
        viewer.receivedExecuteNamedAction.connect(this, &ViewerTest::onNamedAction);
        viewer.receivedWindowsContentsRequest.connect(this, &ViewerTest::onContentsRequest);
        viewer.disconnected.connect(this, &ViewerTest::onDisconnected);
    }
    // Runs the owner's loop until the viewer is disconnected.
    void runUntilDisconnected()
    {
        const auto deadline = std::chrono::steady_clock::now() + kPatience;
        while (disconnects == 0 && std::chrono::steady_clock::now() < deadline)
            loop.exec(100);
    }
    void note(const std::string& what)
    {
        EXPECT_EQ(std::this_thread::get_id(), owner);
        events.push_back(what);
    }

    void onKeyInput(std::shared_ptr<RemoteShellKeyInputMessage const> m, RemoteShellViewer& viewer)
    {
        EXPECT_EQ(&viewer, current);
        note("key:" + m->getInput());
    }
    void onWindowSize(std::shared_ptr<RemoteShellWindowSizeMessage const> m)
    {
        note("size:" + std::to_string(m->getRows()) + "x" + std::to_string(m->getColumns()));
    }
    void onScrollPosition(std::shared_ptr<RemoteShellScrollPositionMessage const> m)
    {
        note("scroll:" + std::to_string(m->getPosition()) + "/" + std::to_string(m->getRange()));
    }
    void onNamedAction(std::shared_ptr<RemoteShellExecuteNamedActionMessage const> m)
    {
        note("action:" + m->getNamedAction());
    }
    void onContentsRequest(std::shared_ptr<RemoteShellWindowsContentsRequestMessage const> m)
    {
        note("contents:" + m->getResponseAddress().toString());
    }
    void onDisconnected(RemoteShellViewer* viewer)
    {
        EXPECT_EQ(viewer, current);
        note("disconnected");
        ++disconnects;
    }

    ev::RunnableContext loop;
    std::thread::id owner = std::this_thread::get_id();
    RemoteShellViewer* current = nullptr;
    std::vector<std::string> events;
    int disconnects = 0;
    const CGuid guid{std::string("3f2a9c0e5b7d4e1fa2b3c4d5e6f70812")};
};

TEST_F(ViewerTest, DispatchesByTypeOnTheOwnersThreadThenDisconnectsOnce)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    StreamPair pair;
    RemoteShellViewer viewer(7, guid, pair.server, &loop);
    current = &viewer;
    attach(viewer);
    viewer.start(AThread::kDefaultStackSize);
    std::string all;
    for (const RemoteShellMessage& m : std::vector<RemoteShellMessage>{
             RemoteShellKeyInputMessage(StringMap{{"i", "ls\n"}}),
             RemoteShellDataMessage(std::string("secret output")),
             RemoteShellWindowSizeMessage(50, 132),
             RemoteShellScrollPositionMessage(StringMap{{"position", "3"}, {"range", "9"}}),
             RemoteShellConnectionStatusMessage(6),
             RemoteShellWindowsContentsRequestMessage(StringMap{{"responseAddress", "1:1030:5"}}),
             RemoteShellExecuteNamedActionMessage(StringMap{{"namedAction", "resetTerminal"}}),
         })
        all += encodeRemoteShellMessage(m);
    // A type the codec does not build is consumed without a message and ends
    // its batch: the frame behind it waits for the next chunk.
    all += "9:0:" + encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{{"i", "exit\n"}}));
    pair.send(all.substr(0, 40));
    pair.send(all.substr(40));
    pair.send(encodeRemoteShellMessage(RemoteShellScrollPositionMessage(StringMap{{"position", "1"}, {"range", "1"}})));
    pair.client->close();
    runUntilDisconnected();

    EXPECT_EQ(viewer.getName(), "rsview-7-3f2a9");
    EXPECT_EQ(events, (std::vector<std::string>{"key:ls\n", "size:50x132", "scroll:3/9", "contents:1:1030:5",
                                                "action:resetTerminal", "key:exit\n", "scroll:1/1",
                                                "disconnected"}));
    // Shell traffic stays out of the log line: type and size only.
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "Unhandled message on viewer 7 with contents [type 1, 15 bytes]"), 1u);
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "Unhandled message on viewer 7 with contents [type 7, 8 bytes]"), 1u);
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "secret"), 0u);
    for (int i = 0; i < 3; ++i)
        loop.exec(0);
    EXPECT_EQ(disconnects, 1);
}

TEST_F(ViewerTest, NamesWithoutASessionNumberAndWritesItsMessages)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    StreamPair pair;
    RemoteShellViewer viewer(RemoteShellViewer::SessionNumber(), guid, pair.server, &loop);
    EXPECT_EQ(RemoteShellViewer::threadName(RemoteShellViewer::SessionNumber(), guid), "rsview--3f2a9");
    current = &viewer;
    attach(viewer);
    viewer.start(AThread::kDefaultStackSize);
    viewer.sendMessage(std::make_shared<RemoteShellConnectionStatusMessage>(6));
    viewer.sendMessage(std::make_shared<RemoteShellDataMessage>(std::string(40000, 'z')));
    std::string got;
    std::string payload;
    const std::string expected = "7:8:status=6" + encodeRemoteShellMessage(RemoteShellDataMessage(std::string(40000, 'z')));
    while (got.size() < expected.size() && pair.client->readBlocking(payload, 60000) > 0)
        got += payload;
    EXPECT_EQ(got, expected);
    pair.send(encodeRemoteShellMessage(RemoteShellDataMessage(std::string("x"))));
    pair.client->close();
    runUntilDisconnected();
    EXPECT_EQ(viewer.getName(), "rsview--3f2a9");
    EXPECT_EQ(log.count(BC_RS, BL_ERROR, "Unhandled message on viewer  with contents [type 1, 3 bytes]"), 1u);
}

TEST_F(ViewerTest, AFailedWriteStopsTheReaderAndDisconnects)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    StreamPair pair;
    RemoteShellViewer viewer(3, guid, pair.server, &loop);
    current = &viewer;
    attach(viewer);
    viewer.start(AThread::kDefaultStackSize);
    pair.server->close();
    viewer.sendMessage(std::make_shared<RemoteShellConnectionStatusMessage>(6));
    EXPECT_EQ(log.count(BC_RS, BL_DBG1, "write() failed"), 1u);
    EXPECT_FALSE(viewer.isRunning());
    runUntilDisconnected();
    EXPECT_EQ(disconnects, 1);
}

TEST_F(ViewerTest, AViewerNeverStartedStopsAtOnceAndIsDestroyed)
{
    StreamPair pair;
    auto viewer = std::make_unique<RemoteShellViewer>(1, guid, pair.server, &loop);
    attach(*viewer);
    viewer->stop();
    viewer.reset();
    loop.exec(0);
    EXPECT_EQ(disconnects, 0);
}

} // namespace
