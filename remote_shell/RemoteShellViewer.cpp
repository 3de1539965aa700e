#include "remote_shell/RemoteShellViewer.h"

#include "logging/blog.h"
#include "remote_shell/Trace.h"

namespace {

template <class Signal, class F>
void connectOnOwner(Signal& signal, sigslot::detail::has_slots* owner, ev::Context* context, F&& slot)
{
    if (context != nullptr)
        signal.connect(owner, std::forward<F>(slot),
                       sigslot::detail::DelegatingConnectionType{false, context->callDelegator()});
    else
        signal.connect(owner, std::forward<F>(slot));
}

template <class T>
std::shared_ptr<T const> as(const std::shared_ptr<RemoteShellMessage const>& message)
{
    return std::dynamic_pointer_cast<T const>(message);
}

} // namespace

RemoteShellViewer::RemoteShellViewer(SessionNumber sessionNumber, const CGuid& shellGuid,
                                     std::shared_ptr<mrs::CStream> stream, ev::Context* context)
    : RemoteShellMessageChannel(std::move(stream), threadName(sessionNumber, shellGuid), context)
    , sessionNumber(sessionNumber)
{
    RS_TRACE_SCOPE("RemoteShellViewer", BC_RS, BL_DBG1);
    auto* self = static_cast<sigslot::has_slots<RemoteShellViewer>*>(this);
    connectOnOwner(channelClosed, self, context, [this](RemoteShellMessageChannel* c) { onChannelClosed(c); });
    connectOnOwner(receivedMessage, self, context,
                   [this](const std::shared_ptr<RemoteShellMessage const>& m) { onReceivedMessage(m); });
}

RemoteShellViewer::~RemoteShellViewer()
{
    RS_TRACE_SCOPE("~RemoteShellViewer", BC_RS, BL_DBG1);
    sigslot::has_slots<RemoteShellViewer>::disconnect_all();
    stop();
}

std::string RemoteShellViewer::threadName(const SessionNumber& sessionNumber, const CGuid& shellGuid)
{
    return "rsview-" + sessionNumber.toString() + "-" + shellGuid.asString().substr(0, 5);
}

void RemoteShellViewer::onChannelClosed(RemoteShellMessageChannel*)
{
    RS_TRACE_SCOPE("onChannelClosed", BC_RS, BL_DBG1);
    disconnected.emit(this);
}

void RemoteShellViewer::onReceivedMessage(const std::shared_ptr<RemoteShellMessage const>& message)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    if (!message)
        return;
    switch (message->getType()) {
    case kRemoteShellKeyInput:
        if (auto m = as<RemoteShellKeyInputMessage>(message))
            return receivedKeyInput.emit(m, *this);
        break;
    case kRemoteShellWindowSize:
        if (auto m = as<RemoteShellWindowSizeMessage>(message))
            return receivedWindowSize.emit(m);
        break;
    case kRemoteShellScrollPosition:
        if (auto m = as<RemoteShellScrollPositionMessage>(message))
            return receivedScrollPosition.emit(m);
        break;
    case kRemoteShellWindowsContentsRequest:
        if (auto m = as<RemoteShellWindowsContentsRequestMessage>(message))
            return receivedWindowsContentsRequest.emit(m);
        break;
    case kRemoteShellExecuteNamedAction:
        if (auto m = as<RemoteShellExecuteNamedActionMessage>(message))
            return receivedExecuteNamedAction.emit(m);
        break;
    default:
        break;
    }
    logUnhandled(*message);
}

void RemoteShellViewer::logUnhandled(const RemoteShellMessage& message)
{
    if (!blogEnabled(BC_RS, BL_ERROR))
        return;
    // Type and size only: the values are the representative's shell traffic.
    const std::string frame = encodeRemoteShellMessage(message);
    const size_t header = frame.find(':', frame.find(':') + 1) + 1;
    blogPrintf(BC_RS, BL_ERROR, "Unhandled message on viewer %s with contents [type %d, %zu bytes]",
               sessionNumber.toString().c_str(), static_cast<int>(message.getType()), frame.size() - header);
}
