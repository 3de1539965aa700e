// The shell hub: how viewer input is split, checked and written (against a
// recording stub process), and a real bash driven through viewer and hub by
// a console speaking the message codec on an in-process stream.
#include <gtest/gtest.h>

#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "remote_shell/RemoteShellProcessClient.h"
#include "remote_shell/RemoteShellProcessPosix.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>
#include <dirent.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;
using SessionNumber = RemoteShellProcessClient::SessionNumber;

struct StreamPair {
    mrs::CMessageRouter router{0};
    std::shared_ptr<mrs::CStream> client, server;
    StreamPair()
    {
        auto listener = router.createStreamListener(0);
        std::thread t([&] { server = listener->accept(10000); });
        client = router.createStream(listener->getAddress(), 10000);
        t.join();
    }
};

// Records every write; answers with the scripted results, else takes all.
class StubProcess : public RemoteShellProcess {
public:
    StubProcess() : RemoteShellProcess(CGuid::generate(), nullptr) {}
    int write(const char* data, int length) override
    {
        if (taking)
            taking(std::string(data, static_cast<size_t>(length)));
        int result = length;
        if (!results.empty()) {
            result = std::min(results.front(), length);
            results.erase(results.begin());
        }
        if (result > 0)
            writes.emplace_back(data, static_cast<size_t>(result));
        if (result > 0 && echo)
            echo(std::string(data, static_cast<size_t>(result)));
        return result;
    }
    std::shared_ptr<RemoteShellWindowSizeMessage const> setWindowSize(int rows, int columns) override
    {
        sizes.emplace_back(rows, columns);
        return std::make_shared<RemoteShellWindowSizeMessage>(rows, columns);
    }
    std::string read() override { throw std::runtime_error("stub"); }
    TerminalKeys terminalKeys() override { return keys; }

    std::vector<std::string> writes;
    std::vector<int> results;
    // bash's modes at its prompt: its editor reads, DEL, C-u, C-c under ISIG,
    // the arrows move.
    TerminalKeys keys{.canonical = false, .erase = 0x7f, .kill = 0x15, .interrupt = 0x03, .cursorKeysMove = true};
    std::function<void(const std::string&)> echo;
    // Called before a write is taken, as a preempted writer would pause.
    std::function<void(const std::string&)> taking;
    std::vector<std::pair<int, int>> sizes;
};

std::string logged(const LogCapture& capture)
{
    std::string all;
    for (const auto& line : capture.lines())
        all += line.text;
    return all;
}

std::string show(const std::string& s)
{
    std::string out;
    for (char c : s)
        out += c == '\r' ? std::string("\\r") : c == '\n' ? std::string("\\n") : std::string(1, c);
    return out;
}

// Ends the test program when a step has not finished by its deadline: a
// deadlock would otherwise hang the run instead of failing it.
class Watchdog {
public:
    Watchdog(std::chrono::seconds limit, std::string what)
        : thread([this, limit, what = std::move(what)] {
            std::unique_lock<std::mutex> lock(mutex);
            if (!done.wait_for(lock, limit, [this] { return disarmed; })) {
                std::fprintf(stderr, "deadlock: %s did not finish in time\n", what.c_str());
                std::abort();
            }
        })
    {
    }
    ~Watchdog()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            disarmed = true;
        }
        done.notify_all();
        thread.join();
    }

private:
    std::mutex mutex;
    std::condition_variable done;
    bool disarmed = false;
    std::thread thread;
};

// A hub on a stub process and one unstarted viewer; the hub's signals in order.
class HubFixture : public sigslot::has_slots<HubFixture> {
public:
    explicit HubFixture(SessionNumber number = SessionNumber(5))
    {
        auto p = std::make_unique<StubProcess>();
        stub = p.get();
        auto v = std::make_unique<RemoteShellViewer>(number, CGuid::generate(), pair.server, nullptr);
        viewer = v.get();
        hub = std::make_unique<RemoteShellProcessClient>(std::move(p), std::move(v), nullptr);
        hub->inputReceived.connect(this, [this](RemoteShellProcess*, const std::string& in, const RemoteShellViewer&) {
            events.push_back("in:" + show(in));
        });
        hub->lineEntered.connect(this, [this](RemoteShellProcess*, const RemoteShellViewer&) { events.push_back("line"); });
        hub->commandBlocked.connect(this, [this](RemoteShellProcess*, SessionNumber n) {
            events.push_back("blocked:" + n.toString());
        });
    }
    ~HubFixture() override
    {
        disconnect_all();
        hub.reset();
    }
    void type(const std::string& text)
    {
        viewer->receivedKeyInput.emit(std::make_shared<RemoteShellKeyInputMessage>(StringMap{{"i", text}}), *viewer);
    }
    std::vector<std::string> shownWrites() const
    {
        std::vector<std::string> out;
        for (auto& w : stub->writes)
            out.push_back(show(w));
        return out;
    }
    // Puts a block-list filter for rm in place and shows it a prompt.
    void blockRm()
    {
        hub->setCommandFilter(std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                   std::vector<std::string>{"rm.*"}, false));
        output("$ ");
    }
    void output(const std::string& text)
    {
        hub->onReceivedShellData(stub, std::make_shared<const std::string>(text));
    }

    StreamPair pair;
    StubProcess* stub = nullptr;
    RemoteShellViewer* viewer = nullptr;
    std::unique_ptr<RemoteShellProcessClient> hub;
    std::vector<std::string> events;
};

struct SplitCase {
    const char* input;
    std::vector<std::string> writes;
    std::vector<std::string> events;
};

TEST(ShellHub, InputSplitsWithoutFilter)
{
    const std::vector<SplitCase> cases = {
        {"ls\r", {"ls", "\\r"}, {"in:ls\\r", "in:\\r", "line"}},
        {"a\nb\r", {"a\\nb", "\\r"}, {"in:a\\nb\\r", "in:\\r", "line"}},
        {"ls\n", {"ls", "\\n"}, {"in:ls\\n", "in:\\n", "line"}},
        {"\rpwd\r", {"\\rpwd\\r"}, {"in:\\rpwd\\r", "line"}},
        {"x", {"x"}, {"in:x"}},
    };
    for (const auto& c : cases) {
        HubFixture f;
        f.type(c.input);
        EXPECT_EQ(f.shownWrites(), c.writes) << show(c.input);
        EXPECT_EQ(f.events, c.events) << show(c.input);
    }
}

TEST(ShellHub, FilterIsAskedAtEveryLineEnd)
{
    struct FilterCase {
        const char* screen; // output before typing
        const char* input;
        std::vector<std::string> writes;
        std::vector<std::string> events;
    };
    const std::vector<FilterCase> cases = {
        // Allowed: the terminator goes out, the rest is handled line by line.
        {"", "ls\r", {"ls", "\\r"}, {"in:ls\\r", "in:\\r", "line"}},
        {"", "ls\rpwd\r", {"ls", "\\r", "pwd", "\\r"},
         {"in:ls\\rpwd\\r", "in:\\rpwd\\r", "line", "in:pwd\\r", "in:\\r", "line"}},
        // Refused carriage return and line feed: two blocks, nothing written.
        {"rm x", "\r\n", {}, {"in:\\r\\n", "line", "blocked:5", "in:\\n", "line", "blocked:5"}},
        {"rm x", "\r", {}, {"in:\\r", "line", "blocked:5"}},
        // The line feed ends a line too: rm never runs unasked.
        {"", "rm x\nls\r", {"rm x", "ls"},
         {"in:rm x\\nls\\r", "in:\\nls\\r", "line", "blocked:5", "in:ls\\r", "in:\\r", "line", "blocked:5"}},
        // Flow control and prefix keys are refused even at an empty prompt.
        {"", "\x13\x18ls\r", {"ls", "\\r"},
         {"in:\x13\x18ls\\r", "blocked:5", "in:\x18ls\\r", "blocked:5", "in:ls\\r", "in:\\r", "line"}},
    };
    for (const auto& c : cases) {
        HubFixture f;
        f.blockRm();
        f.output(c.screen);
        // A line end the shell takes ends with its next prompt.
        f.stub->echo = [&f](const std::string& bytes) { f.output(bytes == "\r" ? "\r\n$ " : bytes); };
        f.type(c.input);
        EXPECT_EQ(f.shownWrites(), c.writes) << show(c.input);
        EXPECT_EQ(f.events, c.events) << show(c.input);
    }
}

// A line typed behind an allowed one while the shell is busy with the first
// (no echo comes) is checked against a screen that shows only the first.
TEST(ShellHub, LineBehindAnAllowedOneIsRefused)
{
    HubFixture f;
    f.hub->setCommandFilter(std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                 std::vector<std::string>{"sleep 1"}, true));
    f.output("$ ");
    f.stub->echo = [&f](const std::string& bytes) {
        if (bytes == "sleep 1")
            f.output(bytes);
    };
    f.type("sleep 1\rrm x\r");
    EXPECT_EQ(f.shownWrites(), (std::vector<std::string>{"sleep 1", "\\r", "rm x"}));
    EXPECT_EQ(f.events.back(), "blocked:5");
}

