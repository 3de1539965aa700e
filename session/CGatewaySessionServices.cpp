/*
 * Keeps a registrar and a feeder for each gateway session in entries_, keyed by the session's
 * address and guarded by lock_. An entry appears when replaceFeeder or registerValuesUpdates first
 * needs it and goes with deleteFeeder or the destructor; clearRegistrations only empties its
 * registrar. Feeders being retired are moved out under lock_ and destroyed after it is released,
 * so that ending one does not block the calls of other sessions. Router streams are wrapped
 * separately and have no place in the map.
 */
#include "session/CGatewaySessionServices.h"

#include "logging/blog.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "session/AGatewaySessionClient.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/IMessageRouterCluster.h"

namespace gws {

RouterPreparationStream::RouterPreparationStream(std::shared_ptr<mrs::CStream> stream)
    : stream_(std::move(stream))
{
}

// The stream is shared, so dropping this reference alone would not end it while someone else still
// holds one; hence the explicit close.
RouterPreparationStream::~RouterPreparationStream()
{
    if (stream_)
        stream_->close();
}

// One closed direction is enough, since an exchange needs both. A null stream counts as closed
// too, matching the -1 that write and readBlocking give for it.
bool RouterPreparationStream::isClosed() const { return !stream_ || stream_->readClosed() || stream_->writeClosed(); }

int RouterPreparationStream::write(const std::string& payload, int timeoutMs)
{
    return stream_ ? stream_->write(payload.data(), payload.size(), timeoutMs) : -1;
}

int RouterPreparationStream::readBlocking(std::string& payload, int timeoutMs)
{
    return stream_ ? stream_->readBlocking(payload, timeoutMs) : -1;
}

// A cluster passed in wins over the dispatcher's. cluster_ may still end up null, which
// createMailboxForAddress handles by searching the sessions' routers.
CGatewaySessionServices::CGatewaySessionServices(message_dispatcher::CDispatcher& dispatcher,
                                                 mrs::IMessageRouterCluster* cluster)
    : dispatcher_(dispatcher)
    , cluster_(cluster != nullptr ? cluster : dispatcher.getRouterCluster())
{
}

CGatewaySessionServices::~CGatewaySessionServices()
{
    // Sessions normally leave first (their destructors delete their feeders).
    std::map<AGatewaySessionClient*, Entry> left;
    {
        std::lock_guard<std::mutex> hold(lock_);
        // Takes all entries in one step, leaving the map empty for anyone who gets the lock next;
        // the teardown below then runs without it.
        left.swap(entries_);
    }
    for (auto& [session, entry] : left) {
        if (entry.registrar)
            entry.registrar->unregisterAllRecipients();
        entry.feeder.reset();
    }
}

// The caller must hold lock_, and use the reference only while holding it, because deleteFeeder
// may erase the entry afterwards. The registrar is created once and then reused; the feeder stays
// null until replaceFeeder sets it.
CGatewaySessionServices::Entry& CGatewaySessionServices::entryLocked(AGatewaySessionClient& session)
{
    Entry& entry = entries_[&session];
    if (!entry.registrar)
        entry.registrar = std::make_unique<message_dispatcher::CRecipientRegistrar>(&dispatcher_);
    return entry;
}

// The entry, its registrar and its feeder stay, so the session can register again at once. A
// session without an entry is left without one.
void CGatewaySessionServices::clearRegistrations(AGatewaySessionClient& session)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = entries_.find(&session);
    if (it != entries_.end() && it->second.registrar)
        it->second.registrar->unregisterAllRecipients();
}

