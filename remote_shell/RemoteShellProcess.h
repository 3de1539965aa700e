// One interactive shell of a remote-shell session: a thread whose main loop
// pulls the shell's output and emits it, with the operations a platform
// implementation supplies (RemoteShellProcessPosix on a pseudo-terminal).
#pragma once

#include "misc/util/AThread.h"
#include "misc/util/CGuid.h"
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"
#include "remote_shell/RemoteShellMessage.h"
#include "router/RAddress.h"

#include <atomic>
#include <memory>
#include <string>

// The status carried to viewers in the connection-status message.
enum RemoteShellConnectionStatus : int32_t {
    // The shell's thread has begun: the only status a shell process reports.
    kRemoteShellConnected = 6,
};

class RemoteShellProcess : public AThread {
public:
    // What the representative asked for; the pseudo-terminal process accepts
    // either and runs the shell as the program's own user.
    enum ShellElevationType : int32_t {
        kElevationDefault = 0,
        kElevationUser = 1,
    };

    RemoteShellProcess(const CGuid& guid, ev::Context* context);
    ~RemoteShellProcess() override;

    void main() override;

    // Started and not told to stop; a loop that ended by itself stays
    // "running" until stop is called.
    virtual bool isRunning() const;
    // Stops the thread and waits for it (not when called on the thread itself).
    virtual void stop();
    virtual int write(const char* data, int length) = 0;
    // How long the next writes may wait for the shell to take bytes, in ms;
    // negative: until it does or the process stops.
    void setWriteWaitMs(int64_t ms) { writeWaitMs.store(ms); }
    int64_t getWriteWaitMs() const { return writeWaitMs.load(); }
    virtual void executeNamedAction(const std::string& name);
    virtual void setScrollPosition(int position, int range);
    virtual std::shared_ptr<RemoteShellWindowSizeMessage const> setWindowSize(int rows, int columns) = 0;
    // The terminal's own keys as the shell has them set; empty where unknown.
    struct TerminalKeys {
        // Hand a pending line to the shell beside carriage return and line
        // feed: end of file and the extra line ends.
        std::string lineEnds = {};
        // Stop and start the terminal's output.
        std::string flowControl = {};
        // The line discipline: with canonical set the kernel edits the line
        // (its erase and kill keys) and no line editor reads the keys. The
        // keys are -1 where disabled, the interrupt also without ISIG.
        bool canonical = false;
        int erase = -1;
        int kill = -1;
        int interrupt = -1;
        // Without ISIG: C-c where the terminal's reader is a shell whose own
        // editor takes it as its interrupt and drops its line (mksh, ksh93,
        // busybox sh and yash run -isig at their prompt; zsh under `stty
        // -isig` rings the bell and keeps its line), and VINTR is C-c too;
        // -1 otherwise.
        int editorInterrupt = -1;
        // Without canonical: a shell's own line editor reads the keys (the
        // terminal's foreground program is a shell that has one, and the
        // kernel echoes nothing, as each editor asks). False where the bytes
        // reach their reader as they are: dash after `stty -icanon` keeps
        // DEL and C-h in its line while their echo steps back.
        bool editorReads = true;
        // The line may outlive the interrupt: NOFLSH keeps the kernel's
        // line, and without canonical a reader that ignores SIGINT keeps
        // its editor's (bash and zsh after `trap '' INT`).
        bool interruptKeepsLine = false;
        // The plain arrows move the cursor in every mode of the reader's
        // editor, vi's insert mode too (bash, zsh, busybox sh). Elsewhere
        // their ESC may leave insert mode, and the rest runs as commands.
        bool cursorKeysMove = false;
    };
    virtual TerminalKeys terminalKeys() { return {}; }
    virtual void requestWindowsContents(const mrs::RAddress& responseAddress);
    // The next chunk of output; throws once the shell has ended.
    virtual std::string read() = 0;
    virtual void announceStart();

    const CGuid& getGuid() const { return guid; }
    ev::Context* getContext() const { return context; }

    sigslot::signal<RemoteShellConnectionStatus> connectionStatus;
    sigslot::signal<RemoteShellProcess*> started;
    sigslot::signal<RemoteShellProcess*, std::shared_ptr<const std::string>> output;
    sigslot::signal<RemoteShellProcess*, const int, const int> sizeChanged;
    sigslot::signal<RemoteShellProcess*> aboutToEnd;

protected:
    // The base stop: set the flag, join unless on the own thread.
    void stopThread();

private:
    CGuid guid;
    ev::Context* context;
    std::atomic<bool> started_{false};
    std::atomic<int64_t> writeWaitMs{-1};
};
