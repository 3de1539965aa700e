// The command-output kinds over fixture outputs, the file kind over files
// of its own, and the command runner's limits with real commands.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "localisation/CTranslator.h"
#include "misc/util/AThread.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"
#include "misc/util/tests/temp_dir.h"
#include "sysinfo/SICmdOutput.h"
#include "sysinfo/SIPlatform.h"
#include "sysinfo/tests/si_test_util.h"

using namespace sysinfo;

namespace {

// Checks how command output and files become grids, and how the command runner limits and ends
// what it starts. The parsing tests call the static parsers or a subcategory's gatherData, with
// canned output in place of real commands. The runner tests start real shell commands and look at
// output, status, environment and the fate of child processes. Grids compare as nested maps: lists
// are indexed by column and then row, tables by row and then column. Waits on other threads and
// processes are bounded, so a broken runner fails a test instead of hanging it.
typedef std::map<int32_t, std::map<int32_t, std::string>> Grid;

// A provider and category for subcategories that need one.
struct Holder {
    // Order matters: the provider takes the sink's address, and the category is added to the
    // provider.
    sitest::RecordingSink sink;
    ASIProvider provider{&sink};
    ASICategory* category = sitest::addCategory(provider, "c");
};

// Outputs come from the table; a command runs nothing.
Platform cannedOutput(std::map<std::string, std::string> outputs)
{
    Platform p = defaultPlatform();
    // The table is captured by value, so the platform stays valid after this function returns. A
    // line not in the table still counts as started with status 0 and no output, so a mistyped
    // command looks like a silent one.
    p.run = [outputs](const std::string& line) {
        RunResult r;
        r.started = true;
        r.status = 0;
        const auto it = outputs.find(line);
        if (it != outputs.end())
            r.output = it->second;
        return r;
    };
    return p;
}

// The last byte is a Z, which lets a test see that a tail reaches the very end of the file. Size 0
// is guarded because size - 1 would wrap around.
void writeFile(const std::string& path, size_t size, char fill)
{
    std::ofstream out(path, std::ios::binary);
    std::string data(size, fill);
    if (size > 0)
        data[size - 1] = 'Z';
    out << data;
}

// Gone, or a zombie nobody has reaped yet; bounded.
bool goneSoon(pid_t pid)
{
    const int64_t until = clocks::monotonicMs() + 20000;
    while (clocks::monotonicMs() < until) {
        // Signal 0 delivers nothing and only tests whether the process can be signalled.
        if (::kill(pid, 0) != 0)
            return true;
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The command name stands in parentheses and may itself hold blanks or a closing
        // parenthesis, so the last one is sought. The state follows two characters on: in "123
        // (sleep) Z" the parenthesis is at 10 and the Z at 12.
        const size_t paren = line.rfind(')');
        // The stat file may vanish between the two looks; the line is then empty, and the next
        // round settles it.
        if (paren != std::string::npos && paren + 2 < line.size() && line[paren + 2] == 'Z')
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
}

}  // namespace

TEST(SIOutput, PiecesAsALineBufferReadsThem)
{
    // Read through a 4096-byte line buffer, which keeps one byte for the NUL, the line of 5000
    // gives 4095 characters and then the other 905 with the line feed. The pieces are views, so
    // output has to stay alive while they are used.
    const std::string longLine(5000, 'x');
    const std::string output = longLine + "\nend";
    const std::vector<std::string_view> pieces = splitPieces(output);
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0].size(), 4095u);
    EXPECT_EQ(pieces[1], std::string(905, 'x') + "\n");
    EXPECT_EQ(pieces[2], "end");
    EXPECT_TRUE(splitPieces("").empty());
    // A carriage return is stripped along with the line feed.
    EXPECT_EQ(lastLineOf("a\nb\r\n"), "b");
    // The last line is the empty one between the two line feeds, not the "a" before it.
    EXPECT_EQ(lastLineOf("a\n\n"), "");
    EXPECT_EQ(lastLineOf(""), "");
    // The pieces here hold 4094 characters, one fewer than above, so 906 of the 5000 remain as the
    // last.
    EXPECT_EQ(lastLineOf(std::string(5000, 'y')), std::string(5000 - 4094, 'y'));
}

