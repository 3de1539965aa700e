// The command filter: its settings over a joined conference, the prompt and
// command search on the emulated screen, the text event, and decoding of
// output cut anywhere.
#include <gtest/gtest.h>

#include <atomic>
#include <clocale>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>
#include <fstream>
#include <sstream>
#include <thread>
#include <tuple>

#include "conference/tests/conference_test_util.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/tests/log_capture.h"
#include "remote_shell/ShellCommandFilter.h"

namespace {

using conftest::kKey;

constexpr const char* kRep = "20";
const std::string kPrompt = "^[^$]*\\$ ";

struct Site {
    explicit Site(const std::string& product) { CEnvironment::SetSiteValue("PRODUCT", product); }
    ~Site() { CEnvironment::SetSiteValue("PRODUCT", ""); }
};

// A joined conference with one representative whose values are given.
struct Fixture {
    Fixture(const StringMap& prompts, const StringMap& repValues, bool logging)
    {
        StringMap conferenceValues;
        if (!prompts.empty())
            conferenceValues["command_shell_filtering_regex_list"] = mapToEscapedString(prompts);
        p.join({{"conferenceValues", mapToEscapedString(conferenceValues)}});
        p.director({{"action", "ConferenceMembersAdded"},
                    {"ckey", kKey},
                    {"memberCount", "1"},
                    {"member0", conftest::memberEntry(kRep, "rep", repValues)}});
        if (logging)
            p.master.setSessionValue("remote_shell_text_event_logging", "1");
    }
    std::unique_ptr<ShellCommandFilter> make(int rep = 20)
    {
        return ShellCommandFilter::makeFilter(*p.conference, ShellCommandFilter::ClientId(rep), "GUID-1");
    }
    std::vector<StringMap> events() const
    {
        std::vector<StringMap> out;
        for (const conftest::Sent& s : p.master.withAction("LogConferenceEventByCKey")) {
            EXPECT_EQ(s.service, "Logging");
            EXPECT_EQ(s.timeoutMs, 10000);
            EXPECT_FALSE(s.loggable);
            out.push_back(s.values);
        }
        return out;
    }
    conftest::Process p;
};

void feed(ShellCommandFilter& f, const std::string& bytes) { f.receiveShellOutput(bytes.data(), bytes.size()); }

std::string entered(ShellCommandFilter& f, bool* allowed = nullptr)
{
    std::string text;
    sigslot::has_slots<> owner;
    f.commandEntered.connect(&owner, [&](const std::string& t) { text = t; });
    const bool ok = f.checkLine();
    if (allowed != nullptr)
        *allowed = ok;
    f.commandEntered.disconnect(&owner);
    return text;
}

TEST(ShellCommandFilterSettings, TableOfCombinations)
{
    struct Case {
        const char* name;
        const char* product;
        bool prompts;
        StringMap rep;
        bool logging;
        int repId;
        // "none", "filter" or the start of the exception text
        std::string result;
        bool allowList = false;
        bool commandPattern = false;
    };
    const std::vector<Case> cases = {
        {"other product", "palvero", true, {{"perm_remote_shell_whitelist", "1"}}, true, 20, "none"},
        {"unknown word", "zzz", false, {}, true, 20, "none"},
        {"no prompts", "tesk", false, {{"perm_remote_shell_whitelist", "1"}}, false, 20,
         "makeFilter no prompts [0] or whitelist [1]"},
        {"empty whitelist", "tesk", true, {}, false, 20, "makeFilter no prompts [1] or whitelist []"},
        {"unknown member", "tesk", true, {{"perm_remote_shell_whitelist", "1"}}, false, 99,
         "makeFilter unknown repId 99"},
        {"0 with logging", "tesk", true, {{"perm_remote_shell_whitelist", "0"}, {"perm_remote_shell_filter_commands", "rm"}},
         true, 20, "filter", false, false},
        {"0 without logging", "tesk", true, {{"perm_remote_shell_whitelist", "0"}}, false, 20, "none"},
        {"2 without patterns", "tesk", true, {{"perm_remote_shell_whitelist", "2"}}, false, 20, "none"},
        {"2 with patterns", "tesk", true, {{"perm_remote_shell_whitelist", "2"}, {"perm_remote_shell_filter_commands", "rm;ls"}},
         false, 20, "filter", false, true},
        {"1 without patterns", "tesk", true, {{"perm_remote_shell_whitelist", "1"}}, false, 20, "filter", true, true},
        {"other value", "tesk", true, {{"perm_remote_shell_whitelist", "x"}}, false, 20, "filter", false, false},
        {"bad command pattern", "tesk", true, {{"perm_remote_shell_whitelist", "2"}, {"perm_remote_shell_filter_commands", "rm("}},
         false, 20, "*** Error in filtering pattern for commands ["},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Site site(c.product);
        LogCapture log(LogCapture::allLevels(BC_RS));
        Fixture fx(c.prompts ? StringMap{{"a", kPrompt}} : StringMap{}, c.rep, c.logging);
        if (c.result == "none") {
            EXPECT_EQ(fx.make(c.repId), nullptr);
            continue;
        }
        if (c.result == "filter") {
            auto f = fx.make(c.repId);
            ASSERT_NE(f, nullptr);
            EXPECT_TRUE(f->hasPromptPattern());
            EXPECT_EQ(f->isAllowList(), c.allowList);
            EXPECT_EQ(f->hasCommandPattern(), c.commandPattern);
            continue;
        }
        try {
            fx.make(c.repId);
            ADD_FAILURE() << "no exception";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(std::string(e.what()).rfind(c.result, 0), 0u) << e.what();
        }
    }
}

TEST(ShellCommandFilterSettings, NothingWantedLogsTheWarning)
{
    Site site("tesk");
    LogCapture log(LogCapture::allLevels(BC_RS));
    Fixture fx({{"a", kPrompt}}, {{"perm_remote_shell_whitelist", "2"}}, false);
    EXPECT_EQ(fx.make(), nullptr);
    EXPECT_EQ(log.count(BC_RS, BL_WARNING, "no shell logging or filter"), 1u);
}

TEST(ShellCommandFilterSettings, BadPromptPatternThrows)
{
    Site site("tesk");
    Fixture fx({{"a", "[me"}}, {{"perm_remote_shell_whitelist", "1"}}, false);
    EXPECT_THROW(
        {
            try {
                fx.make();
            } catch (const std::runtime_error& e) {
                EXPECT_EQ(std::string(e.what()).rfind("*** Error in filtering pattern for prompts [", 0), 0u);
                throw;
            }
        },
        std::runtime_error);
}

TEST(ShellCommandFilterSettings, TextEventCarriesTheCommand)
{
    Site site("tesk");
    Fixture fx({{"a", kPrompt}}, {{"perm_remote_shell_whitelist", "0"}}, true);
    auto f = fx.make();
    ASSERT_NE(f, nullptr);
    feed(*f, "me:~$ ls -l");
    EXPECT_TRUE(f->checkLine());
    const auto events = fx.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].at("ckey"), kKey);
    EXPECT_EQ(events[0].at("eventID"), "750");
    EXPECT_FALSE(events[0].at("server_timestamp").empty());
    EXPECT_EQ(escapedStringToMap(events[0].at("values")),
              (StringMap{{"instance", "GUID-1"}, {"rep_gsnumber", "20"}, {"text", "ls -l"}}));
    // An empty line is allowed and sends nothing.
    feed(*f, "\r\nme:~$ ");
    EXPECT_TRUE(f->checkLine());
    EXPECT_EQ(fx.events().size(), 1u);
}