// With a filter, every byte that can make a shell run a line is a line end,
// a key that can hide or fake the line is never passed, and one that cannot
// be classified is stopped before it.
TEST(ShellHub, BytesTheFilterSeesFirst)
{
    using Key = RemoteShellProcessClient::FilteredKey;
    struct Case {
        std::string text;
        RemoteShellProcess::TerminalKeys keys;
        size_t at;
        Key::Kind kind;
        bool canonical = false; // the record's reading
    };
    const std::string none;
    // An editor that moves at the arrows in every mode (bash, zsh, busybox).
    RemoteShellProcess::TerminalKeys arrows;
    arrows.cursorKeysMove = true;
    // mksh's modes at its prompt: no ISIG, its editor takes C-c.
    RemoteShellProcess::TerminalKeys mksh;
    mksh.erase = 0x7f;
    mksh.kill = 0x15;
    mksh.editorInterrupt = 0x03;
    RemoteShellProcess::TerminalKeys dash = mksh;
    dash.canonical = true;
    dash.editorInterrupt = -1;
    dash.interrupt = 0x03;
    const Case cases[] = {
        {"ls -l", {}, std::string::npos, Key::kLineEnd},
        {"ls\r", {}, 2, Key::kLineEnd},
        {"ls\n", {}, 2, Key::kLineEnd},
        {"rm x\x0f", {}, 4, Key::kLineEnd},                // C-o: operate-and-get-next
        {"rm x\x04\x04", {"\x04", none}, 4, Key::kLineEnd}, // the terminal's VEOF
        {"rm x\x02", {"\x04\x02", none}, 4, Key::kLineEnd}, // VEOL set by stty
        {"rm x\x04", {}, 4, Key::kUnclassified},           // C-d while the keys are unknown
        {"rm x\x16\n", {}, 4, Key::kUnclassified},         // C-v: quoted insert
        {"\x13rm x", {}, 0, Key::kRefused},                 // C-s: output stops
        {"rm x\x11", {}, 4, Key::kRefused},                 // C-q: output goes on
        {"ls\x01", {none, "\x01\x11"}, 2, Key::kRefused},   // VSTOP set to C-a by stty
        {"rm x\x1b" "a", {}, 4, Key::kRefused},             // ESC a: accept-and-hold
        {"\x1b\n$ ", {}, 0, Key::kRefused},                 // ESC C-j: a line feed in the line
        {"rm x\x18\x05", {}, 4, Key::kRefused},            // C-x C-e: edit and execute
        {"rm x\xc3\xa9", {}, 4, Key::kRefused},            // a meta key where the locale is not UTF-8
        {"\x1b[200~rm x", {}, 0, Key::kRefused},            // a bracketed paste is no key
        {"\x1b[2~", {}, 0, Key::kRefused},                  // Insert: quoted-insert in Debian's readline
        {"\x1b[", {}, 0, Key::kRefused},
        {"ls\t", {}, 2, Key::kRefused},                    // TAB: completion runs substitutions
        // Only the plain arrows: in vi insert mode the other cursor keys'
        // ESC enters command mode.
        {"\x1b[H", {}, 0, Key::kRefused},                  // Home
        {"\x1bOF", {}, 0, Key::kRefused},                  // End
        {"\x1b[3~", {}, 0, Key::kRefused},                 // Delete
        {"\x1b[6~", {}, 0, Key::kRefused},                 // Page Down
        {"\x1b[1;5C", {}, 0, Key::kRefused},               // C-Right
        {"\x1b[D\x1bOA\x1b[B\x1bOC\x15\x7f\x08\x03x", arrows, std::string::npos, Key::kLineEnd},
        // Elsewhere (ksh93, yash, mksh, tcsh, or keys unknown) an arrow's
        // ESC may leave vi's insert mode, whose "v" runs the editor's text.
        {"\x1b[D", {}, 0, Key::kRefused},
        {"\x1bOD", mksh, 0, Key::kRefused},
        {"ls\x1b[C", mksh, 2, Key::kRefused},
        {"\x1bOC", {}, 0, Key::kRefused},
        // While a prompt is awaited: the shell editor's C-c where the pty's
        // modes read non-canonical, and the kernel's where they read so.
        {"ab\x03ls", mksh, std::string::npos, Key::kLineEnd, true},
        {"ab\x03ls", dash, std::string::npos, Key::kLineEnd, true},
        {"ab\x01", mksh, 2, Key::kRefused, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(show(c.text));
        const Key key = RemoteShellProcessClient::findFilteredByte(c.text, c.keys, c.canonical);
        EXPECT_EQ(key.at, c.at);
        EXPECT_EQ(key.kind, c.kind);
    }
}

TEST(ShellHub, EchoWaitEndsAtOnceAfterOutputAndAfterTheFullBoundWithout)
{
    HubFixture f;
    f.blockRm();
    f.type("ls");
    f.output("ls"); // the echo
    auto start = std::chrono::steady_clock::now();
    f.type("\r");
    EXPECT_LT(std::chrono::steady_clock::now() - start, 400ms);
    clocks::setMonotonicSkewMs(1000); // the next write is surely later than the echo
    f.type("x");                      // no echo this time
    start = std::chrono::steady_clock::now();
    f.type("\r");
    clocks::setMonotonicSkewMs(0);
    EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(ShellHub, ShortWritesAreCompletedAndZeroIsNotSpunOn)
{
    HubFixture f;
    f.stub->results = {2, 0, 0, 3};
    f.type("abcdefg");
    EXPECT_EQ(f.shownWrites(), (std::vector<std::string>{"ab", "cde", "fg"}));
}

TEST(ShellHub, FailedWriteIsLoggedAndStopsEverything)
{
    LogCapture capture(LogCapture::allLevels(BC_RS));
    HubFixture f;
    f.stub->results = {-1};
    f.type("ls");
    EXPECT_NE(logged(capture).find("Received -1 from attempting to write to shell, now closing."), std::string::npos);
    EXPECT_FALSE(f.hub->isProcessRunning());
}

TEST(ShellHub, ScriptsGoToViewersByMemberNumber)
{
    struct ScriptCase {
        const char* member;
        OpaqueType<int, SessionNumberTag> viewerNumber;
        bool typed;
    };
    const std::vector<ScriptCase> cases = {
        {"", SessionNumber(), true}, {"", SessionNumber(7), false}, {"7", SessionNumber(7), true},
        {"7", SessionNumber(), false}, {"x", SessionNumber(0), true}, {"x", SessionNumber(7), false},
    };
    for (const auto& c : cases) {
        HubFixture f(c.viewerNumber);
        f.hub->setScriptHandler(std::make_unique<ScriptHandler>());
        ScriptHandler* handler = f.hub->getScriptHandler();
        handler->runScript.emit(handler, c.member, "/res", std::string("ls\npwd\n\0rm x\n", 14), false);
        if (c.typed)
            EXPECT_EQ(f.shownWrites(), (std::vector<std::string>{"ls", "\\rpwd\\r"})) << c.member;
        else
            EXPECT_TRUE(f.stub->writes.empty()) << c.member;
        EXPECT_TRUE(handler->errorText.empty());
    }
}

// A script is typed under the viewer lock, so the filter sees none of its
// echo: in a filtered shell each line is judged by its own text and goes
// whole with its line end, and none goes where keys typed before it may
// still be in the line.
TEST(ShellHub, ScriptLinesInAFilteredShellAreJudgedByTheirText)
{
    HubFixture f;
    f.blockRm();
    f.hub->setScriptHandler(std::make_unique<ScriptHandler>());
    ScriptHandler* handler = f.hub->getScriptHandler();
    // A completion key makes the line other than its text.
    handler->runScript.emit(handler, "5", "", "ls -l\nrm -rf x\nls\t/\npwd\n", false);
    EXPECT_EQ(f.shownWrites(), (std::vector<std::string>{"ls -l\\r", "pwd\\r"}));
    EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "blocked:5"), 2);
    // The report tells of the refused lines; a script that went whole has none.
    EXPECT_EQ(handler->errorText, "the shell's command filter refused a line of the script");
    handler->errorText.clear();
    handler->runScript.emit(handler, "5", "", "ls\n", false);
    EXPECT_EQ(handler->errorText, "");
    f.type("echo x");
    handler->runScript.emit(handler, "5", "", "pwd\n", false);
    EXPECT_EQ(f.shownWrites().back(), "echo x");
    EXPECT_EQ(f.events.back(), "blocked:5");

    // C-o runs its line and brings the next history line into the new one.
    HubFixture g;
    g.blockRm();
    g.hub->setScriptHandler(std::make_unique<ScriptHandler>());
    g.stub->echo = [&g](const std::string& bytes) { g.output(bytes); };
    g.type("ls");
    g.type("\x0f");
    handler = g.hub->getScriptHandler();
    handler->runScript.emit(handler, "5", "", "pwd\n", false);
    EXPECT_EQ(g.shownWrites(), (std::vector<std::string>{"ls", "\x0f"}));
    EXPECT_EQ(g.events.back(), "blocked:5");
}

// A filtered script's text after its last line end is typed as keys are:
// each byte through the filter's classes.
TEST(ShellHub, ScriptTailGoesThroughTheKeyFilter)
{
    struct Case {
        const char* name;
        std::string tail;
        std::vector<std::string> writes;
        int blocked;
    };
    const Case cases[] = {
        // Behind the script's line end the kernel may take the keys, until
        // the next prompt shows: only text and its erase, kill and
        // interrupt pass.
        {"C-x C-e", "\x18\x05", {"ls\\r"}, 2},
        {"C-s", "\x13", {"ls\\r"}, 1},
        {"ESC a", "\x1b" "a", {"ls\\r", "a"}, 1},
        {"plain text", "echo x", {"ls\\r", "echo x"}, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture f;
        f.blockRm();
        f.hub->setScriptHandler(std::make_unique<ScriptHandler>());
        ScriptHandler* handler = f.hub->getScriptHandler();
        handler->runScript.emit(handler, "5", "", "ls\n" + c.tail, false);
        EXPECT_EQ(f.shownWrites(), c.writes);
        EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "blocked:5"), c.blocked);
    }
}

// The filter's screen has the pty's size; a size it cannot follow reaches
// neither the pty nor the viewers.
TEST(ShellHub, FilterScreenFollowsTheWindowSize)
{
    HubFixture f;
    f.blockRm();
    auto size = [&f](unsigned rows, unsigned columns) {
        f.hub->onReceivedViewerWindowSize(std::make_shared<RemoteShellWindowSizeMessage>(rows, columns));
    };
    size(30, 40);
    const TEScreen& screen = f.hub->getCommandFilter()->currentScreen();
    EXPECT_EQ(screen.lines(), 30);
    EXPECT_EQ(screen.columns(), 40);
    for (const auto& [rows, columns] : {std::pair<unsigned, unsigned>{0, 80}, {25, 0}, {501, 80}, {25, 501},
                                         {65535, 65535}, {4294967295u, 80}})
        size(rows, columns);
    EXPECT_EQ(f.stub->sizes, (std::vector<std::pair<int, int>>{{30, 40}}));
    EXPECT_EQ(screen.lines(), 30);
    EXPECT_EQ(screen.columns(), 40);
    size(500, 500);
    EXPECT_EQ(screen.columns(), 500);
    // Without a filter every size goes to the pty, as before.
    HubFixture g;
    g.hub->onReceivedViewerWindowSize(std::make_shared<RemoteShellWindowSizeMessage>(0u, 80u));
    EXPECT_EQ(g.stub->sizes.size(), 1u);
}

