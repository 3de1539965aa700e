// Random key input and filter answers through the hub against a stub
// process: what was written plus the refused line ends and keys give the
// input back in order, and with a filter every line end was put to it once
// (C-o is one only while the keys are not read canonically).
#include "remote_shell/RemoteShellProcessClient.h"
#include "router/CMessageRouter.h"

#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

class StubProcess : public RemoteShellProcess {
public:
    StubProcess() : RemoteShellProcess(CGuid::generate(), nullptr) {}
    int write(const char* data, int length) override
    {
        const int n = std::min(length, 1 + static_cast<int>(next() % 7));
        written.append(data, static_cast<size_t>(n));
        return n;
    }
    std::shared_ptr<RemoteShellWindowSizeMessage const> setWindowSize(int, int) override { return nullptr; }
    std::string read() override { throw std::runtime_error("stub"); }
    uint8_t next() { return at < control.size() ? static_cast<uint8_t>(control[at++]) : 0; }

    std::string written;
    std::string control;
    size_t at = 0;
};

struct Hub : sigslot::has_slots<Hub> {
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CStream> client, server;
    StubProcess* stub = nullptr;
    RemoteShellViewer* viewer = nullptr;
    std::unique_ptr<RemoteShellProcessClient> hub;
    std::string rest;
    std::string rebuilt;
    size_t checks = 0;
    size_t ends = 0;

    explicit Hub(bool filtered)
    {
        auto listener = router.createStreamListener(0);
        std::thread t([&] { server = listener->accept(10000); });
        client = router.createStream(listener->getAddress(), 10000);
        t.join();
        auto p = std::make_unique<StubProcess>();
        stub = p.get();
        auto v = std::make_unique<RemoteShellViewer>(RemoteShellViewer::SessionNumber(1), CGuid::generate(), server,
                                                     nullptr);
        viewer = v.get();
        hub = std::make_unique<RemoteShellProcessClient>(std::move(p), std::move(v), nullptr);
        if (filtered)
            hub->setCommandFilter(std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                       std::vector<std::string>{"rm"}, false));
        // The screens below rarely show the typed line: no echo wait for it.
        hub->setEchoWaitSleeps(0);
        hub->inputReceived.connect(this, [this](RemoteShellProcess*, const std::string& in, const RemoteShellViewer&) {
            rest = in;
            if (ShellCommandFilter* filter = hub->getCommandFilter(); filter != nullptr && !in.empty()) {
                const char c = in[0];
                if (c == '\r' || c == '\n' || (c == '\x0f' && !filter->keyReading({}).canonical))
                    ++ends;
            }
            // A key the filter cannot classify is weighed against the screen
            // too: an empty prompt lets it through.
            const auto key = RemoteShellProcessClient::findFilteredByte(in, {});
            if (hub->getCommandFilter() && key.at == 0 &&
                key.kind == RemoteShellProcessClient::FilteredKey::kUnclassified) {
                const std::string screen = (stub->next() & 1) ? "\x1b[2J\x1b[H$ rm" : "\x1b[2J\x1b[H$ ";
                hub->onReceivedShellData(stub, std::make_shared<const std::string>(screen));
            }
        });
        // The filter's answer: a prompt with or without the blocked command.
        hub->lineEntered.connect(this, [this](RemoteShellProcess*, const RemoteShellViewer&) {
            ++checks;
            const std::string screen = (stub->next() & 1) ? "\x1b[2J\x1b[H$ rm" : "\x1b[2J\x1b[H$ ls";
            hub->onReceivedShellData(stub, std::make_shared<const std::string>(screen));
        });
        hub->commandBlocked.connect(this, [this](RemoteShellProcess*, RemoteShellViewer::SessionNumber) {
            rebuilt += stub->written;
            stub->written.clear();
            rebuilt += rest.substr(0, 1);
        });
    }
    ~Hub() override
    {
        disconnect_all();
        hub.reset();
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size < 1)
        return 0;
    const bool filtered = (data[0] & 1) != 0;
    const size_t split = std::min<size_t>(size - 1, data[0] >> 1);
    const std::string control(reinterpret_cast<const char*>(data + 1), split);
    const std::string input(reinterpret_cast<const char*>(data + 1 + split), size - 1 - split);
    Hub h(filtered);
    h.stub->control = control;
    h.hub->onReceivedViewerKeyInput(std::make_shared<RemoteShellKeyInputMessage>(StringMap{{"i", input}}), *h.viewer);
    const std::string rebuilt = h.rebuilt + h.stub->written;
    if (rebuilt != input)
        std::abort();
    if (filtered && h.checks != h.ends)
        std::abort();
    return 0;
}
