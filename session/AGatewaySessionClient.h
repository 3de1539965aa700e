// The base of every gateway session client: runs the handshake on a
// connected TLS socket to an appliance node under a 300-second watchdog,
// hands the socket to the session's own message router, and afterwards
// keeps the session's private values, sends messages and requests to the
// appliance brain and checks the heartbeat.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>

#include "misc/util/CMutex.h"
#include "misc/util/State.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "router/RAddress.h"
#include "session/CTimeoutSocketThread.h"
#include "session/GatewaySessionServices.h"

class AConfigDB;
class CAutoUpdaterClient;
class CTCPSocket;

namespace mrs {
class CMailbox;
class CMessageRouter;
}  // namespace mrs

class immutable_handshake_protocol_error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class GatewaySessionValuesReaderInterface {
public:
    virtual ~GatewaySessionValuesReaderInterface() = default;
    virtual StateSimple<bool>& getConnectedState() = 0;
    virtual std::string getSessionValue(const std::string& key) = 0;

    sigslot::signal<GatewaySessionValuesReaderInterface*, std::string, std::string> sessionValueChanged;
    sigslot::signal<GatewaySessionValuesReaderInterface*> sessionValuesChanged;
};

class AGatewaySessionClient : public GatewaySessionValuesReaderInterface,
                              public sigslot::has_slots<AGatewaySessionClient> {
public:
    static constexpr int kHandshakeSeconds = 300;

    // services may be null (see GatewaySessionServices.h); it is not owned.
    AGatewaySessionClient(std::string clientType, AConfigDB* configDB, gws::GatewaySessionServices* services,
                          bool syncLogTime);
    ~AGatewaySessionClient() override;
    AGatewaySessionClient(const AGatewaySessionClient&) = delete;
    AGatewaySessionClient& operator=(const AGatewaySessionClient&) = delete;

    StateSimple<bool>& getConnectedState() override { return connectedState; }
    std::string getSessionValue(const std::string& key) override;

    // Takes the socket over; throws on any failure, the socket then shut down.
    virtual void handshake(std::unique_ptr<CTCPSocket> socket, const StringMap& values);

    // False while the link lives; true when the session is disconnected.
    virtual bool checkHeartbeat(uint64_t* secondsSinceAppActivity);
    virtual bool sendMessageToBrain(const std::string& service, const StringMap& map, int timeoutMs, bool loggable);

    // ---- values ---------------------------------------------------------
    void setSessionValues(const StringMap& values);
    void setSessionValue(const std::string& key, const std::string& value);
    void cachePrivateSessionValues();
    // The values-update recipient: the message's values.
    bool onDirector_GotGatewaySessionValues(const StringMap& message);
    StringMap privateValuesCopy();

    // ---- sending ----------------------------------------------------------
    int sendMessage(const mrs::RAddress& address, const std::string& payload, int timeoutMs, bool loggable);
    int sendMessage(const mrs::RAddress& address, const std::string& service, const StringMap& map, int timeoutMs,
                    bool loggable);
    static int writeServicePayload(mrs::CMailbox& mailbox, const mrs::RAddress& address, const std::string& service,
                                   const StringMap& map, int timeoutMs);
    static int writeToMailbox(mrs::CMailbox& mailbox, const mrs::RAddress& address, const std::string& payload,
                              int timeoutMs);

    bool sendMessageToBrainAndWaitForResponse(const std::string& service, StringMap& request, std::string& replyService,
                                              StringMap& replyValues, int timeoutMs, bool checkGskey, bool loggable);
    bool sendMessageToBrainAndWaitForChunkedResponse(const std::string& service, StringMap& request,
                                                     std::string& replyService, StringMap& replyValues, int timeoutMs,
                                                     bool checkGskey, bool loggable);
    bool waitForResponse(mrs::CMailbox& mailbox, const mrs::RAddress& address, const std::string& service,
                         StringMap& request, std::string& replyService, StringMap& replyValues, int timeoutMs,
                         bool checkGskey);
    bool waitForChunkedResponse(mrs::CMailbox& mailbox, const mrs::RAddress& address, const std::string& service,
                                StringMap& request, std::string& replyService, StringMap& replyValues, int timeoutMs,
                                bool checkGskey);

    // ---- getters -----------------------------------------------------------
    int64_t getServerTime() const;
    const std::string& getHostname() const { return hostname; }
    const std::string& getHostAddress() const { return hostAddress; }
    mrs::RAddress getBrainAddress() const;
    mrs::RAddress getPingAddress() const { return feederAddress; }
    // The dispatcher's default call delegator (none without services).
    CallDelegator* getCallDelegator() const { return services ? services->defaultCallDelegator() : nullptr; }
    const std::string& getClientType() const { return clientType; }
    const std::string& getSessionKey() const { return sessionKey; }
    const std::string& getSessionNumber() const { return sessionNumber; }
    int32_t getHeartbeatLimit() const { return heartbeatLimit.load(); }
    int32_t getServerRouterId() const { return serverRouterId; }
    int32_t getClockOffset() const { return clockOffset; }
    int64_t getConnectTime() const { return connectTime; }
    bool isConnected() const { return connected.load(); }
    mrs::CMessageRouter& getRouter() { return *router; }
    AConfigDB* getConfigDB() const { return configDB; }
    gws::GatewaySessionServices* getServices() const { return services; }
    CTimeoutSocketThread& getWatchdog() { return watchdog; }

    // Stores a session secret ("sessionKey", "update_token") as a protected
    // value with the per-user key; when it cannot be protected it is left
    // out with an ERROR line, never written in the clear. True when stored.
    static bool storeProtectedValue(AConfigDB& db, const std::string& key, const std::string& secret);

    // Redacted form of a secret for log lines: its length only.
    static std::string redacted(const std::string& secret);

protected:
    virtual void checkAuth(CTCPSocket& socket) = 0;
    virtual void preAuth(CTCPSocket& socket);
    virtual void onSessionKeyReceived(const std::string& key);

    // The phases, in handshake order.
    void performImmutableHandshakeProtocol(CTCPSocket& socket);
    void performPreAuthHandshakeProtocol(CTCPSocket& socket);
    void performAuthHandshakeProtocol(CTCPSocket& socket);
    // Takes the socket over (the router owns it from the link on).
    std::shared_ptr<gws::PreparationStream> performMRSHandshakeProtocol(std::unique_ptr<CTCPSocket>& socket);

public:
    // Over a given stream, so it can be run and tested apart.
    void performPreparationHandshakeProtocol(gws::PreparationStream& stream, const std::string& privateIp,
                                             StringMap values);
    // How long the FQDN fetch may take (5 s); tests shorten it.
    int fqdnTimeoutMs = 5000;
    // The most a chunked reply may join to (16 MiB); tests shorten it.
    static constexpr size_t kChunkedReplyLimit = 16u * 1024u * 1024u;
    size_t chunkedReplyLimit = kChunkedReplyLimit;

protected:
    AConfigDB* configDB;
    gws::GatewaySessionServices* services;
    CTimeoutSocketThread watchdog;
    std::string company;
    std::string clientType;
    bool syncLogTime;
    CAutoUpdaterClient* updater = nullptr;
    std::atomic<bool> connected{false};
    std::string hostname;
    std::string hostAddress;
    int32_t serverRouterId = -1;
    std::atomic<int32_t> heartbeatLimit{30};
    mrs::RAddress feederAddress;
    std::unique_ptr<mrs::CMessageRouter> router;
    std::string sessionKey;
    std::string sessionNumber;
    int32_t clockOffset = 0;
    int64_t connectTime = 0;
    std::shared_ptr<mrs::CMailbox> sessionMailbox;
    std::shared_ptr<mrs::CMailbox> quietMailbox;
    StringMap privateValues;
    CMutex valuesLock{true};
    StateSimple<bool> connectedState{false, "GWS-LastConnectedState"};
};
