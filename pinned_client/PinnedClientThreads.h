// What the pinned client logic asks of its protocol thread and of its
// passive listener, and the makers the program installs for them. Without
// a maker the logic runs without that thread.
#pragma once

#include "objectmodel/wire/QuavItem.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace pinned {

class PinnedClientLogic;

class ProtocolThreadApi {
public:
    virtual ~ProtocolThreadApi() = default;
    virtual bool isRunning() const = 0;
    virtual void requestConnect() = 0;
    virtual void disconnect() = 0;
    virtual void requestUnpinToServer() = 0;
    virtual void sendStats(const wire::PinnedClient& record, const wire::PinnedClientMask& mask) = 0;
    // The node address of the current or last connection.
    virtual std::string copyTextLocked() = 0;
};

class PassiveListenerApi {
public:
    virtual ~PassiveListenerApi() = default;
    virtual void setAcceptWait(int milliseconds) = 0;
    virtual void start(size_t stackSize) = 0;
    virtual bool isRunning() const = 0;
    // The last run ended with a listening exception.
    virtual bool listenFailed() const = 0;
};

struct PinnedThreadMakers {
    // The protocol thread starts itself; the listener waits for start().
    std::function<std::unique_ptr<ProtocolThreadApi>(PinnedClientLogic&)> protocolThread;
    std::function<std::unique_ptr<PassiveListenerApi>(PinnedClientLogic&)> passiveListener;
};

// Process-wide; a logic takes the makers installed when it is built.
void installPinnedThreadMakers(PinnedThreadMakers makers);
PinnedThreadMakers installedPinnedThreadMakers();

} // namespace pinned
