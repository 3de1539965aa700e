#include "remote_shell/RemoteShellProcessClient.h"

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "remote_shell/Trace.h"

#include <algorithm>
#include <string_view>
#include <thread>

namespace {

constexpr size_t kViewerStackSize = 4194304;

// Keys that no shell of the catalogue (bash, dash, zsh in their default
// bindings) lets run or change a line behind the screen: editing, history,
// signals. C-d, C-o, C-q, C-s, C-v, C-x, ESC, C-] and TAB are not among
// them (end of file, operate-and-get-next, quoted insert, flow control,
// prefixes, completion).
bool harmlessControl(unsigned char c)
{
    switch (c) {
    case 0x01: case 0x02: case 0x03: case 0x05: case 0x06: case 0x07: case 0x08:
    case 0x0b: case 0x0c: case 0x0e: case 0x10: case 0x12: case 0x14: case 0x15: case 0x17:
    case 0x19: case 0x1a: case 0x1c: case 0x7f:
        return true;
    default:
        return false;
    }
}

// The length of a cursor key's sequence at the start of text, 0 when there
// is none: the plain arrows (ESC [ or ESC O and A, B, C or D), which bash,
// zsh and busybox sh bind in vi insert mode too. There the other cursor keys
// are not bound: their ESC enters command mode and the rest runs as
// commands, as the arrows' do in ksh93, yash, mksh and tcsh.
size_t cursorKeyLength(std::string_view text)
{
    if (text.size() < 3 || text[0] != '\x1b' || (text[1] != '[' && text[1] != 'O'))
        return 0;
    return text[2] >= 'A' && text[2] <= 'D' ? 3 : 0;
}

} // namespace

RemoteShellProcessClient::FilteredKey
RemoteShellProcessClient::findFilteredByte(std::string_view text, const RemoteShellProcess::TerminalKeys& keys,
                                           bool canonical)
{
    const auto among = [](unsigned char c, std::string_view set) {
        return c != 0 && set.find(static_cast<char>(c)) != std::string_view::npos;
    };
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Output stopped by the terminal shows none of what is typed next.
        if (c == 0x11 || c == 0x13 || among(c, keys.flowControl))
            return {i, FilteredKey::kRefused};
        if (canonical) {
            // The kernel keeps every other byte in the line, where a line
            // editor that starts later reads it as a key: the ESC left by
            // an arrow cut short by the erase makes a meta key of the next.
            if (c == '\r' || c == '\n' || among(c, keys.lineEnds))
                return {i, FilteredKey::kLineEnd};
            // Canonical only while a prompt is awaited, the shell's editor
            // may still read: its interrupt gives a fresh line as the
            // kernel's does.
            if ((c >= 0x20 && c < 0x7f) || c == keys.erase || c == keys.kill || c == keys.interrupt ||
                (!keys.canonical && c == keys.editorInterrupt)) {
                ++i;
                continue;
            }
            return {i, FilteredKey::kRefused};
        }
        if (c == '\r' || c == '\n' || c == 0x0f || among(c, keys.lineEnds))
            return {i, FilteredKey::kLineEnd};
        if ((c >= 0x20 && c < 0x7f) || harmlessControl(c)) {
            ++i;
            continue;
        }
        if (const size_t n = keys.cursorKeysMove ? cursorKeyLength(text.substr(i)) : 0) {
            i += n;
            continue;
        }
        // ESC and C-x start the shells' prefixed keys (ESC C-j, C-x C-e and
        // the keyboard macros), a byte above 127 is ESC and a key where the
        // shell's locale is not UTF-8, and TAB's completion runs what the
        // line's substitutions and glob qualifiers name.
        if (c == 0x1b || c == 0x18 || c == 0x09 || c >= 0x80)
            return {i, FilteredKey::kRefused};
        // C-d where the terminal's keys are unknown, the C-v quoted insert,
        // C-], C-^, C-_ and NUL.
        return {i, FilteredKey::kUnclassified};
    }
    return {};
}