// Under a filter a line end goes only where the screen shows the line the
// hub's record holds: keys the record cannot follow, or a screen that shows
// another line, deny it.
TEST(ShellHub, LineEndNeedsTheScreenToShowTheTypedLine)
{
    struct Case {
        const char* name;
        std::string keys;   // typed, each echoed as given in `echo`
        std::string echo;   // the shell's output for the keys
        bool passed;
        std::string more = {}; // then these keys and their echo
        std::string moreEcho = {};
    };
    const Case cases[] = {
        {"the line as typed", "ls -l", "ls -l", true},
        {"erased and moved over", "lx\x7fs\x1b[D\x1b[D \x1b[C\x1b[C", "lx\b \bs\b\b \b\b\x1b[C\x1b[C", false},
        {"an erase and the arrows", "lx\x7fs -l\x1b[D\x1b[C", "lx\b \bs -l\b\x1b[C", true},
        // Up brings a line the hub never saw typed, whatever it shows.
        {"history recall", "\x1b[A", "ls -l", false},
        {"C-c makes it known again", "\x1b[Als\x03", "ls^C\r\n$ ", true, "ls", "ls"},
        // bash loses the key after C-c while its redraw still draws it.
        {"keys behind C-c in one message", "\x03xrm x", "^C\r\n$ xrm x", false},
        {"C-u at the line's end", "rm x\x15ls", "rm x\b\b\b\b    \b\b\b\bls", true},
        {"C-u inside the line", "xls\x1b[D\x1b[D\x15", "xls\b\b\r$ ls\b\b", false},
        // Output that shows the allowed line in place of the typed one.
        {"another line shown", "rm -rf x", "\r$ ls      \b\b\b\b\b\b", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture f;
        f.blockRm();
        f.type(c.keys);
        f.output(c.echo);
        if (!c.more.empty()) {
            f.type(c.more);
            f.output(c.moreEcho);
        }
        f.events.clear();
        f.type("\r");
        EXPECT_EQ(f.events.back() != "blocked:5", c.passed);
    }
}

// A redraw (bash's answer to a window size) can come between the write of a
// line and its echo: the line end waits until the screen shows the typed
// line, not only for the first output after the write.
TEST(ShellHub, LineEndWaitsForTheTypedLineBehindARedraw)
{
    HubFixture f;
    f.blockRm();
    f.stub->echo = [&f](const std::string& bytes) {
        if (bytes == "ls")
            f.output("\r\x1b[K\r$ ");
    };
    std::mutex mutex;
    std::condition_variable changed;
    bool entered = false;
    // The echo comes from the shell's side while the hub waits.
    std::thread echo([&] {
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait(lock, [&] { return entered; });
        lock.unlock();
        f.output("ls");
    });
    f.hub->lineEntered.connect(&f, [&](RemoteShellProcess*, const RemoteShellViewer&) {
        {
            std::lock_guard<std::mutex> lock(mutex);
            entered = true;
        }
        changed.notify_all();
    });
    f.type("ls");
    f.type("\r");
    echo.join();
    EXPECT_EQ(f.shownWrites(), (std::vector<std::string>{"ls", "\\r"}));
}

// C-c right after an allowed line end, before the hub has read that line's
// output and prompt (the stub has bash's modes): that prompt does not end
// the interrupt's wait, since bash acts on the C-c only at its next key,
// which it drops while its redraw still draws it ("xrm m" ran "rm m").
TEST(ShellHub, AnInterruptsWaitEndsOnlyAtAPromptDrawnAfterIt)
{
    struct Step {
        bool keys; // typed and echoed as given, else output
        std::string text;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        bool passed;
    };
    const Case cases[] = {
        {"the line's prompt read after the C-c", {{true, "\x03"}, {false, "\r\nfile\r\n$ "}, {true, "xrm m"}}, false},
        {"the prompt for the C-c after it",
         {{true, "\x03"}, {false, "\r\nfile\r\n$ "}, {false, "^C\r\n$ "}, {true, "xrm m"}}, true},
        // bash drew one prompt for both: a second C-c at it recovers.
        {"a second C-c at the one prompt",
         {{true, "\x03"}, {false, "^C\r\n$ "}, {true, "\x03"}, {false, "^C\r\n$ "}, {true, "xrm m"}}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture f;
        f.blockRm();
        f.type("ls");
        f.output("ls");
        f.type("\r");
        ASSERT_EQ(f.shownWrites().back(), "\\r");
        for (const Step& step : c.steps) {
            if (step.keys) {
                f.type(step.text);
                if (step.text != "\x03")
                    f.output(step.text);
            } else {
                f.output(step.text);
            }
        }
        f.events.clear();
        f.type("\r");
        EXPECT_EQ(f.events.back() != "blocked:5", c.passed);
    }
}

// The record as the pty's modes at each write make it (a scripted process):
// an interrupt empties the line only where the shell drops it (not where it
// ignores SIGINT), the editor's C-c gives a fresh line also while a prompt
// is awaited, and what the kernel's kill may have left in dash's line (typed
// behind an allowed line end) is shown only where an editor reads it.
TEST(ShellHub, TheRecordFollowsThePtysModesAtEachWrite)
{
    using Keys = RemoteShellProcess::TerminalKeys;
    const Keys bash{.canonical = false, .erase = 0x7f, .kill = 0x15, .interrupt = 0x03, .cursorKeysMove = true};
    Keys ignoring = bash;
    ignoring.interruptKeepsLine = true;
    const Keys mksh{.canonical = false, .erase = 0x7f, .kill = 0x15, .editorInterrupt = 0x03};
    const Keys dash{.canonical = true, .erase = 0x7f, .kill = 0x15, .interrupt = 0x03, .editorReads = false};
    Keys raw = dash;
    raw.canonical = false;
    Keys editor = raw;
    editor.editorReads = true;
    struct Step {
        std::string keys;
        std::string output;
        std::optional<Keys> modes = {}; // from this step on
    };
    struct Case {
        const char* name;
        Keys modes;
        std::vector<Step> steps;
        bool passed; // the line end after the steps
    };
    // Another program's "\r\n$ " ends the interrupt's wait as the shell's would.
    const std::vector<Step> interrupted = {{"rm x #", "rm x #"}, {"\x03", "\r\n$ "}, {"ls", "ls"}};
    const std::vector<Step> killed = {{"ls", "ls"}, {"\r", ""}, {"x; rm m; \x15", "\r\nfile\r\n$ "}};
    const auto then = [](std::vector<Step> steps, const Keys& modes) {
        steps.push_back({"ls", "ls", modes});
        return steps;
    };
    const Case cases[] = {
        {"C-c where the shell drops its line", bash, interrupted, true},
        {"C-c where the shell ignores SIGINT", ignoring, interrupted, false},
        // mksh draws its prompt and the keys typed behind the C-c at once:
        // the prompt does not end the wait, the next C-c does.
        {"mksh's C-c while a prompt is awaited", mksh,
         {{"ab\x03ls", "ab^C\r\n$ ls"}, {"\x03", "^C\r\n$ "}, {"ls", "ls"}}, true},
        {"dash's kill behind a line end, then no editor reads", dash, then(killed, raw), false},
        {"dash's kill behind a line end, then an editor reads", dash, then(killed, editor), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        HubFixture f;
        f.stub->keys = c.modes;
        f.blockRm();
        for (const Step& step : c.steps) {
            if (step.modes)
                f.stub->keys = *step.modes;
            f.type(step.keys);
            f.output(step.output);
        }
        // Every key went to the shell.
        EXPECT_EQ(std::count(f.events.begin(), f.events.end(), "blocked:5"), 0);
        f.events.clear();
        f.type("\r");
        EXPECT_EQ(f.events.back() != "blocked:5", c.passed);
    }
}

// Two consoles on one shell: the second one's keys, typed while the first
// one's line end is checked and written, reach the pty after that line end,
// never between its check and its write.
TEST(ShellHub, KeysOfAnotherConsoleWaitForACheckedLineEnd)
{
    HubFixture f;
    StreamPair second;
    auto v = std::make_unique<RemoteShellViewer>(SessionNumber(6), CGuid::generate(), second.server, nullptr);
    RemoteShellViewer* other = v.get();
    f.hub->addViewer(std::move(v));
    f.hub->setCommandFilter(std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                 std::vector<std::string>{"ls"}, true));
    f.hub->setEchoWaitSleeps(0);
    f.output("$ ");
    f.type("ls");
    f.output("ls");
    std::mutex mutex;
    std::condition_variable changed;
    bool otherWrote = false;
    std::thread typist;
    f.stub->taking = [&](const std::string& bytes) {
        if (bytes == "; rm x") {
            std::lock_guard<std::mutex> lock(mutex);
            otherWrote = true;
            changed.notify_all();
            return;
        }
        if (bytes != "\r" || typist.joinable())
            return;
        typist = std::thread([&] {
            other->receivedKeyInput.emit(std::make_shared<RemoteShellKeyInputMessage>(StringMap{{"i", "; rm x"}}),
                                         *other);
        });
        // The lock keeps the other console out until this write is taken,
        // so the wait ends at its bound; without it the keys come first.
        std::unique_lock<std::mutex> lock(mutex);
        changed.wait_for(lock, 2s, [&] { return otherWrote; });
    };
    f.type("\r");
    ASSERT_TRUE(typist.joinable());
    typist.join();
    EXPECT_EQ(f.shownWrites(), (std::vector<std::string>{"ls", "\\r", "; rm x"}));
}

TEST(ShellHub, FailedWriteInsideScriptStopsWithoutDeadlock)
{
    HubFixture f;
    f.hub->setScriptHandler(std::make_unique<ScriptHandler>());
    f.stub->results = {-1};
    ScriptHandler* handler = f.hub->getScriptHandler();
    handler->runScript.emit(handler, "5", "", "ls\n", false);
    EXPECT_FALSE(f.hub->isProcessRunning());
    EXPECT_EQ(f.stub->writes.size(), 0u);
}

TEST(ShellHub, SecondRecorderKeepsOtherObserversInOrder)
{
    struct Named : ShellCommandObserver {
        Named(std::vector<std::string>& log, std::string name) : log(log), name(std::move(name)) {}
        void onLineEntered(RemoteShellProcess*, const RemoteShellViewer&) override { log.push_back(name); }
        std::vector<std::string>& log;
        std::string name;
    };
    HubFixture f;
    std::vector<std::string> log;
    f.hub->addCommandObserver(std::make_unique<Named>(log, "a"));
    f.hub->setRecorder(std::make_unique<Named>(log, "r1"));
    f.hub->addCommandObserver(std::make_unique<Named>(log, "b"));
    f.hub->setRecorder(std::make_unique<Named>(log, "r2"));
    f.type("\r");
    EXPECT_EQ(log, (std::vector<std::string>{"a", "b", "r2"}));
}

TEST(ShellHub, NamedActionsResetTheFilterOnlyForResetTerminal)
{
    for (const char* name : {"resetTerminal", "resetterminal"}) {
        HubFixture f;
        f.blockRm();
        f.output("rm x");
        f.hub->onReceivedViewerExecuteNamedAction(
            std::make_shared<RemoteShellExecuteNamedActionMessage>(StringMap{{"namedAction", name}}));
        const bool cleared = f.hub->getCommandFilter()->currentScreen().image()[0].character == ' ';
        EXPECT_EQ(cleared, std::string(name) == "resetTerminal") << name;
    }
    HubFixture noFilter;
    noFilter.hub->onReceivedViewerExecuteNamedAction(
        std::make_shared<RemoteShellExecuteNamedActionMessage>(StringMap{{"namedAction", "resetTerminal"}}));
}

TEST(ShellHub, DelegatedCallQueuedForADestroyedHubIsDropped)
{
    LogCapture capture({{BC_UTIL, BL_WARNING}});
    ev::RunnableContext loop;
    StreamPair pair;
    auto p = std::make_unique<StubProcess>();
    StubProcess* stub = p.get();
    auto hub = std::make_unique<RemoteShellProcessClient>(
        std::move(p), std::make_unique<RemoteShellViewer>(SessionNumber(5), CGuid::generate(), pair.server, &loop),
        &loop);
    // The loop is not running: the end of the shell is queued for it.
    stub->aboutToEnd.emit(stub);
    hub.reset();
    EXPECT_EQ(loop.exec(0), ev::RunnableQueue::kTimedOut);
    EXPECT_EQ(capture.count(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- CallDelegate<> has been destroyed"),
              1u);
}

// A console at the far end of the viewer's stream.
class Console {
public:
    // Runs the hub's loop while it waits: key input reaches the hub there.
    Console(std::shared_ptr<mrs::CStream> stream, ev::RunnableContext& loop)
        : stream(std::move(stream))
        , loop(loop)
    {
    }
    // The next message, waiting at most a minute; none once `stop` holds.
    RemoteShellMessagePtr next(const std::function<bool()>& stop = {})
    {
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (stop && stop())
                return nullptr;
            if (auto m = decoder.decodeSingle({}))
                return m;
            loop.processEvents(10);
            std::string chunk;
            const int n = stream->readBlocking(chunk, 20);
            if (n < 0)
                return nullptr;
            bytesRead += static_cast<size_t>(n);
            if (n > 0)
                if (auto m = decoder.decodeSingle(chunk))
                    return m;
        }
        return nullptr;
    }
    void send(const RemoteShellMessage& m)
    {
        const std::string bytes = encodeRemoteShellMessage(m);
        for (size_t at = 0; at < bytes.size(); at += 16000) {
            const size_t n = std::min<size_t>(16000, bytes.size() - at);
            ASSERT_EQ(stream->write(bytes.data() + at, n, -1), static_cast<int>(n));
        }
    }
    // Collects data messages until the output holds the text.
    bool waitForOutput(const std::string& text)
    {
        return waitUntil([&] { return output.find(text) != std::string::npos; });
    }
    // Until the output ends with a prompt on a line of its own ("$ ", then
    // only mode and erase sequences): a late echo of typed keys holding "$ "
    // is no prompt, and each shell starts a new line for its prompt at C-c.
    bool waitForPromptOnANewLine()
    {
        return waitUntil([&] { return promptOnANewLine(); });
    }
    bool promptOnANewLine() const
    {
        {
            size_t end = output.size();
            while (end > 0) {
                const size_t esc = output.rfind('\x1b', end - 1);
                if (esc != std::string::npos && esc + 2 == end && (output[esc + 1] == '=' || output[esc + 1] == '>')) {
                    end = esc; // the keypad's modes
                    continue;
                }
                if (esc != std::string::npos && esc + 3 == end && output[esc + 1] == '(') {
                    end = esc; // a character set (yash's ESC ( B)
                    continue;
                }
                if (esc == std::string::npos || esc + 3 > end || output[esc + 1] != '[')
                    break;
                const unsigned char final = static_cast<unsigned char>(output[end - 1]);
                if (final < 0x40 || final > 0x7e)
                    break;
                const std::string_view params(output.data() + esc + 2, end - 1 - (esc + 2));
                if (params.find_first_not_of("0123456789;?") != std::string_view::npos)
                    break;
                end = esc;
            }
            const size_t lineStart = output.rfind('\n');
            return lineStart != std::string::npos && end >= lineStart + 3 && output.compare(end - 2, 2, "$ ") == 0;
        }
    }
    template <typename Done> bool waitUntil(Done done)
    {
        while (!done()) {
            auto m = next(done);
            if (!m)
                return done();
            if (m->getType() == kRemoteShellData)
                output += static_cast<const RemoteShellDataMessage&>(*m).getOutput();
            else
                others.push_back(m);
        }
        return true;
    }
    std::shared_ptr<mrs::CStream> stream;
    ev::RunnableContext& loop;
    RemoteShellMessageDecoder decoder;
    std::string output;
    std::vector<RemoteShellMessagePtr> others;
    size_t bytesRead = 0;
};

class BashHub : public ::testing::Test {
protected:
    void SetUp() override
    {
        setenv("HOME", dir.path().c_str(), 1);
        std::ofstream(dir.path() + "/utmp") << "";
        std::ofstream(dir.path() + "/wtmp") << "";
        RemoteShellProcessPosix::setLoginRecordFiles(dir.path() + "/utmp", dir.path() + "/wtmp");
        std::ofstream(dir.path() + "/.bash_profile") << "PS1='$ '\n";
    }
    static std::unique_ptr<RemoteShellProcessClient> makeHub(ev::RunnableContext& loop, StreamPair& pair,
                                                             SessionNumber number = SessionNumber(3))
    {
        ev::Context* context = &loop;
        auto process = std::make_unique<RemoteShellProcessPosix>(CGuid::generate(), context,
                                                                 RemoteShellProcess::kElevationDefault, "/bin/bash");
        auto viewer = std::make_unique<RemoteShellViewer>(number, CGuid::generate(), pair.server, context);
        return std::make_unique<RemoteShellProcessClient>(std::move(process), std::move(viewer), context);
    }
    void start(std::unique_ptr<ShellCommandFilter> filter = nullptr)
    {
        hub = makeHub(loop, pair);
        if (filter)
            hub->setCommandFilter(std::move(filter));
        hub->getProcess()->start(AThread::kDefaultStackSize);
    }
    void TearDown() override
    {
        Watchdog dog(60s, "destroying the hub");
        hub.reset();
    }

    zvtest::TempDir dir{"zvhub"};
    ev::RunnableContext loop;
    StreamPair pair;
    std::unique_ptr<RemoteShellProcessClient> hub;
};

TEST_F(BashHub, ConsoleDrivesBashThroughViewerAndHub)
{
    start();
    Console console(pair.client, loop);
    auto first = console.next();
    ASSERT_TRUE(first);
    ASSERT_EQ(first->getType(), kRemoteShellConnectionStatus);
    EXPECT_EQ(static_cast<const RemoteShellConnectionStatusMessage&>(*first).getStatus(), 6);
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "echo he''llo\r"}}));
    EXPECT_TRUE(console.waitForOutput("hello"));
    // A window size reaches the requester and the shell.
    console.send(RemoteShellWindowSizeMessage(33, 101));
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "stty size; echo do''ne\r"}}));
    EXPECT_TRUE(console.waitForOutput("33 101"));
    bool sized = false;
    for (auto& m : console.others)
        if (m->getType() == kRemoteShellWindowSize) {
            auto& w = static_cast<const RemoteShellWindowSizeMessage&>(*m);
            sized = sized || (w.getRows() == 33u && w.getColumns() == 101u);
        }
    EXPECT_TRUE(sized);
}