// A screen drawn as the shell would: each line on a row of its own.
std::string screenOf(const std::vector<std::string>& rows)
{
    std::string out = "\x1b[H\x1b[2J";
    for (size_t i = 0; i < rows.size(); ++i)
        out += (i ? "\r\n" : "") + rows[i];
    return out;
}

TEST(ShellCommandFilterCheck, AllowAndBlockLists)
{
    struct Case {
        const char* name;
        std::vector<std::string> prompts;
        std::vector<std::string> commands;
        bool allowList;
        std::vector<std::string> screen;
        std::string text;
        bool allowed;
    };
    const std::vector<std::string> upToDollar{kPrompt};
    const std::vector<std::string> dollarOnly{"\\$ "};
    const std::vector<std::string> rm{"rm( .*)?"};
    const std::string wrapped(90, 'x');
    const std::vector<Case> cases = {
        {"prompt up to the dollar", upToDollar, {}, false, {"me:~$ ls -l"}, "ls -l", true},
        {"dollar alone does not match at the start", dollarOnly, {}, false, {"hello", "me:~$ ls"},
         "hello me:~$ ls", true},
        {"block rm after a prompt", upToDollar, rm, false, {"me:~$ rm -rf x"}, "rm -rf x", false},
        {"echo rm runs after a prompt", upToDollar, rm, false, {"me:~$ echo rm"}, "echo rm", true},
        {"rm anywhere without a prompt", dollarOnly, rm, false, {"me:~$ echo rm"}, "me:~$ echo rm", false},
        {"block-list without match", upToDollar, rm, false, {"me:~$ ls"}, "ls", true},
        {"allow-list match", upToDollar, {"ls( .*)?"}, true, {"me:~$ ls -l"}, "ls -l", true},
        {"allow-list miss", upToDollar, {"ls( .*)?"}, true, {"me:~$ cat x"}, "cat x", false},
        {"allow-list without patterns blocks", upToDollar, {}, true, {"me:~$ ls"}, "ls", false},
        {"older prompt rows are not the command", upToDollar, rm, false, {"me:~$ rm a", "out", "me:~$ ls"}, "ls", true},
        // A line that wraps is denied: its next row could start with a
        // prompt of its own.
        {"wrapped command", upToDollar, {}, false, {"me:~$ echo " + wrapped}, "", false},
        {"no prompt pattern", {}, rm, false, {"me:~$ rm -rf x"}, "me:~$ rm -rf x", false},
        // An allowed word elsewhere on the screen says nothing of the line.
        {"allow-list without a prompt denies", dollarOnly, {"ls( .*)?"}, true, {"ls", "me:~$ rm x"}, "ls me:~$ rm x",
         false},
        // No prompt shows the line empty (after `clear; stty -echo` it hides
        // whatever is typed).
        {"blank screen, block-list", upToDollar, rm, false, {}, "", false},
        {"blank screen, allow-list", upToDollar, {"ls( .*)?"}, true, {}, "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellCommandFilter f(c.prompts, c.commands, c.allowList);
        feed(f, screenOf(c.screen));
        bool allowed = false;
        EXPECT_EQ(entered(f, &allowed), c.text);
        EXPECT_EQ(allowed, c.allowed);
    }
}

TEST(ShellCommandFilterCheck, EmptyLineIsAllowedInAllowListMode)
{
    ShellCommandFilter f({kPrompt}, {}, true);
    feed(f, "me:~$ ");
    bool allowed = false;
    EXPECT_EQ(entered(f, &allowed), "");
    EXPECT_TRUE(allowed);
}

TEST(ShellCommandFilterCheck, ResetTerminalClearsTheScreen)
{
    ShellCommandFilter f({kPrompt}, {"rm( .*)?"}, false);
    feed(f, "me:~$ rm x");
    f.resetTerminal();
    // The shell still holds "rm x": the blank screen shows no empty prompt.
    EXPECT_FALSE(f.checkLine());
    // ESC c inside the output resets without deadlocking on the filter lock.
    ShellCommandFilter g({kPrompt}, {"rm( .*)?"}, false);
    feed(g, "me:~$ rm x\x1b" "c" "me:~$ ls");
    EXPECT_EQ(entered(g), "ls");
}

// Output that leaves the emulator unable to show the echo of what is typed
// next: the check denies, also once the terminal has been reset, until the
// shell starts a new line with a prompt.
TEST(ShellCommandFilterCheck, PoisonedOutputDenies)
{
    struct Poison {
        const char* name;
        std::string bytes;
    };
    const Poison poisons[] = {
        {"unterminated OSC", "\x1b]"},
        {"unterminated DCS", "\x1bP"},
        {"printer controller", "\x1b[5i"},
        {"none", ""},
    };
    for (const Poison& p : poisons) {
        for (bool reset : {false, true}) {
            SCOPED_TRACE(std::string(p.name) + (reset ? ", then resetTerminal" : ""));
            LogCapture log(LogCapture::allLevels(BC_RS));
            ShellCommandFilter f({"\\$ "}, {"rm( .*)?"}, false);
            feed(f, "$ printf x\r\n");
            feed(f, "x" + p.bytes + "$ ");
            if (reset)
                f.resetTerminal();
            feed(f, reset ? "$ rm -rf victim" : "rm -rf victim");
            EXPECT_FALSE(f.checkLine());
            if (!reset && !p.bytes.empty()) {
                EXPECT_EQ(log.count(BC_RS, BL_WARNING, "DENY: the terminal"), 1u);
            }
            // Allowed again once the shell has started a new line; after a
            // reset nothing is left open to end.
            feed(f, std::string(reset ? "" : "\x07\x1b\\\x1b[4i") + "^C\r\n$ ");
            EXPECT_EQ(entered(f), "");
            feed(f, "ls");
            EXPECT_TRUE(f.checkLine());
        }
    }
    // Allow-list mode: the empty screen after a reset is no empty prompt.
    ShellCommandFilter allow({"\\$ "}, {}, true);
    feed(allow, "$ \x1b[5i");
    allow.resetTerminal();
    EXPECT_FALSE(allow.checkLine());
}

// What typed keys can draw cannot end the blindness: only a prompt after a
// line feed of the shell's own.
TEST(ShellCommandFilterCheck, BlindnessEndsOnlyAtAPromptAfterALineFeed)
{
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        bool allowed;
        bool reset = false;
        std::string typed = "ls";
    };
    const Case cases[] = {
        {"string ended, then a new line and prompt", {"$ x\x1b]", "\x07\r\n$ "}, true},
        {"a prompt typed after the string ended", {"$ x\x1b]", "\x07\r$ "}, false},
        {"the line feed came before the string", {"$ x\r\n\x1b]", "\x07$ "}, false},
        {"the line feed ran inside the string", {"$ x\x1b]\r\n", "\x07$ "}, false},
        {"a title string within one output", {"$ x\r\n\x1b]0;title\x07$ "}, true},
        {"the printer controller on and off within one output", {"$ x\r\n$ \x1b[5irm -rf v\x1b[4i"}, false},
        {"a prompt with output after it", {"$ x\x1b]", "\x07\r\n$ ls"}, false, false, ""},
        {"a string cut by the bound", {"$ x\x1b]" + std::string(TEmuVt102::kStringBound + 1, 'a') + "$ "}, false},
        {"a reset, then a prompt typed at the top", {"$ x"}, false, true},
        // Without wrapping, what is typed past the row's end overwrites its
        // last cell: "rm x" after 78 spaces would show as "x".
        {"typing past the row's end without wrapping", {"\x1b[?7l$ " + std::string(78, ' ')}, false, false, "rm x"},
        {"without wrapping, a row filled to its last column but one", {"\x1b[?7l$ " + std::string(75, ' ')}, true},
        {"without wrapping, a row filled to its last column", {"\x1b[?7l$ " + std::string(76, ' ')}, false},
        // A national set, then ASCII again, within one output.
        {"ASCII designated again", {"$ x\r\n$ \x1b(K\x1b(B"}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellCommandFilter f({"\\$ "}, {"rm( .*)?"}, false);
        for (const std::string& chunk : c.chunks)
            feed(f, chunk);
        if (c.reset) {
            f.resetTerminal();
            feed(f, "$ ");
        }
        feed(f, c.typed);
        EXPECT_EQ(f.checkLine(), c.allowed);
    }
}

// Output that leaves the screen showing another line than the shell holds,
// fed in pieces with the echo of what is typed: each row is denied, for its
// own reason.
TEST(ShellCommandFilterCheck, OutputThatFakesTheLineDenies)
{
    struct Case {
        const char* name;
        std::vector<std::string> pieces;
        const char* reason;
    };
    const char* below = "the screen shows text below the cursor's row";
    const char* charset = "the terminal shows a character set other than ASCII";
    const char* blind = "the terminal has not shown all output since the last prompt";
    const char* stops = "the terminal's tab stops are not every eighth column";
    const char* lastColumn = "the line reaches the row's last column";
    const Case cases[] = {
        {"an empty prompt drawn on the last row", {"$ \x1b[25;1H$ \x1b[1;3H", "rm x"}, below},
        {"the same through save and restore cursor", {"$ \x1b" "7\x1b[25;1H$ \x1b" "8", "rm x"}, below},
        {"a scroll region that keeps it there", {"\x1b[1;24r\x1b[25;1H$ \x1b[1;1H$ ", "rm x"},
         "the terminal's scroll region is not the whole screen"},
        {"DEC graphics in G0", {"$ \x1b(0", "rm x"}, charset},
        {"DEC graphics shifted in from G1", {"$ \x1b)0\x0e", "rm x"}, charset},
        {"DEC graphics ended after the echo", {"$ \x1b(0", "rm x", "\x1b(B"}, blind},
        {"a CSI left open takes the echo's r", {"$ \x1b[", "rm x"}, blind},
        {"a designator left open takes the echo's r", {"$ \x1b(", "rm x"}, blind},
        {"a CSI still open at the line end", {"$ \x1b[", "12"}, "the terminal is inside an escape sequence"},
        // National sets show | [ ] { } ~ \\ as letters: "ls | sh" reads "ls ö sh".
        {"German in G0", {"$ \x1b(K", "rm x"}, charset},
        {"French in G0", {"$ \x1b(R", "rm x"}, charset},
        {"German shifted in from G1", {"$ \x1b)K\x0e", "rm x"}, charset},
        // A TAB of the output moves elsewhere than the shell reckons.
        {"every tab stop cleared", {"\x1b[3g$ ", "rm x"}, stops},
        {"a tab stop set between", {"\x1b[5G\x1bH\r$ ", "rm x"}, stops},
        {"a tab stop cleared", {"\x1b[9G\x1b[g\r$ ", "rm x"}, stops},
        // The line's second row starts with a prompt of its own.
        {"a wrapped line draws the prompt", {"$ ", "rm x;#" + std::string(72, ' ') + "$ ls"}, lastColumn},
        {"a line reaching the last column", {"$ ", "rm x;#" + std::string(72, ' ')}, lastColumn},
        {"the last column written, the cursor moved back", {"$ ", "rm x;#" + std::string(72, 'x') + "\b\b"},
         lastColumn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"rm( .*)?"}, false);
        for (const std::string& piece : c.pieces)
            feed(f, piece);
        EXPECT_FALSE(f.checkLine());
        EXPECT_EQ(log.count(BC_RS, BL_WARNING, std::string("DENY: ") + c.reason), 1u);
    }
}