namespace {

template <class Signal, class Dest, class Method>
void connectOnMain(Signal& signal, Dest* dest, Method method, ev::Context* context)
{
    if (context != nullptr)
        signal.connect(dest, method, sigslot::detail::DelegatingConnectionType{false, context->callDelegator()});
    else
        signal.connect(dest, method);
}

} // namespace

RemoteShellProcessClient::RemoteShellProcessClient(std::unique_ptr<RemoteShellProcess> process_,
                                                   std::unique_ptr<RemoteShellViewer> viewer, ev::Context* context_)
    : process(std::move(process_))
    , viewerAddress(viewer->peerAddress())
    , activeViewer(viewer->getSessionNumber())
    , context(context_)
{
    RS_TRACE_SCOPE("RemoteShellProcessClient", BC_RS, BL_DBG1);
    process->connectionStatus.connect(this, &RemoteShellProcessClient::onShellConnectionStatus);
    process->started.connect(this, &RemoteShellProcessClient::onShellStarted);
    process->output.connect(this, &RemoteShellProcessClient::onReceivedShellData);
    process->sizeChanged.connect(this, &RemoteShellProcessClient::onShellEventSizeChanged);
    connectOnMain(process->aboutToEnd, this, &RemoteShellProcessClient::onReadShellAboutToEnd, context);
    addViewer(std::move(viewer));
}

RemoteShellProcessClient::~RemoteShellProcessClient()
{
    // No queued delegated call reaches the hub from here on.
    disconnect_all();
    stopAll();
    commandFilter.reset();
    {
        CMutexLocker lock(viewerLock);
        while (!viewers.empty())
            viewers.pop_front();
        retired.clear();
    }
    {
        CMutexLocker lock(observerLock);
        recorder = nullptr;
        for (auto& observer : observers)
            observer.reset();
        observers.clear();
    }
    scriptHandler.reset();
    process.reset();
}

void RemoteShellProcessClient::addViewer(std::unique_ptr<RemoteShellViewer> viewer)
{
    RS_TRACE_SCOPE("addViewer", BC_RS, BL_DBG1);
    CMutexLocker lock(viewerLock);
    viewer->receivedKeyInput.connect(this, &RemoteShellProcessClient::onReceivedViewerKeyInput);
    viewer->receivedWindowSize.connect(this, &RemoteShellProcessClient::onReceivedViewerWindowSize);
    viewer->receivedScrollPosition.connect(this, &RemoteShellProcessClient::onReceivedViewerScrollPosition);
    viewer->receivedExecuteNamedAction.connect(this, &RemoteShellProcessClient::onReceivedViewerExecuteNamedAction);
    viewer->receivedWindowsContentsRequest.connect(this,
                                                   &RemoteShellProcessClient::onReceivedViewerWindowsContentsRequest);
    connectOnMain(viewer->disconnected, this, &RemoteShellProcessClient::onViewerDisconnected, context);
    viewers.push_back(std::move(viewer));
}

void RemoteShellProcessClient::removeViewer(SessionNumber number)
{
    RS_TRACE_SCOPE("removeViewer", BC_RS, BL_DBG1);
    std::shared_ptr<RemoteShellViewer> removed;
    bool empty = false;
    {
        CMutexLocker lock(viewerLock);
        auto it = std::find_if(viewers.begin(), viewers.end(),
                               [&](const std::shared_ptr<RemoteShellViewer>& v) { return v->getSessionNumber() == number; });
        if (it != viewers.end()) {
            removed = std::move(*it);
            viewers.erase(it);
        }
        empty = viewers.empty();
    }
    // Stopped outside the lock: the viewer waits for its reader, and its
    // closed stream ends a write of the process thread.
    if (removed)
        removed->StreamReaderThread::stop();
    std::vector<std::shared_ptr<RemoteShellViewer>> gone;
    {
        CMutexLocker lock(viewerLock);
        if (removed)
            retired.push_back(std::move(removed));
        for (auto it = retired.begin(); it != retired.end();) {
            if (it->use_count() == 1) {
                gone.push_back(std::move(*it));
                it = retired.erase(it);
            } else {
                ++it;
            }
        }
    }
    gone.clear();
    if (empty)
        requestStopAll();
}