// Runs in three stages: take the old feeder out, build and start the new one unlocked, then store
// it. Between the first and last stage feederOf returns null for this session.
mrs::RAddress CGatewaySessionServices::replaceFeeder(AGatewaySessionClient& session, mrs::CMessageRouter& router)
{
    std::unique_ptr<message_dispatcher::CDispatcherFeeder> old;
    {
        std::lock_guard<std::mutex> hold(lock_);
        old = std::move(entryLocked(session).feeder);
    }
    // The old feeder's thread stops before the new one starts taking
    // messages; when it was the primary feeder, the dispatcher has none until
    // a master session's handshake succeeds.
    old.reset();
    auto feeder = std::make_unique<message_dispatcher::CDispatcherFeeder>(&router, &dispatcher_, false);
    // Set before start, because the handler is called on the feeder's own thread and must be in
    // place when that thread runs.
    feeder->setBrokenHandler([](const std::string& why) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "gateway session feeder lost -- %s\n", why.c_str());
    });
    // Read while the local pointer still owns the feeder; the move into the entry below leaves it
    // null.
    const mrs::RAddress address = feeder->getAddress();
    feeder->start(4194304);
    std::lock_guard<std::mutex> hold(lock_);
    entryLocked(session).feeder = std::move(feeder);
    return address;
}

void CGatewaySessionServices::deleteFeeder(AGatewaySessionClient& session)
{
    Entry entry;
    {
        std::lock_guard<std::mutex> hold(lock_);
        const auto it = entries_.find(&session);
        if (it == entries_.end())
            return;
        // Moved to a local before the erase so that the registrar and feeder outlive the lock. A
        // second call for the same session finds no entry and returns.
        entry = std::move(it->second);
        entries_.erase(it);
    }
    // The session goes: none of its recipients may be called any more.
    if (entry.registrar)
        entry.registrar->unregisterAllRecipients();
    entry.feeder.reset();
}

std::shared_ptr<PreparationStream> CGatewaySessionServices::createStream(mrs::CMessageRouter& router,
                                                                         const mrs::RAddress& to, int timeoutMs)
{
    std::shared_ptr<mrs::CStream> stream = router.createStream(to, timeoutMs);
    if (!stream)
        return nullptr;
    return std::make_shared<RouterPreparationStream>(std::move(stream));
}

// The recipient holds a plain pointer to the session, so the registration must be withdrawn before
// the session goes, which deleteFeeder does. Registrations add up: calling this twice without
// clearRegistrations in between leaves two in the registrar.
void CGatewaySessionServices::registerValuesUpdates(AGatewaySessionClient& session, const std::string& sessionKey)
{
    std::lock_guard<std::mutex> hold(lock_);
    AGatewaySessionClient* target = &session;
    entryLocked(session).registrar->registerRecipient(
        [target](const message_dispatcher::CDispatchedMessage& message) {
            return target->onDirector_GotGatewaySessionValues(message.getValues());
        },
        "Director", {{"action", "GotGatewaySessionValues"}, {"gskey", sessionKey}}, 0, nullptr);
}

CallDelegator* CGatewaySessionServices::defaultCallDelegator()
{
    return dispatcher_.getDefaultCallDelegator();
}

std::shared_ptr<mrs::CMailbox> CGatewaySessionServices::createMailboxForAddress(const mrs::RAddress& address)
{
    if (cluster_ != nullptr)
        return cluster_->createMailboxForAddress(address);
    // Only a router on the address's node can write to it; a mailbox of
    // another node's router would refuse every write.
    std::lock_guard<std::mutex> hold(lock_);
    // Takes the first feeder whose router sits on the address's node. With feeders on nodes 1 and
    // 2 and an address on node 2, the first is passed over and the second's router makes the
    // mailbox; for node 3 the result is null.
    for (auto& [session, entry] : entries_) {
        if (!entry.feeder)
            continue;
        mrs::CMessageRouter* router = entry.feeder->getRouter();
        if (router->getNodeID() == address.nodeID)
            return router->createMailbox();
    }
    return nullptr;
}

// The lock covers only the lookup. The feeder remains owned by the entry, so the pointer is good
// only until replaceFeeder or deleteFeeder runs for this session.
message_dispatcher::CDispatcherFeeder* CGatewaySessionServices::feederOf(AGatewaySessionClient& session)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = entries_.find(&session);
    return it == entries_.end() ? nullptr : it->second.feeder.get();
}

size_t CGatewaySessionServices::registrationCount(AGatewaySessionClient& session)
{
    std::lock_guard<std::mutex> hold(lock_);
    const auto it = entries_.find(&session);
    return it == entries_.end() || !it->second.registrar ? 0 : it->second.registrar->registrationCount();
}

}  // namespace gws