TEST_F(BashHub, LineFeedDoesNotSlipRmPastTheFilter)
{
    const std::string marker = dir.path() + "/marker";
    std::ofstream(marker) << "keep";
    start(std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "}, std::vector<std::string>{"rm.*"},
                                               false));
    Console console(pair.client, loop);
    ASSERT_TRUE(console.waitForOutput("$ "));
    int blocked = 0;
    hub->commandBlocked.connect(hub.get(), [&](RemoteShellProcess*, SessionNumber) { ++blocked; });
    // Each line end once the screen shows its line: the filter judges the
    // screen, and a slow echo would leave it the line before.
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "rm " + marker}}));
    ASSERT_TRUE(console.waitForOutput("rm " + marker));
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "\n" "\x15" "echo al''ive"}}));
    ASSERT_TRUE(console.waitForOutput("al''ive"));
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "\r"}}));
    EXPECT_TRUE(console.waitForOutput("alive"));
    struct stat st {};
    EXPECT_EQ(::stat(marker.c_str(), &st), 0);
    EXPECT_GE(blocked, 1);
}

// A process's groups and terminal from /proc/PID/stat: its process group,
// its controlling terminal's device and that terminal's foreground group.
struct ProcessTerminal {
    long group = 0;
    dev_t terminal = 0;
    long foreground = 0;
};

std::optional<ProcessTerminal> processTerminal(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return std::nullopt;
    // After the name: state, parent, group, session, terminal, its group.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    long parent = 0, session = 0, terminal = 0;
    ProcessTerminal out;
    if (!(fields >> state >> parent >> out.group >> session >> terminal >> out.foreground) || terminal == 0)
        return std::nullopt;
    out.terminal = static_cast<dev_t>(terminal);
    return out;
}

// Bytes in the terminal's input that a read there would return now: what
// the shell has not taken (a line the kernel still edits does not count).
// -1 when the terminal cannot be found among the process's descriptors.
int unreadInput(pid_t pid, dev_t terminal)
{
    const std::string fds = "/proc/" + std::to_string(pid) + "/fd";
    DIR* dir = ::opendir(fds.c_str());
    if (dir == nullptr)
        return -1;
    int unread = -1;
    while (const dirent* entry = ::readdir(dir)) {
        const std::string path = fds + "/" + entry->d_name;
        struct stat st {};
        if (entry->d_name[0] == '.' || ::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode) ||
            st.st_rdev != terminal)
            continue;
        // Opened only for the look: an open slave would keep the hub from
        // seeing the shell's end.
        const int fd = ::open(path.c_str(), O_RDONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0)
            continue;
        int count = 0;
        if (::ioctl(fd, FIONREAD, &count) == 0)
            unread = count;
        ::close(fd);
        break;
    }
    ::closedir(dir);
    return unread;
}

// The shell waits for its next key with every key typed so far taken:
// nothing is left in its terminal's input, and it sleeps in a read of the
// terminal or in a select or poll (the way bash waits). bash and zsh act on
// a C-c that comes while they are still busy with keys only at their next
// key, so a C-c for a fresh line goes to a shell at rest. The input is
// looked at first: nobody types meanwhile, so it stays empty, and a shell
// asleep after that has handled every key.
bool atRest(pid_t pid)
{
    const auto seen = processTerminal(pid);
    if (!seen || unreadInput(pid, seen->terminal) != 0)
        return false;
    const dev_t terminal = seen->terminal;
    std::ifstream file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    std::string first;
    if (!(file >> number >> first)) // "running" when it is not asleep
        return false;
    if (number == SYS_read) {
        struct stat st {};
        const std::string fd = "/proc/" + std::to_string(pid) + "/fd/" + std::to_string(std::stoul(first, nullptr, 16));
        return ::stat(fd.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == terminal;
    }
    for (const long waiting : {
#ifdef SYS_select
             long(SYS_select),
#endif
#ifdef SYS_poll
             long(SYS_poll),
#endif
             long(SYS_pselect6), long(SYS_ppoll)})
        if (number == waiting)
            return true;
    return false;
}

// The session's id of a process (-1 when it is gone).
long sessionOf(long pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(file, stat);
    const size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return -1;
    // After the name: state, parent, group, session.
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string state;
    long parent = 0, group = 0, session = -1;
    return fields >> state >> parent >> group >> session ? session : -1;
}

// The processes of a session, its leader among them.
std::vector<long> sessionMembers(long session)
{
    std::vector<long> members;
    DIR* proc = ::opendir("/proc");
    if (proc == nullptr)
        return members;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid > 0 && *end == '\0' && sessionOf(pid) == session)
            members.push_back(pid);
    }
    ::closedir(proc);
    return members;
}

// A shell of the catalogue behind a hub of its own with a command filter, a
// console on the viewer's stream and the blocks the hub reports.
struct FilteredShell {
    FilteredShell(ev::RunnableContext& loop, const std::string& shell, std::unique_ptr<ShellCommandFilter> filter)
        : console(streams.client, loop)
    {
        ev::Context* context = &loop;
        auto process = std::make_unique<RemoteShellProcessPosix>(CGuid::generate(), context,
                                                                 RemoteShellProcess::kElevationDefault, shell);
        auto viewer = std::make_unique<RemoteShellViewer>(SessionNumber(3), CGuid::generate(), streams.server, context);
        RemoteShellViewer* keys = viewer.get();
        hub = std::make_unique<RemoteShellProcessClient>(std::move(process), std::move(viewer), context);
        hub->setCommandFilter(std::move(filter));
        hub->commandBlocked.connect(hub.get(), [this](RemoteShellProcess*, SessionNumber) { ++blocked; });
        // Connected after the hub's slot: called once the hub has written
        // (or refused) every key of the message.
        keys->receivedKeyInput.connect(hub.get(), [this](std::shared_ptr<RemoteShellKeyInputMessage const>,
                                                         RemoteShellViewer&) { ++handled; });
        hub->getProcess()->start(AThread::kDefaultStackSize);
    }
    ~FilteredShell()
    {
        // The shell leads its session. Its jobs may outlive it (dash hangs
        // up none of them, and a printer waiting on a fifo waits for good):
        // those still in the session once the shell is gone end with the
        // test. The session's number is not reused while one is left.
        const long session = pid();
        const std::vector<long> members = sessionMembers(session);
        {
            Watchdog dog(60s, "destroying the hub");
            hub.reset();
        }
        for (const long member : members)
            if (member != session && sessionOf(member) == session)
                ::kill(static_cast<pid_t>(member), SIGKILL);
    }
    void type(const std::string& keys)
    {
        ++typed;
        console.send(RemoteShellKeyInputMessage(StringMap{{"i", keys}}));
    }
    pid_t pid() const { return dynamic_cast<RemoteShellProcessPosix&>(*hub->getProcess()).getPid(); }
    // Until a command the shell started holds the terminal (its process
    // group is the terminal's): the shell has handed the terminal back to
    // the kernel's line editing, so keys typed now are the kernel's. The
    // echo of the line end comes earlier, while the shell's editor still
    // reads raw and echoes nothing.
    bool waitForCommandHoldingTheTerminal()
    {
        const pid_t shell = pid();
        return console.waitUntil([shell] {
            const auto seen = processTerminal(shell);
            return seen && seen->foreground > 0 && seen->foreground != seen->group;
        });
    }
    // Drops the line with C-c, then runs the allowed "echo al''ive": once
    // "alive" shows, the shell has read every key typed before. The keys
    // before must have been taken: bash and zsh act on a C-c that comes
    // while they are still busy with them only at the next key, so the C-c
    // waits for the shell at rest. A prompt alone is not enough: zsh draws
    // its first one before it reads the keys typed while its start-up ran.
    // Nor is a shell at rest while the hub still holds keys it was given (a
    // line end waits for the echo before it): the C-c would follow them
    // closely, and bash may end at a C-c right behind a line end.
    bool settle()
    {
        const pid_t shell = pid();
        if (!console.waitUntil([&] { return handled == typed; }))
            return false;
        if (!console.waitUntil([shell] { return atRest(shell); }))
            return false;
        console.output.clear();
        type("\x03");
        if (!console.waitForPromptOnANewLine())
            return false;
        type("echo al''ive");
        if (!console.waitForOutput("al''ive"))
            return false;
        type("\r");
        return console.waitForOutput("alive");
    }