void RemoteShellProcessClient::addCommandObserver(std::unique_ptr<ShellCommandObserver> observer)
{
    RS_TRACE_SCOPE("addCommandObserver", BC_RS, BL_DBG1);
    CMutexLocker lock(observerLock);
    ShellCommandObserver* o = observer.get();
    shellOutput.connect(o, [o](RemoteShellProcess* p, const std::shared_ptr<const std::string>& chunk) {
        o->shellOutput.emit(p, chunk);
    });
    inputReceived.connect(o, [o](RemoteShellProcess* p, const std::string& input, const RemoteShellViewer& v) {
        o->inputReceived.emit(p, input, v);
    });
    lineEntered.connect(o, [o](RemoteShellProcess* p, const RemoteShellViewer& v) { o->lineEntered.emit(p, v); });
    windowSizeChanged.connect(o, [o](RemoteShellProcess* p, int rows, int columns) {
        o->windowSizeChanged.emit(p, rows, columns);
    });
    observers.push_back(std::move(observer));
}

void RemoteShellProcessClient::setRecorder(std::unique_ptr<ShellCommandObserver> newRecorder)
{
    {
        CMutexLocker lock(observerLock);
        if (recorder != nullptr) {
            auto it = std::find_if(observers.begin(), observers.end(),
                                   [&](const std::unique_ptr<ShellCommandObserver>& o) { return o.get() == recorder; });
            if (it != observers.end())
                observers.erase(it);
        }
        recorder = newRecorder.get();
    }
    addCommandObserver(std::move(newRecorder));
}

void RemoteShellProcessClient::setScriptHandler(std::unique_ptr<ScriptHandler> handler)
{
    scriptHandler = std::move(handler);
    if (scriptHandler)
        scriptHandler->runScript.connect(this, &RemoteShellProcessClient::onRunScript);
}

void RemoteShellProcessClient::setCommandFilter(std::unique_ptr<ShellCommandFilter> filter)
{
    commandFilter = std::move(filter);
    if (commandFilter)
        commandFilter->followTypedKeys();
}

RemoteShellProcessClient::SessionNumber RemoteShellProcessClient::getActiveViewer()
{
    CMutexLocker lock(viewerLock);
    return activeViewer;
}

void RemoteShellProcessClient::stopAll()
{
    // The viewers first: their closed streams end a write of the process
    // thread that the process's stop then waits for.
    for (auto& viewer : viewerList())
        viewer->StreamReaderThread::stop();
    process->stop();
}

std::vector<std::shared_ptr<RemoteShellViewer>> RemoteShellProcessClient::viewerList()
{
    CMutexLocker lock(viewerLock);
    return {viewers.begin(), viewers.end()};
}

void RemoteShellProcessClient::requestStopAll()
{
    // A script types under the viewer lock: its thread stops everything
    // once it has let go of the lock.
    if (scriptThread.load() == std::this_thread::get_id()) {
        stopPending = true;
        return;
    }
    stopAll();
}

void RemoteShellProcessClient::onShellConnectionStatus(RemoteShellConnectionStatus status)
{
    sendToViewers(std::make_shared<RemoteShellConnectionStatusMessage>(static_cast<int>(status)));
}

void RemoteShellProcessClient::onShellStarted(RemoteShellProcess*)
{
    CMutexLocker lock(viewerLock);
    for (auto& viewer : viewers)
        viewer->start(kViewerStackSize);
}

void RemoteShellProcessClient::onReceivedShellData(RemoteShellProcess* p, std::shared_ptr<const std::string> chunk)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    // The filter first: keys a console types once it has seen this output
    // are judged on a screen that shows it.
    if (commandFilter) {
        commandFilter->receiveShellOutput(chunk->data(), chunk->size());
        lastOutputTime.store(clocks::monotonicMs());
    }
    sendToViewers(std::make_shared<RemoteShellDataMessage>(*chunk));
    shellOutput.emit(p, chunk);
}

