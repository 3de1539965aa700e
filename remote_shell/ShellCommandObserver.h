// What a shell hub republishes about its shell, turned into calls of
// virtual handlers that do nothing by default: the shell's output, what a
// viewer types, each line end a viewer enters, and terminal size changes.
#pragma once

#include <memory>
#include <string>

#include "misc/util/sigslot.h"

class RemoteShellProcess;
class RemoteShellViewer;

class ShellCommandObserver : public sigslot::has_slots<ShellCommandObserver> {
public:
    ShellCommandObserver();
    ~ShellCommandObserver() override;
    ShellCommandObserver(const ShellCommandObserver&) = delete;
    ShellCommandObserver& operator=(const ShellCommandObserver&) = delete;

    // Fed from the hub's signals. Output must always come from one thread.
    sigslot::signal<RemoteShellProcess*, std::shared_ptr<const std::string>> shellOutput;
    sigslot::signal<RemoteShellProcess*, std::string, const RemoteShellViewer&> inputReceived;
    sigslot::signal<RemoteShellProcess*, const RemoteShellViewer&> lineEntered;
    sigslot::signal<RemoteShellProcess*, int, int> windowSizeChanged; // rows, columns

    virtual void onShellOutput(RemoteShellProcess*, std::shared_ptr<const std::string>) {}
    virtual void onInputReceived(RemoteShellProcess*, std::string, const RemoteShellViewer&) {}
    virtual void onLineEntered(RemoteShellProcess*, const RemoteShellViewer&) {}
    virtual void onWindowSizeChanged(RemoteShellProcess*, int, int) {}
};