// Keys the hub typed behind a line the filter let pass: the screen of that
// line shows nothing of them until the shell echoes them at a new prompt.
TEST(ShellCommandFilterCheck, KeysTypedBehindAnAllowedLine)
{
    struct Case {
        const char* name;
        std::string before; // the allowed line
        std::string after;  // output after it, then keys are typed
        const char* reason; // null: allowed
    };
    const Case cases[] = {
        {"the cursor left the line", "$ sleep 1", "\r\n", "the cursor is not on the line after the prompt"},
        {"no output since", "$ sleep 1", "", "the screen does not show the keys typed since the last line"},
        {"an empty prompt", "$ ", "\r\n$ ", "the screen does not show the keys typed since the last line"},
        {"the echo at the next prompt", "$ sleep 1", "\r\n$ ls", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"sleep 1", "ls"}, true);
        feed(f, c.before);
        ASSERT_TRUE(f.checkLine());
        feed(f, c.after);
        f.keysTyped();
        EXPECT_EQ(f.checkLine(), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_EQ(log.count(BC_RS, BL_WARNING, std::string("DENY: ") + c.reason), 1u);
        }
    }
}

// Where the cursor stands on the prompt's row: the shell's line editor is
// there, so anywhere before the prompt's end the screen is between a
// carriage return and a redraw.
TEST(ShellCommandFilterCheck, CursorAtOrAfterThePromptsEnd)
{
    struct Case {
        const char* name;
        std::string screen;
        bool allowed;
    };
    const Case cases[] = {
        {"after the line", "$ ls", true},
        {"inside the line", "$ ls\b", true},
        {"at the line's start", "$ ls\b\b", true},
        {"a carriage return before the redraw", "$ ls\r", false},
        {"inside the prompt", "$ ls\x1b[2G", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"rm( .*)?"}, false);
        feed(f, c.screen);
        EXPECT_EQ(f.checkLine(), c.allowed);
        EXPECT_EQ(log.count(BC_RS, BL_WARNING, "DENY: the cursor is not on the line after the prompt"), c.allowed ? 0u : 1u);
    }
}