void RemoteShellProcessClient::onShellEventSizeChanged(RemoteShellProcess* p, int rows, int columns)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    sendToViewers(std::make_shared<RemoteShellWindowSizeMessage>(rows, columns));
    windowSizeChanged.emit(p, rows, columns);
}

void RemoteShellProcessClient::onReadShellAboutToEnd(RemoteShellProcess*)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    stopAll();
}

void RemoteShellProcessClient::onReceivedViewerKeyInput(std::shared_ptr<RemoteShellKeyInputMessage const> message,
                                                        RemoteShellViewer& viewer)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    handleInput(message->getInput(), viewer);
}

void RemoteShellProcessClient::onReceivedViewerWindowSize(std::shared_ptr<RemoteShellWindowSizeMessage const> message)
{
    RS_TRACE_SCOPE("onReceivedViewerWindowSize", BC_RS, BL_DBG1);
    const int rows = static_cast<int>(message->getRows());
    const int columns = static_cast<int>(message->getColumns());
    // The filter's screen takes the size first, so the shell's output at the
    // new size is read at it. A process that takes no size is ending.
    if (commandFilter && !commandFilter->resize(rows, columns)) {
        BLOG_PRINTF(BC_RS, BL_WARNING, "window size %d x %d refused: the command filter cannot follow it\n", rows,
                    columns);
        return;
    }
    if (!process->setWindowSize(rows, columns))
        return;
    windowSizeChanged.emit(process.get(), rows, columns);
    sendToViewers(std::make_shared<RemoteShellWindowSizeMessage>(rows, columns));
}

void RemoteShellProcessClient::onReceivedViewerScrollPosition(
    std::shared_ptr<RemoteShellScrollPositionMessage const> message)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    process->setScrollPosition(static_cast<int>(message->getPosition()), static_cast<int>(message->getRange()));
}

void RemoteShellProcessClient::onReceivedViewerExecuteNamedAction(
    std::shared_ptr<RemoteShellExecuteNamedActionMessage const> message)
{
    RS_TRACE_SCOPE("onReceivedViewerExecuteNamedAction", BC_RS, BL_DBG1);
    const std::string name = message->getNamedAction();
    process->executeNamedAction(name);
    if (name == "resetTerminal" && commandFilter)
        commandFilter->resetTerminal();
}

void RemoteShellProcessClient::onReceivedViewerWindowsContentsRequest(
    std::shared_ptr<RemoteShellWindowsContentsRequestMessage const> message)
{
    RS_TRACE_SCOPE("onReceivedViewerWindowsContentsRequest", BC_RS, BL_DBG1);
    process->requestWindowsContents(message->getResponseAddress());
}

void RemoteShellProcessClient::onViewerDisconnected(RemoteShellViewer* viewer)
{
    RS_TRACE_SCOPE("onViewerDisconnected", BC_RS, BL_DBG1);
    removeViewer(viewer->getSessionNumber());
}

RemoteShellProcessClient::SessionNumber RemoteShellProcessClient::sessionNumberFromText(const std::string& text)
{
    return SessionNumber::fromString(text);
}

RemoteShellProcessClient::InputTurn::InputTurn(RemoteShellProcessClient& hub_)
    : hub(hub_)
{
    hub.inputLock.trylock(-1);
    ++hub.inputDepth;
}

RemoteShellProcessClient::InputTurn::~InputTurn()
{
    const bool stop = --hub.inputDepth == 0 && hub.stopAfterInput;
    if (stop)
        hub.stopAfterInput = false;
    hub.inputLock.unlock();
    if (stop)
        hub.requestStopAll();
}

