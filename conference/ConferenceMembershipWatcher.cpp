#include "conference/ConferenceMembershipWatcher.h"

#include "session/AMasterGatewaySessionClient.h"
#include "session/CRecipientRegistrar.h"

ConferenceMembershipWatcher::ConferenceMembershipWatcher(ServerContextBase* context)
    : serverContext(context)
    , registrar(std::make_unique<message_dispatcher::CRecipientRegistrar>(
          &context->getGatewaySessionClient()->getDispatcher()))
{
}

ConferenceMembershipWatcher::~ConferenceMembershipWatcher()
{
    // Its registrations end before anything they use goes.
    registrar.reset();
}

ServerContextBase::MembershipWatcherFactory ConferenceMembershipWatcher::factory()
{
    return [](ServerContextBase& context) -> std::unique_ptr<ServerContextMembershipWatcher> {
        return std::make_unique<ConferenceMembershipWatcher>(&context);
    };
}
