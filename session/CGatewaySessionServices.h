// The gateway session's services for real: its feeder and recipients on the
// message dispatcher, and its preparation stream as a router stream.
#pragma once

#include <map>
#include <memory>
#include <mutex>

#include "session/GatewaySessionServices.h"

namespace message_dispatcher {
class CDispatcher;
class CDispatcherFeeder;
class CRecipientRegistrar;
}  // namespace message_dispatcher

namespace mrs {
class CStream;
class IMessageRouterCluster;
}  // namespace mrs

namespace gws {

// A router stream as the preparation phase uses it.
class RouterPreparationStream : public PreparationStream {
public:
    explicit RouterPreparationStream(std::shared_ptr<mrs::CStream> stream);
    ~RouterPreparationStream() override;
    bool isClosed() const override;
    int write(const std::string& payload, int timeoutMs) override;
    int readBlocking(std::string& payload, int timeoutMs) override;
    mrs::CStream& stream() { return *stream_; }

private:
    std::shared_ptr<mrs::CStream> stream_;
};

class CGatewaySessionServices : public GatewaySessionServices {
public:
    // cluster: where createMailboxForAddress goes; without one, the router of
    // the session whose node the address names (the dispatcher's cluster
    // when it has one).
    explicit CGatewaySessionServices(message_dispatcher::CDispatcher& dispatcher,
                                     mrs::IMessageRouterCluster* cluster = nullptr);
    ~CGatewaySessionServices() override;
    CGatewaySessionServices(const CGatewaySessionServices&) = delete;
    CGatewaySessionServices& operator=(const CGatewaySessionServices&) = delete;

    void clearRegistrations(AGatewaySessionClient& session) override;
    mrs::RAddress replaceFeeder(AGatewaySessionClient& session, mrs::CMessageRouter& router) override;
    void deleteFeeder(AGatewaySessionClient& session) override;
    std::shared_ptr<PreparationStream> createStream(mrs::CMessageRouter& router, const mrs::RAddress& to,
                                                    int timeoutMs) override;
    void registerValuesUpdates(AGatewaySessionClient& session, const std::string& sessionKey) override;
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) override;
    CallDelegator* defaultCallDelegator() override;

    message_dispatcher::CDispatcher& dispatcher() { return dispatcher_; }
    // The session's feeder, or null (for tests and the owners' health checks).
    message_dispatcher::CDispatcherFeeder* feederOf(AGatewaySessionClient& session);
    size_t registrationCount(AGatewaySessionClient& session);

private:
    struct Entry {
        std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar;
        std::unique_ptr<message_dispatcher::CDispatcherFeeder> feeder;
    };
    Entry& entryLocked(AGatewaySessionClient& session);

    message_dispatcher::CDispatcher& dispatcher_;
    mrs::IMessageRouterCluster* cluster_;
    std::mutex lock_;
    std::map<AGatewaySessionClient*, Entry> entries_;
};

}  // namespace gws