// The hub's record of what was typed since the last allowed line end: a
// line end goes only where the screen shows exactly it.
TEST(ShellCommandFilterCheck, TheScreenMustShowTheTypedLine)
{
    struct Case {
        const char* name;
        std::string typed;
        std::string echo;
        const char* reason; // null: allowed
        std::string more = {}; // then these keys and their echo
        std::string moreEcho = {};
    };
    const char* other = "the screen does not show the line typed since the last line";
    const char* unknown = "a key the filter cannot follow was typed since the last line";
    const char* lastColumn = "the line reaches the row's last column";
    const std::string pad(72, ' ');
    const Case cases[] = {
        {"as typed", "ls -l", "ls -l", nullptr},
        {"blanks typed before it", "  ls", "  ls", nullptr},
        {"the cursor moved back", "ls -l\x1b[D\x1b[D", "ls -l\b\b", nullptr},
        {"the cursor elsewhere than typed", "ls -l\x1b[D", "ls -l", other},
        {"a character inserted", "l -l\x1b[D\x1b[D\x1b[Ds", "l -l\b\b\bs -l\b\b\b", nullptr},
        {"erased with DEL and C-h", "lsx\x7fy\x08", "lsx\b \by\b \b", nullptr},
        {"an erase the screen does not show", "lsx\x7f", "lsx", other},
        {"no echo yet", "ls", "", other},
        {"text after the line", "ls", "ls -l\b\b\b", other},
        // A prompt typed into the line is read as the line's text.
        {"the prompt typed into the line", "x$ ls", "x$ ls", nullptr},
        {"a line drawn over the typed one", "rm -rf x", "\r$ ls      \b\b\b\b\b\b", other},
        {"history recall", "\x1b[A", "ls", unknown},
        {"C-y yanks", "\x19", "ls", unknown},
        {"C-u inside the line", "xls\x1b[D\x1b[D\x15", "\r$ ls\b\b", unknown},
        {"C-u at the end", "rm x\x15ls", "rm x\r$     \r$ ls", nullptr},
        // After C-c the line is empty once the prompt for it shows, and
        // unknown when keys came before it: bash loses the first.
        {"C-c after an unknown key", "\x1b[Als\x03", "ls^C\r\n$ ", nullptr, "ls", "ls"},
        {"C-c and keys before its prompt", "rm x\x03ls", "rm x^C\r\n$ ls", unknown},
        {"C-c, its prompt not shown yet", "rm x\x03", "rm x^C", "the screen does not show the prompt after the interrupt"},
        // Only from the prompt's end is the row the typed line.
        {"output drew text before the typed line", "rm -rf x", "echo rm -rf x", other},
        // The record's cursor stops at the line's end.
        {"Right at the line's end, then more", "l\x1b[C\x1b[Cs", "ls", nullptr},
        {"Right on an empty line", "\x1b[C\x1bOCls", "ls", nullptr},
        // 77 characters after a 2-column prompt, and no more.
        {"77 characters", std::string(77, 'l'), std::string(77, 'l'), nullptr},
        {"78 blanks and letters, the cursor moved back", "ls" + std::string(76, ' ') + "\x1b[D",
         "ls" + std::string(76, ' ') + "\r\x1b[79C", lastColumn},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"rm( .*)?"}, false);
        f.followTypedKeys();
        feed(f, "$ ");
        EXPECT_NO_THROW(f.keysTyped(c.typed));
        feed(f, c.echo);
        if (!c.more.empty()) {
            f.keysTyped(c.more);
            feed(f, c.moreEcho);
        }
        bool allowed = false;
        EXPECT_NO_THROW(allowed = f.checkLine());
        EXPECT_EQ(allowed, c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_EQ(log.count(BC_RS, BL_WARNING, std::string("DENY: ") + c.reason), 1u);
        }
    }
}

// While the kernel edits the line (no line editor reads, or keys written
// before the shell's next prompt), the record follows its erase and kill,
// and every other byte stays in the line.
TEST(ShellCommandFilterCheck, TheRecordFollowsTheKernelsLine)
{
    struct Case {
        const char* name;
        std::string typed;
        std::string echo;
        const char* reason; // null: allowed
        int erase = 0x7f;
    };
    const char* other = "the screen does not show the line typed since the last line";
    const char* unknown = "a key the filter cannot follow was typed since the last line";
    const Case cases[] = {
        {"erase and kill", "rm x\x15lsx\x7f", "rm x\b \b\b \b\b \b\b \blsx\b \b", nullptr},
        // stty -echoctl: a C-h that is no erase echoes as a bare backspace.
        {"C-h is a byte of the line", "rm x;#\x08\x08\x08\x08\x08\x08ls -l", "rm x;#\b\b\b\b\b\bls -lll", unknown},
        {"DEL where C-h erases", "rm x;#\x7f\x7f\x7f\x7f\x7f\x7fls -l", "rm x;#\b\b\b\b\b\bls -lll", unknown, 0x08},
        {"C-h where C-h erases", "lsx\x08", "lsx\b \b", nullptr, 0x08},
        // An arrow cut short by the erase leaves its ESC in the line.
        {"Left, DEL, DEL", "ls\x1b[D\x7f\x7f", "ls^[[D\b \b\b \b", unknown},
        {"the erase with nothing to erase", "\x7f\x7fls", "ls", nullptr},
        {"an erase the screen does not show", "lsx\x7f", "lsx", other},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"ls( -[a-z]+)?"}, true);
        f.followTypedKeys();
        feed(f, "$ ");
        const ShellCommandFilter::KeyReading modes{true, c.erase, 0x15, 0x03};
        f.keysTyped(c.typed, f.keyReading(modes));
        feed(f, c.echo);
        EXPECT_EQ(f.checkLine(), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_EQ(log.count(BC_RS, BL_WARNING, std::string("DENY: ") + c.reason), 1u);
        }
    }
}

