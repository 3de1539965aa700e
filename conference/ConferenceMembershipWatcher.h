// Follows the session's conference memberships for one server context: a
// joined conference for every "GotConferenceMembership" of this session,
// kept until a "ConferenceMembersRemoved" of that conference names this
// client's own member number.
#pragma once

#include <map>
#include <memory>
#include <string>

#include "conference/Conference.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "session/ServerContextBase.h"

class JoinedConference;

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

class ConferenceMembershipWatcher : public ServerContextMembershipWatcher {
public:
    static constexpr int32_t kPriority = 100;

    explicit ConferenceMembershipWatcher(ServerContextBase* serverContext);
    ~ConferenceMembershipWatcher() override;
    ConferenceMembershipWatcher(const ConferenceMembershipWatcher&) = delete;
    ConferenceMembershipWatcher& operator=(const ConferenceMembershipWatcher&) = delete;

    // The maker a server context is given.
    static ServerContextBase::MembershipWatcherFactory factory();

    // (conference, initial, pass-through values)
    sigslot::signal<std::shared_ptr<JoinedConference>, const bool, const StringMap> conferenceJoined;
    // (conference, pass-through values)
    sigslot::signal<std::shared_ptr<JoinedConference>, const StringMap> conferenceLeft;
    sigslot::signal<std::shared_ptr<JoinedConference>, const StringMap> conferenceLeaving;

    ServerContextBase* getServerContext() const { return serverContext; }
    message_dispatcher::CRecipientRegistrar& getRegistrar() { return *registrar; }
    std::shared_ptr<JoinedConference> findConference(const ConferenceKey& key) const;
    const std::map<ConferenceKey, std::shared_ptr<JoinedConference>>& getConferences() const { return conferences; }

    bool onGotConferenceMembership(const message_dispatcher::CDispatchedMessage& message);
    // True when the conference was known.
    bool onConferenceMembersRemoved(const message_dispatcher::CDispatchedMessage& message);

private:
    ServerContextBase* serverContext;
    std::map<ConferenceKey, std::shared_ptr<JoinedConference>> conferences;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar;
};
