// The thread ("pc_cxn") on which the pinned client talks to the appliance:
// each connect request becomes one attempt over the candidate hosts (the
// cluster nodes, then the site hosts), and a connection made is served on
// the thread's own socket event loop until it ends. Requests from the main
// thread reach the connection's handler through the events hub.
#pragma once

#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/util/AThread.h"
#include "objectmodel/wire/DeployRecords.h"
#include "misc/util/CConditionVariable.h"
#include "misc/util/CMutex.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientThreads.h"
#include "pinned_client/protocol/PinnedUpgradeThread.h"
#include "misc/util/sigslot.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace laspio {
class Connection;
class SocketEventLoop;
}

namespace pinned {

class PinnedClientEvents;

struct CandidateHost {
    std::string host;
    bool isSiteHost = false;
    bool operator==(const CandidateHost&) const = default;
};

class PinnedClientProtocolThread : public AThread,
                                   public sigslot::has_slots<PinnedClientProtocolThread>,
                                   public ProtocolThreadApi {
public:
    static constexpr size_t kStackSize = 4u * 1024u * 1024u;
    static constexpr int32_t kConnectTimeoutSeconds = 300;
    static constexpr const char* kIdentification = "palvero support desk pinned client full thin";
    // How long replacing a stale upgrade thread waits for it on the loop.
    static constexpr int kStaleUpgradeWaitMs = 2000;

    // Starts the thread.
    explicit PinnedClientProtocolThread(PinnedClientLogic* logic);
    ~PinnedClientProtocolThread() override;

    void main() override;

    bool isRunning() const override { return AThread::isRunning(); }
    void requestConnect() override;
    void disconnect() override;
    void requestUnpinToServer() override;
    void sendStats(const wire::PinnedClient& record, const wire::PinnedClientMask& mask) override;
    std::string copyTextLocked() override;

    bool canPostRequest(const std::string& name);
    void onUpgradeRequested(const std::string& appChooserName);
    void handleEndpointJob(std::string job);
    // Main thread: a start information without a proxy gets the stored
    // manual one, then the logic starts the session.
    void forwardSpawnSessionRequest(wire::SpawnPinnedClientSupportSessionDetails details);

    PinnedClientEvents& events() { return *events_; }

    // Tests: called on this thread once an attempt made its connection,
    // before the connection is served.
    using ConnectedHook = std::function<void(PinnedClientProtocolThread&)>;
    static void setConnectedHookForTests(ConnectedHook hook);

    // The candidate list as the next attempt builds it.
    std::vector<CandidateHost> buildCandidates();

private:
    void setConnectionStatus(PinnedClientConnectionStatus status);
    void stopConnection();
    void dropEndedUpgradeThreads();
    std::unique_ptr<laspio::Connection> connectToAppliance(const CandidateHost& candidate);

    PinnedClientLogic* logic_;
    std::unique_ptr<PinnedClientEvents> events_;
    std::unique_ptr<CTCPSSLClientSocket> socket_;
    std::unique_ptr<laspio::SocketEventLoop> eventLoop_;
    CMutex mutex_{true};
    CConditionVariable condition_;
    std::atomic<bool> connectRequested_{false};
    std::string connectedNode_;
    // Endpoint jobs are refused once an upgrade was asked for.
    bool upgradeRequested_ = false;
    UpgradeThreadMaker upgradeMaker_;
    std::unique_ptr<UpgradeThreadApi> upgradeThread_;
    // Replaced upgrade threads that did not end in time: asked to stop,
    // dropped once ended, joined at the latest by the destructor.
    std::vector<std::unique_ptr<UpgradeThreadApi>> retiredUpgradeThreads_;
};

// Installs the protocol thread's maker, keeping the listener's.
void installPinnedProtocolThreadMaker();

} // namespace pinned
