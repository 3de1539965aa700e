// Arbitrary maps through the LocalFileTransfer service's message handling,
// the engine's outgoing streams stubbed (every start fails at once). The
// first byte chooses the sender: this process, a link frame naming this
// process's router, or another router. No input crashes the service, no
// request leaves a record behind (nothing starts), and a message that is
// not from this process never gets past the locality check.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "filetransfer/CFileTransferService.h"
#include "misc/util/escaped_map.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/IMessageRouterCluster.h"

namespace {

constexpr uint32_t kNode = 7;

// Listeners from a router of its own; no stream ever opens.
class StubStreams : public FileTransferService2::EngineStreams {
public:
    explicit StubStreams(mrs::CMessageRouter& router) : inner_(FileTransferService2::routerStreams(router)) {}
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t handlerID) override
    {
        return inner_->createStreamListener(handlerID);
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress&, int) override { return nullptr; }
    std::string getSessionValue(uint32_t, const std::string&) override { return std::string(); }

private:
    std::unique_ptr<FileTransferService2::EngineStreams> inner_;
};

class FuzzCluster : public mrs::IMessageRouterCluster {
public:
    explicit FuzzCluster(mrs::CMessageRouter& router) : router_(router) {}
    bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 1 || router_.isLocalAddress(a); }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override { return nullptr; }

private:
    mrs::CMessageRouter& router_;
};

class NullLink : public FileTransferSessionLink {
public:
    std::string ownMemberNumber() override { return "5"; }
    int64_t serverTime() override { return 0; }
    void sendToBrain(const std::string&, const StringMap&, int, bool) override {}
    void setSessionValue(const std::string&, const std::string&) override {}
};

struct World {
    World()
    {
        router.setNodeID(kNode);
        service = std::make_unique<CFileTransferService>("", std::make_unique<StubStreams>(router), &dispatcher, &link);
        service->setDeletedBatchPauseMs(0);
    }
    mrs::CMessageRouter router{0};
    FuzzCluster cluster{router};
    message_dispatcher::CDispatcher dispatcher{&cluster};
    NullLink link;
    std::unique_ptr<CFileTransferService> service;
};

void check(bool ok, const char* what)
{
    if (!ok) {
        std::fprintf(stderr, "fuzz_lft_request: %s\n", what);
        std::abort();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static World* world = new World();
    if (size == 0)
        return 0;
    const uint8_t mode = data[0] % 3;
    StringMap values = escapedStringToMap(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
    const mrs::RAddress own(kNode, world->router.getRouterID(), 2048);
    const mrs::RAddress from = mode == 2 ? mrs::RAddress(kNode, 5000, 0) : own;
    const message_dispatcher::CDispatchedMessage message(&world->dispatcher, CFileTransferService::kServiceName,
                                                         values, from, own, true, mode == 1);
    const bool handled = world->service->processMessage(message);
    if (mode != 0)
        check(!handled, "a message from outside this process was handled");
    check(world->service->transferContexts().empty(), "a failed start left a record");
    return 0;
}
