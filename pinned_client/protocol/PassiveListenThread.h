// The pinned client's passive listener: in the passive connection type the
// appliance connects to the client. One connection at a time is taken over
// by TLS in the client role, trusting only the stored passive certificate;
// the client names itself, reads one request ("SpawnSession" or
// "ConnectNow") and answers it. What it asks of the host and the logic runs
// on the main thread.
#pragma once

#include "misc/Socket/src/ListenSocket.h"
#include "misc/util/escaped_map.h"
#include "objectmodel/wire/DeployRecords.h"
#include "pinned_client/PinnedClientThreads.h"

#include <atomic>
#include <functional>
#include <memory>
#include <string>

class CTCPSocket;

namespace pinned {

// The appliance's request on a passive connection: its map and action (a
// missing "action" reads as empty).
struct PassiveRequest {
    StringMap values;
    std::string action;
};
PassiveRequest parsePassiveRequest(const std::string& text);
// "spawnSessionDetails" as a stored archive ('6' and Base64, or the archive
// itself); throws when it is missing or unreadable.
wire::SpawnPinnedClientSupportSessionDetails readSpawnDetails(const PassiveRequest& request);

class PinnedClientLogic;

class PassiveListenThread : public ATCPListenThread, public PassiveListenerApi {
public:
    static constexpr int kAlarmSeconds = 90;
    // A request payload must be shorter than this.
    static constexpr int kMaxRequestSize = 8192;
    static constexpr int kHandshakeTimeoutMs = 30000;
    // How long a call onto the main thread may take.
    static constexpr int kMainThreadLimitMs = 10000;
    static constexpr int kPauseAfterSpawnSeconds = 5;

    explicit PassiveListenThread(PinnedClientLogic& logic);
    ~PassiveListenThread() override;

    // The logic's view.
    void setAcceptWait(int milliseconds) override { acceptTimeoutMs = milliseconds; }
    void start(size_t stackSize) override { AThread::start(stackSize); }
    bool isRunning() const override { return AThread::isRunning(); }
    bool listenFailed() const override { return hasFailed(); }
    bool hasFailed() const { return failed_.load(); }

    void onConnectionReceived(std::unique_ptr<CTCPSocket>& socket) override;
    void onException(const std::exception& e) override;
    void onAcceptTimeout() override { failed_.store(false); }
    void onListening(int) override { listening_.store(true); }
    void onThreadExit() override { listening_.store(false); }
    // Listening now (from the bound socket to the end of the thread body).
    bool isListening() const { return listening_.load(); }
    void onAlarm() override;

    // The name the appliance's certificate must carry: the host of the last
    // connected node, else of the first site host.
    std::string expectedPeerName() const;

    // Seams for tests: the exchange's limit, the pause after a spawn, the
    // wait for the main thread.
    void setAlarmSeconds(int seconds) { alarmSeconds_ = seconds; }
    void setPauseAfterSpawnSeconds(int seconds) { pauseSeconds_ = seconds; }
    void setMainThreadLimitMs(int milliseconds) { mainThreadLimitMs_.store(milliseconds); }

private:
    // Runs f on the main thread and waits for it, at most the limit; false
    // when it did not run in time (it then never runs) or threw.
    bool onMainThread(const std::function<void()>& f);

    PinnedClientLogic* logic_;
    std::atomic<CTCPSocket*> current_{nullptr};
    std::atomic<bool> failed_{false};
    std::atomic<bool> listening_{false};
    int alarmSeconds_ = kAlarmSeconds;
    int pauseSeconds_ = kPauseAfterSpawnSeconds;
    std::atomic<int> mainThreadLimitMs_{kMainThreadLimitMs};
};

// Installs the listener's maker, keeping the protocol thread's.
void installPassiveListenerMaker();

} // namespace pinned
