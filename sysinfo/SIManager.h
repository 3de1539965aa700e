// The "SystemInfo" message service: takes a representative's requests on
// its own processing thread, hands them to its provider tree and sends every
// reply back to the request's "respAddress", large ones as compressed
// packets. The customer client makes one per joined conference.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "misc/util/OpaqueType.h"
#include "router/RAddress.h"
#include "session/MessageProcessor.h"
#include "sysinfo/SITree.h"

class AMasterGatewaySessionClient;

namespace sysinfo {

typedef OpaqueType<std::string, ConferenceKeyTag> ConferenceKey;

class CSIManager : public message_dispatcher::AThreadedMessageProcessor, public SIReplySink {
public:
    static constexpr const char* kServiceName = "SystemInfo";
    // Replies up to this many bytes of escaped text go out whole.
    static constexpr size_t kWholeReplyLimit = 16369;
    static constexpr size_t kPacketBytes = 8192;
    static constexpr int32_t kSendTimeoutMs = 100;
    // A packet the router did not take at once is retried for up to this
    // long in all (ending early when the thread is told to stop).
    static constexpr int64_t kPacketRetryBoundMs = 5000;

    typedef std::function<std::unique_ptr<ASIProvider>(SIReplySink&)> ProviderMaker;
    // Writes one reply's escaped text to an address within the time; true
    // when it was taken.
    typedef std::function<bool(const mrs::RAddress&, const std::string&, int32_t)> Transport;

    // The client's form: the master session's dispatcher and ping mailbox.
    CSIManager(AMasterGatewaySessionClient& session, const ConferenceKey& key);
    // pingAddress: asked on every getPingAddress. An empty maker takes the
    // default one (setDefaultProviderMaker, else the Linux catalogue).
    CSIManager(message_dispatcher::CDispatcher* dispatcher, std::function<mrs::RAddress()> pingAddress,
               const ConferenceKey& key, ProviderMaker maker = {});
    // Disables the service and waits for a running request to end before
    // the tree goes.
    ~CSIManager() override;

    bool processMessage(const message_dispatcher::CDispatchedMessage& message) override;

    // SIReplySink: sends one reply to the current request's reply address.
    void sendMessage(const StringMap& reply) override;
    std::string conferenceKeyText() const override { return key_.toString(); }

    mrs::RAddress getPingAddress() const;
    // The senders served: requests come from a router, and only those whose
    // node and router are one of these (the routers of the members granted
    // the service) are served. None until set. Any thread.
    void setGrantedSenders(std::vector<mrs::RAddress> routers);
    std::vector<mrs::RAddress> grantedSenders() const;
    // Where replies go in place of the router (fuzzing); set before any request.
    void setTransport(Transport transport) { transport_ = std::move(transport); }
    ASIProvider* provider() const { return provider_.get(); }

    // The provider every later manager builds when given no maker (tests).
    // An empty maker restores the Linux catalogue.
    static void setDefaultProviderMaker(ProviderMaker maker);
    // The Linux catalogue's maker.
    static ProviderMaker linuxProviderMaker();

private:
    // The gate: the sender's router is the reply address's and is not ours.
    bool acceptRequest(const message_dispatcher::CDispatchedMessage& message, const mrs::RAddress& reply) const;
    bool isGranted(const mrs::RAddress& from) const;
    void refuseUngranted(const message_dispatcher::CDispatchedMessage& message);
    bool sendPacket(const std::string& text);
    bool write(const std::string& text, int32_t timeoutMs);

    std::function<mrs::RAddress()> pingAddress_;
    ConferenceKey key_;
    std::unique_ptr<ASIProvider> provider_;
    Transport transport_;
    mutable std::mutex grantedLock_;
    std::vector<mrs::RAddress> granted_;
    mrs::RAddress replyAddress_;
    int32_t packetKey_ = 0;
};

}  // namespace sysinfo