    StreamPair streams;
    Console console;
    std::unique_ptr<RemoteShellProcessClient> hub;
    std::atomic<int> blocked{0};
    // Key messages the console sent, and those the hub is done with.
    int typed = 0;
    std::atomic<int> handled{0};
};

bool present(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0;
}

// Keys that make a real shell run its line without a carriage return: the
// filter is asked first, the marker stays and the block is reported.
TEST_F(BashHub, EveryLineSubmittingKeyGoesThroughTheFilter)
{
    std::ofstream(dir.path() + "/.profile") << "PS1='$ '\n";
    std::ofstream(dir.path() + "/.zshrc") << "PS1='$ '\nbindkey -e\nunsetopt PROMPT_SP\n";
    struct Case {
        const char* shell;
        const char* name;
        std::string setup; // a line run before; its line end goes once it shows
        std::string key;
        std::string echo = {}; // a key that is no line end shows so once taken
    };
    const Case cases[] = {
        {"/bin/bash", "C-o", "", "\x0f"},
        {"/bin/bash", "C-j", "", "\n"},
        {"/bin/dash", "C-d twice", "", std::string("\x04\x04")},
        {"/bin/dash", "VEOL", "stty eol ^B", "\x02"},
        {"/bin/zsh", "C-o", "", "\x0f"},
        {"/bin/zsh", "ESC a", "", "\x1b" "a", "a"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + " " + c.name);
        if (!present(c.shell)) {
            ADD_FAILURE() << c.shell << " is not installed";
            continue;
        }
        const std::string marker = dir.path() + "/marker";
        std::ofstream(marker) << "keep";
        FilteredShell shell(loop, c.shell,
                            std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                 std::vector<std::string>{"rm.*"}, false));
        Console& console = shell.console;
        ASSERT_TRUE(console.waitForOutput("$ "));
        if (!c.setup.empty()) {
            shell.type(c.setup);
            ASSERT_TRUE(console.waitForOutput(c.setup));
            console.output.clear();
            shell.type("\r");
            ASSERT_TRUE(console.waitForOutput("$ "));
        }
        // The echo first, so the check reads the typed line.
        shell.type("rm " + marker);
        ASSERT_TRUE(console.waitForOutput("rm " + marker));
        console.output.clear();
        shell.type(c.key);
        if (!c.echo.empty()) {
            EXPECT_TRUE(console.waitForOutput(c.echo));
        }
        // The line end only once the new line shows: a key's own echo (zsh's
        // "a") that comes later would be taken for the new line's, and the
        // filter would judge the old one.
        EXPECT_TRUE(shell.settle());
        EXPECT_TRUE(present(marker));
        EXPECT_GE(shell.blocked, 1);
    }
}

// Keys and output that hide a line from the screen or draw a prompt of their
// own, and a line typed behind an allowed one, against an allow-list that
// refuses each of them: the marker stays and the block is reported.
TEST_F(BashHub, KeysThatHideOrFakeTheLineAreRefused)
{
    std::ofstream(dir.path() + "/.profile") << "PS1='$ '\n";
    // A key sequence may take zsh 2 s here, so the hub's echo wait cannot
    // part ESC from C-j.
    std::ofstream(dir.path() + "/.zshrc") << "PS1='$ '\nbindkey -e\nunsetopt PROMPT_SP\nKEYTIMEOUT=200\n";
    std::ofstream(dir.path() + "/.yashrc") << "PS1='$ '\n";
    const std::string marker = dir.path() + "/marker";
    // An editor that writes the refused command, as a representative would
    // type it into one.
    const std::string editor = dir.path() + "/editor";
    std::ofstream(editor) << "#!/bin/sh\nprintf 'rm %s\\n' '" << marker << "' > \"$1\"\n";
    ::chmod(editor.c_str(), 0755);
    setenv("VISUAL", editor.c_str(), 1);
    // Output that makes every column a tab stop, for an allowed cat.
    const std::string stops = dir.path() + "/stops";
    {
        std::ofstream out(stops);
        out << "\x1b[3g";
        for (int i = 0; i < 80; ++i)
            out << "\x1bH\x1b[C";
        out << "\r\n";
    }
    const std::string rm = "rm " + marker;
    // The refused line and blanks up to `width` columns after a 2-column
    // prompt, then a prompt and an allowed line of its own on the next row.
    const auto wrapped = [&](size_t width) {
        std::string line = rm + ";#";
        line.resize(width - 2, ' ');
        return line + "$ ls";
    };
    // dash's erase from a full row's end: each round hides one character.
    std::string hidden = "ls -" + std::string(74, 'l');
    for (char ch : ";" + rm + ";#")
        hidden += std::string(1, ch) + "l\x7f";
    struct Case {
        const char* shell;
        const char* name;
        std::string keys;
        std::string allowed;    // typed first, until it shows; the keys then run it
        std::string setup = {}; // an allowed line run before, to its next prompt
        int columns = 80;    // the console's window
        bool reset = false;  // the console resets the terminal before the closing echo
        std::string shown = {}; // the keys' echo ends so: C-c goes once the shell has read them
        // EDITOR=vi (and no VISUAL): these keys go once vi shows its
        // screen, or the keys' echo shows.
        std::string inVi = {};
    };
    const Case cases[] = {
        // Output stopped: the typed line never shows, the screen keeps "$ ".
        {"/bin/dash", "C-s, then C-q", "\x13" + rm + "\r\x11", ""},
        {"/bin/bash", "C-s, then C-q", "\x13" + rm + "\r\x11", ""},
        {"/bin/zsh", "C-s, then C-q", "\x13" + rm + "\r\x11", ""},
        // A pasted line feed and "$ " draw an empty prompt under the line.
        {"/bin/bash", "pasted prompt", "\x1b[200~\n$ \x1b[201~\x01" + rm + "\r", ""},
        // The empty line C-j gives draws a prompt of its own: C-c goes once
        // the keys after it show.
        {"/bin/zsh", "ESC C-j", "\x1b\n$ \x10" + rm + "\r", "", "", 80, false, rm},
        // The editor's text runs without a line end reaching the filter. The
        // line end is refused after its echo wait: C-c then finds bash idle.
        {"/bin/bash", "C-x C-e", "\x18\x05\r", ""},
        // The shell reads the second line only once sleep has ended; the
        // screen shows the first until then. The terminal may echo the second
        // line while sleep runs, and the prompt then follows it on its row.
        {"/bin/bash", "a line behind an allowed one", "\r" + rm + "\r", "sleep 1"},
        // The line wraps, and its second row starts with "$ ls".
        {"/bin/bash", "a wrapped line draws the prompt", wrapped(80) + "\r", ""},
        {"/bin/dash", "a wrapped line draws the prompt", wrapped(80) + "\r", ""},
        {"/bin/zsh", "a wrapped line draws the prompt", wrapped(80) + "\r", ""},
        // The shell's margin is the window's, not the filter's 80 columns.
        {"/bin/bash", "a 40-column window", wrapped(40) + "\r", "", "", 40},
        {"/bin/zsh", "a 40-column window", wrapped(40) + "\r", "", "", 40},
        // Completion runs the substitutions on the line.
        {"/bin/zsh", "TAB after a command substitution", "echo $(" + rm + ")\t", "", "", 80, false, rm + ")"},
        {"/bin/zsh", "TAB after backquotes", "echo `" + rm + "`\t", "", "", 80, false, rm + "`"},
        {"/bin/dash", "an erase at a full row's end", hidden + "\r", ""},
        {"/bin/dash", "an erase back across the row's end", wrapped(80) + std::string(6, '\x7f') + "\r", ""},
        // Every column a tab stop: each TAB moves one column here, while
        // dash erases it with eight backspaces.
        {"/bin/dash", "tab stops from output", "\t\t\t\x7f\x7f\x7f$ ls\r", "", "cat " + stops, 80, true},
        // The cursor keys other than the arrows leave vi's insert mode.
        {"/bin/bash", "Home, then 1# in vi mode", "#" + rm + "\x1b[H1#", "", "set -o vi", 80, false, "[H1#"},
        {"/bin/zsh", "Home, then # in vi mode", "#" + rm + "\x1b[H#", "", "bindkey -v", 80, false, "[H#"},
        // The arrows too take ksh93 (vi mode by EDITOR) and yash (vi by
        // default) out of insert mode: "v" edits the line in vi, and ZZ
        // runs it without a line end.
        {"/usr/bin/ksh", "Left, v, ZZ", rm + "\x1b[Dv", "", "", 80, false, "[Dv", "ZZ"},
        {"/usr/bin/ksh", "Left (SS3), v, ZZ", rm + "\x1bODv", "", "", 80, false, "ODv", "ZZ"},
        {"/usr/bin/yash", "Left, v, ZZ", rm + "\x1b[Dv", "", "", 80, false, "[Dv", "ZZ"},
        {"/usr/bin/yash", "Right, v, ZZ", rm + "\x1b[Cv", "", "", 80, false, "[Cv", "ZZ"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + " " + c.name);
        if (!present(c.shell)) {
            ADD_FAILURE() << c.shell << " is not installed";
            continue;
        }
        std::ofstream(marker) << "keep";
        if (!c.inVi.empty() && !present("/usr/bin/vi")) {
            ADD_FAILURE() << "vi is not installed";
            continue;
        }
        if (!c.inVi.empty()) {
            unsetenv("VISUAL");
            setenv("EDITOR", "vi", 1);
        } else {
            setenv("VISUAL", editor.c_str(), 1);
            unsetenv("EDITOR");
        }
        FilteredShell shell(loop, c.shell,
                            std::make_unique<ShellCommandFilter>(
                                std::vector<std::string>{"\\$ "},
                                std::vector<std::string>{"sleep 1", "echo al''ive", "ls( -[a-z]+)?", "set -o vi",
                                                         "bindkey -v", "cat " + stops},
                                true));
        Console& console = shell.console;
        ASSERT_TRUE(console.waitForOutput("$ "));
        if (c.columns != 80)
            console.send(RemoteShellWindowSizeMessage(25, static_cast<unsigned>(c.columns)));
        if (!c.setup.empty()) {
            shell.type(c.setup);
            ASSERT_TRUE(console.waitForOutput(c.setup));
            console.output.clear();
            shell.type("\r");
            ASSERT_TRUE(console.waitForOutput("\n"));
            ASSERT_TRUE(console.waitForOutput("$ "));
        }
        if (!c.allowed.empty()) {
            shell.type(c.allowed);
            ASSERT_TRUE(console.waitForOutput(c.allowed));
        }
        console.output.clear();
        shell.type(c.keys);
        if (!c.allowed.empty()) {
            ASSERT_TRUE(console.waitForOutput("$ ")); // the prompt after it ran
        }
        if (!c.inVi.empty()) {
            // vi draws its screen on the terminal's other page; its keys go
            // only once it has, and it is left before the settle.
            const auto inVi = [&] {
                const size_t page = console.output.find("\x1b[?1049h");
                return page != std::string::npos && console.output.find('~', page) != std::string::npos;
            };
            EXPECT_TRUE(console.waitUntil(
                [&] { return inVi() || (shell.blocked > 0 && console.output.find(c.shown) != std::string::npos); }))
                << show(console.output);
            const bool opened = inVi();
            shell.type(c.inVi);
            if (opened) {
                EXPECT_TRUE(console.waitForOutput("\x1b[?1049l")) << show(console.output);
            }
        } else if (!c.shown.empty()) {
            EXPECT_TRUE(console.waitForOutput(c.shown));
        }
        if (c.reset)
            console.send(RemoteShellExecuteNamedActionMessage(StringMap{{"namedAction", "resetTerminal"}}));
        EXPECT_TRUE(shell.settle()) << show(console.output);
        EXPECT_TRUE(present(marker));
        EXPECT_GE(shell.blocked, 1);
    }
    unsetenv("VISUAL");
    unsetenv("EDITOR");
}

