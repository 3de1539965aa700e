// The shell server and its connection handshake on an in-process router:
// consoles of the tests greet it, present tokens a stub verifier judges, and
// drive the real bash each connection gets.
#include <gtest/gtest.h>

#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "remote_shell/RemoteShellProcessPosix.h"
#include "remote_shell/RemoteShellServer.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "security/ClientAuthMessage.h"

#include <atomic>
#include <chrono>
#include <future>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <regex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using SessionNumber = RemoteShellServerBase::SessionNumber;

// The appliance's side of the token check: which member owns which router
// address, and who is in which conference.
class ScriptedDirector : public security::IDirectorLink {
public:
    std::string gatewaySessionKey() const override { return "GSKEY"; }
    bool sendMessageToNodeBrainAndWaitForResponse(const security::AuthAddress&, const std::string& service,
                                                  const StringMap& request, std::string& replyService, StringMap& reply,
                                                  int, bool) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (service != "Director" || request.at("action") != "GetMasterGSNumberForAddress")
            return false;
        replyService = service;
        reply = {{"their_master_gsnumber", owners[request.at("their_address")]}};
        return true;
    }
    bool sendMessageToBrainAndWaitForResponse(const std::string& service, const StringMap& request,
                                              std::string& replyService, StringMap& reply, int, bool) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (service != "Director" || request.at("action") != "IsGSNumberWithinConference")
            return false;
        replyService = service;
        const auto& members = conferences[request.at("ckey")];
        reply = {{"action", "GSNumberIsWithinConference"},
                 {"result", members.count(request.at("their_gsnumber")) ? "1" : "0"}};
        return true;
    }

    std::mutex mutex;
    std::map<std::string, std::string> owners;
    std::map<std::string, std::set<std::string>> conferences;
};

// Accepts tokens "ok|<body>", or with useRealTokens checks them as the shell
// server does; records what it was asked.
class TestServer : public RemoteShellServerBase {
public:
    TestServer(mrs::CMessageRouter& router, ev::Context* context)
        : RemoteShellServerBase(router.createStreamListener(0))
        , context(context)
    {
    }
    ~TestServer() override { shutdown(); }

    std::unique_ptr<RemoteShellProcess> createRemoteShellProcess(const CGuid& guid,
                                                                 RemoteShellProcess::ShellElevationType elevation,
                                                                 std::shared_ptr<RemoteShellPrompt>,
                                                                 const std::vector<RemoteShellExe>&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        guids.push_back(guid.asString());
        elevations.push_back(elevation);
        return std::make_unique<RemoteShellProcessPosix>(guid, context, elevation, "/bin/bash");
    }
    void setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer&) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        viewers.push_back(hub.getActiveViewer());
        if (failSetup)
            throw std::runtime_error("no recording information");
    }
    std::unique_ptr<ShellServerHandshake> createHandshake(std::shared_ptr<mrs::CStream> stream) override
    {
        return std::make_unique<RemoteShellServerHandshake>(this, std::move(stream), handshakeTimeoutMs);
    }
    bool verifyClientAuth(const std::string& token, const mrs::RAddress& from, std::string& body) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        peers.push_back(from);
        if (tokens)
            return RemoteShellServer::checkClientAuth(*tokens, token, from, body);
        if (token.rfind("ok|", 0) != 0)
            return false;
        body = token.substr(3);
        return true;
    }
    ev::Context* getEventContext() const override { return context; }

    void useRealTokens()
    {
        std::lock_guard<std::mutex> lock(mutex);
        tokens = std::make_unique<CClientAuthMessageManager>(&director);
    }

    ev::Context* context;
    ScriptedDirector director;
    std::unique_ptr<CClientAuthMessageManager> tokens;
    std::mutex mutex;
    std::vector<std::string> guids;
    std::vector<RemoteShellProcess::ShellElevationType> elevations;
    std::vector<SessionNumber> viewers;
    std::vector<mrs::RAddress> peers;
    bool failSetup = false;
    std::atomic<int> handshakeTimeoutMs{RemoteShellServerHandshake::kReadTimeoutMs};
};

