// The second handler on a pinned connection: takes the appliance's answer to
// the login, keeps the key and the update token, accumulates and publishes
// the configuration, keeps the link alive with pings and ends the
// connection on request. Loop thread only.
#pragma once

#include "objectmodel/wire/PinnedClientConfig.h"
#include "objectmodel/wire/QuavItem.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "pinned_client/protocol/ThinPinnedClientSession.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class CallDelegator;

namespace pinned {

class PinnedClientEvents;
class PinnedClientLogic;
class PinnedClientSettings;

class ThinPinnedClientHandler : public SimpleThinProtocolHandler<ThinPinnedClientSession>,
                                public sigslot::has_slots<ThinPinnedClientHandler> {
public:
    // The shortest keep-alive interval honoured, in seconds.
    static constexpr int64_t kMinPingSeconds = 30;

    ThinPinnedClientHandler(std::shared_ptr<ThinPinnedClientSession> session, PinnedClientLogic* logic,
                            PinnedClientEvents* events);
    ~ThinPinnedClientHandler() override;

    using SimpleThinProtocolHandler<ThinPinnedClientSession>::onStart;
    void onStart() override;
    void onAuthenticateSuccess(const std::string& key, const std::string& token);
    void onAuthenticateFailure(const std::string& reason);
    void onConfigUpdate(const std::string& text);
    void setPingInterval(const int64_t& seconds);
    void onPingTimeout();
    void onDisconnect();
    void unpin(const std::string& reason);

    // Commands and status, served once the login was accepted.
    void onRequestStatsUpdate();
    void onStatsUpdateReadyToUpload(wire::PinnedClient record, wire::PinnedClientMask mask);
    void onStartSession(const std::string& key, const QuietMode& quiet, const std::string& startInfo);
    void onBroadcastWakeup(const std::string& addresses, const std::string& password);
    void onDeliverEndpointJob(const std::string& job);
    void onSendUnpinToServer();
    void onPinnedDiscovery(const std::string& request);
    void onEphemeralCertificateGet(const std::string& request);
    void onAccountRotate(const std::string& request, const std::string& second);
    void notifyUpgradeStatus();
    void onUpgradeStatusChanged(const PinnedClientUpgradeStatus& status, const std::string& text);
    void onUpgradeDelayAlarm();

    // Where wake-up packets go; empty (the default) sends them on every
    // broadcast-capable interface. Process-wide, for tests and fuzzing.
    using WakeupSender = std::function<int(const std::vector<std::vector<uint8_t>>&, const std::string&)>;
    static void setWakeupSender(WakeupSender sender);

    // The longest wait the upgrade status reset timer takes; a delay further
    // ahead is checked again when it fires.
    static constexpr int64_t kMaxResetMs = 2147483647;

    const wire::PinnedClientConfig& config() const { return config_; }
    // The current ping period; 0 before the first setPingInterval.
    int pingPeriodMs() const;
    // The pending upgrade status reset's interval; 0 when none is pending.
    int upgradeResetMs() const;

private:
    sigslot::has_slots<ThinPinnedClientHandler>* owner() { return this; }

    PinnedClientLogic* logic_;
    PinnedClientEvents* events_;
    PinnedClientSettings* settings_;
    wire::PinnedClientConfig config_;
    std::unique_ptr<ev::Timer> pingTimer_;
    std::unique_ptr<ev::Timer> upgradeStatusResetTimer_;
    PinnedClientUpgradeStatus upgradeStatus_ = kUpgradeIdle;
    std::unique_ptr<::CallDelegator> callDelegator_;
};

} // namespace pinned