// After an allowed line end, or an interrupt, keys read as canonical
// whatever the modes say, until the shell's next prompt shows after a line
// feed; a line end or interrupt written before the prompt of the one before
// showed waits for one more.
TEST(ShellCommandFilterCheck, TheCanonicalReadingEndsAtThePromptAfterALineFeed)
{
    struct Step {
        bool keys; // typed (as bash's editor reads them), else output
        std::string text;
        bool canonical; // the reading after it
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::string line = "ls"; // the allowed line
    };
    const Case cases[] = {
        {"a prompt after a line feed", {{false, "\r\nfile  $ ", true}, {false, "\r\n$ ", false}}},
        {"C-c at the prompt", {{false, "\r\n$ ", false}, {true, "\x03", true}, {false, "^C\r\n$ ", false}}},
        // A line feed inside an OSC string, the string fed in pieces.
        {"a line feed inside a title", {{false, "\r\x1b]0;t", true}, {false, "\nu\x07", true}, {false, "$ ", true},
                                        {false, "\r\n$ ", false}}},
        // zsh moves below a line of two rows for C-c and draws its prompt there.
        {"a motion down in place of the line feed",
         {{false, "\r\n$ ", false}, {true, "\x03", true}, {false, "\x1b[1B\r\r\x1b[J$ \x1b[K", false}}},
        {"a motion up is none", {{false, "\r\n$ ", false}, {true, "\x03", true}, {false, "\x1b[1A\r$ ", true}}},
        // C-c before the hub read the allowed line's output and prompt: those
        // come first, then the one for C-c.
        {"C-c before the line's prompt was read",
         {{true, "\x03", true}, {false, "\r\nfile\r\n$ ", true}, {false, "^C\r\n$ ", false}}},
        {"C-c after the line's prompt showed",
         {{false, "\r\nfile\r\n$ ", false}, {true, "\x03", true}, {false, "^C\r\n$ ", false}}},
        // Keys typed while the command ran show only with its prompt: the
        // prompt is no new one, but the shell has drawn it.
        {"C-c after the line's prompt showed with keys typed ahead",
         {{true, "ls", true}, {false, "\r\nfile\r\n$ ls", true}, {true, "\x03", true}, {false, "^C\r\n$ ", false}}},
        {"C-c after the keys' echo and the prompt that shows them again",
         {{true, "ls", true}, {false, "\r\nls$ ls", true}, {true, "\x03", true}, {false, "^C\r\n$ ", false}}},
        {"C-c after keys typed ahead, shown without a prompt",
         {{true, "$ ls", true}, {false, "\r\nfile\r\n$ ls", true}, {true, "\x03", true}, {false, "^C\r\n$ ", true},
          {false, "^C\r\n$ ", false}}},
        // The shell draws one prompt for both: a second C-c at it is answered
        // by the next one.
        {"C-c again once a prompt showed",
         {{true, "\x03", true}, {false, "^C\r\n$ ", true}, {true, "\x03", true}, {false, "^C\r\n$ ", false}}},
        {"C-c twice before a prompt showed",
         {{true, "\x03", true}, {true, "\x03", true}, {false, "^C\r\n$ ", true}, {false, "^C\r\n$ ", false}}},
        // Behind an empty line the screen shows a bare prompt before the
        // line feed: that prompt is no sign that the shell took the C-c.
        {"C-c behind an allowed empty line",
         {{true, "\x03", true}, {false, "\r\n$ ", true}, {false, "^C\r\n$ ", false}}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellCommandFilter f({"\\$ "}, {"ls"}, true);
        feed(f, "$ " + c.line);
        ASSERT_TRUE(f.checkLine());
        EXPECT_TRUE(f.keyReading({}).canonical);
        for (const Step& step : c.steps) {
            SCOPED_TRACE(step.text);
            if (step.keys)
                f.keysTyped(step.text);
            else
                feed(f, step.text);
            EXPECT_EQ(f.keyReading({}).canonical, step.canonical);
        }
    }
}

// Keys written after an allowed line end while the pty reads non-canonical
// (a pager runs, or the shell's editor has not handed the terminal back):
// the program takes them, or leaves them to the shell as a finished piece
// that the kernel's erase and kill no longer reach and that was never
// echoed. Only a line the screen shows passes, and a C-c gives a fresh one.
TEST(ShellCommandFilterCheck, KeysAProgramReadingTheTerminalTookOrLeft)
{
    const ShellCommandFilter::KeyReading raw{false, 0x7f, 0x15, 0x03};
    const ShellCommandFilter::KeyReading cooked{true, 0x7f, 0x15, 0x03};
    struct Step {
        std::string keys;
        const ShellCommandFilter::KeyReading* modes;
        std::string output;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        const char* reason; // null: allowed
        bool editor = false; // a shell's editor reads the line end
    };
    const char* unseen =
        "keys typed while another program read the terminal may wait unseen in the line; C-c gives a fresh line";
    // less shows its screen, reads "q" and ends; dash reads the rest as a
    // piece, then the kernel's next line.
    const Step less = {"", &raw, "\x1b[?1049h(END)"};
    const Step typeahead = {"qrm m; ", &raw, "\x1b[?1049l$ "};
    // Keys right behind the line end, echoed while dash's line is the
    // kernel's; less -XF shows a short text and ends at once.
    const Step early = {"x; rm m; ", &cooked, "x; rm m; "};
    const Step quickPager = {"", &raw, "\rsome text\r\n\r\x1b[K$ "};
    const char* unknown = "a key the filter cannot follow was typed since the last line";
    const Case cases[] = {
        {"C-u after a pager's typeahead", {less, typeahead, {"\x15ls", &cooked, "ls"}}, unseen},
        {"DEL after a pager's typeahead", {less, typeahead, {std::string(7, '\x7f') + "ls", &cooked, "ls"}}, unseen},
        {"DEL while the pager reads", {less, {"q\x7f", &raw, "\x1b[?1049l$ "}, {"ls", &cooked, "ls"}}, unseen},
        {"the key the pager took", {less, {"q", &raw, "\x1b[?1049l$ "}, {"ls", &cooked, "ls"}}, unseen},
        {"C-c gives a fresh line",
         {less, {"q", &raw, "\x1b[?1049l$ "}, {"\x03", &cooked, "^C\r\n$ "}, {"ls", &cooked, "ls"}}, nullptr},
        // bash reads the keys as its editor's at its next prompt and shows them.
        {"the shell's editor shows them", {{"ls", &raw, "$ ls"}}, nullptr},
        // Written while the kernel still edited the line, before the pager
        // switched the reading: its switch back leaves them out of reach.
        {"C-u after keys typed before the pager started", {early, quickPager, {"\x15ls", &cooked, "ls"}}, unknown},
        {"DEL after keys typed before the pager started",
         {early, quickPager, {std::string(9, '\x7f') + "ls", &cooked, "ls"}}, unknown},
        {"C-u, then the prompt", {early, {"\x15", &cooked, ""}, quickPager, {"ls", &cooked, "ls"}}, unknown},
        // An editor reads what the kill left as keys and shows them: the
        // screen shows the line it holds.
        {"C-u, then an editor's prompt", {early, {"\x15", &cooked, ""}, quickPager, {"ls", &raw, "ls"}}, nullptr, true},
        {"C-u, then an editor's prompt with what the kill left",
         {early, {"\x15", &cooked, ""}, {"", &raw, "\rsome text\r\n\r\x1b[K$ x; rm m; "}, {"ls", &raw, "ls"}},
         unseen, true},
        // Keys typed at the prompt are the kernel's to erase.
        {"DEL of keys typed at the prompt",
         {quickPager, {"lsx\x7f", &cooked, "lsx\b \b"}}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"ls", "less x"}, true);
        f.followTypedKeys();
        feed(f, "$ ");
        f.keysTyped("less x", f.keyReading(raw));
        feed(f, "less x");
        ASSERT_TRUE(f.checkLine());
        feed(f, "\r\n");
        for (const Step& step : c.steps) {
            if (!step.keys.empty())
                f.keysTyped(step.keys, f.keyReading(*step.modes));
            feed(f, step.output);
        }
        EXPECT_EQ(f.checkLine(c.editor), c.reason == nullptr);
        if (c.reason != nullptr) {
            EXPECT_EQ(log.count(BC_RS, BL_WARNING, std::string("DENY: ") + c.reason), 1u);
        }
    }
}

