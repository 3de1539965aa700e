#include "conference/ConferenceMembershipWatcher.h"

#include "conference/ConferenceMember.h"
#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"

using message_dispatcher::CDispatchedMessage;

ConferenceMembershipWatcher::ConferenceMembershipWatcher(ServerContextBase* context)
    : serverContext(context)
{
    AMasterGatewaySessionClient* session = context->getGatewaySessionClient();
    registrar = std::make_unique<message_dispatcher::CRecipientRegistrar>(&session->getDispatcher());
    registrar->registerRecipient([this](const CDispatchedMessage& m) { return onGotConferenceMembership(m); },
                                 "Director",
                                 {{"action", "GotConferenceMembership"}, {"gskey", session->getSessionKey()}},
                                 kPriority, nullptr);
    registrar->registerRecipient([this](const CDispatchedMessage& m) { return onConferenceMembersRemoved(m); },
                                 "Director", {{"action", "ConferenceMembersRemoved"}}, kPriority, nullptr);
}

ConferenceMembershipWatcher::~ConferenceMembershipWatcher()
{
    // Its registrations end before anything they use goes.
    registrar.reset();
    conferences.clear();
}

ServerContextBase::MembershipWatcherFactory ConferenceMembershipWatcher::factory()
{
    return [](ServerContextBase& context) -> std::unique_ptr<ServerContextMembershipWatcher> {
        return std::make_unique<ConferenceMembershipWatcher>(&context);
    };
}

std::shared_ptr<JoinedConference> ConferenceMembershipWatcher::findConference(const ConferenceKey& key) const
{
    const auto it = conferences.find(key);
    return it == conferences.end() ? nullptr : it->second;
}

bool ConferenceMembershipWatcher::onGotConferenceMembership(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const ConferenceKey key(message.getValue("ckey"));
    if (findConference(key)) {
        BLOG_PRINTF(BC_CORE, BL_WARNING,
                    "received GotConferenceMembership about the same conference more than once -- %s\n",
                    escapeControlBytes(key.value()).c_str());
        return true;
    }
    const bool watchOwnership =
        Conference::isSupportDeskCustomerConference(ConferenceType(message.getValue("conferenceType")));
    auto conference = std::make_shared<JoinedConference>(serverContext, message, watchOwnership);
    conferences[conference->getKey()] = conference;
    StringMap passThrough;
    escapedStringToMap(message.getValue("passThruData"), passThrough);
    const bool initial = passThrough["initial"] == "1";
    conferenceJoined.emit(conference, initial, passThrough);
    return true;
}

bool ConferenceMembershipWatcher::onConferenceMembersRemoved(const CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const auto it = conferences.find(ConferenceKey(message.getValue("ckey")));
    if (it == conferences.end())
        return false;
    const std::string& own = serverContext->getGatewaySessionClient()->getSessionNumber();
    const size_t count = conference::boundedCount(message.getValues(), "memberCount");
    for (size_t i = 0; i < count; ++i) {
        if (message.getValue("member" + std::to_string(i)) != own)
            continue;
        std::shared_ptr<JoinedConference> conference = it->second;
        StringMap passThrough;
        escapedStringToMap(message.getValue("passThruData"), passThrough);
        conferenceLeaving.emit(conference, passThrough);
        conference->membershipEnding.emit(conference.get());
        conferences.erase(it);
        conferenceLeft.emit(conference, passThrough);
        break;
    }
    return true;
}
