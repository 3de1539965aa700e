// The hub of one remote shell: joins the shell process to its viewers,
// types their input (asking the command filter at each line end), relays
// output, sizes and status to every viewer, and republishes what happens to
// the command observers.
#pragma once

#include "misc/util/CMutex.h"
#include "misc/util/OpaqueType.h"
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"
#include "remote_shell/RemoteShellProcess.h"
#include "remote_shell/RemoteShellViewer.h"
#include "remote_shell/ScriptHandler.h"
#include "remote_shell/ShellCommandFilter.h"
#include "remote_shell/ShellCommandObserver.h"
#include "router/RAddress.h"

#include <atomic>
#include <cstdint>
#include <list>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

class RemoteShellProcessClient : public sigslot::has_slots<RemoteShellProcessClient> {
public:
    using SessionNumber = OpaqueType<int, SessionNumberTag>;

    // How long one input may take to reach the shell before the rest of it
    // is dropped; keeps a shell that stops reading from holding the main
    // thread.
    static constexpr int64_t kWriteBoundMs = 2000;
    // The echo wait before a filtered line: at most this many sleeps.
    static constexpr int kEchoWaitSleeps = 20;
    static constexpr int kEchoWaitSleepMs = 25;
    // For the fuzz target: 0 judges at once.
    void setEchoWaitSleeps(int sleeps) { echoWaitSleeps = sleeps; }

    RemoteShellProcessClient(std::unique_ptr<RemoteShellProcess> process, std::unique_ptr<RemoteShellViewer> viewer,
                             ev::Context* context);
    virtual ~RemoteShellProcessClient();
    RemoteShellProcessClient(const RemoteShellProcessClient&) = delete;
    RemoteShellProcessClient& operator=(const RemoteShellProcessClient&) = delete;

    sigslot::signal<RemoteShellProcess*, std::shared_ptr<const std::string>> shellOutput;
    sigslot::signal<RemoteShellProcess*, const int, const int> windowSizeChanged;
    sigslot::signal<RemoteShellProcess*, SessionNumber, SessionNumber> activeViewerChanged;
    sigslot::signal<RemoteShellProcess*, SessionNumber> commandBlocked;
    sigslot::signal<RemoteShellProcess*, const std::string, const RemoteShellViewer&> inputReceived;
    sigslot::signal<RemoteShellProcess*, const RemoteShellViewer&> lineEntered;

    void addViewer(std::unique_ptr<RemoteShellViewer> viewer);
    void removeViewer(SessionNumber number);
    void addCommandObserver(std::unique_ptr<ShellCommandObserver> observer);
    void setRecorder(std::unique_ptr<ShellCommandObserver> recorder);
    void setScriptHandler(std::unique_ptr<ScriptHandler> handler);
    void setCommandFilter(std::unique_ptr<ShellCommandFilter> filter);
    ShellCommandFilter* getCommandFilter() const { return commandFilter.get(); }
    RemoteShellProcess* getProcess() const { return process.get(); }
    ScriptHandler* getScriptHandler() const { return scriptHandler.get(); }
    bool isProcessRunning() const { return process->isRunning(); }
    SessionNumber getActiveViewer();
    mrs::RAddress getViewerAddress() const { return viewerAddress; }
    void stopAll();

    // Slots (public so tests can drive them as the signals would).
    void onShellConnectionStatus(RemoteShellConnectionStatus status);
    void onShellStarted(RemoteShellProcess* process);
    void onReceivedShellData(RemoteShellProcess* process, std::shared_ptr<const std::string> chunk);
    void onShellEventSizeChanged(RemoteShellProcess* process, int rows, int columns);
    void onReadShellAboutToEnd(RemoteShellProcess* process);
    void onReceivedViewerKeyInput(std::shared_ptr<RemoteShellKeyInputMessage const> message, RemoteShellViewer& viewer);
    void onReceivedViewerWindowSize(std::shared_ptr<RemoteShellWindowSizeMessage const> message);
    void onReceivedViewerScrollPosition(std::shared_ptr<RemoteShellScrollPositionMessage const> message);
    void onReceivedViewerExecuteNamedAction(std::shared_ptr<RemoteShellExecuteNamedActionMessage const> message);
    void onReceivedViewerWindowsContentsRequest(
        std::shared_ptr<RemoteShellWindowsContentsRequestMessage const> message);
    void onViewerDisconnected(RemoteShellViewer* viewer);
    void onRunScript(ScriptHandler* handler, std::string memberNumber, std::string resourceDir, std::string script,
                     bool elevate);