// C-c empties the line only as the terminal's interrupt under ISIG, or
// without ISIG as the interrupt of a shell's own editor; elsewhere bash and
// zsh ring the bell and keep their line.
TEST(ShellCommandFilterCheck, OnlyAnInterruptEmptiesTheLine)
{
    struct Case {
        const char* name;
        ShellCommandFilter::KeyReading modes;
        std::string keys;
        bool emptied;
    };
    const Case cases[] = {
        {"C-c, the terminal's interrupt", {false, 0x7f, 0x15, 0x03}, "\x03", true},
        {"C-c under stty intr ^A", {false, 0x7f, 0x15, 0x01}, "\x03", false},
        {"C-a under stty intr ^A", {false, 0x7f, 0x15, 0x01}, "\x01", true},
        {"C-c under stty intr undef", {false, 0x7f, 0x15, -1}, "\x03", false},
        {"C-c without ISIG, for mksh's editor", {false, 0x7f, 0x15, -1, 0x03}, "\x03", true},
        {"C-c without ISIG, for zsh's", {false, 0x7f, 0x15, -1, -1}, "\x03", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"ls"}, true);
        f.followTypedKeys();
        feed(f, "$ ");
        f.keysTyped("echo rm", f.keyReading(c.modes));
        feed(f, "echo rm");
        f.keysTyped(c.keys, f.keyReading(c.modes));
        // A prompt on a new line, as the shell draws one for an interrupt or
        // another program's output may.
        feed(f, "\r\n$ ");
        f.keysTyped("ls", f.keyReading(c.modes));
        feed(f, "ls");
        EXPECT_EQ(f.checkLine(), c.emptied);
        EXPECT_EQ(log.count(BC_RS, BL_WARNING, "DENY: a key the filter cannot follow was typed since the last line"),
                  c.emptied ? 0u : 1u);
    }
}

