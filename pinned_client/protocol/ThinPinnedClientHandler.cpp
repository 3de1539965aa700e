#include "pinned_client/protocol/ThinPinnedClientHandler.h"

#include "client/ASDCustClient.h"
#include "objectmodel/wire/Enums.h"
#include "logging/blog.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/escaped_map.h"
#include "pinned_client/PinnedClientAutoUpdaterClient.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/archivers/StableArchivers.h"
#include "pinned_client/protocol/PinnedAuthKey.h"
#include "pinned_client/protocol/PinnedClientEvents.h"
#include "misc/Socket/src/NetAddress.h"
#include "misc/Socket/src/WakeOnLan.h"
#include "thin/ThinEnvironment.h"
#include "thin/laspio/SocketEventLoop.h"

#include <algorithm>
#include <mutex>
#include <sstream>

namespace pinned {

namespace {

int readSmallInt(AConfigDB& store, const std::string& key)
{
    std::istringstream in(store.readValue(key, "0"));
    int32_t value = 0;
    in >> value;
    return in.fail() ? 0 : value;
}

// Delegated to the loop's thread; without a loop (a handler stepped
// directly) the slot is called at once.
template <class Signal, class F>
void connectOn(Signal& signal, sigslot::has_slots<ThinPinnedClientHandler>* owner, ::CallDelegator* delegator, F&& f)
{
    if (delegator)
        signal.connect(owner, std::forward<F>(f), sigslot::detail::DelegatingConnectionType{false, delegator});
    else
        signal.connect(owner, std::forward<F>(f));
}

std::mutex& wakeupMutex()
{
    static std::mutex m;
    return m;
}

ThinPinnedClientHandler::WakeupSender& wakeupSender()
{
    static ThinPinnedClientHandler::WakeupSender sender;
    return sender;
}

} // namespace

void ThinPinnedClientHandler::setWakeupSender(WakeupSender sender)
{
    std::lock_guard<std::mutex> lock(wakeupMutex());
    wakeupSender() = std::move(sender);
}

ThinPinnedClientHandler::ThinPinnedClientHandler(std::shared_ptr<ThinPinnedClientSession> s, PinnedClientLogic* logic,
                                                 PinnedClientEvents* events)
    : SimpleThinProtocolHandler<ThinPinnedClientSession>(std::move(s))
    , logic_(logic)
    , events_(events)
    , settings_(&logic->getSettings())
{
    config_.connectionType.set(kConnectionTypeActive);
}

ThinPinnedClientHandler::~ThinPinnedClientHandler()
{
    sigslot::has_slots<ThinPinnedClientHandler>::disconnect_all();
    // The end of this handler ends the protocol thread's loop run.
    if (laspio::SocketEventLoop* loop = getEventLoop())
        loop->stop();
    callDelegator_.reset();
    upgradeStatusResetTimer_.reset();
    pingTimer_.reset();
}

int ThinPinnedClientHandler::pingPeriodMs() const
{
    return pingTimer_ ? pingTimer_->interval() : 0;
}

int ThinPinnedClientHandler::upgradeResetMs() const
{
    return upgradeStatusResetTimer_ ? upgradeStatusResetTimer_->interval() : 0;
}

void ThinPinnedClientHandler::onStart()
{
    if (laspio::SocketEventLoop* loop = getEventLoop())
        callDelegator_ = loop->getContext().createCallDelegator();
    notifyUpgradeStatus();
    auto& p = session->pinned;
    connectOn(p.authenticateSuccessSignal, owner(), callDelegator_.get(),
              [this](const std::string& k, const std::string& t) { onAuthenticateSuccess(k, t); });
    connectOn(p.authenticateFailureSignal, owner(), callDelegator_.get(),
              [this](const std::string& why) { onAuthenticateFailure(why); });
    connectOn(p.unpinSignal, owner(), callDelegator_.get(), [this](const std::string& why) { unpin(why); });
    setPingInterval(60);
}

void ThinPinnedClientHandler::onAuthenticateSuccess(const std::string& key, const std::string& token)
{
    AConfigDB& store = *settings_->getConfigDB();
    const std::string stored = readAuthKey(store);
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Authentication successful using key [%s]\n", redactSecret(stored).c_str());
    if (!key.empty() && stored != key) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Server gave us a new key [%s]\n", redactSecret(key).c_str());
        writeAuthKey(store, key);
    }
    if (!token.empty()) {
        PinnedClientAutoUpdaterClient updater(logic_);
        const std::string old = updater.getUpdateToken();
        if (old != token) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Updated update token from [%s] to [%s]\n",
                        redactSecret(old).c_str(), redactSecret(token).c_str());
            updater.saveUpdateToken(token);
        }
    } else {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "No update token received from server!\n");
    }

    auto& p = session->pinned;
    ::CallDelegator* d = callDelegator_.get();
    connectOn(p.startSessionSignal, owner(), d,
              [this](const std::string& k, const QuietMode& q, const std::string& i) { onStartSession(k, q, i); });
    connectOn(p.requestStatsUpdateSignal, owner(), d, [this] { onRequestStatsUpdate(); });
    connectOn(p.configUpdateSignal, owner(), d, [this](const std::string& text) { onConfigUpdate(text); });
    connectOn(p.broadcastWakeupSignal, owner(), d,
              [this](const std::string& a, const std::string& pw) { onBroadcastWakeup(a, pw); });
    connectOn(p.deliverEndpointJobSignal, owner(), d, [this](const std::string& job) { onDeliverEndpointJob(job); });
    // Passed straight on: the protocol thread's own slot runs at once.
    session->versioning.beginUpgradeSignal.connect(
        owner(), [this](const std::string& name) { events_->upgradeRequested(name); });
    connectOn(session->account.discoverySignal, owner(), d,
              [this](const std::string& r) { onPinnedDiscovery(r); });
    connectOn(session->certificate.getSignal, owner(), d,
              [this](const std::string& r) { onEphemeralCertificateGet(r); });
    connectOn(session->account.rotateSignal, owner(), d,
              [this](const std::string& r, const std::string& t) { onAccountRotate(r, t); });
    connectOn(events_->statsUpdateReadyToUpload, owner(), d,
              [this](wire::PinnedClient r, wire::PinnedClientMask m) { onStatsUpdateReadyToUpload(r, m); });
    connectOn(events_->disconnect, owner(), d, [this] { onDisconnect(); });
    connectOn(events_->sendUnpinToServer, owner(), d, [this] { onSendUnpinToServer(); });
    connectOn(events_->upgradeStatusChanged, owner(), d,
              [this](const PinnedClientUpgradeStatus s, const std::string t) { onUpgradeStatusChanged(s, t); });

    if (readSmallInt(store, "external_uninstall_state") == 1) {
        session->pinned.unpinBuilder("");
        store.writeValue("external_uninstall_state", "2");
    }
    // Accepted: the deploy-time information has reached the appliance.
    settings_->clearDeployTimeInfo();
    events_->connectionStatusChanged(kConnected);
}

