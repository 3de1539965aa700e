// Console payloads (cut at every 0xff byte) against the server's side of
// the connection handshake with a stub token check: the run either requests
// a shell after "0 success" or fails with one of its two errors, and the
// console never sees "0 success" for a token the check refused. An empty
// payload reads as nothing arrived, so the hello is the first non-empty one.
#include "remote_shell/RemoteShellServer.h"
#include "router/CMessageRouter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

// Accepts tokens "ok|<body>".
class StubServer : public RemoteShellServerBase {
public:
    explicit StubServer(mrs::CMessageRouter& router)
        : RemoteShellServerBase(router.createStreamListener(0))
    {
    }
    ~StubServer() override { shutdown(); }
    std::unique_ptr<RemoteShellProcess> createRemoteShellProcess(const CGuid&, RemoteShellProcess::ShellElevationType,
                                                                 std::shared_ptr<RemoteShellPrompt>,
                                                                 const std::vector<RemoteShellExe>&) override
    {
        return nullptr;
    }
    void setupProcessClient(RemoteShellProcessClient&, RemoteShellViewer&) override {}
    std::unique_ptr<ShellServerHandshake> createHandshake(std::shared_ptr<mrs::CStream> stream) override
    {
        return std::make_unique<RemoteShellServerHandshake>(this, std::move(stream), 10);
    }
    bool verifyClientAuth(const std::string& token, const mrs::RAddress&, std::string& body) override
    {
        if (token.rfind("ok|", 0) != 0)
            return false;
        body = token.substr(3);
        return true;
    }
    ev::Context* getEventContext() const override { return nullptr; }
};

mrs::CMessageRouter& router()
{
    static mrs::CMessageRouter r(0);
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::vector<std::string> payloads(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == 0xff)
            payloads.emplace_back();
        else if (payloads.back().size() < static_cast<size_t>(mrs::kStreamMaxPayload))
            payloads.back().push_back(static_cast<char>(data[i]));
    }
    StubServer server(router());
    auto listener = router().createStreamListener(0);
    std::shared_ptr<mrs::CStream> serverSide;
    std::thread t([&] { serverSide = listener->accept(10000); });
    auto console = router().createStream(listener->getAddress(), 10000);
    t.join();
    if (!serverSide || serverSide->readClosed())
        std::abort();
    for (const auto& p : payloads)
        console->write(p.data(), p.size(), 1000);

    RemoteShellServerHandshake handshake(&server, serverSide, 10);
    bool requested = false;
    handshake.shellRequested.connect(&server, [&](const CGuid, RemoteShellViewer* viewer,
                                                  RemoteShellProcess::ShellElevationType, std::shared_ptr<mrs::CStream>,
                                                  const std::vector<RemoteShellExe>&) {
        requested = true;
        delete viewer;
    });
    bool failed = false;
    try {
        handshake.run();
    } catch (const std::runtime_error& e) {
        const std::string what = e.what();
        if (what != "bad client hello" && what != "bad handshake auth")
            std::abort();
        failed = true;
    }
    if (requested == failed)
        std::abort();
    // What the console was sent: the greeting, then the offer and "0 success"
    // only for a hello and a token the check took.
    std::vector<std::string> sent;
    std::string out;
    while (console->read(out, 0) > 0)
        sent.push_back(out);
    if (sent.empty() || sent[0] != "server hello")
        std::abort();
    const bool success = sent.size() >= 3 && sent[2] == "0 success";
    std::string hello;
    for (const auto& p : payloads) {
        if (!p.empty()) {
            hello = p;
            break;
        }
    }
    if (success != requested || (requested && hello != "client hello"))
        std::abort();
    console->close();
    return 0;
}