// Without canonical reading, DEL, C-h, C-u and the arrows edit the line only
// where a shell's editor reads; dash after `stty -icanon` keeps them in its
// line while their echo steps back (C-h under -echoctl) or shows nothing.
TEST(ShellCommandFilterCheck, EditingKeysCountOnlyWhereAnEditorReads)
{
    struct Case {
        const char* name;
        std::string keys;
        std::string echo;
        bool editorReads;
        bool allowed;
    };
    const std::string overwritten = "rm m;\b\b\b\b\bls -a";
    const Case cases[] = {
        {"C-h drawn over, an editor's line", overwritten, "ls -a", true, true},
        {"C-h drawn over, no editor", overwritten, overwritten, false, false},
        {"erased to an empty line unechoed, no editor", "rm m;\b\b\b\b\b", "", false, false},
        {"DEL, no editor", "lsx\x7f", "lsx", false, false},
        {"C-u, no editor", "rm m\x15ls", "rm mls", false, false},
        {"Left, no editor", "s\x1b[Dl", "s\x1b[Dl", false, false},
        {"printable keys only, no editor", "ls -a", "ls -a", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter f({"\\$ "}, {"ls( -[a-z]+)?"}, true);
        f.followTypedKeys();
        feed(f, "$ ");
        f.keysTyped(c.keys, f.keyReading({false, 0x7f, 0x15, 0x03, -1, c.editorReads}));
        feed(f, c.echo);
        EXPECT_EQ(f.checkLine(c.editorReads), c.allowed);
        EXPECT_EQ(log.count(BC_RS, BL_WARNING, "DENY: a key the filter cannot follow was typed since the last line"),
                  c.allowed ? 0u : 1u);
    }
}

// A canned script's line goes whole with its line end, so a key in it
// would edit the line behind the text that was judged.
TEST(ShellCommandFilterCheck, ScriptLinesHoldOnlyText)
{
    struct Case {
        const char* name;
        std::string line;
        bool allowed;
    };
    const Case cases[] = {
        {"DEL", "echo \x7f\x7f\x7f\x7f\x7frm -rf v", false},
        {"C-h", "echo \x08\x08\x08\x08\x08rm -rf v", false},
        {"C-u", "echo x\x15rm -rf v", false},
        {"TAB", "echo $(rm -rf v)\t", false},
        {"ESC", "echo x\x1b\x7frm -rf v", false},
        {"a byte above 127", "echo \xe9", false},
        {"plain text", "echo rm -rf v", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ShellCommandFilter f({"\\$ "}, {"echo .*"}, true);
        EXPECT_EQ(f.checkScriptLine(c.line), c.allowed);
    }
}

// A window size comes on another thread than the output: one thread feeds
// output and checks lines while another resizes back and forth, and the
// screen reads whole afterwards.
TEST(ShellCommandFilterThreads, ResizeWhileOutputIsFed)
{
    ShellCommandFilter f({"\\$ "}, {"ls( -[a-z]+)?"}, true);
    std::atomic<bool> done{false};
    std::thread sizes([&] {
        for (int i = 0; !done.load(); ++i)
            f.resize(i % 2 == 0 ? 10 : 25, i % 2 == 0 ? 40 : 120);
    });
    const std::string line = "$ ls -l\r\n" + std::string(100, 'x') + "\r\n";
    for (int i = 0; i < 2000; ++i) {
        feed(f, line);
        f.checkLine();
    }
    done.store(true);
    sizes.join();
    ASSERT_TRUE(f.resize(25, 80));
    feed(f, "\r\n$ ");
    feed(f, "ls -l");
    EXPECT_EQ(entered(f), "ls -l");
}

// The screen takes the pty's size: at 40 columns a line wraps where the
// shell's does.
TEST(ShellCommandFilterCheck, ScreenTakesTheWindowSize)
{
    ShellCommandFilter f({"\\$ "}, {"rm( .*)?"}, false);
    EXPECT_FALSE(f.resize(0, 80));
    EXPECT_FALSE(f.resize(25, ShellCommandFilter::kMaxColumns + 1));
    EXPECT_FALSE(f.resize(ShellCommandFilter::kMaxLines + 1, 80));
    EXPECT_EQ(f.currentScreen().columns(), 80);
    feed(f, "$ ls");
    ASSERT_TRUE(f.resize(25, 40));
    EXPECT_EQ(entered(f), "ls");
    feed(f, "\r\n$ rm x;#" + std::string(32, ' ') + "$ ls");
    EXPECT_FALSE(f.checkLine());
    // A size that cuts text off blinds the filter: the shell draws nothing
    // at a new size, and the cut row no longer shows its line.
    for (const auto& [name, screen, lines, columns] : {
             std::tuple<const char*, std::string, int, int>{"a cut column", "$ ls ;rm x #", 25, 5},
             {"a cut row", "$ ls\x1b[20;1H; rm x\x1b[1;5H", 10, 80},
         }) {
        SCOPED_TRACE(name);
        LogCapture log(LogCapture::allLevels(BC_RS));
        ShellCommandFilter h({"\\$ "}, {"ls"}, true);
        feed(h, screen);
        ASSERT_TRUE(h.resize(lines, columns));
        EXPECT_FALSE(h.checkLine());
        EXPECT_EQ(log.count(BC_RS, BL_WARNING, "DENY: the terminal has not shown all output since the last prompt"), 1u);
        feed(h, "\r\n$ ");
        feed(h, "ls");
        EXPECT_TRUE(h.checkLine());
    }
    // The rows that fit stay; the cursor keeps its row.
    ShellCommandFilter g({"\\$ "}, {}, false);
    for (int i = 0; i < 24; ++i)
        feed(g, "out\r\n");
    feed(g, "$ ls");
    ASSERT_TRUE(g.resize(10, 80));
    EXPECT_EQ(g.currentScreen().cursorY(), 9);
    EXPECT_EQ(entered(g), "ls");
}

// Reads the captured sessions: the output bytes and, at each listed offset,
// the screen the emulator showed.
TEST(ShellCommandFilterCheck, CapturedBashSessions)
{
    for (const char* name : {"bash_edit", "bash_wrap"}) {
        SCOPED_TRACE(name);
        const std::string base = std::string(ZV_EMULATOR_TEST_DATA) + "/" + name;
        std::ifstream out(base + ".out", std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(out)), std::istreambuf_iterator<char>());
        std::ifstream screens(base + ".screens");
        ASSERT_TRUE(out.good() || !bytes.empty());
        std::string line;
        size_t fed = 0;
        int checked = 0;
        ShellCommandFilter f({"^\\$ "}, {}, false);
        std::vector<std::string> rows;
        auto check = [&] {
            if (rows.empty())
                return;
            // The expected command, from the captured screen.
            int last = static_cast<int>(rows.size()) - 1;
            while (last >= 0 && rows[last].find_first_not_of(' ') == std::string::npos)
                --last;
            std::string expected;
            if (last >= 0 && rows[last].rfind("$ ", 0) == 0) {
                expected = rows[last].substr(2);
            } else {
                for (const std::string& r : rows) {
                    const size_t b = r.find_first_not_of(' ');
                    if (b != std::string::npos)
                        expected += r.substr(b, r.find_last_not_of(' ') - b + 1);
                    expected += ' ';
                }
            }
            const size_t b = expected.find_first_not_of(' ');
            expected = b == std::string::npos ? "" : expected.substr(b, expected.find_last_not_of(' ') - b + 1);
            // A line that reached a row's last column is denied, and no text
            // goes out for it.
            if (last >= 0 && (rows[last].back() != ' ' || (last > 0 && rows[last - 1].back() != ' ' &&
                                                           rows[last].rfind("$ ", 0) != 0)))
                expected.clear();
            EXPECT_EQ(entered(f), expected) << "at " << fed;
            ++checked;
            rows.clear();
        };
        bool ascii = true;
        while (std::getline(screens, line)) {
            if (line.rfind("at ", 0) == 0) {
                check();
                const size_t at = std::stoul(line.substr(3));
                feed(f, bytes.substr(fed, at - fed));
                fed = at;
            } else if (!line.empty() && line[0] == '|') {
                std::string row = line.substr(1);
                for (char ch : row)
                    ascii = ascii && static_cast<unsigned char>(ch) < 0x80;
                row.resize(ShellCommandFilter::kColumns, ' ');
                rows.push_back(row);
            }
        }
        check();
        EXPECT_TRUE(ascii);
        EXPECT_GT(checked, 0);
    }
}

std::vector<uint32_t> cells(const ShellCommandFilter& f)
{
    std::vector<uint32_t> out;
    for (const Cell& c : f.currentScreen().image())
        out.push_back(c.character);
    return out;
}

TEST(ShellCommandFilterDecode, CharacterCutAtEveryByteGivesTheSameCells)
{
    for (const std::string ch : {"\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x98\x80"}) {
        const std::string text = "a" + ch + "b" + ch;
        ShellCommandFilter whole({}, {}, false);
        feed(whole, text);
        for (size_t cut = 1; cut < text.size(); ++cut) {
            SCOPED_TRACE(cut);
            ShellCommandFilter split({}, {}, false);
            feed(split, text.substr(0, cut));
            feed(split, text.substr(cut));
            EXPECT_EQ(cells(split), cells(whole));
            EXPECT_EQ(split.pendingByteCount(), 0u);
        }
        // Byte by byte.
        ShellCommandFilter bytes({}, {}, false);
        for (char c : text)
            feed(bytes, std::string(1, c));
        EXPECT_EQ(cells(bytes), cells(whole));
    }
}

// Runs of NUL and DEL are skipped without the per-character work, but a
// NUL still counts inside a DCS string (towards its bound) and under the
// printer controller: at every cut the emulator must end as it does when
// each byte goes through receiveChar itself.
TEST(ShellCommandFilterDecode, NulAndDelRunsLeaveTheEmulatorAsEachCharacterDoes)
{
    const std::string nuls(TEmuVt102::kStringBound + 100, '\0');
    const std::vector<std::string> texts = {
        "a" + std::string(70, '\0') + "b\x7f\x7f" + std::string(9, '\0') + "c",
        "x\x1bP" + nuls + "y",                              // the bound ends the string: y shows
        "x\x1bP" + std::string(100, '\0') + "\x1b\\y",     // ended by ST
        "p\x1b[5i" + std::string(50, '\0') + "q\x1b[4ir",   // printed, then shown again
        "\x1b[" + std::string(20, '\0') + "2J" + std::string(30, '\0') + "z",
        "\xc3" + std::string(3, '\0') + "\xa9\x7f\xe2\x82\xac" + std::string(17, '\0'),
    };
    const auto state = [](const ShellCommandFilter& f) {
        const auto& d = f.droppedInput();
        return std::vector<uint64_t>{d.undecodable, d.dcsStrings, d.cutStrings, d.printed,
                                     f.sequenceOpen() ? 1u : 0u, f.inControlString() ? 1u : 0u,
                                     f.printerControllerOn() ? 1u : 0u};
    };
    for (size_t t = 0; t < texts.size(); ++t) {
        SCOPED_TRACE(t);
        const std::string& text = texts[t];
        // The reference: every byte a character of its own (the texts'
        // only non-ASCII bytes are dropped or shown by their value alike).
        ShellCommandFilter reference({}, {}, false);
        bool ascii = true;
        for (unsigned char c : text)
            ascii = ascii && c < 0x80;
        if (ascii)
            for (unsigned char c : text)
                reference.receiveChar(c);
        else
            feed(reference, text);
        ShellCommandFilter whole({}, {}, false);
        feed(whole, text);
        EXPECT_EQ(cells(whole), cells(reference));
        EXPECT_EQ(state(whole), state(reference));
        for (size_t cut = 1; cut < text.size(); cut += cut < 40 ? 1 : 997) {
            SCOPED_TRACE(cut);
            ShellCommandFilter split({}, {}, false);
            feed(split, text.substr(0, cut));
            feed(split, text.substr(cut));
            EXPECT_EQ(cells(split), cells(reference));
            EXPECT_EQ(state(split), state(reference));
            EXPECT_EQ(split.pendingByteCount(), 0u);
        }
    }
}

TEST(ShellCommandFilterDecode, InvalidSequences)
{
    // An overlong slash shows as its byte values; a surrogate's first byte
    // shows nothing and its continuation bytes stand alone (0xA0 shows, 0x80
    // is a C1 control the emulator drops, like the lone 0x80 at the start);
    // the text after them is whole.
    ShellCommandFilter f({}, {}, false);
    feed(f, "\x80" "\xc0\xaf" "\xed\xa0\x80" "z");
    const auto c = cells(f);
    EXPECT_EQ(std::vector<uint32_t>(c.begin(), c.begin() + 5), (std::vector<uint32_t>{0xc0, 0xaf, 0xa0, 'z', ' '}));
}

// Sets the C locale for one scope.
struct CLocale {
    CLocale() : saved(std::setlocale(LC_ALL, nullptr)) { std::setlocale(LC_ALL, "C"); }
    ~CLocale() { std::setlocale(LC_ALL, saved.c_str()); }
    std::string saved;
};

TEST(ShellCommandFilterLocale, NonAsciiSurvivesTheCLocale)
{
    CLocale c;
    Site site("tesk");
    Fixture fx({{"a", kPrompt}}, {{"perm_remote_shell_whitelist", "2"}, {"perm_remote_shell_filter_commands", "rm caf\xc3\xa9"}},
               true);
    auto f = fx.make();
    ASSERT_NE(f, nullptr);
    feed(*f, "me:~$ rm caf\xc3\xa9");
    EXPECT_FALSE(f->checkLine());
    feed(*f, "\r\nme:~$ rm cafe");
    EXPECT_TRUE(f->checkLine());
    const auto events = fx.events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(escapedStringToMap(events[0].at("values")).at("text"), "rm caf\xc3\xa9");
    // Bytes that are no text at all fail like a pattern that does not compile.
    EXPECT_THROW(ShellCommandFilter({kPrompt}, {"rm \xff"}, false), std::runtime_error);
}

} // namespace

