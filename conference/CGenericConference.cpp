#include "conference/CGenericConference.h"

#include "conference/ConferenceMembershipWatcher.h"
#include "conference/JoinedConference.h"
#include "session/ServerContextBase.h"

namespace {

std::string attributeOf(const ConferenceMember* member, const std::string& attribute)
{
    if (member == nullptr)
        return std::string();
    if (attribute == "gstype")
        return conference::memberTypeText(member->getType());
    if (attribute == "gsstate")
        return member->getState() == ConferenceMemberState::Connected ? "connected" : "disconnected";
    if (attribute == "gsnumber")
        return member->getClientId().toString();
    if (attribute == "public_name")
        return member->getPublicName();
    return std::string();
}

}  // namespace

CGenericConference::CGenericConference(ev::ContextInterface* eventLoop, AMasterGatewaySessionClient* session,
                                       ASDCustClient* client, bool watchMemberships)
    : ApplicationContextBase(eventLoop, client)
    , session(session)
    , serverContext(std::make_unique<ServerContextBase>(
          this, session, false,
          watchMemberships ? ConferenceMembershipWatcher::factory() : ServerContextBase::MembershipWatcherFactory()))
{
}

CGenericConference::CGenericConference(ev::ContextInterface* eventLoop, const StringMap& join,
                                       AMasterGatewaySessionClient* session, ASDCustClient* client)
    : CGenericConference(eventLoop, session, client, false)
{
    if (eventLoop != nullptr)
        joined = std::make_unique<JoinedConference>(serverContext.get(), join, false);
}

CGenericConference::~CGenericConference()
{
    joined.reset();
    serverContext.reset();
}

void CGenericConference::initialize(ev::ContextInterface* eventLoop, AConfigDB* configDB)
{
    ApplicationContextBase::initialize(eventLoop, configDB);
}

int CGenericConference::getMemberCount() const { return joined ? joined->getMemberCount() : 0; }

int CGenericConference::getMemberIdAt(int index) const
{
    const ConferenceMember* member = joined ? joined->getMemberAt(index) : nullptr;
    return member != nullptr ? member->getClientId().value() : -1;
}

std::string CGenericConference::getMemberValue(int clientId, const std::string& key) const
{
    const ConferenceMember* member = joined ? joined->findMember(ClientId(clientId)) : nullptr;
    return member != nullptr ? member->getValue(key) : std::string();
}

std::string CGenericConference::getConferenceValue(const std::string& key) const
{
    return joined ? joined->getConferenceValue(key, "") : std::string();
}

std::string CGenericConference::getLocalMemberValue(const std::string& key) const
{
    return joined ? joined->getLocalMemberValue(key) : std::string();
}

std::string CGenericConference::getConferenceKey() const { return joined ? joined->getKey().toString() : std::string(); }

std::string CGenericConference::getMemberAttributeAt(int index, const std::string& attribute) const
{
    return attributeOf(joined ? joined->getMemberAt(index) : nullptr, attribute);
}

std::string CGenericConference::getMemberAttribute(int clientId, const std::string& attribute) const
{
    return attributeOf(joined ? joined->findMember(ClientId(clientId)) : nullptr, attribute);
}

void CGenericConference::setLocalMemberValue(const std::string& key, const std::string& value)
{
    if (joined)
        joined->getScopedMemberValueSetter()->setValue(key, value);
}