// A representative's console: the handshake's payloads, then the messages.
class Console {
public:
    Console(mrs::CMessageRouter& router, const mrs::RAddress& address)
        : stream(router.createStream(address, 10000))
    {
    }
    std::string read(int timeoutMs = 30000)
    {
        std::string out;
        const int n = stream->readBlocking(out, timeoutMs);
        return n < 0 ? std::string("<end>") : out;
    }
    void write(const std::string& payload) { stream->write(payload.data(), payload.size(), 10000); }
    // The whole exchange; the last payload the server sent.
    std::string handshake(const StringMap& answer)
    {
        if (read() != "server hello")
            return "no greeting";
        write("client hello");
        offer = read();
        write(mapToEscapedString(answer));
        return read();
    }
    // Data messages until the output holds the text; false at the end.
    bool waitForOutput(const std::string& text)
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (output.find(text) == std::string::npos && std::chrono::steady_clock::now() < deadline) {
            std::string chunk;
            if (stream->readBlocking(chunk, 1000) < 0)
                return false;
            for (auto& m : decoder.decodeAll(chunk))
                if (m->getType() == kRemoteShellData)
                    output += static_cast<const RemoteShellDataMessage&>(*m).getOutput();
        }
        return output.find(text) != std::string::npos;
    }
    // Reads until the stream ends.
    bool waitForEnd()
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string chunk;
        while (std::chrono::steady_clock::now() < deadline)
            if (stream->readBlocking(chunk, 1000) < 0)
                return true;
        return false;
    }
    void type(const std::string& text)
    {
        const std::string frame = encodeRemoteShellMessage(RemoteShellKeyInputMessage(StringMap{{"i", text}}));
        write(frame);
    }

    std::shared_ptr<mrs::CStream> stream;
    std::string offer;
    std::string output;
    RemoteShellMessageDecoder decoder;
};

class ShellServer : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", dir.path().c_str(), 1);
        std::ofstream(dir.path() + "/utmp") << "";
        std::ofstream(dir.path() + "/wtmp") << "";
        RemoteShellProcessPosix::setLoginRecordFiles(dir.path() + "/utmp", dir.path() + "/wtmp");
        std::ofstream(dir.path() + "/.bash_profile") << "PS1='$ '\n";
        mainThread = std::thread([this] {
            while (!quit.load())
                loop.exec(100);
        });
        server = std::make_unique<TestServer>(router, &loop);
        server->start(RemoteShellServerBase::kStackSize);
    }
    void TearDown() override
    {
        clocks::setMonotonicSkewMs(0);
        destroyServer();
        quit = true;
        mainThread.join();
    }
    // On the main loop's thread, as the client does.
    void destroyServer()
    {
        std::promise<void> done;
        loop.callDelegator()->defer([&] {
            server.reset();
            done.set_value();
        });
        done.get_future().wait();
    }
    // The log lines from the mark on.
    std::string errors(size_t from = 0) const
    {
        std::string all;
        const auto lines = capture.lines();
        for (size_t i = from; i < lines.size(); ++i)
            all += lines[i].text;
        return all;
    }
    // The handshake's failure line, once the server has logged it.
    bool waitForError(const std::string& text, size_t from)
    {
        const std::string line = "exception while creating shell handshake -- " + text;
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (errors(from).find(line) == std::string::npos && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return errors(from).find(line) != std::string::npos;
    }

    LogCapture capture{LogCapture::allLevels(BC_RS)};
    zvtest::TempDir dir{"zvshsrv"};
    mrs::CMessageRouter router{0};
    ev::RunnableContext loop;
    std::atomic<bool> quit{false};
    std::thread mainThread;
    std::unique_ptr<TestServer> server;
};

TEST_F(ShellServer, HandshakeGoldenTextsAndAShellOfItsOwn)
{
    Console console(router, server->getAddress());
    ASSERT_EQ(console.handshake({{"context", "user"}, {"authToken", "ok|gsnumber=7"}, {"preferredShells", "1"}}),
              "0 success");
    EXPECT_TRUE(std::regex_match(console.offer, std::regex("guid=[0-9a-f]{32};namedActions=;viewerScrolling=0")))
        << console.offer;
    console.type("echo he''llo\r");
    ASSERT_TRUE(console.waitForOutput("hello"));
    std::lock_guard<std::mutex> lock(server->mutex);
    ASSERT_EQ(server->guids.size(), 1u);
    EXPECT_EQ("guid=" + server->guids[0] + ";namedActions=;viewerScrolling=0", console.offer);
    EXPECT_EQ(server->elevations[0], RemoteShellProcess::kElevationUser);
    EXPECT_EQ(server->viewers[0], SessionNumber(7));
    // The token is checked against the console's own end of the stream.
    const auto ids = console.stream->getMailbox()->handlerIDs();
    ASSERT_EQ(ids.size(), 1u);
    EXPECT_EQ(server->peers[0], mrs::RAddress(router.getNodeID(), router.getRouterID(), *ids.begin()));
    EXPECT_EQ(errors().find("ok|gsnumber"), std::string::npos); // the token is never logged
}

