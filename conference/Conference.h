// A conference as the appliance's "Director" describes it: its identity
// (key, type, owning conference), its values, and the conference-level
// messages that keep them current. The joined conference builds on it.
#pragma once

#include <memory>
#include <string>

#include "misc/util/OpaqueType.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"

class ServerContextBase;

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

using ConferenceKey = OpaqueType<std::string, ConferenceKeyTag>;
using ConferenceType = OpaqueType<std::string, ConferenceTypeTag>;

class Conference {
public:
    static constexpr int32_t kPriority = 100;
    static constexpr const char* kSupportDeskCustomerType = "support_desk:sdcust";

    // watchOwnership: also follow the owned/unowned conference lists.
    Conference(ServerContextBase* serverContext, ConferenceKey key, ConferenceType type, ConferenceKey owner,
               StringMap values, bool watchOwnership);
    virtual ~Conference();
    Conference(const Conference&) = delete;
    Conference& operator=(const Conference&) = delete;

    // (conference, key, new value); an empty value: the key went.
    sigslot::signal<Conference*, const std::string, const std::string> conferenceValueChanged;
    sigslot::signal<Conference*> conferenceValuesChanged;

    std::string getConferenceValue(const std::string& key, const std::string& defaultValue) const;
    static bool isSupportDeskCustomerConference(const ConferenceType& type);

    ServerContextBase* getServerContext() const { return serverContext_; }
    const ConferenceKey& getKey() const { return key_; }
    const ConferenceType& getType() const { return type_; }
    const ConferenceKey& getOwner() const { return owner_; }
    const StringMap& getValues() const { return values_; }

    bool on_Director_GotConferenceValues(const message_dispatcher::CDispatchedMessage& message);
    bool on_Director_GotOwnedConferences(const message_dispatcher::CDispatchedMessage& message);
    bool on_Director_GotUnownedConferences(const message_dispatcher::CDispatchedMessage& message);

private:
    // The first entry of the message's conference list that names this
    // conference, as an escaped map; none when none does.
    bool findOwnEntry(const message_dispatcher::CDispatchedMessage& message, StringMap& entry) const;

    ServerContextBase* serverContext_;
    ConferenceKey key_;
    ConferenceType type_;
    ConferenceKey owner_;
    StringMap values_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};