void ThinPinnedClientHandler::onAuthenticateFailure(const std::string& reason)
{
    if (blogEnabled(BC_PINNED_CLIENT, BL_WARNING)) {
        const std::string stored = readAuthKey(*settings_->getConfigDB());
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Failed to authenticate using key [%s] with reason %s\n",
                    redactSecret(stored).c_str(), reason.c_str());
    }
    if (readSmallInt(*settings_->getConfigDB(), "setup:unpin_on_auth_failure") < 1)
        finishConnection();
    else
        unpin(reason);
}

void ThinPinnedClientHandler::onConfigUpdate(const std::string& text)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    StringMap map;
    escapedStringToMap(text, map, 0);
    const wire::PinnedClientConfig fresh = loadPinnedClientConfig(map);
    // An update never unsets what an earlier one carried.
#define ZV_MERGE_ATTR(ordinal, number, type, name, validation)                                                      \
    if (fresh.name.isSet())                                                                                        \
        config_.name.set(fresh.name.get());
    WIRE_PINNEDCLIENTCONFIG_ATTRS(ZV_MERGE_ATTR)
#undef ZV_MERGE_ATTR
    const int64_t spf = config_.serverPingFrequency.isSet() ? static_cast<int64_t>(config_.serverPingFrequency.get()) : 0;
    setPingInterval(spf);
    if (config_.connectionType.isSet() && static_cast<int>(config_.connectionType.get()) == 2) {
        setStreamReadTimeout(10000);
        trigger();
    }
    events_->configChanged(config_);
}

void ThinPinnedClientHandler::setPingInterval(const int64_t& seconds)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    const int64_t b = seconds >= kMinPingSeconds ? seconds : kMinPingSeconds;
    const int32_t b32 = static_cast<int32_t>(b);
    const int32_t margin = b32 > 59 ? 30 : b32 / 2;
    const int32_t periodMs = (b32 - margin) * 1000;
    if (pingTimer_ && pingTimer_->interval() == periodMs)
        return;
    pingTimer_ = createTimer();
    if (pingTimer_) {
        pingTimer_->name = "ping";
        pingTimer_->singleShot = false;
        pingTimer_->fired.connect(owner(), [this] { onPingTimeout(); });
        pingTimer_->restart(periodMs > 0 ? periodMs : 1);
    }
    // The read timeout follows the clamped interval: a link whose pings are
    // answered is never dropped for being quiet.
    setStreamReadTimeout(b * 1000);
    session->sendPing();
}

void ThinPinnedClientHandler::onPingTimeout()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    session->sendPing();
}

