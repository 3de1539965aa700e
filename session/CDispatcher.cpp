#include "session/CDispatcher.h"

#include <random>

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcherFeeder.h"
#include "session/IMessageRouterCluster.h"

namespace message_dispatcher {
namespace {

void joinedCriteria(const StringMap& criteria, std::vector<std::string>& keys, std::string& joined)
{
    keys.clear();
    joined.clear();
    for (const auto& [k, v] : criteria) {
        keys.push_back(k);
        joined += v;
        joined += '|';
    }
}

std::string valuesText(const StringMap& values, bool loggable)
{
    return loggable ? loggableMapText(values) : std::string("***");
}

}  // namespace

CDispatcher::CDispatcher(mrs::IMessageRouterCluster* cluster)
    : cluster_(cluster)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG1);
}

CDispatcher::~CDispatcher()
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG1);
    setDefaultCallDelegator(nullptr, false);
    registry_.clear();
    requests_.clear();
}

// ---- registry requests --------------------------------------------------------

void CDispatcher::queue_registerRecipient(const RecipientRegistrationPtr& r)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG2, "queing registration request -- s:'%s' c:'%s' p:%d ptr:%p\n",
                r->serviceName.c_str(), loggableMapText(r->criteria).c_str(), r->priority,
                static_cast<void*>(r.get()));
    if (r->delegator && r->delegatorToken.expired())
        r->delegatorToken = r->delegator->token();
    r->active = true;
    CRWMutexLocker lock(queueLock_, true);
    requests_.emplace_back(Op::Register, r);
    ++requestCount_;
}

void CDispatcher::queue_unregisterRecipient(const RecipientRegistrationPtr& r)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG2, "queuing unregistration request -- s:'%s' c:'%s' p:%d ptr:%p\n",
                r->serviceName.c_str(), loggableMapText(r->criteria).c_str(), r->priority,
                static_cast<void*>(r.get()));
    r->active = false;
    CRWMutexLocker lock(queueLock_, true);
    requests_.emplace_back(Op::Unregister, r);
    ++requestCount_;
}

void CDispatcher::processQueuedRequests()
{
    if (requestCount_.load() == 0)
        return;
    std::vector<std::pair<Op, RecipientRegistrationPtr>> done;
    {
        CRWMutexLocker registry(registryLock_, true);
        CRWMutexLocker queue(queueLock_, true);
        for (const auto& [op, r] : requests_) {
            if (op == Op::Register) {
                if (r->active)
                    real_registerRecipient(r);
            } else {
                real_unregisterRecipient(r);
            }
        }
        done.swap(requests_);
        requestCount_ = 0;
    }
    // The references go outside the locks: a registration's callback may own
    // things whose destruction queues further requests.
}

void CDispatcher::real_registerRecipient(const RecipientRegistrationPtr& r)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG2, "processing registration request -- s:'%s' c:'%s' p:%d d:%p ptr:%p\n",
                r->serviceName.c_str(), loggableMapText(r->criteria).c_str(), r->priority,
                static_cast<void*>(r->delegator), static_cast<void*>(r.get()));
    KeySet keys;
    std::string joined;
    joinedCriteria(r->criteria, keys, joined);
    DelegatorEntry& entry = registry_[r->delegator];
    if (r->delegator && !entry.delegate) {
        // A delegator that is already gone gets no delegate: deliveries to
        // it are refused.
        if (CallDelegator::alive(r->delegatorToken)) {
            CallDelegator* delegator = r->delegator;
            entry.delegatorToken = r->delegatorToken;
            entry.delegate = std::make_unique<AnyDelegate>(
                delegator, [delegator, this](boost::any&& a) { dispatchDelegate(delegator, this, a); });
        }
    }
    entry.services[r->serviceName][keys].emplace(joined, r);
}

void CDispatcher::real_unregisterRecipient(const RecipientRegistrationPtr& r)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG2, "processing unregistration request -- s:'%s' c:'%s' p:%d ptr:%p\n",
                r->serviceName.c_str(), loggableMapText(r->criteria).c_str(), r->priority,
                static_cast<void*>(r.get()));
    KeySet keys;
    std::string joined;
    joinedCriteria(r->criteria, keys, joined);
    const auto d = registry_.find(r->delegator);
    if (d == registry_.end())
        return;
    const auto s = d->second.services.find(r->serviceName);
    if (s == d->second.services.end())
        return;
    const auto k = s->second.find(keys);
    if (k == s->second.end())
        return;
    auto it = k->second.lower_bound(joined);
    if (it == k->second.end() || it->first != joined)
        return;
    for (; it != k->second.end(); ++it)
        if (it->second == r) {
            k->second.erase(it);
            break;
        }
    if (k->second.empty())
        s->second.erase(k);
    if (s->second.empty())
        d->second.services.erase(s);
    if (d->second.services.empty())
        registry_.erase(d);
}

// ---- matching -------------------------------------------------------------------

