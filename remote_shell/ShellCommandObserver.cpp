#include "remote_shell/ShellCommandObserver.h"

ShellCommandObserver::ShellCommandObserver()
{
    // Output is checked for its thread; the other three are plain direct
    // connections.
    shellOutput.connect(this, &ShellCommandObserver::onShellOutput,
                        sigslot::detail::NonDelegatingConnectionType{true, sigslot::detail::kNoEmitThread});
    inputReceived.connect(this, &ShellCommandObserver::onInputReceived, sigslot::detail::NonDelegatingConnectionType{});
    lineEntered.connect(this, &ShellCommandObserver::onLineEntered, sigslot::detail::NonDelegatingConnectionType{});
    windowSizeChanged.connect(this, &ShellCommandObserver::onWindowSizeChanged,
                              sigslot::detail::NonDelegatingConnectionType{});
}

ShellCommandObserver::~ShellCommandObserver()
{
    disconnect_all();
    windowSizeChanged.disconnect_all();
    lineEntered.disconnect_all();
    inputReceived.disconnect_all();
    shellOutput.disconnect_all();
}
