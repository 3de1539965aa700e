// The hub between the router and the handlers: a registry of recipients
// (service, required key values, priority, call delegator), delivery of each
// message once per delegator, and the program's ways of sending a message
// to itself. Lock order: registry lock before queue lock; no recipient runs
// under either.
#pragma once

#include <atomic>
#include <boost/any.hpp>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "misc/util/CRWMutex.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/escaped_map.h"
#include "session/CDispatchedMessage.h"

namespace mrs {
class IMessageRouterCluster;
}

namespace message_dispatcher {

class CDispatcherFeeder;

struct RRecipientRegistration {
    std::string serviceName;
    StringMap criteria;
    int32_t priority = 0;
    CallDelegator* delegator = nullptr;  // null: the dispatcher's default delegator
    // Taken when the registration is queued: the delegator may be gone by
    // the time the request is applied.
    CallDelegator::WeakToken delegatorToken;
    std::function<bool(const CDispatchedMessage&)> callback;
    std::atomic<bool> active{false};
};
using RecipientRegistrationPtr = std::shared_ptr<RRecipientRegistration>;
// Priority to registration; equal priorities keep the order of gathering.
using GatheredRecipients = std::multimap<int32_t, RecipientRegistrationPtr>;

class CDispatcher {
public:
    explicit CDispatcher(mrs::IMessageRouterCluster* cluster);
    virtual ~CDispatcher();
    CDispatcher(const CDispatcher&) = delete;
    CDispatcher& operator=(const CDispatcher&) = delete;

    mrs::IMessageRouterCluster* getRouterCluster() const { return cluster_; }

    // Registry requests, applied before the next message is fed or delegated.
    void queue_registerRecipient(const RecipientRegistrationPtr& registration);
    void queue_unregisterRecipient(const RecipientRegistrationPtr& registration);
    void processQueuedRequests();

    void setDefaultCallDelegator(CallDelegator* delegator, bool owns);
    CallDelegator* getDefaultCallDelegator() const { return defaultDelegator_.load(); }
    void setPrimaryFeeder(CDispatcherFeeder* feeder) { primaryFeeder_.store(feeder); }
    CDispatcherFeeder* getPrimaryFeeder() const { return primaryFeeder_.load(); }

    // Feeder thread only.
    void feedMessage(const CDispatchedMessageRef& message);

    bool asyncDispatch(const std::string& service, const StringMap& values, int32_t writeTimeoutMs,
                       bool loggable = false);
    bool delayedDispatch(const std::string& service, const StringMap& values, int32_t delayMs, bool loggable = false);
    int startPeriodicDispatch(const std::string& service, const StringMap& values, int32_t intervalMs);
    bool stopPeriodicDispatch(int handle);
    // Sends the request to this process's recipients and waits for the reply
    // written to the request's "responseAddress", a temporary address of this
    // call's own.
    bool dispatchAndWaitForResponse(const std::string& service, StringMap& values, std::string& responseService,
                                    StringMap& responseValues, int32_t timeoutMs, bool loggable = false);

    static void dispatchDelegate(CallDelegator* delegator, void* dispatcher, boost::any& argument);

    void gatherRecipientsForDelegatedMessage(const CDispatchedMessageRef& message, CallDelegator* delegator,
                                             bool takeLock, GatheredRecipients& result);
    void invokeGatheredRecipients(const CDispatchedMessageRef& message, const GatheredRecipients& recipients);

private:
    using AnyDelegate = CallDelegate<void, boost::any>;
    using KeySet = std::vector<std::string>;  // sorted key names
    using KeySetEntry = std::multimap<std::string, RecipientRegistrationPtr>;
    using ServiceEntry = std::map<KeySet, KeySetEntry>;
    struct DelegatorEntry {
        std::unique_ptr<AnyDelegate> delegate;
        CallDelegator::WeakToken delegatorToken;
        std::map<std::string, ServiceEntry> services;
    };
    enum class Op { Register, Unregister };

    static void gatherMatchingRecipients(const CDispatchedMessageRef& message, const ServiceEntry& entry,
                                         GatheredRecipients& result);
    void real_registerRecipient(const RecipientRegistrationPtr& registration);
    void real_unregisterRecipient(const RecipientRegistrationPtr& registration);
    void delegateMessageToDelegators(const CDispatchedMessageRef& message);

    mrs::IMessageRouterCluster* cluster_;
    std::atomic<CDispatcherFeeder*> primaryFeeder_{nullptr};
    std::atomic<CallDelegator*> defaultDelegator_{nullptr};
    bool ownsDefaultDelegator_ = false;
    std::unique_ptr<AnyDelegate> defaultDelegate_;
    CallDelegator::WeakToken defaultDelegatorToken_;

    CRWMutex queueLock_;
    CRWMutex registryLock_;
    std::vector<std::pair<Op, RecipientRegistrationPtr>> requests_;
    std::atomic<size_t> requestCount_{0};
    std::map<CallDelegator*, DelegatorEntry> registry_;
};

}  // namespace message_dispatcher
