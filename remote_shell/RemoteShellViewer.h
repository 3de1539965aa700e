// One representative's connection to a shell: the channel's messages become
// one signal per request type, delivered on the owner's thread.
#pragma once

#include "misc/util/CGuid.h"
#include "misc/util/OpaqueType.h"
#include "remote_shell/RemoteShellMessageChannel.h"

#include <memory>
#include <string>

class RemoteShellViewer : public RemoteShellMessageChannel, public sigslot::has_slots<RemoteShellViewer> {
public:
    using SessionNumber = OpaqueType<int, SessionNumberTag>;

    // Not started: the owner connects to the signals first.
    RemoteShellViewer(SessionNumber sessionNumber, const CGuid& shellGuid, std::shared_ptr<mrs::CStream> stream,
                      ev::Context* context);
    ~RemoteShellViewer() override;

    // "rsview-" + session number + "-" + the first five digits of the GUID.
    static std::string threadName(const SessionNumber& sessionNumber, const CGuid& shellGuid);
    const SessionNumber& getSessionNumber() const { return sessionNumber; }

    sigslot::signal<RemoteShellViewer*> disconnected;
    sigslot::signal<std::shared_ptr<RemoteShellKeyInputMessage const>, RemoteShellViewer&> receivedKeyInput;
    sigslot::signal<std::shared_ptr<RemoteShellWindowSizeMessage const>> receivedWindowSize;
    sigslot::signal<std::shared_ptr<RemoteShellScrollPositionMessage const>> receivedScrollPosition;
    sigslot::signal<std::shared_ptr<RemoteShellExecuteNamedActionMessage const>> receivedExecuteNamedAction;
    sigslot::signal<std::shared_ptr<RemoteShellWindowsContentsRequestMessage const>> receivedWindowsContentsRequest;

private:
    void onChannelClosed(RemoteShellMessageChannel* channel);
    void onReceivedMessage(const std::shared_ptr<RemoteShellMessage const>& message);
    void logUnhandled(const RemoteShellMessage& message);

    SessionNumber sessionNumber;
};
