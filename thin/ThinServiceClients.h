// The service clients of the pinned session's four message groups: pinned,
// versioning, ephemeral certificate and account. Each is a group receiver
// with one builder per message it sends and one signal per message it
// receives; none decides or answers anything by itself. Loop thread only.
#pragma once

#include "misc/util/sigslot.h"
#include "thin/ThinFields.h"
#include "thin/ThinMessageDef.h"

enum : uint32_t {
    thinPinnedBaseId = 0x1100000,
    thinVersioningBaseId = 0x1200000,
    thinAccountBaseId = 0x1300000,
    thinEphemeralCertificateBaseId = 0x1400000,
};

// The pinned group. The authentication key, the update token and the
// support session key travel as plain texts but never reach a log.
class ThinPinnedClient : public sigslot::has_slots<ThinPinnedClient>, public ThinProtocolMessageGroupReceiver {
public:
    explicit ThinPinnedClient(ThinProtocol& session);
    ~ThinPinnedClient() override;

    // key, host name, private address, version, update token, deploy-time
    // information, platform, scoped system identity
    ThinProtocolMessageBuilder<ThinProtocolMessageDef8<
        (ThinProtocolMsg)17825893, ThinSensitiveString, ThinString, ThinString, ThinProtocolAdditionMarker<ThinString>,
        ThinSensitiveString, ThinString, ThinProtocolAdditionMarker<ThinString>, ThinProtocolAdditionMarker<ThinJSON>>>
        authenticateBuilder;
    // The statistics may carry a proxy password: logged masked.
    ThinProtocolMessageBuilder<ThinProtocolMessageDef1<(ThinProtocolMsg)17825894, ThinSensitiveString>>
        statsUpdateBuilder;
    ThinProtocolMessageBuilder<ThinProtocolMessageDef1<(ThinProtocolMsg)17825897, ThinString>> unpinBuilder;
    // key, update token
    ThinProtocolMessageSignal<ThinProtocolMessageDef2<(ThinProtocolMsg)17825895, ThinSensitiveString,
                                                      ThinProtocolAdditionMarker<ThinSensitiveString>>>
        authenticateSuccessSignal;
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)17825896, ThinString>> authenticateFailureSignal;
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)17825897, ThinString>> unpinSignal;
    // support session key, quiet mode, start information
    ThinProtocolMessageSignal<ThinProtocolMessageDef3<(ThinProtocolMsg)17825898, ThinSensitiveString, ThinQuietMode,
                                                      ThinProtocolAdditionMarker<ThinString>>>
        startSessionSignal;
    ThinProtocolMessageSignal<ThinProtocolMessageDef0<(ThinProtocolMsg)17825899>> requestStatsUpdateSignal;
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)17825900, ThinString>> configUpdateSignal;
    // hardware addresses, password
    ThinProtocolMessageSignal<ThinProtocolMessageDef2<(ThinProtocolMsg)17825902, ThinString, ThinSensitiveString>>
        broadcastWakeupSignal;
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)17825903, ThinString>> deliverEndpointJobSignal;
};

class ThinVersioningClient : public sigslot::has_slots<ThinVersioningClient>,
                             public ThinProtocolMessageGroupReceiver {
public:
    explicit ThinVersioningClient(ThinProtocol& session);
    ~ThinVersioningClient() override;

    // the app chooser name of the upgrade
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)18874469, ThinString>> beginUpgradeSignal;
};

class ThinEphemeralCertificateClient : public sigslot::has_slots<ThinEphemeralCertificateClient>,
                                       public ThinProtocolMessageGroupReceiver {
public:
    explicit ThinEphemeralCertificateClient(ThinProtocol& session);
    ~ThinEphemeralCertificateClient() override;

    // request reference, certificate (always empty here), message
    ThinProtocolMessageBuilder<ThinProtocolMessageDef3<(ThinProtocolMsg)20971622, ThinString, ThinString, ThinString>>
        gotBuilder;
    // request reference
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)20971621, ThinString>> getSignal;
};

class ThinAccountClient : public sigslot::has_slots<ThinAccountClient>, public ThinProtocolMessageGroupReceiver {
public:
    explicit ThinAccountClient(ThinProtocol& session);
    ~ThinAccountClient() override;

    ThinProtocolMessageBuilder<ThinProtocolMessageDef7<(ThinProtocolMsg)19923046, ThinString, ThinString, ThinString,
                                                       ThinString, ThinBoolean, ThinClocksSec, ThinClocksSec>>
        discoveryAccountBuilder;
    // request reference, number, message
    ThinProtocolMessageBuilder<ThinProtocolMessageDef3<(ThinProtocolMsg)19923047, ThinString, ThinU32, ThinString>>
        discoveryResultBuilder;
    // request reference, message, (empty)
    ThinProtocolMessageBuilder<ThinProtocolMessageDef3<(ThinProtocolMsg)19923049, ThinString, ThinString, ThinString>>
        rotateResultBuilder;
    // request reference
    ThinProtocolMessageSignal<ThinProtocolMessageDef1<(ThinProtocolMsg)19923045, ThinString>> discoverySignal;
    // request reference, a text this system does not use
    ThinProtocolMessageSignal<ThinProtocolMessageDef2<(ThinProtocolMsg)19923048, ThinString, ThinString>> rotateSignal;
};