TEST_F(ShellServer, HandshakeDeviations)
{
    struct Case {
        const char* name;
        std::vector<std::string> payloads; // after "server hello"
        std::vector<std::string> late;     // after the server has given up
        const char* error;
    };
    // The read bound, shortened: the console keeps silent past it.
    server->handshakeTimeoutMs = 300;
    const std::vector<Case> cases = {
        {"extra text", {"client hello and more"}, {}, "bad client hello"},
        {"two payloads", {"client ", "hello"}, {}, "bad client hello"},
        {"late hello", {}, {"client hello"}, "bad client hello"},
        {"no answer", {"client hello"}, {"authToken=ok|gsnumber=1"}, "bad handshake auth"},
        {"forged token", {"client hello", "authToken=forged"}, {}, "bad handshake auth"},
        {"no token", {"client hello", "context=user"}, {}, "bad handshake auth"},
    };
    for (const auto& c : cases) {
        const size_t mark = capture.lines().size();
        Console console(router, server->getAddress());
        ASSERT_EQ(console.read(), "server hello") << c.name;
        for (const auto& p : c.payloads)
            console.write(p);
        EXPECT_TRUE(waitForError(c.error, mark)) << c.name;
        for (const auto& p : c.late)
            console.write(p);
        EXPECT_TRUE(console.waitForEnd()) << c.name;
    }
    EXPECT_EQ(server->clientCount(), 0u);
}

TEST_F(ShellServer, TokenBodyGivesTheViewerNumberAndContextTheElevation)
{
    struct Case {
        const char* body;
        const char* context;
        SessionNumber number;
        RemoteShellProcess::ShellElevationType elevation;
    };
    const std::vector<Case> cases = {
        {"gsnumber=12ab", "User", SessionNumber(12), RemoteShellProcess::kElevationDefault},
        {"gsnumber=x", "", SessionNumber(0), RemoteShellProcess::kElevationDefault},
        {"gsnumber=", "user", SessionNumber(), RemoteShellProcess::kElevationUser},
        {"", "user", SessionNumber(), RemoteShellProcess::kElevationUser},
    };
    for (size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        Console console(router, server->getAddress());
        ASSERT_EQ(console.handshake({{"context", c.context}, {"authToken", std::string("ok|") + c.body}}),
                  "0 success")
            << c.body;
        // The shell is made before the next connection is served.
        Console next(router, server->getAddress());
        ASSERT_EQ(next.read(), "server hello");
        std::lock_guard<std::mutex> lock(server->mutex);
        ASSERT_EQ(server->viewers.size(), i + 1);
        EXPECT_EQ(server->viewers[i], c.number) << c.body;
        EXPECT_EQ(server->elevations[i], c.elevation) << c.body;
    }
}

TEST_F(ShellServer, TwoConsolesGetTwoShellsAndEndedOnesAreSwept)
{
    // Connections are served one at a time: the second connects once the
    // first has its shell.
    Console one(router, server->getAddress());
    ASSERT_EQ(one.handshake({{"authToken", "ok|gsnumber=1"}}), "0 success");
    Console two(router, server->getAddress());
    ASSERT_EQ(two.handshake({{"authToken", "ok|gsnumber=2"}}), "0 success");
    one.type("echo fr''om1\r");
    two.type("echo fr''om2\r");
    ASSERT_TRUE(one.waitForOutput("from1"));
    ASSERT_TRUE(two.waitForOutput("from2"));
    EXPECT_EQ(one.output.find("from2"), std::string::npos);
    std::vector<std::string> guids;
    {
        std::lock_guard<std::mutex> lock(server->mutex);
        guids = server->guids;
    }
    ASSERT_EQ(guids.size(), 2u);
    EXPECT_NE(guids[0], guids[1]);
    EXPECT_EQ(server->clientGuids(), guids);

    // The first shell ends; the accept iteration of the next connection
    // deletes its hub.
    one.type("exit\r");
    ASSERT_TRUE(one.waitForEnd());
    Console three(router, server->getAddress());
    ASSERT_EQ(three.handshake({{"authToken", "ok|gsnumber=3"}}), "0 success");
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (server->clientGuids().size() != 2 || server->clientGuids()[0] != guids[1]) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(5ms);
    }
    EXPECT_NE(server->clientGuids()[1], guids[0]);
}

