#include "conference/CGenericConference.h"

#include "conference/ConferenceMembershipWatcher.h"
#include "session/ServerContextBase.h"

CGenericConference::CGenericConference(ev::ContextInterface* eventLoop, AMasterGatewaySessionClient* session,
                                       ASDCustClient* client)
    : ApplicationContextBase(eventLoop, client)
    , session(session)
    , serverContext(std::make_unique<ServerContextBase>(this, session, false, ConferenceMembershipWatcher::factory()))
{
}

CGenericConference::~CGenericConference() { serverContext.reset(); }