void RemoteShellProcessClient::onRunScript(ScriptHandler* handler, std::string memberNumber, std::string, std::string script,
                                           bool)
{
    RS_TRACE_SCOPE("onRunScript", BC_RS, BL_DBG1);
    {
        // The input lock before the viewer lock, as everywhere.
        InputTurn turn(*this);
        CMutexLocker lock(viewerLock);
        const std::thread::id outer = scriptThread.exchange(std::this_thread::get_id());
        std::replace(script.begin(), script.end(), '\n', '\r');
        const std::string typed = script.substr(0, script.find('\0'));
        const SessionNumber number = sessionNumberFromText(memberNumber);
        for (auto& viewer : viewers) {
            if (!(viewer->getSessionNumber() == number))
                continue;
            if (!commandFilter)
                handleInput(typed, *viewer);
            else if (!typeFilteredScript(typed, *viewer) && handler != nullptr)
                handler->errorText = "the shell's command filter refused a line of the script";
        }
        scriptThread.store(outer);
        if (outer != std::thread::id())
            return; // a script inside a script: the outer one stops
    }
    if (stopPending) {
        stopPending = false;
        stopAll();
    }
}

void RemoteShellProcessClient::waitForEcho()
{
    for (int i = 0;
         i < echoWaitSleeps && (lastInputTime.load() > lastOutputTime.load() || !commandFilter->showsTypedLine()); ++i)
        clocks::sleep(clocks::Sec(0), kEchoWaitSleepMs);
}

void RemoteShellProcessClient::handleInput(std::string input, const RemoteShellViewer& viewer)
{
    BLOG_TRACE(BC_RS, BL_DBG3);
    // Each pass is one handling of what is left; a loop, not recursion, so
    // long pasted input never runs deep.
    size_t from = 0;
    while (from < input.size() || (from == 0 && input.empty())) {
        if (stopping.load())
            return;
        const std::string rest = input.substr(from);
        noteActiveViewer(viewer);
        inputReceived.emit(process.get(), rest, viewer);
        if (!commandFilter) {
            InputTurn turn(*this);
            size_t at = rest.find('\r');
            if (at == std::string::npos)
                at = rest.find('\n');
            if (at == 0)
                lineEntered.emit(process.get(), viewer);
            // From a terminator on, the whole rest goes in one write.
            const size_t length = at == 0 ? rest.size() : std::min(at, rest.size());
            writeToShell(rest.data(), length);
            if (at == 0 || at == std::string::npos)
                return;
            from += length;
            continue;
        }
        // The modes at a write, and the record's reading of them.
        bool editorReads = false;
        const auto classify = [&](ShellCommandFilter::KeyReading& reading) {
            const RemoteShellProcess::TerminalKeys keys = process->terminalKeys();
            editorReads = !keys.canonical && keys.editorReads;
            // An interrupt the line may outlive empties nothing.
            reading = commandFilter->keyReading({keys.canonical, keys.erase, keys.kill,
                                                 keys.interruptKeepsLine ? -1 : keys.interrupt, keys.editorInterrupt,
                                                 keys.editorReads});
            return findFilteredByte(rest, keys, reading.canonical);
        };
        ShellCommandFilter::KeyReading reading;
        // The echo wait before a byte the filter judges, outside the turn:
        // other keys and the output go on meanwhile.
        const FilteredKey probe = classify(reading);
        if (probe.at == 0 && probe.kind == FilteredKey::kLineEnd)
            lineEntered.emit(process.get(), viewer);
        if (probe.at == 0 && probe.kind != FilteredKey::kRefused)
            waitForEcho();
        InputTurn turn(*this);
        // Read again under the turn: another console's line end, or the
        // shell, may have changed how the keys are read.
        const FilteredKey key = classify(reading);
        if (key.at != 0) {
            const size_t length = std::min(key.at, rest.size());
            commandFilter->keysTyped(std::string_view(rest.data(), length), reading);
            writeToShell(rest.data(), length);
            if (key.at == std::string::npos)
                return;
            from += length;
            continue;
        }
        bool pass = false;
        if (key.kind == FilteredKey::kRefused) {
            BLOG_PRINTF(BC_RS, BL_WARNING, "DENY: key 0x%02x is not passed to a filtered shell\n",
                        static_cast<unsigned>(static_cast<unsigned char>(rest[0])));
        } else {
            // A key that is no line end but may act as one runs only where
            // no line is pending.
            pass = key.kind == FilteredKey::kLineEnd ? commandFilter->checkLine(editorReads)
                                                     : commandFilter->atEmptyPrompt(editorReads);
        }
        if (pass) {
            // Only carriage return and line feed leave the line empty.
            if (key.kind != FilteredKey::kLineEnd || (rest[0] != '\r' && rest[0] != '\n'))
                commandFilter->keysTyped();
            writeToShell(rest.data(), 1);
        } else {
            SessionNumber number = viewer.getSessionNumber();
            commandBlocked.emit(process.get(), number);
        }
        from += 1;
    }
}

