/*
 * Holds a conference's identity and values and keeps them current from the Director's messages.
 * The constructor registers the handlers with the session's dispatcher. A values message is merged
 * into values_ and reduced to its real changes, which are then signalled. The ownership messages
 * carry lists, in which the conference looks for its own key before it replaces owner_.
 */
#include "conference/Conference.h"

#include "conference/ConferenceMember.h"
#include "logging/blog.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"
#include "session/ServerContextBase.h"

using message_dispatcher::CDispatchedMessage;

Conference::Conference(ServerContextBase* serverContext, ConferenceKey key, ConferenceType type, ConferenceKey owner,
                       StringMap values, bool watchOwnership)
    : serverContext_(serverContext)
    , key_(std::move(key))
    , type_(std::move(type))
    , owner_(std::move(owner))
    , values_(std::move(values))
{
    // The server context and its session must exist already, and key_ must be set, since the
    // registrations below use all three.
    AMasterGatewaySessionClient* session = serverContext_->getGatewaySessionClient();
    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(&session->getDispatcher());
    // The session key is read once, here: the recipient is bound to the key the session has at
    // construction.
    registrar_->registerRecipient([this](const CDispatchedMessage& m) { return on_Director_GotConferenceValues(m); },
                                  "Director",
                                  {{"action", "GotConferenceValues"},
                                   {"ckey", key_.toString()},
                                   {"gskey", session->getSessionKey()}},
                                  kPriority, nullptr);
    if (watchOwnership) {
        // No "ckey" in this pattern: one message lists many conferences, and findOwnEntry picks
        // out this one.
        registrar_->registerRecipient([this](const CDispatchedMessage& m) { return on_Director_GotOwnedConferences(m); },
                                      "Director", {{"action", "GotOwnedConferences"}}, kPriority, nullptr);
        registrar_->registerRecipient(
            [this](const CDispatchedMessage& m) { return on_Director_GotUnownedConferences(m); }, "Director",
            {{"action", "GotUnownedConferences"}}, kPriority, nullptr);
    }
}

// The recipients capture a bare this, so their registrar goes before the members they write to.
Conference::~Conference() { registrar_.reset(); }

std::string Conference::getConferenceValue(const std::string& key, const std::string& defaultValue) const
{
    const auto it = values_.find(key);
    return it == values_.end() ? defaultValue : it->second;
}

bool Conference::isSupportDeskCustomerConference(const ConferenceType& type)
{
    return !type.isNull() && type.value() == kSupportDeskCustomerType;
}

bool Conference::on_Director_GotConferenceValues(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    // Clearing comes before the merge, so every non-empty value in the message then counts as new.
    // Keys that vanish this way get no conferenceValueChanged of their own, just the closing
    // conferenceValuesChanged.
    const bool cleared = message.getValue("clearExistingPrivate") == "1";
    if (cleared)
        values_.clear();
    // Reduced below to what really changes. With a=1, b=2 stored, a message of a=1, b empty and
    // c=3 drops a, erases b, stores c, and leaves b and c to be signalled.
    StringMap changes;
    escapedStringToMap(message.getValue("private"), changes);
    for (auto it = changes.begin(); it != changes.end();) {
        const auto stored = values_.find(it->first);
        if (!it->second.empty()) {
            if (stored != values_.end() && stored->second == it->second) {
                it = changes.erase(it);
                continue;
            }
            values_[it->first] = it->second;
        } else {
            if (stored == values_.end()) {
                it = changes.erase(it);
                continue;
            }
            values_.erase(stored);
        }
        ++it;
    }
    // Signalled after the whole merge, so a listener that reads another key already finds its new
    // value.
    if (conferenceValueChanged.connection_count() > 0)
        for (const auto& [key, value] : changes)
            conferenceValueChanged.emit(this, key, value);
    if (cleared || !changes.empty())
        conferenceValuesChanged.emit(this);
    return true;
}

// Entries are numbered from 0: a count of 2 reads "conference0" and "conference1". On false, entry
// may still hold fields of another conference, so callers use it only on true.
bool Conference::findOwnEntry(const CDispatchedMessage& message, StringMap& entry) const
{
    if (key_.isNull())
        return false;
    const size_t count = conference::boundedCount(message.getValues(), "conferenceCount");
    for (size_t i = 0; i < count; ++i) {
        escapedStringToMap(message.getValue("conference" + std::to_string(i)), entry);
        const auto ckey = entry.find("ckey");
        if ((ckey == entry.end() ? std::string() : ckey->second) == key_.value())
            return true;
    }
    return false;
}

bool Conference::on_Director_GotOwnedConferences(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    StringMap entry;
    // If the list doesn't name this conference, the owner stays as it was. No signal reports a new
    // owner; getOwner has to be asked.
    if (findOwnEntry(message, entry))
        owner_ = ConferenceKey(entry["owner"]);
    return true;
}

bool Conference::on_Director_GotUnownedConferences(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    StringMap entry;
    if (findOwnEntry(message, entry))
        owner_ = ConferenceKey();
    return true;
}