void CDispatcher::gatherMatchingRecipients(const CDispatchedMessageRef& message, const ServiceEntry& entry,
                                           GatheredRecipients& result)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    std::string joined;
    joined.reserve(1024);
    const StringMap& values = message->getValues();
    for (const auto& [keys, regs] : entry) {
        if (keys.empty()) {
            for (const auto& [j, r] : regs)
                result.emplace(r->priority, r);
            continue;
        }
        joined.clear();
        for (const std::string& key : keys) {
            const auto v = values.find(key);
            if (v != values.end())
                joined += v->second;
            joined += '|';
        }
        const auto [first, last] = regs.equal_range(joined);
        for (auto it = first; it != last; ++it)
            result.emplace(it->second->priority, it->second);
    }
}

void CDispatcher::gatherRecipientsForDelegatedMessage(const CDispatchedMessageRef& message, CallDelegator* delegator,
                                                      bool takeLock, GatheredRecipients& result)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    CRWMutexLocker lock;
    if (takeLock)
        lock.lock(registryLock_, false);
    auto gatherFrom = [&](CallDelegator* key) {
        const auto d = registry_.find(key);
        if (d == registry_.end())
            return;
        const auto s = d->second.services.find(message->getServiceName());
        if (s != d->second.services.end())
            gatherMatchingRecipients(message, s->second, result);
    };
    if (delegator)
        gatherFrom(delegator);
    if (delegator == defaultDelegator_.load())
        gatherFrom(nullptr);
}

// ---- delegation -----------------------------------------------------------------

void CDispatcher::setDefaultCallDelegator(CallDelegator* delegator, bool owns)
{
    CRWMutexLocker lock(registryLock_, true);
    CallDelegator* old = defaultDelegator_.load();
    if (old) {
        defaultDelegate_.reset();
        defaultDelegatorToken_.reset();
        if (ownsDefaultDelegator_)
            delete old;
    }
    defaultDelegator_ = delegator;
    ownsDefaultDelegator_ = owns;
    if (delegator) {
        defaultDelegatorToken_ = delegator->token();
        defaultDelegate_ = std::make_unique<AnyDelegate>(
            delegator, [this](boost::any&& a) { dispatchDelegate(defaultDelegator_.load(), this, a); });
    }
}

void CDispatcher::feedMessage(const CDispatchedMessageRef& message)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    processQueuedRequests();
    delegateMessageToDelegators(message);
}

void CDispatcher::delegateMessageToDelegators(const CDispatchedMessageRef& message)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    std::map<CallDelegator*, GatheredRecipients> direct;
    bool delivered = false;
    {
        CRWMutexLocker lock(registryLock_, false);
        bool defaultUsed = false;
        CallDelegator* const defaultDelegator = defaultDelegator_.load();
        for (auto& [key, entry] : registry_) {
            if (entry.services.find(message->getServiceName()) == entry.services.end())
                continue;
            AnyDelegate* delegate = entry.delegate.get();
            CallDelegator::WeakToken token = entry.delegatorToken;
            if (key == nullptr) {
                delegate = defaultDelegate_.get();
                token = defaultDelegatorToken_;
                if (!delegate) {
                    BLOG_PRINTF(BC_MSG_DSP, BL_WARNING,
                                "no default delegator -- not sending message for default delegator: %s\n",
                                message->describe().c_str());
                    continue;
                }
            }
            // Only compared, never called: the delegator may be going.
            CallDelegator* resolved = key == nullptr ? defaultDelegator : key;
            if (!CallDelegator::alive(token))
                resolved = nullptr;
            if (resolved == defaultDelegator) {
                if (defaultUsed)
                    continue;
                defaultUsed = true;
            }
            if (resolved && CallDelegator::isDirect(token)) {
                gatherRecipientsForDelegatedMessage(message, resolved, false, direct[resolved]);
                continue;
            }
            if (!delegate || !delegate->call(boost::any(message)))
                BLOG_PRINTF(BC_MSG_DSP, BL_ERROR, "invoking on the delegator failed -- dropping message: %s\n",
                            message->describe().c_str());
            delivered = true;
        }
    }
    if (direct.empty() && !delivered) {
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "message dropped while delegating message: %s\n",
                    message->describe().c_str());
        return;
    }
    for (const auto& [delegator, recipients] : direct)
        invokeGatheredRecipients(message, recipients);
}

void CDispatcher::dispatchDelegate(CallDelegator* delegator, void* dispatcher, boost::any& argument)
{
    auto* self = static_cast<CDispatcher*>(dispatcher);
    const CDispatchedMessageRef message = boost::any_cast<CDispatchedMessageRef>(argument);
    self->processQueuedRequests();
    GatheredRecipients recipients;
    self->gatherRecipientsForDelegatedMessage(message, delegator, true, recipients);
    if (!recipients.empty())
        self->invokeGatheredRecipients(message, recipients);
}

