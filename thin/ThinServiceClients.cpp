/*
 * Wires four message groups to one session: every builder and signal member is constructed on the
 * same ThinProtocol that the receiver base gets. Only signals are registered with the receiver;
 * builders, which send, are not. The constructor bodies do the registering, after all members
 * exist.
 */
#include "thin/ThinServiceClients.h"

ThinPinnedClient::ThinPinnedClient(ThinProtocol& session)
    : ThinProtocolMessageGroupReceiver(session)
    , authenticateBuilder(session)
    , statsUpdateBuilder(session)
    , unpinBuilder(session)
    , authenticateSuccessSignal(session)
    , authenticateFailureSignal(session)
    , unpinSignal(session)
    , startSessionSignal(session)
    , requestStatsUpdateSignal(session)
    , configUpdateSignal(session)
    , broadcastWakeupSignal(session)
    , deliverEndpointJobSignal(session)
{
    // A signal added to the class needs its own line here as well as an initialiser above. The
    // unpin message has one number, 17825897, for both directions, but just its signal is
    // registered.
    registerSignal(authenticateSuccessSignal);
    registerSignal(authenticateFailureSignal);
    registerSignal(unpinSignal);
    registerSignal(startSessionSignal);
    registerSignal(requestStatsUpdateSignal);
    registerSignal(configUpdateSignal);
    registerSignal(broadcastWakeupSignal);
    registerSignal(deliverEndpointJobSignal);
}

// The body runs before the signal members are destroyed, so this object's slots are disconnected
// while those signals still exist.
ThinPinnedClient::~ThinPinnedClient() { sigslot::has_slots<ThinPinnedClient>::disconnect_all(); }

ThinVersioningClient::ThinVersioningClient(ThinProtocol& session)
    : ThinProtocolMessageGroupReceiver(session)
    , beginUpgradeSignal(session)
{
    registerSignal(beginUpgradeSignal);
}

ThinVersioningClient::~ThinVersioningClient() { sigslot::has_slots<ThinVersioningClient>::disconnect_all(); }

ThinEphemeralCertificateClient::ThinEphemeralCertificateClient(ThinProtocol& session)
    : ThinProtocolMessageGroupReceiver(session)
    , gotBuilder(session)
    , getSignal(session)
{
    registerSignal(getSignal);
}

ThinEphemeralCertificateClient::~ThinEphemeralCertificateClient()
{
    sigslot::has_slots<ThinEphemeralCertificateClient>::disconnect_all();
}

ThinAccountClient::ThinAccountClient(ThinProtocol& session)
    : ThinProtocolMessageGroupReceiver(session)
    , discoveryAccountBuilder(session)
    , discoveryResultBuilder(session)
    , rotateResultBuilder(session)
    , discoverySignal(session)
    , rotateSignal(session)
{
    registerSignal(discoverySignal);
    registerSignal(rotateSignal);
}

ThinAccountClient::~ThinAccountClient() { sigslot::has_slots<ThinAccountClient>::disconnect_all(); }