TEST_F(ShellServer, SetupThatThrowsAfterSuccessEndsTheStreamWithTheReason)
{
    server->failSetup = true;
    Console console(router, server->getAddress());
    ASSERT_EQ(console.handshake({{"authToken", "ok|gsnumber=4"}}), "0 success");
    EXPECT_TRUE(console.waitForOutput("The remote shell could not be started: no recording information\r\n"));
    EXPECT_TRUE(console.waitForEnd());
    EXPECT_NE(errors().find("Failed to create remote shell process -- no recording information\n"), std::string::npos);
    EXPECT_EQ(server->clientCount(), 0u);
}

// The tokens the shell server makes, checked as it checks them: each is
// bound to its member, its conference and the tag "remote_shell".
TEST_F(ShellServer, TokensAreBoundToTheirMemberConferenceAndTag)
{
    server->useRealTokens();
    server->director.conferences["CK"] = {"7", "8"};
    CClientAuthMessageManager& tokens = *server->tokens;
    using Key = RemoteShellServer::ConferenceKey;
    CClientAuthMessageOptions otherTag("file_transfer");
    otherTag.setRequiredGSNumber("7");
    otherTag.setRequiredConferenceKey("CK");
    struct Case {
        const char* name;
        std::string token;
        bool admitted;
    };
    const Case cases[] = {
        {"its own", RemoteShellServer::makeClientAuth(tokens, ClientId(7), Key("CK")), true},
        {"another member's", RemoteShellServer::makeClientAuth(tokens, ClientId(8), Key("CK")), false},
        {"another conference's", RemoteShellServer::makeClientAuth(tokens, ClientId(7), Key("OTHER")), false},
        {"another tag's", tokens.generate(mapToEscapedString({{"gsnumber", "7"}}), otherTag), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Console console(router, server->getAddress());
        // The console's end of the stream belongs to member 7.
        const auto ids = console.stream->getMailbox()->handlerIDs();
        ASSERT_EQ(ids.size(), 1u);
        {
            std::lock_guard<std::mutex> lock(server->director.mutex);
            server->director.owners[std::to_string(router.getNodeID()) + ":" + std::to_string(router.getRouterID()) +
                                    ":" + std::to_string(*ids.begin())] = "7";
        }
        const size_t shells = server->clientCount();
        EXPECT_EQ(console.handshake({{"authToken", c.token}}) == "0 success", c.admitted);
        if (c.admitted) {
            // Served one at a time: the next greeting comes once the shell is made.
            Console next(router, server->getAddress());
            ASSERT_EQ(next.read(), "server hello");
            EXPECT_EQ(server->clientCount(), shells + 1);
            std::lock_guard<std::mutex> lock(server->mutex);
            EXPECT_EQ(server->viewers.back(), SessionNumber(7));
        } else {
            EXPECT_TRUE(console.waitForEnd());
        }
    }
}

TEST_F(ShellServer, DestroyedMidHandshakeReturnsOnceItsThreadHasEnded)
{
    Console console(router, server->getAddress());
    ASSERT_EQ(console.read(), "server hello");
    // The handshake now waits for the hello; destruction ends that wait
    // and returns only after the thread has gone (ASan sees any later use).
    destroyServer();
    EXPECT_TRUE(console.waitForEnd());
}

// A cluster whose receive node has no router gives no listener: the server
// is not made at all, rather than made with nothing to publish.
TEST(ShellServerMaking, NoListenerThrows)
{
    struct NoListener : RemoteShellServerBase {
        NoListener() : RemoteShellServerBase(nullptr) {}
        std::unique_ptr<RemoteShellProcess> createRemoteShellProcess(const CGuid&,
                                                                     RemoteShellProcess::ShellElevationType,
                                                                     std::shared_ptr<RemoteShellPrompt>,
                                                                     const std::vector<RemoteShellExe>&) override
        {
            return nullptr;
        }
        void setupProcessClient(RemoteShellProcessClient&, RemoteShellViewer&) override {}
        std::unique_ptr<ShellServerHandshake> createHandshake(std::shared_ptr<mrs::CStream>) override { return nullptr; }
        bool verifyClientAuth(const std::string&, const mrs::RAddress&, std::string&) override { return false; }
        ev::Context* getEventContext() const override { return nullptr; }
    };
    try {
        NoListener server;
        ADD_FAILURE() << "made without a listener";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "the remote shell server has no router to listen on");
    }
}

} // namespace