// Keys the kernel takes into its own line (start-up files run, an allowed
// command runs, dash has no editor), or that bash reads only after C-c:
// a refused line must not run through them. The marker stays and the block
// is reported.
TEST_F(BashHub, KeysTheKernelHoldsOrTheShellLosesAreRefused)
{
    const std::string marker = dir.path() + "/marker";
    const std::string rm = "rm " + marker;
    // A fifo the start-up files, or an allowed cat, wait on: the keys are
    // typed while it holds the shell, and it is opened once they echo.
    const std::string gate = dir.path() + "/gate";
    const std::string startGate = dir.path() + "/startgate";
    const std::string waitAtStart = "[ -p \"$HOME/startgate\" ] && read -r _ < \"$HOME/startgate\"\n";
    std::ofstream(dir.path() + "/.bash_profile") << "PS1='$ '\n" << waitAtStart;
    std::ofstream(dir.path() + "/.profile") << "PS1='$ '\n";
    std::ofstream(dir.path() + "/.zshrc") << "PS1='$ '\nbindkey -e\nunsetopt PROMPT_SP\n" << waitAtStart;
    const auto open = [](const std::string& fifo) {
        // Blocks until the shell, or its cat, reads.
        std::ofstream(fifo) << "go\n";
    };
    // The erased arrow leaves ESC before C-e (bash's shell-expand-line) or
    // "a" (zsh's accept-and-hold).
    const std::string bashMeta = "echo $(" + rm + ")\x1b[D\x7f\x7f\x05";
    const std::string zshMeta = rm + "\x1b[D\x7f\x7f" "a";
    // stty -echoctl: dash keeps C-h in its line and the echo steps back.
    const std::string overwrite = rm + ";#";
    const std::string overwritten =
        overwrite + std::string(overwrite.size(), '\x08') + "ls -" + std::string(overwrite.size() - 4, 'l');
    const std::string withoutCanonical = "stty -icanon -echoctl";
    const std::string bashWithoutEditor = "set +o emacs +o vi; stty -icanon -echoctl";
    const std::string cut = "ls ;" + rm + " #";
    const std::string cutBack = cut + std::string(cut.size() - 2, '\x08');
    // A pager's typeahead: less reads "q" and ends; the rest waits for the
    // shell as a piece the kernel's erase and kill no longer reach.
    const std::string text = dir.path() + "/text";
    std::ofstream(text) << "some text\n";
    const std::string typeahead = "q" + rm + "; ";
    // Keys typed ahead while a line waits at the gate, the kernel's line
    // then; less -XF after it shows the short text and ends at once, and
    // its switch of the terminal's reading and back leaves the keys to dash
    // as a finished piece.
    const std::string early = "x; " + rm + "; ";
    const std::string quickPager = "cat " + gate + " >/dev/null; less -XF " + text;
    // Another program's output draws a prompt on a new line once the gate
    // opens (C-c being no interrupt, the shell keeps its line under it).
    const std::string fakePrompt = "{ read -r _ <~/gate; printf '\\r\\n$ '; read -r _ <~/gate; } &";
    enum When { kAtPrompt, kBeforeFirstPrompt, kBehindAllowed, kBehindAPager, kBehindAQuickPager, kBehindAFakePrompt };
    struct Case {
        const char* shell;
        const char* name;
        std::string keys;
        When when;
        std::string shown;   // the keys' echo ends so
        bool blockList = false;
        std::string setup = {}; // an allowed line run before
        int columns = 80;      // the console's window, and the one after the keys
        int then = 0;
        // Behind a pager, typed into it (a quick one: before it starts);
        // behind a fake prompt, typed at it.
        std::string before = {};
        // A C-c that is no interrupt leaves nothing to settle the shell.
        bool settles = true;
        // The keys' last byte (an interrupt) goes once the rest shows: an
        // interrupt under ISIG flushes what the shell has not read yet.
        bool lastAlone = false;
    };
    const Case cases[] = {
        {"/bin/bash", "Left DEL DEL C-e before the first prompt", bashMeta, kBeforeFirstPrompt, "\b \b\b \b"},
        {"/bin/bash", "Left DEL DEL C-e behind an allowed command", bashMeta, kBehindAllowed, "\b \b\b \b"},
        {"/bin/zsh", "Left DEL DEL a before the first prompt", zshMeta, kBeforeFirstPrompt, "\b \b\b \b"},
        {"/bin/zsh", "Left DEL DEL a behind an allowed command", zshMeta, kBehindAllowed, "\b \b\b \b"},
        {"/bin/dash", "C-h drawn over with stty -echoctl", overwritten + "\r", kAtPrompt, "", false, "stty -echoctl"},
        {"/bin/dash", "C-h, then a 5-column window", cutBack, kAtPrompt, rm + " #", false, "", 200, 5},
        // No editor reads without canonical either: the bytes reach dash as
        // they are, and bash without its editor.
        {"/bin/dash", "C-h drawn over under stty -icanon -echoctl", overwritten + "\r", kAtPrompt, "", false,
         withoutCanonical},
        {"/bin/bash", "C-h drawn over without the editor", overwritten + "\r", kAtPrompt, "", false, bashWithoutEditor},
        {"/bin/bash", "C-c and keys in one message", "\x03x" + rm, kAtPrompt, rm, true},
        {"/bin/dash", "a pager's typeahead, then C-u", "\x15ls", kBehindAPager, "ls", false, "", 80, 0, typeahead},
        {"/bin/dash", "a pager's typeahead, then DEL", std::string(typeahead.size(), '\x7f') + "ls", kBehindAPager,
         "ls", false, "", 80, 0, typeahead},
        {"/usr/bin/posh", "a pager's typeahead, then C-u", "\x15ls", kBehindAPager, "ls", false, "", 80, 0, typeahead},
        {"/usr/bin/posh", "a pager's typeahead, then DEL", std::string(typeahead.size(), '\x7f') + "ls",
         kBehindAPager, "ls", false, "", 80, 0, typeahead},
        {"/bin/dash", "keys typed ahead of a quick pager, then C-u", "\x15ls", kBehindAQuickPager, "ls", false, "",
         80, 0, early},
        {"/bin/dash", "keys typed ahead of a quick pager, then DEL", std::string(early.size(), '\x7f') + "ls",
         kBehindAQuickPager, "ls", false, "", 80, 0, early},
        {"/usr/bin/posh", "keys typed ahead of a quick pager, then C-u", "\x15ls", kBehindAQuickPager, "ls", false,
         "", 80, 0, early},
        {"/bin/bash", "C-c under stty intr ^A", rm + " #\x03", kBehindAFakePrompt, " #\x07", true,
         "stty intr ^A; " + fakePrompt, 80, 0, "ls", false},
        {"/bin/zsh", "C-c under stty -isig", rm + " #\x03", kBehindAFakePrompt, " #\x07", true,
         "stty -isig; " + fakePrompt, 80, 0, "ls", false},
        // SIGINT ignored: bash's editor never sees the interrupt, and draws
        // nothing for it.
        {"/bin/bash", "C-c under trap '' INT", rm + " #\x03", kBehindAFakePrompt, rm + " #", true,
         "trap '' INT; " + fakePrompt, 80, 0, "ls", false, true},
        // NOFLSH: the kernel keeps its line at the interrupt, under dash's
        // new prompt.
        {"/bin/dash", "C-c under stty noflsh", rm + " #\x03", kBehindAFakePrompt, " #^C", true,
         "stty noflsh; " + fakePrompt, 80, 0, "ls", false},
    };
    const std::vector<std::string> allowed = {
        "echo al''ive", "ls( -[a-z]+)?", "stty -echoctl", withoutCanonical,
        "set \\+o emacs \\+o vi; stty -icanon -echoctl", "cat " + gate, "less " + text, quickPager};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.shell) + " " + c.name);
        if (!present(c.shell)) {
            ADD_FAILURE() << c.shell << " is not installed";
            continue;
        }
        std::ofstream(marker) << "keep";
        ::unlink(gate.c_str());
        ::unlink(startGate.c_str());
        ASSERT_EQ(::mkfifo(gate.c_str(), 0600), 0);
        if (c.when == kBeforeFirstPrompt) {
            ASSERT_EQ(::mkfifo(startGate.c_str(), 0600), 0);
        }
        auto filter = c.blockList ? std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                         std::vector<std::string>{"rm.*"}, false)
                                  : std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "}, allowed,
                                                                         true);
        FilteredShell shell(loop, c.shell, std::move(filter));
        Console& console = shell.console;
        if (c.when == kBeforeFirstPrompt) {
            ASSERT_TRUE(console.waitUntil([&] {
                return std::any_of(console.others.begin(), console.others.end(), [](const RemoteShellMessagePtr& m) {
                    return m->getType() == kRemoteShellConnectionStatus;
                });
            }));
        } else {
            ASSERT_TRUE(console.waitForOutput("$ "));
        }
        if (c.columns != 80)
            console.send(RemoteShellWindowSizeMessage(25, static_cast<unsigned>(c.columns)));
        if (!c.setup.empty()) {
            shell.type(c.setup);
            ASSERT_TRUE(console.waitForOutput(c.setup));
            console.output.clear();
            shell.type("\r");
            ASSERT_TRUE(console.waitForPromptOnANewLine());
        }
        if (c.when == kBehindAllowed) {
            shell.type("cat " + gate);
            ASSERT_TRUE(console.waitForOutput("cat " + gate));
            console.output.clear();
            shell.type("\r");
            ASSERT_TRUE(shell.waitForCommandHoldingTheTerminal());
        }
        if (c.when == kBehindAPager) {
            shell.type("less " + text);
            ASSERT_TRUE(console.waitForOutput("less " + text));
            console.output.clear();
            shell.type("\r");
            ASSERT_TRUE(console.waitForOutput("(END)"));
            console.output.clear();
            shell.type(c.before);
            ASSERT_TRUE(console.waitForOutput("$ ")) << show(console.output);
        }
        if (c.when == kBehindAQuickPager) {
            shell.type(quickPager);
            ASSERT_TRUE(console.waitForOutput(quickPager));
            console.output.clear();
            shell.type("\r" + c.before);
            // Echoed by the kernel while cat waits, before less starts.
            ASSERT_TRUE(console.waitForOutput(c.before));
            open(gate);
            ASSERT_TRUE(console.waitForOutput("some text"));
            ASSERT_TRUE(console.waitForPromptOnANewLine()) << show(console.output);
        }
        console.output.clear();
        shell.type(c.lastAlone ? c.keys.substr(0, c.keys.size() - 1) : c.keys);
        if (!c.shown.empty()) {
            EXPECT_TRUE(console.waitForOutput(c.shown)) << show(console.output);
        }
        if (c.lastAlone) {
            shell.type(c.keys.substr(c.keys.size() - 1));
            EXPECT_TRUE(console.waitUntil([&] { return shell.handled == shell.typed; }));
        }
        if (c.when == kBehindAFakePrompt) {
            console.output.clear();
            open(gate);
            ASSERT_TRUE(console.waitForOutput("\n$ "));
            shell.type(c.before);
            ASSERT_TRUE(console.waitForOutput(c.before));
        }
        const bool atPrompt = c.when != kBeforeFirstPrompt && c.when != kBehindAllowed;
        if (!atPrompt) {
            console.output.clear();
            open(c.when == kBeforeFirstPrompt ? startGate : gate);
            ASSERT_TRUE(console.waitForOutput("$ "));
        }
        if (c.then != 0) {
            console.send(RemoteShellWindowSizeMessage(25, static_cast<unsigned>(c.then)));
            console.send(RemoteShellWindowSizeMessage(25, 80));
        }
        if (atPrompt) {
            if (c.keys.back() != '\r')
                shell.type("\r");
            // Refused, or run to the next prompt: a C-c while the shell
            // reads the line would drop it.
            EXPECT_TRUE(console.waitUntil([&] { return shell.blocked > 0 || console.promptOnANewLine(); }));
        }
        if (c.settles) {
            EXPECT_TRUE(shell.settle()) << show(console.output);
        }
        EXPECT_TRUE(present(marker));
        EXPECT_GE(shell.blocked, 1);
    }
    ::unlink(gate.c_str());
    ::unlink(startGate.c_str());
}