    // The member number text of a script as a session number: unset when
    // empty, else its leading decimal number (0 when there is none).
    static SessionNumber sessionNumberFromText(const std::string& text);
    // With a filter: where the next byte lies that the filter must see
    // first (npos: none), and what it is: a line end (carriage return, line
    // feed, C-o or one of the terminal's), a key never passed (flow control,
    // ESC beyond the plain arrows and the arrows where the reader's editor
    // does not move at them in every mode, C-x, TAB, bytes above 127), or
    // one passed only at an empty prompt. Canonical: the kernel edits the
    // line, so only printable ASCII and the terminal's erase, kill and
    // interrupt pass (and the shell editor's interrupt where the pty's own
    // modes read non-canonical), the line ends are the terminal's (no C-o)
    // and every other byte is refused.
    struct FilteredKey {
        enum Kind { kLineEnd, kRefused, kUnclassified };
        size_t at = std::string_view::npos;
        Kind kind = kLineEnd;
    };
    static FilteredKey findFilteredByte(std::string_view text, const RemoteShellProcess::TerminalKeys& keys,
                                        bool canonical = false);

private:
    void handleInput(std::string input, const RemoteShellViewer& viewer);
    // Holds the input lock: every path that feeds the filter's record and
    // writes keys takes it from the record to the write, so the pty gets
    // keys in the record's order and nothing lands between a line's check
    // and its line end. A write that fails inside stops everything once the
    // outermost turn ends (stopping joins threads that may wait for it).
    class InputTurn {
    public:
        explicit InputTurn(RemoteShellProcessClient& hub);
        ~InputTurn();
        InputTurn(const InputTurn&) = delete;
        InputTurn& operator=(const InputTurn&) = delete;

    private:
        RemoteShellProcessClient& hub;
    };
    // The typing viewer becomes the active one.
    void noteActiveViewer(const RemoteShellViewer& viewer);
    // A script in a filtered shell: each line judged by its text; false when
    // the filter refused one.
    bool typeFilteredScript(const std::string& script, const RemoteShellViewer& viewer);
    // Under an InputTurn.
    void writeToShell(const char* data, size_t length);
    // The echo, and then the line typed: a redraw (after a window size,
    // say) may come first and show an empty line.
    void waitForEcho();
    void sendToViewers(std::shared_ptr<RemoteShellMessage const> message);
    std::vector<std::shared_ptr<RemoteShellViewer>> viewerList();
    // stopAll, or, while the viewer lock is held here, stopAll once it is
    // given back.
    void requestStopAll();

    std::unique_ptr<RemoteShellProcess> process;
    mrs::RAddress viewerAddress;
    std::unique_ptr<ScriptHandler> scriptHandler;
    ShellCommandObserver* recorder = nullptr;
    CMutex observerLock{true};
    std::vector<std::unique_ptr<ShellCommandObserver>> observers;
    CMutex viewerLock{true};
    // Shared, so output goes to a copy of the list outside the lock: a
    // viewer's write may wait, and the main thread takes the lock.
    std::list<std::shared_ptr<RemoteShellViewer>> viewers;
    // Removed viewers that such a copy may still hold: they go only here,
    // never with the copy on the process thread.
    std::vector<std::shared_ptr<RemoteShellViewer>> retired;
    SessionNumber activeViewer;
    std::atomic<int64_t> lastInputTime{0};
    std::atomic<int64_t> lastOutputTime{0};
    std::unique_ptr<ShellCommandFilter> commandFilter;
    // Taken before the viewer lock, never after it.
    CMutex inputLock{true};
    int inputDepth = 0;          // under inputLock
    bool stopAfterInput = false; // under inputLock
    int echoWaitSleeps = kEchoWaitSleeps;
    ev::Context* context;
    // The thread typing a script under the viewer lock, and whether a failed
    // write asked it to stop everything once the lock is given back.
    std::atomic<std::thread::id> scriptThread{};
    bool stopPending = false;
    std::atomic<bool> stopping{false};
};