TEST(SIOutput, ListLayout)
{
    // Only the first separator splits, so "a:b:c" gives the label "a" and the value "b:c". Blank
    // lines use up no row: "plain" lands in row 1, with an empty value because it has no
    // separator. No output leaves the grid without any columns.
    struct Case {
        std::string output;
        Grid grid;
    } cases[] = {
        {"MemTotal:       2048000 kB\n", {{0, {{0, "MemTotal"}}}, {1, {{0, "2048000 kB"}}}}},
        {"a:b:c\n\n  \nplain\n", {{0, {{0, "a"}, {1, "plain"}}}, {1, {{0, "b:c"}, {1, ""}}}}},
        {"", {}},
    };
    for (const Case& c : cases) {
        SIGrid grid;
        CSICmdOutputListSubcategory::parse(c.output, ":", grid);
        EXPECT_EQ(grid, c.grid) << c.output;
    }
}

TEST(SIOutput, TableLayouts)
{
    // The first number is the column count, and the last column takes the rest of the line: with
    // three columns "a   b c d" ends in the cell "c d". Both flags on means that runs of blanks
    // count as one and the ends are trimmed.
    const TableLayout spaced{3, " ", true, true, {}};
    const TableLayout equals{2, "=", false, false, {}};
    // Given names fill row 0 and the data starts at row 1. Blank lines between the data leave no
    // gap in the numbering.
    const TableLayout header{2, " ", true, true, {"Name", "Value"}};
    // A line longer than one piece is treated as two lines, so the 5000 characters become rows of
    // 4095 and 905, not one cell.
    const std::string longLine(5000, 'q');
    struct Case {
        const char* name;
        TableLayout layout;
        std::string output;
        Grid grid;
    } cases[] = {
        {"collapsed and trimmed", spaced, "  a   b c d  \n", {{0, {{0, "a"}, {1, "b"}, {2, "c d"}}}}},
        {"rest in the last column", equals, "PATH=/usr/bin:/bin\nX=a=b\n",
         {{0, {{0, "PATH"}, {1, "/usr/bin:/bin"}}}, {1, {{0, "X"}, {1, "a=b"}}}}},
        {"tab as a space", TableLayout{2, " ", false, false, {}}, "a\tb\n", {{0, {{0, "a"}, {1, "b"}}}}},
        {"header and blank lines", header, "one 1\n\n two 2\n\nthree 3 more\n",
         {{0, {{0, "Name"}, {1, "Value"}}},
          {1, {{0, "one"}, {1, "1"}}},
          {2, {{0, "two"}, {1, "2"}}},
          {3, {{0, "three"}, {1, "3 more"}}}}},
        {"short line gives a short row", spaced, "lonely\n", {{0, {{0, "lonely"}}}}},
        {"5000 characters: two rows", spaced, longLine,
         {{0, {{0, std::string(4095, 'q')}}}, {1, {{0, std::string(905, 'q')}}}}},
        {"untrimmed line keeps its line feed out of the cell", equals, "k=v\n", {{0, {{0, "k"}, {1, "v"}}}}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty grid, since parse fills the grid it is handed.
        SIGrid grid;
        CSICmdOutputTableSubcategory::parse(c.output, c.layout, grid);
        EXPECT_EQ(grid, c.grid) << c.name;
    }
}

TEST(SIOutput, KindsRunTheirCommandAnew)
{
    // Must be in place before the gathering calls, which run their commands through the current
    // platform.
    ScopedPlatform canned(cannedOutput({{"say", "one\ntwo\n"}, {"quiet", ""}, {"list", "k: v\n"}}));
    Holder h;
    CSICmdOutputTextSubcategory text("say", h.category, "T", "t");
    CSICmdOutputTextSubcategory quiet("quiet", h.category, "Q", "q");
    CSICmdOutputListSubcategory list("list", ":", h.category, "L", "l");
    SIGrid grid;
    std::vector<std::string> popup;
    text.gatherData(grid, popup);
    // Text output is not split: all of it, line feeds included, goes into the one cell.
    EXPECT_EQ(grid, (Grid{{0, {{0, "one\ntwo\n"}}}}));
    grid.clear();
    quiet.gatherData(grid, popup);
    EXPECT_TRUE(grid.empty()) << "no output: no cell at all";
    list.gatherData(grid, popup);
    EXPECT_EQ(grid, (Grid{{0, {{0, "k"}}}, {1, {{0, "v"}}}}));
    EXPECT_TRUE(popup.empty());
    EXPECT_EQ(text.attributes().at("widgetType"), "text");
    EXPECT_EQ(list.attributes().at("widgetType"), "list");
}

TEST(SIOutput, MissingCommandNotices)
{
    Holder h;
    CSIMissingCommandSubcategory two({"netstat", "ss"}, h.category, "TCP Sockets", "tcp_sockets");
    CSIMissingCommandSubcategory one({"top"}, h.category, "CPU", "cpu");
    SIGrid grid;
    std::vector<std::string> popup;
    two.gatherData(grid, popup);
    // The cell keeps the translatable text packed with its argument, so it can be put into the
    // reader's language later. The names are joined in the order given.
    EXPECT_EQ(grid[0][0], EX_TR("This information is not available because the following commands are not found: %1$s",
                                "netstat, ss"));
    EXPECT_EQ(unpack_ex_tr(nullptr, grid[0][0]),
              "This information is not available because the following commands are not found: netstat, ss");
    one.gatherData(grid, popup);
    // A single command gets a sentence of its own in the singular.
    EXPECT_EQ(unpack_ex_tr(nullptr, grid[0][0]), "This information is not available because the top command is not found");
}

TEST(SIOutput, FileContentsWholeOrTail)
{
    zvtest::TempDir dir;
    Holder h;
    // The limit is 100 KB, or 102400 bytes. A file of just that size is shown whole, and one byte
    // more brings the warning and the tail.
    writeFile(dir.file("exact"), 102400, 'e');
    writeFile(dir.file("over"), 102401, 'o');
    writeFile(dir.file("big"), 3145728, 'b');
    writeFile(dir.file("empty"), 0, ' ');
    ASSERT_EQ(::symlink(dir.file("exact").c_str(), dir.file("link").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("nowhere").c_str(), dir.file("dangling").c_str()), 0);
    // Makes a new subcategory and grid for each file, so results do not mix.
    auto gather = [&](const std::string& name) {
        CSIFileContentsSubcategory file(h.category, name, name, dir.file(name));
        SIGrid grid;
        std::vector<std::string> popup;
        file.gatherData(grid, popup);
        return grid;
    };
    // Sizes are in whole kilobytes rounded down, so 102401 bytes also read as 100 KB.
    const std::string warning100 = "Warning: Only showing the last 100 KB of this 100 KB file.\n\n";
    EXPECT_EQ(gather("exact")[0][0], std::string(102399, 'e') + "Z");
    EXPECT_EQ(gather("link")[0][0], std::string(102399, 'e') + "Z");
    // The tail drops the first byte: 102400 times "o" and a Z becomes 102399 times "o" and the Z.
    EXPECT_EQ(gather("over")[0][0], warning100 + std::string(102399, 'o') + "Z");
    const std::string big = gather("big")[0][0];
    // 3145728 bytes are 3072 KB. The heading with its two line feeds is 61 characters and comes on
    // top of the 102400 shown.
    EXPECT_EQ(big.substr(0, 61), "Warning: Only showing the last 100 KB of this 3072 KB file.\n\n");
    EXPECT_EQ(big.size(), 61u + 102400u);
    // An empty file still gives a cell, an empty one. A file that cannot be opened gives no cell
    // at all, as with the dangling link next.
    EXPECT_EQ(gather("empty"), (Grid{{0, {{0, ""}}}}));
    EXPECT_TRUE(gather("dangling").empty());
    EXPECT_TRUE(gather("missing").empty());
    // Root may read a file whatever its mode, so the check means something only for other users.
    if (geteuid() != 0) {
        ::chmod(dir.file("exact").c_str(), 0);
        EXPECT_TRUE(gather("exact").empty()) << "unreadable";
    }
}

// ---- the runner ----------------------------------------------------------------------

TEST(SIRunner, OutputStatusAndDescriptors)
{
    RunResult r = runCommand("echo out; echo err >&2; exit 3", RunLimits());
    EXPECT_TRUE(r.started);
    EXPECT_EQ(r.output, "out\n") << "standard error is not in the output";
    EXPECT_EQ(r.status, 3);
    // Redirections apply from left to right: standard output is first sent to standard error, and
    // 2>&1 then copies that, so nothing reaches the output.
    r = runCommand("echo err >&2 2>&1", RunLimits());
    EXPECT_EQ(r.output, "");
    // Here 2>&1 applies to the whole subshell, so what its echo sends to standard error does land
    // in the output.
    r = runCommand("(echo err >&2) 2>&1", RunLimits());
    EXPECT_EQ(r.output, "err\n") << "the line's own redirection";
    // Only the standard descriptors, stdin at its end, default signals.
    r = runCommand("ls /proc/self/fd | sort -n | tr '\\n' ' '; cat; grep '^SigIgn' /proc/self/status", RunLimits());
    EXPECT_EQ(r.output.substr(0, 8), "0 1 2 3 ") << r.output;  // 3: ls's own directory
    // The tag with its tab is eight characters, and sixteen hexadecimal digits follow. Bit n - 1
    // stands for signal n, so the mask 0x7FFFFFFF covers signals 1 to 31, with SIGPIPE, number 13,
    // at bit 12.
    const size_t ign = r.output.find("SigIgn:\t");
    ASSERT_NE(ign, std::string::npos) << r.output;
    // The classic signals (SIGPIPE above all) are not ignored; the C library keeps 32 and up.
    EXPECT_EQ(std::stoull(r.output.substr(ign + 8, 16), nullptr, 16) & 0x7FFFFFFFull, 0u) << r.output;
    // Its own process group.
    r = runCommand("ps -o pgid= -p $$; echo $$", RunLimits());
    // The first line is the group id as ps sees it, the second the shell's own process id; they
    // are equal when the shell leads its group.
    std::vector<std::string> ids = splitEscaped(r.output, '\n');
    ASSERT_EQ(ids.size(), 2u);
    // ps pads the number with blanks, and trim changes its argument, so it works on a copy.
    std::string pgid = ids[0];
    EXPECT_EQ(trim(pgid), ids[1]);
}

// Commands see only the absolute entries of the program's PATH, or the
// usual directories when it has none.
TEST(SIRunner, CommandsGetOnlyTheAbsolutePathEntries)
{
    const std::string usual = "/usr/bin:/bin:/usr/sbin:/sbin:/usr/local/bin:/opt/bin";
    const struct {
        const char* path;
        std::string seen;
    } cases[] = {
        {"::/usr/bin:.:bin:/bin:", "/usr/bin:/bin"},
        {"/usr/bin", "/usr/bin"},
        {"", usual},
        {".:bin::", usual},
        {nullptr, usual},
    };
    // From "::/usr/bin:.:bin:/bin:" the empty entries, the dot and the relative "bin" drop out,
    // which leaves "/usr/bin:/bin". With ".:bin::" nothing is left, and the usual list is used
    // just as for an unset PATH.
    for (const auto& c : cases) {
        sitest::ScopedSearchPath path(c.path);
        EXPECT_EQ(runCommand("printf %s \"$PATH\"", RunLimits()).output, c.seen) << (c.path ? c.path : "unset");
    }
}

TEST(SIRunner, TimeLimitAndOutputBoundKeepWhatArrived)
{
    RunLimits limits;
    limits.timeLimitMs = 500;
    limits.outputBound = 65536;
    const int64_t started = clocks::monotonicMs();
    // exec puts sleep in the shell's place, so the process started directly is the one that
    // overruns. The line written before the limit must be kept.
    RunResult r = runCommand("echo first; exec sleep 1000", limits);
    EXPECT_TRUE(r.timedOut);
    EXPECT_EQ(r.output, "first\n");
    // A generous bound for slow machines, yet far below the 1000 seconds of the sleep.
    EXPECT_LT(clocks::monotonicMs() - started, 10000);
    // A child that outlives the shell in its group goes with it.
    r = runCommand("sleep 1000 & echo $!; wait", limits);
    EXPECT_TRUE(r.timedOut);
    std::string pid = r.output;
    trim(pid);
    // stoi throws on an empty string, so the id is checked first.
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(goneSoon(std::stoi(pid)));

    // Raised so that the endless output meets the size bound long before the time limit. 65536
    // bytes are exactly 32768 lines of "y".
    limits.timeLimitMs = 30000;
    r = runCommand("yes", limits);
    EXPECT_TRUE(r.truncated);
    EXPECT_EQ(r.output.size(), 65536u);
    EXPECT_EQ(r.output.substr(0, 4), "y\ny\n");
}

// A command that closes its output and goes on is held to the same limit.
TEST(SIRunner, ACommandThatClosedItsOutputIsKilledAtTheLimit)
{
    zvtest::TempDir dir;
    const std::string marker = dir.file("pid");
    RunLimits limits;
    limits.timeLimitMs = 300;
    RunResult r;
    std::atomic<bool> done{false};
    std::thread runner([&] {
        // The shell records its own id, closes its output and becomes sleep under that same id.
        // The runner sees the output end at once while the process lives on, so the limit has to
        // cover the wait for its exit as well.
        r = runCommand("echo $$ > '" + marker + "'; exec >&-; exec sleep 1000", limits);
        done = true;
    });
    std::string pid;
    const int64_t until = clocks::monotonicMs() + 30000;
    // Polls because the marker appears only once the shell has started; the id is kept for the
    // checks and the emergency kill below.
    while (!done && clocks::monotonicMs() < until) {
        std::ifstream in(marker);
        std::getline(in, pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Taken before the kill, since killing the process makes the runner return and would set done
    // in either case.
    const bool inTime = done;
    if (!inTime && !pid.empty())
        ::kill(std::stoi(pid), SIGKILL);  // lets a runner that never kills it return
    runner.join();
    EXPECT_TRUE(inTime) << "the runner waited past its limit";
    EXPECT_TRUE(r.timedOut);
    ASSERT_FALSE(pid.empty());
    EXPECT_TRUE(goneSoon(std::stoi(pid)));
}

TEST(SIRunner, StopRequestEndsTheCommand)
{
    struct Runner : AThread {
        RunResult result;
        std::atomic<bool> running{false};
        void main() override
        {
            running = true;
            result = runCommand("echo begun; exec sleep 1000", RunLimits());
        }
        // The thread writes to members of this type, so it must be over before they are destroyed,
        // which holds also when the ASSERT below leaves early.
        ~Runner() override { stopAndWait(); }
    } runner;
    runner.start();
    // Let the command begin, then ask the thread to stop.
    const int64_t until = clocks::monotonicMs() + 20000;
    // The flag is raised just before the command is started, so the stop may fall before or after
    // the shell is up; the result must say stopped in both cases.
    while (!runner.running && clocks::monotonicMs() < until)
        std::this_thread::yield();
    runner.setStop(true);
    // The result may be read only once the thread has ended, hence a fatal check. Twenty seconds
    // is far less than the sleep, so a runner that ignored the stop would fail here.
    ASSERT_TRUE(runner.wait(20000));
    EXPECT_TRUE(runner.result.stopped);
}