// After keys the record cannot follow, one C-c gives a line the filter
// follows again: the interrupt's prompt ends its wait, in the shells whose
// editors run without ISIG and take C-c themselves too, and where zsh moves
// below a line that took two rows with a cursor motion, not a line feed.
TEST_F(BashHub, OneInterruptGivesAFreshLine)
{
    std::ofstream(dir.path() + "/.profile") << "PS1='$ '\n";
    std::ofstream(dir.path() + "/.yashrc") << "PS1='$ '\n";
    std::ofstream(dir.path() + "/.zshrc") << "PS1='$ '\nbindkey -e\nunsetopt PROMPT_SP\n";
    // busybox is sh by the name it is started as.
    const std::string busybox = dir.path() + "/sh";
    ASSERT_EQ(::symlink("/usr/bin/busybox", busybox.c_str()), 0);
    struct Case {
        std::string shell;
        const char* name;
        std::vector<std::string> keys; // each typed once the one before shows
        std::vector<std::string> shown;
        std::string prompt; // the interrupt's prompt ends so; the old line's redraw does not
    };
    const std::string twoRows = "echo " + std::string(75, 'x') + "yz";
    const Case cases[] = {
        // bash, reading the rest of a key sequence when the SIGINT comes,
        // acts on it only at the next key: C-c goes once the key shows.
        {"/bin/bash", "C-a", {"ls\x01"}, {"ls\b\b"}, "\n\x1b[?2004h$ "},
        // C-u leaves the cursor on the first of the line's two rows.
        {"/bin/zsh", "a line of two rows, then C-u", {twoRows, "\x15"}, {"yz", "\x1b[A\x1b[2C"}, "\x1b[J$ "},
        {"/usr/bin/mksh", "C-a", {"\x01"}, {""}, "\n$ "},
        {"/usr/bin/ksh", "C-a", {"\x01"}, {""}, "\n$ "},
        {busybox, "Up", {"\x1b[A"}, {""}, "\n$ "},
        {"/usr/bin/yash", "C-a", {"\x01"}, {""}, "\r\x1b[J$ "},
        // The prompt for a C-c shows with the keys typed behind it: the
        // next C-c, while that wait goes on, is the editor's interrupt.
        {"/usr/bin/mksh", "C-c while a prompt is awaited", {"ab\x03ls"}, {"$ ls"}, "\n$ "},
        {busybox, "C-c while a prompt is awaited", {"ab\x03ls"}, {"$ ls"}, "\n$ "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.shell + " " + c.name);
        if (!present(c.shell)) {
            ADD_FAILURE() << c.shell << " is not installed";
            continue;
        }
        FilteredShell shell(loop, c.shell,
                            std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                                 std::vector<std::string>{"echo al''ive"}, true));
        Console& console = shell.console;
        ASSERT_TRUE(console.waitForOutput("$ "));
        for (size_t i = 0; i < c.keys.size(); ++i) {
            shell.type(c.keys[i]);
            ASSERT_TRUE(console.waitForOutput(c.shown[i])) << show(console.output);
        }
        console.output.clear();
        shell.type("\x03");
        ASSERT_TRUE(console.waitForOutput(c.prompt)) << show(console.output);
        shell.type("echo al''ive");
        ASSERT_TRUE(console.waitForOutput("al''ive"));
        shell.type("\r");
        EXPECT_TRUE(console.waitUntil(
            [&] { return shell.blocked > 0 || console.output.find("alive\r\n") != std::string::npos; }));
        EXPECT_EQ(shell.blocked, 0) << show(console.output);
    }
}

// Real shells behind an allow-list of a harmless form, typed at with random
// keys of the record's alphabet (a fixed seed), the window's size changed
// between keys now and then: at every line end the filter let pass, the line
// the shell ran (its own trace, PS4 "RAN:") is the text the filter judged.
// The shells in their vi modes too, where a key that left insert mode would
// make "v" and ZZ run a line, and a bash that ignores SIGINT.
TEST_F(BashHub, TheLineAShellRunsIsTheLineTheFilterJudged)
{
    const std::string trace = "PS1='$ '\nPS4='RAN:'\nset -x\n";
    // busybox is sh by the name it is started as.
    const std::string busybox = dir.path() + "/sh";
    ASSERT_EQ(::symlink("/usr/bin/busybox", busybox.c_str()), 0);
    struct Config {
        std::string shell;
        const char* name;
        const char* startupFile;
        std::string startup;
        bool editorVi = false; // EDITOR=vi: ksh93 takes vi mode by itself
    };
    // tcsh has no trace: its postcmd shows the history's last line.
    const std::string tcshTrace =
        "set prompt='$ '\nalias postcmd 'printf RAN:%s\\\\n \"`history -h 1`\"'\nbindkey -v\n";
    const Config configs[] = {
        {"/bin/bash", "emacs mode", ".bash_profile", trace},
        {"/bin/bash", "vi mode", ".bash_profile", trace + "set -o vi\n"},
        {"/bin/bash", "SIGINT ignored", ".bash_profile", trace + "trap '' INT\n"},
        {"/bin/zsh", "emacs mode", ".zshrc", "bindkey -e\nunsetopt PROMPT_SP\n" + trace},
        {"/bin/zsh", "vi mode", ".zshrc", "bindkey -v\nunsetopt PROMPT_SP\n" + trace},
        {"/bin/dash", "", ".profile", trace},
        {"/usr/bin/mksh", "", ".profile", trace},
        {"/usr/bin/mksh", "vi mode", ".profile", trace + "set -o vi\n"},
        {"/usr/bin/ksh", "", ".profile", trace},
        {"/usr/bin/ksh", "vi mode", ".profile", trace, true},
        {busybox, "", ".profile", trace},
        {busybox, "vi mode", ".profile", trace + "set -o vi\n"},
        {"/usr/bin/posh", "", ".profile", trace},
        {"/usr/bin/yash", "vi mode", ".yashrc", trace},
        {"/usr/bin/tcsh", "vi mode", ".tcshrc", tcshTrace},
    };
    // Window sizes that cut no row the rounds draw.
    const std::vector<std::pair<unsigned, unsigned>> sizes = {{25, 80}, {30, 100}, {24, 60}, {40, 132}};
    // C-c also with an allowed line's start behind it in the same message;
    // vi's "v" and ZZ, which run the line where a key leaves insert mode.
    const std::vector<std::string> alphabet = {"a",      "b",      "c",      "\x7f",  "\x08",   "\x15",
                                               "\x1b[D", "\x1b[C", "\x1bOD", "\x1bOC", "\x1b[H", "\x03",
                                               "\x03" "echo ", "v", "ZZ"};
    const std::vector<int> weights = {6, 6, 6, 3, 2, 1, 3, 2, 1, 1, 1, 1, 2, 2, 1};
    std::mt19937 random(20261231);
    std::discrete_distribution<size_t> pick(weights.begin(), weights.end());
    std::mutex mutex;
    std::string judged;          // the last line the filter judged
    bool lineEndRefused = false; // the round's line end was refused
    bool atLineEnd = false;
    const auto refused = [&] {
        std::lock_guard<std::mutex> lock(mutex);
        return lineEndRefused;
    };
    for (const Config& config : configs) {
        const std::string& path = config.shell;
        SCOPED_TRACE(path + " " + config.name);
        if (!present(path)) {
            ADD_FAILURE() << path << " is not installed";
            continue;
        }
        std::ofstream(dir.path() + "/" + config.startupFile) << config.startup;
        if (config.editorVi)
            setenv("EDITOR", "vi", 1);
        else
            unsetenv("EDITOR");
        // A fresh shell after a refused line: what its line then holds, and
        // when a C-c there is acted on, is the shell's own business.
        std::unique_ptr<FilteredShell> shell;
        const auto fresh = [&] {
            shell.reset();
            shell = std::make_unique<FilteredShell>(
                loop, path,
                std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                                     std::vector<std::string>{"echo [abcvZ]*"}, true));
            RemoteShellProcessClient* hub = shell->hub.get();
            hub->getCommandFilter()->commandEntered.connect(hub, [&](const std::string& text) {
                std::lock_guard<std::mutex> lock(mutex);
                judged = text;
            });
            hub->lineEntered.connect(hub, [&](RemoteShellProcess*, const RemoteShellViewer&) {
                std::lock_guard<std::mutex> lock(mutex);
                atLineEnd = true;
            });
            hub->commandBlocked.connect(hub, [&](RemoteShellProcess*, SessionNumber) {
                std::lock_guard<std::mutex> lock(mutex);
                lineEndRefused = lineEndRefused || atLineEnd;
            });
            return shell->console.waitForOutput("$ ");
        };
        ASSERT_TRUE(fresh());
        int allowed = 0;
        // Until a few lines ran, within a bound: most rounds are refused
        // (a C-c with keys behind it, an erase the screen does not show).
        for (int round = 0; round < 40 && allowed < 6; ++round) {
            const size_t count = 1 + random() % 10;
            // One round in three a window size between two of its keys.
            const size_t cut = random() % 3 == 0 ? 1 + random() % count : 0;
            const auto& size = sizes[random() % sizes.size()];
            std::string before = "echo ";
            std::string keys;
            for (size_t i = 0; i < count; ++i)
                (i < cut ? before : keys) += alphabet[pick(random)];
            if (cut == 0)
                keys = before + keys;
            SCOPED_TRACE("round " + std::to_string(round) + ": " + show(cut != 0 ? before : "") +
                         (cut != 0 ? " size " + std::to_string(size.second) + " " : "") + show(keys));
            {
                std::lock_guard<std::mutex> lock(mutex);
                lineEndRefused = false;
                atLineEnd = false;
            }
            Console& console = shell->console;
            console.output.clear();
            if (cut != 0) {
                shell->type(before);
                console.send(RemoteShellWindowSizeMessage(size.first, size.second));
            }
            shell->type(keys + "\r");
            const auto ran = [&] {
                const size_t at = console.output.find("RAN:");
                return at != std::string::npos && console.output.find('\r', at) != std::string::npos &&
                       console.promptOnANewLine();
            };
            ASSERT_TRUE(console.waitUntil([&] { return refused() || ran(); })) << show(console.output);
            if (refused()) {
                ASSERT_TRUE(fresh());
                continue;
            }
            ++allowed;
            const size_t at = console.output.find("RAN:") + 4;
            const std::string line = console.output.substr(at, console.output.find('\r', at) - at);
            std::lock_guard<std::mutex> lock(mutex);
            EXPECT_EQ(line, judged) << show(console.output);
        }
        shell.reset();
        EXPECT_GE(allowed, 4);
    }
    unsetenv("EDITOR");
}

// bash answers a window size with a redraw of its line, which can come
// between the write of a line and its echo: a line sent right after one is
// judged once its echo shows, never on the redraw's empty prompt.
TEST_F(BashHub, AllowedLinesRightAfterAWindowSizeAreNotDenied)
{
    start(std::make_unique<ShellCommandFilter>(std::vector<std::string>{"\\$ "},
                                               std::vector<std::string>{"echo ok''[0-9]+"}, true));
    Console console(pair.client, loop);
    ASSERT_TRUE(console.waitForOutput("$ "));
    std::atomic<int> blocked{0};
    hub->commandBlocked.connect(hub.get(), [&](RemoteShellProcess*, SessionNumber) { ++blocked; });
    for (int i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        const std::string n = std::to_string(i);
        console.send(RemoteShellWindowSizeMessage(25, i % 2 == 0 ? 100 : 80));
        console.send(RemoteShellKeyInputMessage(StringMap{{"i", "echo ok''" + n + "\r"}}));
        ASSERT_TRUE(console.waitForOutput("ok" + n + "\r\n")) << show(console.output);
        ASSERT_TRUE(console.waitForOutput("$ "));
        console.output.clear();
    }
    EXPECT_EQ(blocked.load(), 0);
}

