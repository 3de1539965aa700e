// What a gateway session needs of the router streams and of the message
// dispatcher, behind one interface, so the handshake and the messaging stand
// on their own. The dispatcher's side installs an implementation; without
// one a session has no feeder, no stream (the router hand-over then fails
// with "(2.7gws)") and no registrations.
#pragma once

#include <memory>
#include <string>

#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

namespace mrs {
class CMailbox;
class CMessageRouter;
}  // namespace mrs

class AGatewaySessionClient;
class CallDelegator;

namespace gws {

// One ordered channel to the appliance router (a router stream), as the
// preparation phase uses it. Results are the stream's: the payload length,
// 0 when nothing happened within the time, -1 once the stream is closed.
class PreparationStream {
public:
    virtual ~PreparationStream() = default;
    virtual bool isClosed() const = 0;
    virtual int write(const std::string& payload, int timeoutMs) = 0;
    virtual int readBlocking(std::string& payload, int timeoutMs) = 0;
};

class GatewaySessionServices {
public:
    virtual ~GatewaySessionServices() = default;

    // First step of every handshake: withdraw every recipient that the
    // previous handshake registered for this session.
    virtual void clearRegistrations(AGatewaySessionClient& session) = 0;
    // Router hand-over: drop the previous feeder (its thread stops) and make
    // a new one on the session's router; gives its mailbox address.
    virtual mrs::RAddress replaceFeeder(AGatewaySessionClient& session, mrs::CMessageRouter& router) = 0;
    // The session is going away: its feeder goes too.
    virtual void deleteFeeder(AGatewaySessionClient& session) = 0;
    // A stream to the appliance router's address within timeoutMs; none or a
    // closed one when it could not be set up.
    virtual std::shared_ptr<PreparationStream> createStream(mrs::CMessageRouter& router, const mrs::RAddress& to,
                                                            int timeoutMs) = 0;
    // After the private values are loaded: "Director" messages with "action"
    // = "GotGatewaySessionValues" and this "gskey", priority 0, through the
    // dispatcher's default delegator, go to
    // session.onDirector_GotGatewaySessionValues(values).
    virtual void registerValuesUpdates(AGatewaySessionClient& session, const std::string& sessionKey) = 0;
    // A mailbox on the router of the address's node (the router cluster's
    // createMailboxForAddress); none when the cluster cannot make one.
    virtual std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) = 0;
    // The dispatcher's default call delegator; none without a dispatcher.
    virtual CallDelegator* defaultCallDelegator() { return nullptr; }
};

}  // namespace gws