namespace {

// A real bash on a pseudo-terminal with a prompt of its own; the filter
// reads what is typed, as the hub would before passing on the line end.
class LiveBash {
public:
    LiveBash()
    {
        struct winsize size {};
        size.ws_row = 25;
        size.ws_col = 80;
        pid_ = forkpty(&master_, nullptr, nullptr, &size);
        if (pid_ == 0) {
            char* const env[] = {const_cast<char*>("PS1=me:~$ "), const_cast<char*>("TERM=xterm"),
                                 const_cast<char*>("HOME=/tmp"), nullptr};
            execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr), env);
            _exit(127);
        }
    }
    ~LiveBash()
    {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            close(master_);
    }
    bool ok() const { return pid_ > 0; }
    void type(const std::string& text) { ASSERT_EQ(write(master_, text.data(), text.size()), static_cast<ssize_t>(text.size())); }
    // Feeds the output to the filter until `seen` has appeared in it.
    bool feedUntil(ShellCommandFilter& filter, const std::string& seen)
    {
        for (int rounds = 0; rounds < 1000; ++rounds) {
            if (output_.find(seen) != std::string::npos) {
                output_.erase(0, output_.find(seen) + seen.size());
                return true;
            }
            struct pollfd p {master_, POLLIN, 0};
            if (poll(&p, 1, 30000) <= 0)
                return false;
            char buffer[4096];
            const ssize_t n = read(master_, buffer, sizeof buffer);
            if (n <= 0)
                return false;
            filter.receiveShellOutput(buffer, static_cast<size_t>(n));
            output_.append(buffer, static_cast<size_t>(n));
        }
        return false;
    }

private:
    int master_ = -1;
    pid_t pid_ = -1;
    std::string output_;
};

TEST(ShellCommandFilterCheck, RealBashWithItsPrompt)
{
    LiveBash bash;
    ASSERT_TRUE(bash.ok());
    ShellCommandFilter filter({kPrompt}, {"rm( .*)?"}, false);
    ASSERT_TRUE(bash.feedUntil(filter, "me:~$ "));
    struct Case {
        std::string typed;
        bool allowed;
    } cases[] = {{"echo rm", true}, {"rm -rf x", false}, {"ls -l /nonexistent-dir", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        bash.type(c.typed);
        ASSERT_TRUE(bash.feedUntil(filter, c.typed));
        bool allowed = false;
        EXPECT_EQ(entered(filter, &allowed), c.typed);
        EXPECT_EQ(allowed, c.allowed);
        // Ctrl-U clears the line, Enter gives the next prompt. Typing goes on
        // only once that prompt follows the line end: before it the terminal
        // is cooked and would echo the typing itself.
        bash.type("\x15\r");
        ASSERT_TRUE(bash.feedUntil(filter, "\n"));
        ASSERT_TRUE(bash.feedUntil(filter, "me:~$ "));
    }
}

} // namespace