void RemoteShellProcessClient::noteActiveViewer(const RemoteShellViewer& viewer)
{
    CMutexLocker lock(viewerLock);
    for (auto& v : viewers) {
        if (v->getSessionNumber() == viewer.getSessionNumber()) {
            if (!(v->getSessionNumber() == activeViewer)) {
                const SessionNumber previous = activeViewer;
                activeViewer = v->getSessionNumber();
                activeViewerChanged.emit(process.get(), previous, activeViewer);
            }
            break;
        }
    }
}

bool RemoteShellProcessClient::typeFilteredScript(const std::string& script, const RemoteShellViewer& viewer)
{
    bool allTyped = true;
    // The script is typed under the viewer lock, so no echo reaches the
    // filter before a line's end: each line goes whole, with its line end,
    // once the filter has judged its text.
    size_t from = 0;
    for (size_t end; (end = script.find('\r', from)) != std::string::npos && !stopping.load(); from = end + 1) {
        const std::string line = script.substr(from, end - from);
        noteActiveViewer(viewer);
        inputReceived.emit(process.get(), script.substr(from), viewer);
        lineEntered.emit(process.get(), viewer);
        InputTurn turn(*this);
        if (commandFilter->checkScriptLine(line)) {
            const std::string bytes = line + '\r';
            writeToShell(bytes.data(), bytes.size());
        } else {
            allTyped = false;
            commandBlocked.emit(process.get(), viewer.getSessionNumber());
        }
    }
    // Text left without a line end waits in the line, as typed keys do.
    if (from < script.size() && !stopping.load())
        handleInput(script.substr(from), viewer);
    return allTyped;
}

void RemoteShellProcessClient::writeToShell(const char* data, size_t length)
{
    const int64_t deadline = clocks::monotonicMs() + kWriteBoundMs;
    size_t done = 0;
    int result = 0;
    while (done < length) {
        const int64_t left = deadline - clocks::monotonicMs();
        if (left <= 0)
            break;
        process->setWriteWaitMs(left);
        result = process->write(data + done, static_cast<int>(std::min<size_t>(length - done, 1 << 30)));
        if (result < 0)
            break;
        if (result == 0) {
            // The process waited for room already; a stub that does not is
            // kept from spinning.
            clocks::sleep(clocks::Sec(0), 1);
            continue;
        }
        done += static_cast<size_t>(result);
    }
    process->setWriteWaitMs(-1);
    lastInputTime.store(clocks::monotonicMs());
    if (result < 0) {
        BLOG_PRINTF(BC_RS, BL_INFO, "Received %d from attempting to write to shell, now closing.\n", result);
        stopping.store(true);
        stopAfterInput = true;
        return;
    }
    if (done < length)
        BLOG_PRINTF(BC_RS, BL_INFO, "shell took no input for %lld ms: dropped %zu bytes of input\n",
                    static_cast<long long>(kWriteBoundMs), length - done);
}

void RemoteShellProcessClient::sendToViewers(std::shared_ptr<RemoteShellMessage const> message)
{
    for (auto& viewer : viewerList())
        viewer->sendMessage(message);
}