void ThinPinnedClientHandler::onDisconnect()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    finishConnection();
}

void ThinPinnedClientHandler::unpin(const std::string& reason)
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Unpinning client from server with reason: %s\n", reason.c_str());
    events_->processShouldUnpin(std::string());
    finishConnection();
}

void ThinPinnedClientHandler::onRequestStatsUpdate()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    wire::PinnedClientMask selected;
    if (config_.statsUpdateAttributes.isSet())
        selected = config_.statsUpdateAttributes.get();
    if (selected.count() > 0)
        events_->requestStats(selected);
}

void ThinPinnedClientHandler::onStatsUpdateReadyToUpload(wire::PinnedClient record, wire::PinnedClientMask mask)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (mask.count() == 0) {
        BLOG_PRINTF(BC_NONE, BL_INFO, "not sending empty stats\n");
    } else {
        PinnedClientStableArchiver archiver;
        StableKeyMap map;
        archiver.store(record, mask, map);
        session->pinned.statsUpdateBuilder(mapToEscapedString(map));
    }
    if (config_.connectionType.isSet() && static_cast<int>(config_.connectionType.get()) == 2)
        finishConnection();
}

void ThinPinnedClientHandler::onStartSession(const std::string& key, const QuietMode& quiet,
                                             const std::string& startInfo)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    wire::SpawnPinnedClientSupportSessionDetails details;
    details.supportSessionKey.set(key);
    details.quietUi.set(quiet);
    if (!startInfo.empty())
        details.supportSessionStartInfo.set(startInfo);
    events_->processShouldSpawnSession(details);
}

void ThinPinnedClientHandler::onBroadcastWakeup(const std::string& addresses, const std::string& password)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    std::vector<HardwareAddress> list;
    for (const std::string& piece : splitEscaped(addresses, ';')) {
        HardwareAddress bytes;
        if (!parseAddressBytes(piece, bytes))
            bytes.clear();
        list.push_back(std::move(bytes));
    }
    WakeupSender sender;
    {
        std::lock_guard<std::mutex> lock(wakeupMutex());
        sender = wakeupSender();
    }
    if (sender)
        sender(list, password);
    else
        sendWakeupMessage(list, password);
}

void ThinPinnedClientHandler::onDeliverEndpointJob(const std::string& job)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    events_->deliverEndpointJob(job);
}

void ThinPinnedClientHandler::onSendUnpinToServer()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    session->pinned.unpinBuilder("");
    setStreamReadTimeout(5000);
}

void ThinPinnedClientHandler::onPinnedDiscovery(const std::string& request)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    session->account.discoveryResultBuilder(request, 0, thinTranslate("Platform does not support account discovery."));
}

void ThinPinnedClientHandler::onEphemeralCertificateGet(const std::string& request)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    session->certificate.gotBuilder(request, "",
                                    thinTranslate("Platform does not support ephemeral certificate creation."));
}

void ThinPinnedClientHandler::onAccountRotate(const std::string& request, const std::string&)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    session->account.rotateResultBuilder(request, thinTranslate("Platform does not support account rotation."), "");
}

void ThinPinnedClientHandler::notifyUpgradeStatus()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    int report = 1;
    if (upgradeStatus_ != kUpgradeRunning) {
        PinnedClientAutoUpdaterClient updater(logic_);
        const int64_t now = logic_->wallClockNow();
        const int64_t delay = updater.getDelayTimestamp();
        upgradeStatusResetTimer_.reset();
        if (delay > now) {
            // A delay beyond the timer's range waits its longest interval
            // and is checked again then.
            const int64_t ms = std::min<int64_t>((delay - now) * 1000 + 1000, kMaxResetMs);
            upgradeStatusResetTimer_ = createTimer();
            if (upgradeStatusResetTimer_) {
                upgradeStatusResetTimer_->name = "UpgradeStatusReset";
                upgradeStatusResetTimer_->singleShot = true;
                if (callDelegator_)
                    upgradeStatusResetTimer_->fired.connect(owner(), [this] { onUpgradeDelayAlarm(); },
                                                            sigslot::detail::DelegatingConnectionType{
                                                                true, callDelegator_.get()});
                upgradeStatusResetTimer_->restart(static_cast<int>(ms));
            }
            report = 0;
        } else {
            report = 2;
        }
    }
    session->sendEnvironment(ENV_PINNED_CLIENT_UPGRADE_STATUS, std::to_string(report), true, "");
}

void ThinPinnedClientHandler::onUpgradeStatusChanged(const PinnedClientUpgradeStatus& status, const std::string&)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    upgradeStatus_ = status;
    notifyUpgradeStatus();
}

void ThinPinnedClientHandler::onUpgradeDelayAlarm()
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Upgrade delay alarm fired, resetting upgrade status.\n");
    notifyUpgradeStatus();
}

} // namespace pinned
