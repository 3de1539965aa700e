// Follows the session's conference memberships for one server context. For
// now it holds its recipient registrar on the session's dispatcher; the
// joined conferences and their recipients come with the joined conference.
#pragma once

#include <memory>

#include "session/ServerContextBase.h"

namespace message_dispatcher {
class CRecipientRegistrar;
}

class ConferenceMembershipWatcher : public ServerContextMembershipWatcher {
public:
    explicit ConferenceMembershipWatcher(ServerContextBase* serverContext);
    ~ConferenceMembershipWatcher() override;
    ConferenceMembershipWatcher(const ConferenceMembershipWatcher&) = delete;
    ConferenceMembershipWatcher& operator=(const ConferenceMembershipWatcher&) = delete;

    // The maker a server context is given.
    static ServerContextBase::MembershipWatcherFactory factory();

    ServerContextBase* getServerContext() const { return serverContext; }
    message_dispatcher::CRecipientRegistrar& getRegistrar() { return *registrar; }

private:
    ServerContextBase* serverContext;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar;
};