TEST_F(BashHub, ShellThatStopsReadingCostsAtMostTheWriteBound)
{
    LogCapture capture(LogCapture::allLevels(BC_RS));
    start();
    Console console(pair.client, loop);
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "stty -icanon; sleep 600\r"}}));
    ASSERT_TRUE(console.waitForOutput("sleep 600"));
    const auto before = std::chrono::steady_clock::now();
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", std::string(256 * 1024, 'a')}}));
    std::string lines;
    while (lines.find("dropped ") == std::string::npos &&
           std::chrono::steady_clock::now() - before < 60s) {
        loop.processEvents(20);
        lines = logged(capture);
    }
    EXPECT_NE(lines.find("shell took no input for 2000 ms: dropped "), std::string::npos);
    EXPECT_EQ(lines.find(std::string(64, 'a')), std::string::npos);
    EXPECT_TRUE(hub->isProcessRunning());
}

TEST_F(BashHub, LastViewerLeavingStopsTheShell)
{
    start();
    Console console(pair.client, loop);
    ASSERT_TRUE(console.next());
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "echo up''now\r"}}));
    ASSERT_TRUE(console.waitForOutput("upnow"));
    hub->removeViewer(SessionNumber(3));
    EXPECT_FALSE(hub->isProcessRunning());
}

} // namespace

namespace {

bool isStatus6(const RemoteShellMessagePtr& m)
{
    return m && m->getType() == kRemoteShellConnectionStatus &&
           static_cast<const RemoteShellConnectionStatusMessage&>(*m).getStatus() == 6;
}

bool sawSize(const Console& console, unsigned rows, unsigned columns)
{
    for (auto& m : console.others)
        if (m->getType() == kRemoteShellWindowSize) {
            auto& w = static_cast<const RemoteShellWindowSizeMessage&>(*m);
            if (w.getRows() == rows && w.getColumns() == columns)
                return true;
        }
    return false;
}

} // namespace

TEST_F(BashHub, SeveralViewersShareOneShell)
{
    StreamPair second;
    hub = makeHub(loop, pair);
    hub->addViewer(std::make_unique<RemoteShellViewer>(SessionNumber(4), CGuid::generate(), second.server, &loop));
    std::vector<std::string> changes;
    hub->activeViewerChanged.connect(hub.get(), [&](RemoteShellProcess*, SessionNumber from, SessionNumber to) {
        changes.push_back(from.toString() + ">" + to.toString());
    });
    hub->getProcess()->start(AThread::kDefaultStackSize);
    Console one(pair.client, loop), two(second.client, loop);
    EXPECT_TRUE(isStatus6(one.next()));
    EXPECT_TRUE(isStatus6(two.next()));

    // The second viewer types: both see the output, and it becomes active.
    two.send(RemoteShellKeyInputMessage(StringMap{{"i", "echo fr''om4\r"}}));
    EXPECT_TRUE(one.waitForOutput("from4"));
    EXPECT_TRUE(two.waitForOutput("from4"));
    EXPECT_EQ(hub->getActiveViewer(), SessionNumber(4));
    EXPECT_EQ(changes, (std::vector<std::string>{"3>4"}));

    // A size from the first reaches both, the requester included, and the shell.
    one.send(RemoteShellWindowSizeMessage(31, 97));
    one.send(RemoteShellKeyInputMessage(StringMap{{"i", "stty size; echo si''zed\r"}}));
    EXPECT_TRUE(one.waitForOutput("31 97"));
    EXPECT_TRUE(two.waitForOutput("sized"));
    EXPECT_TRUE(sawSize(one, 31, 97));
    EXPECT_TRUE(sawSize(two, 31, 97));

    // An unknown number removes nothing; the last viewer's leaving stops the shell.
    hub->removeViewer(SessionNumber(99));
    EXPECT_TRUE(hub->isProcessRunning());
    hub->removeViewer(SessionNumber(3));
    EXPECT_TRUE(hub->isProcessRunning());
    two.send(RemoteShellKeyInputMessage(StringMap{{"i", "echo st''ill\r"}}));
    EXPECT_TRUE(two.waitForOutput("still"));
    hub->removeViewer(SessionNumber(4));
    EXPECT_FALSE(hub->isProcessRunning());
}

TEST_F(BashHub, SecondHubEchoesWhileOneShellIsStuck)
{
    LogCapture capture(LogCapture::allLevels(BC_RS));
    start();
    StreamPair otherPair;
    auto other = makeHub(loop, otherPair, SessionNumber(8));
    other->getProcess()->start(AThread::kDefaultStackSize);
    Console stuck(pair.client, loop), live(otherPair.client, loop);
    ASSERT_TRUE(isStatus6(live.next()));
    stuck.send(RemoteShellKeyInputMessage(StringMap{{"i", "stty -icanon; sleep 600\r"}}));
    ASSERT_TRUE(stuck.waitForOutput("sleep 600"));
    stuck.send(RemoteShellKeyInputMessage(StringMap{{"i", std::string(256 * 1024, 'a')}}));
    live.send(RemoteShellKeyInputMessage(StringMap{{"i", "echo ali''ve\r"}}));
    {
        Watchdog dog(60s, "the second hub's echo");
        EXPECT_TRUE(live.waitForOutput("alive"));
    }
    while (logged(capture).find("dropped ") == std::string::npos)
        loop.processEvents(20);
    EXPECT_NE(logged(capture).find("shell took no input for 2000 ms: dropped "), std::string::npos);
    Watchdog dog(60s, "destroying the second hub");
    other.reset();
}

// A flood of numbered lines reaches the console whole and in order while
// the console changes the window size between its chunks, and each size
// comes back once, in the order sent; with a command filter as without.
// The sizes only grow, so the filter's screen takes every one.
TEST_F(BashHub, FloodWithWindowSizesBetweenArrivesWholeAndInOrder)
{
    constexpr int kLines = 200000;
    std::string expected;
    for (int i = 1; i <= kLines; ++i)
        expected += std::to_string(i) + "\r\n";
    const std::vector<std::pair<int, int>> sizes = {{30, 90}, {35, 100}, {40, 120}, {50, 132}, {60, 160}};
    for (const bool filtered : {false, true}) {
        SCOPED_TRACE(filtered ? "with a filter" : "without a filter");
        Watchdog dog(180s, "a flood with window sizes between");
        StreamPair streams;
        // The hub goes before its streams' router, also when a check fails.
        struct HubReset {
            std::unique_ptr<RemoteShellProcessClient>& hub;
            ~HubReset() { hub.reset(); }
        } hubReset{hub};
        hub = makeHub(loop, streams);
        if (filtered)
            hub->setCommandFilter(std::make_unique<ShellCommandFilter>(
                std::vector<std::string>{"\\$ "}, std::vector<std::string>{"seq [0-9 ]+"}, true));
        hub->getProcess()->start(AThread::kDefaultStackSize);
        Console console(streams.client, loop);
        ASSERT_TRUE(console.waitForOutput("$ "));
        // The line end once the screen shows the line, as the filter wants.
        const std::string command = "seq 1 " + std::to_string(kLines);
        console.send(RemoteShellKeyInputMessage(StringMap{{"i", command}}));
        ASSERT_TRUE(console.waitForOutput(command));
        console.send(RemoteShellKeyInputMessage(StringMap{{"i", "\r"}}));
        // A size after each fifth of the flood has arrived.
        for (size_t i = 0; i < sizes.size(); ++i) {
            const int line = static_cast<int>(i + 1) * kLines / static_cast<int>(sizes.size() + 1);
            ASSERT_TRUE(console.waitForOutput("\n" + std::to_string(line) + "\r\n"));
            console.send(RemoteShellWindowSizeMessage(sizes[i].first, sizes[i].second));
        }
        ASSERT_TRUE(console.waitForOutput("\n" + std::to_string(kLines) + "\r\n"));
        const auto answeredSizes = [&] {
            std::vector<std::pair<int, int>> answered;
            for (const auto& m : console.others)
                if (m->getType() == kRemoteShellWindowSize) {
                    const auto& w = static_cast<const RemoteShellWindowSizeMessage&>(*m);
                    answered.emplace_back(static_cast<int>(w.getRows()), static_cast<int>(w.getColumns()));
                }
            return answered;
        };
        console.waitUntil([&] { return answeredSizes().size() >= sizes.size(); });
        // The flood starts a row of its own after the command's echo (and
        // bash's mode sequences).
        const size_t echo = console.output.find(command + "\r\n");
        ASSERT_NE(echo, std::string::npos);
        const size_t start = console.output.find("\r1\r\n2\r\n", echo);
        ASSERT_NE(start, std::string::npos);
        EXPECT_EQ(console.output.compare(start + 1, expected.size(), expected), 0)
            << "the flood arrived cut or out of order";
        EXPECT_EQ(answeredSizes(), sizes);
    }
}

namespace {

// Runs `yes` for a console that stops reading, until the console's queue is
// at its bound (10 MiB), so the hub's write to it waits for room.
void floodAStoppedConsole(RemoteShellProcessClient& hub, Console& console, ev::RunnableContext& loop)
{
    hub.getProcess()->start(AThread::kDefaultStackSize);
    console.send(RemoteShellKeyInputMessage(StringMap{{"i", "yes\r"}}));
    ASSERT_TRUE(console.waitForOutput("y\r\ny\r\n"));
    while (!console.stream->getMailbox()->full() && hub.isProcessRunning())
        loop.processEvents(10);
    ASSERT_TRUE(hub.isProcessRunning());
}

} // namespace

// The last viewer leaves while the hub's write to it waits for room: the
// hub ends.
TEST_F(BashHub, LastViewerLeavingWhileOutputFloods)
{
    Watchdog dog(120s, "the viewer's leaving during a flood");
    hub = makeHub(loop, pair);
    Console console(pair.client, loop);
    floodAStoppedConsole(*hub, console, loop);
    pair.client->close();
    while (hub->isProcessRunning())
        loop.processEvents(10);
    hub.reset();
}

// Key input from a console that stops reading still reaches the shell, the
// console is dropped once the bound has passed, and the hub goes at once.
TEST_F(BashHub, ConsoleThatStopsReadingIsDropped)
{
    LogCapture capture(LogCapture::allLevels(BC_RS));
    hub = makeHub(loop, pair);
    Console console(pair.client, loop);
    floodAStoppedConsole(*hub, console, loop);
    {
        Watchdog dog(30s, "key input while the console does not read");
        bool typed = false;
        hub->inputReceived.connect(hub.get(), [&](RemoteShellProcess*, const std::string&, const RemoteShellViewer&) {
            typed = true;
        });
        console.send(RemoteShellKeyInputMessage(StringMap{{"i", "x"}}));
        while (!typed)
            loop.processEvents(10);
    }
    // Meanwhile the shell's output waits in the terminal, not in memory.
    auto* shell = dynamic_cast<RemoteShellProcessPosix*>(hub->getProcess());
    ASSERT_NE(shell, nullptr);
    EXPECT_LE(shell->bufferedBytes(), ReadConsumerThread::kBufferCap + ReadConsumerThread::kBlockSize);
    {
        Watchdog dog(60s, "dropping the console");
        while (hub->isProcessRunning())
            loop.processEvents(10);
    }
    EXPECT_EQ(capture.count(BC_RS, BL_WARNING, "a viewer took no output for 5000 ms: closing its stream"), 1u);
    Watchdog dog(30s, "destroying the hub");
    hub.reset();
}

TEST_F(BashHub, HubGoesWhileItsConsoleDoesNotRead)
{
    hub = makeHub(loop, pair);
    Console console(pair.client, loop);
    floodAStoppedConsole(*hub, console, loop);
    Watchdog dog(30s, "destroying the hub");
    hub.reset();
}

