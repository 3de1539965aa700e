// The first handler on every pinned connection: opens the thin protocol,
// sends one login that names the machine and its installation, and finishes
// at once; the client handler behind it reads the answer.
#pragma once

#include "pinned_client/protocol/ThinPinnedClientSession.h"

#include <memory>

namespace pinned {

class PinnedClientEvents;
class PinnedClientLogic;
class PinnedClientSettings;

class ThinPinnedLoginHandler : public SimpleThinProtocolHandler<ThinPinnedClientSession>,
                               public sigslot::has_slots<ThinPinnedLoginHandler> {
public:
    ThinPinnedLoginHandler(std::shared_ptr<ThinPinnedClientSession> session, PinnedClientLogic* logic,
                           PinnedClientEvents* events);
    ~ThinPinnedLoginHandler() override;

    using SimpleThinProtocolHandler<ThinPinnedClientSession>::onStart;
    void onStart() override;

private:
    PinnedClientLogic* logic_;
    PinnedClientEvents* events_;
    PinnedClientSettings* settings_;
};

} // namespace pinned