void CDispatcher::invokeGatheredRecipients(const CDispatchedMessageRef& message, const GatheredRecipients& recipients)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    BLOG_PRINTF(BC_MSG_DSP, BL_DBG1, "invoking recipients for message -- %s\n", message->describe().c_str());
    const int64_t start = clocks::monotonicUs();
    for (auto it = recipients.rbegin(); it != recipients.rend(); ++it) {
        const RecipientRegistrationPtr& r = it->second;
        if (!r->active || !r->callback)
            continue;
        // Nothing a recipient throws may end the thread that runs it: the
        // next recipient and the next message still run.
        try {
            (void)r->callback(*message);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_MSG_DSP, BL_ERROR, "exception caught while processing message -- %s -- %s\n", e.what(),
                        message->describe().c_str());
        } catch (...) {
            BLOG_PRINTF(BC_MSG_DSP, BL_ERROR, "exception caught while processing message -- %s -- %s\n",
                        "unknown exception", message->describe().c_str());
        }
    }
    if (blogEventEnabled(BC_MSG_DSP, BL_DBG1))
        blogEvent(BC_MSG_DSP, BL_DBG1, "proc-dur",
                  static_cast<int>(static_cast<uint32_t>(clocks::monotonicUs() - start)), message->describe().c_str());
}

// ---- messages to this process ---------------------------------------------------

bool CDispatcher::asyncDispatch(const std::string& service, const StringMap& values, int32_t writeTimeoutMs,
                                bool loggable)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG2);
    if (CDispatcherFeeder* feeder = primaryFeeder_.load())
        return feeder->queueMessage(service, values, 0, writeTimeoutMs, loggable);
    BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "no primary feeder -- (1) dropping message: %s:%s\n", service.c_str(),
                valuesText(values, loggable).c_str());
    return false;
}

bool CDispatcher::delayedDispatch(const std::string& service, const StringMap& values, int32_t delayMs,
                                  bool loggable)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG2);
    if (CDispatcherFeeder* feeder = primaryFeeder_.load())
        return feeder->queueMessage(service, values, delayMs, 0, loggable);
    BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "no primary feeder -- dropping delayed message: %s:%s\n", service.c_str(),
                valuesText(values, loggable).c_str());
    return false;
}

int CDispatcher::startPeriodicDispatch(const std::string& service, const StringMap& values, int32_t intervalMs)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG2);
    CDispatcherFeeder* feeder = primaryFeeder_.load();
    if (!feeder) {
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "no primary feeder -- dropping periodic dispatch: %s:%s\n",
                    service.c_str(), loggableMapText(values).c_str());
        return 0;
    }
    if (intervalMs <= 0) {
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "bad interval (%d) -- dropping periodic dispatch: %s:%s\n", intervalMs,
                    service.c_str(), loggableMapText(values).c_str());
        return 0;
    }
    return feeder->queuePeriodicMessage(service, values, intervalMs);
}

bool CDispatcher::stopPeriodicDispatch(int handle)
{
    CDispatcherFeeder* feeder = primaryFeeder_.load();
    return feeder && feeder->cancelPeriodicMessage(handle);
}

bool CDispatcher::dispatchAndWaitForResponse(const std::string& service, StringMap& values,
                                             std::string& responseService, StringMap& responseValues,
                                             int32_t timeoutMs, bool loggable)
{
    CDispatcherFeeder* feeder = primaryFeeder_.load();
    if (!feeder) {
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "no primary feeder -- (2) dropping message: %s:%s\n", service.c_str(),
                    valuesText(values, loggable).c_str());
        return false;
    }
    mrs::CMessageRouter* router = feeder->getRouter();
    std::shared_ptr<mrs::CMailbox> mailbox = router->createMailbox();
    const mrs::RAddress address = mailbox->allocateAddress();
    struct Release {
        mrs::CMailbox& mailbox;
        const mrs::RAddress& address;
        ~Release()
        {
            try {
                mailbox.freeAddress(address);
            } catch (const std::exception&) {
                // The router is gone, and the address with it.
            }
        }
    } release{*mailbox, address};
    // The address is fresh for this call and released when it returns, so
    // whatever arrives on it answers this request; a late answer to an
    // earlier call went to that call's address and is lost with it.
    values["responseAddress"] = address.toString();
    if (!asyncDispatch(service, values, timeoutMs, loggable))
        return false;

    const int64_t deadline = clocks::monotonicMs() + (timeoutMs < 0 ? 0 : timeoutMs);
    while (true) {
        const int64_t left = timeoutMs < 0 ? -1 : deadline - clocks::monotonicMs();
        if (timeoutMs >= 0 && left < 0)
            return false;
        mrs::RMailboxMessage reply;
        if (!mailbox->read(reply, static_cast<int>(left)))
            return false;
        std::string replyService;
        StringMap replyValues;
        if (reply.destination == address && parseTextPayload(reply.payload, replyService, replyValues)) {
            responseService = std::move(replyService);
            responseValues = std::move(replyValues);
            return true;
        }
        BLOG_PRINTF(BC_MSG_DSP, BL_WARNING, "ignoring a reply that is not a dispatched message -- from %s to %s for %s\n",
                    reply.origin.toString().c_str(), reply.destination.toString().c_str(), service.c_str());
    }
}

}  // namespace message_dispatcher
