// The appliance side of one conference context: access to the master
// gateway session, its dispatcher's default delegator and the application's
// client object; prompts ("Prompt"/"PopupNotify") and echo answers
// ("Echoer"/"Pong") as signals; echo requests ("LocalService"/"Echo")
// answered at once on the feeder thread; the badge, public site and user
// status tables; and the ready announcement of a session.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "conference/ClientBadge.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/State.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"

class AGatewaySessionClient;
class AMasterGatewaySessionClient;
class ApplicationContextBase;
class ASDCustClient;
class PublicSiteContext;
class UserStatusContext;

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

namespace mrs {
class IMessageRouterCluster;
}

// The conference model's membership watcher as the server context owns it.
// The conference library sits above this one, so it hands its maker in.
class ServerContextMembershipWatcher {
public:
    virtual ~ServerContextMembershipWatcher() = default;
};

class ServerContextBase {
public:
    using MembershipWatcherFactory = std::function<std::unique_ptr<ServerContextMembershipWatcher>(ServerContextBase&)>;

    // Echo padding is capped so that an answer with a short message fits
    // one mailbox payload.
    static constexpr int kMaxEchoPadding = 16134;
    static constexpr int kEchoWriteTimeoutMs = 1000;
    static constexpr int kReadyTimeoutMs = 10000;

    // takeOwnership: the context deletes the session with itself (the
    // conference context passes false). makeWatcher may be empty (no watcher).
    ServerContextBase(ApplicationContextBase* applicationContext, AMasterGatewaySessionClient* client,
                      bool takeOwnership, const MembershipWatcherFactory& makeWatcher = {});
    virtual ~ServerContextBase();
    ServerContextBase(const ServerContextBase&) = delete;
    ServerContextBase& operator=(const ServerContextBase&) = delete;

    // Message text, title, sender. Emitted on the dispatcher's default
    // delegator's thread (the customer client's main thread).
    sigslot::signal<const std::string&, const std::string&, const std::string&> popupNotifyReceived;
    // The echoed message.
    sigslot::signal<const std::string&> pongReceived;

    AMasterGatewaySessionClient* getGatewaySessionClient() const { return client; }
    // The dispatcher's default call delegator; null until the main loop set it.
    CallDelegator* getCallDelegator() const;
    ASDCustClient* getApplicationClient() const;
    ApplicationContextBase* getApplicationContext() const { return applicationContext; }
    ServerContextMembershipWatcher* getMembershipWatcher() const { return membershipWatcher.get(); }

    // The badge under key, else the one under 0, else null.
    const ClientBadge* findByKey(int32_t key) const;
    const std::map<int32_t, ClientBadge>& getBadges() const { return badges; }
    PublicSiteContext& getPublicSites() { return *publicSites; }
    UserStatusContext& getUserStatus() { return *userStatus; }
    const StateSimple<bool>& getConnectedState() const { return isConnectedState; }
    int32_t getP2PFlags() const { return p2pFlags; }

    // Starts the peer-to-peer managers when the session value "enable_p2p"
    // is "1", then tells the brain the session is ready. May block for the
    // send (10 s).
    virtual void announceSessionReady();

    // Recipients.
    bool onPrompt_PopupNotify(const message_dispatcher::CDispatchedMessage& message);
    bool onEchoer_Pong(const message_dispatcher::CDispatchedMessage& message);
    bool onLocalService_Echo(const message_dispatcher::CDispatchedMessage& message);

    // The "padding" value of an echo answer for a "paddingSize" text.
    static std::string echoPadding(const std::string& paddingSize);

private:
    // The session's router cluster, else its dispatcher's; null without one.
    mrs::IMessageRouterCluster* routerCluster() const;

    ApplicationContextBase* applicationContext;
    int32_t p2pFlags = 3;  // bit 0: offer, bit 1: accept
    StateSimple<bool> isConnectedState;
    std::unique_ptr<AMasterGatewaySessionClient> ownedClient;
    AMasterGatewaySessionClient* client;
    std::unique_ptr<DirectCallDelegator> directDelegator;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar;
    std::unique_ptr<ServerContextMembershipWatcher> membershipWatcher;
    std::unique_ptr<PublicSiteContext> publicSites;
    std::map<int32_t, ClientBadge> badges;
    std::unique_ptr<UserStatusContext> userStatus;
};
