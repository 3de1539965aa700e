// The customer client's conference context: the master gateway session, the
// server context built over it, and the application's client object. The
// joined conference and its member questions come later.
#pragma once

#include <memory>

#include "session/ApplicationContextBase.h"

class AMasterGatewaySessionClient;
class ASDCustClient;
class ServerContextBase;

namespace ev {
class ContextInterface;
}

class CGenericConference : public ApplicationContextBase {
public:
    // eventLoop: the main loop's context (may be null); session and client
    // are the caller's and must outlive this object.
    CGenericConference(ev::ContextInterface* eventLoop, AMasterGatewaySessionClient* session, ASDCustClient* client);
    ~CGenericConference() override;
    CGenericConference(const CGenericConference&) = delete;
    CGenericConference& operator=(const CGenericConference&) = delete;

    AMasterGatewaySessionClient* getGatewaySessionClient() const { return session; }
    ServerContextBase& getServerContext() { return *serverContext; }

private:
    AMasterGatewaySessionClient* session;
    std::unique_ptr<ServerContextBase> serverContext;
};
