// The Linux catalogue: the rules of choice over fixture directories of small
// fake commands, then the real catalogue and summary on this machine.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "localisation/CTranslator.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/shexec.h"
#include "misc/util/tests/temp_dir.h"
#include "sysinfo/SILinuxProvider.h"
#include "sysinfo/SIPlatform.h"
#include "sysinfo/SIProcesses.h"
#include "sysinfo/tests/si_test_util.h"

using namespace sysinfo;

namespace {

// Checks which subcategories the Linux catalogue offers, which command lines it builds, and what
// the system summary gathers. Most tests install a replacement platform through ScopedPlatform and
// then build the provider, because the choice between commands is made while the provider is
// constructed. Fake scripts in a temporary directory take the place of the real tools, and a
// recording sink keeps the replies for inspection. Other tests use the machine's own tools, or
// build the summary by itself and read its grid. A replacement platform refers to its fixture, so
// the fixture must be declared first and outlive it.
typedef std::vector<std::string> Texts;

// Every command a Fixture fakes unless told to leave it out. A name absent from this list counts
// as not found under the fixture's platform.
const Texts kCommands{"top",   "ifconfig", "printenv", "systemctl", "chkconfig", "dpkg-query", "rpm",
                      "pstree", "lspci",   "lsusb",    "lsmod",     "route",     "netstat",    "ss",
                      "nstat", "dmesg",    "who",      "last",      "uname",     "date",       "uptime"};

// A directory (with a blank in its name) of fake commands; lookups find
// only what it holds.
struct Fixture {
    // The blank would split an unquoted path into two shell words, so a command line that forgets
    // the quotes fails to run.
    zvtest::TempDir dir{"si cmds"};
    // Paths to report as unreadable. Any other path counts as readable, whether or not it exists
    // here, so the catalogue's file entries do not depend on the machine.
    std::set<std::string> unreadable;

    void command(const std::string& name, const std::string& body)
    {
        const std::string path = dir.file(name);
        // The temporary stream closes at the end of the statement, so the script is complete and
        // no longer open for writing when it is run. The mode set next is what lets findExecutable
        // accept it.
        std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
        ::chmod(path.c_str(), 0755);
    }
    // Writes a plain script for each command not in missing, then replaces those of rpm and
    // printenv, whose output or side effect the tests look at.
    explicit Fixture(const std::set<std::string>& missing, bool rpmListsNothing = false)
    {
        for (const std::string& name : kCommands)
            if (!missing.count(name))
                command(name, "echo " + name + " output");
        // Leaves a marker beside the script itself, found through $0, which rpmRan() looks for.
        // With rpmListsNothing it prints no line, as if no package were installed.
        if (!missing.count("rpm"))
            command("rpm", "touch \"$(dirname \"$0\")/rpm-ran\"\n" +
                               std::string(rpmListsNothing ? "" : "echo pkg-1.0"));
        if (!missing.count("printenv"))
            command("printenv", "echo A=1; echo PATH=/usr/bin:/bin");
    }
    // Replaces the two look-ups only; run stays the default, so the fake scripts are really
    // executed. The directory is captured by value but unreadable through this, so the set may be
    // changed after this call and is read at look-up time.
    Platform platform()
    {
        Platform p = defaultPlatform();
        const std::string base = dir.path();
        p.findExecutable = [base](const std::string& name) {
            const std::string path = base + "/" + name;
            // An empty string means not found.
            return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
        };
        p.isReadable = [this](const std::string& path) { return !unreadable.count(path); };
        return p;
    }
    bool rpmRan() const { return ::access(dir.file("rpm-ran").c_str(), F_OK) == 0; }
};

// Each subcategory as its id, and for a notice "!" and the names it gives.
std::map<std::string, Texts> catalogue(const ASIProvider& provider)
{
    std::map<std::string, Texts> out;
    for (const ASICategory* c : provider.categories()) {
        // Indexing creates the entry, so a category without subcategories still appears, with an
        // empty list.
        Texts& ids = out[c->getId()];
        for (const ASISubcategory* s : c->subcategories()) {
            std::string entry = s->getId();
            // A notice for two commands reads "packages ! dpkg-query rpm", the names in the order
            // the notice gives them.
            if (auto* notice = dynamic_cast<const CSIMissingCommandSubcategory*>(s)) {
                entry += " !";
                for (const std::string& name : notice->missingCommands())
                    entry += " " + name;
            }
            ids.push_back(entry);
        }
    }
    return out;
}

// Returns null when either the category or the subcategory is absent, so a test can check that an
// entry was left out.
const ASISubcategory* find(const ASIProvider& p, const std::string& cat, const std::string& sub)
{
    const ASICategory* c = p.findCategory(cat);
    return c ? c->findSubcategory(sub) : nullptr;
}

}  // namespace

TEST(SICatalogue, RulesOfChoice)
{
    // The cases fix the preferences. dpkg-query wins over rpm, and an rpm that lists nothing
    // counts as missing. Where every choice is absent a notice names them all. Some entries go
    // without a notice: top_10000_processes when top is missing, since cpu already carries one,
    // and network_statistics when neither netstat nor the pair of ss and nstat is there.
    struct Case {
        const char* name;
        std::set<std::string> missing;
        bool rpmListsNothing;
        std::map<std::string, Texts> expected;  // only the categories named
    } cases[] = {
        {"everything present", {}, false,
         {{"overview", {"sys_summary", "storage_usage", "top_10_processes", "network_interfaces"}},
          {"configuration", {"env_vars", "services"}},
          {"software", {"apt_packages"}},
          {"processes", {"cpu", "top_10000_processes", "process_tree"}},
          {"hardware", {"meminfo", "cpuinfo", "lspci", "lsusb", "lsmod"}},
          {"storage", {"mounts", "storage_usage"}},
          {"network_config", {"network_interfaces", "routes", "hosts_file", "nsswitch_file"}},
          {"network_sockets", {"tcp_sockets", "udp_sockets", "network_statistics"}},
          {"logs", {"dmesg", "who", "last", "/var/log/messages"}}}},
        {"rpm when dpkg-query is missing", {"dpkg-query"}, false, {{"software", {"rpm_packages"}}}},
        {"rpm listing nothing", {"dpkg-query"}, true, {{"software", {"packages ! dpkg-query rpm"}}}},
        {"neither package tool", {"dpkg-query", "rpm"}, false, {{"software", {"packages ! dpkg-query rpm"}}}},
        {"without top", {"top"}, false,
         {{"overview", {"sys_summary", "storage_usage", "top_10_processes ! top", "network_interfaces"}},
          {"processes", {"cpu ! top", "process_tree"}}}},
        {"without ifconfig", {"ifconfig"}, false,
         {{"overview", {"sys_summary", "storage_usage", "top_10_processes", "network_interfaces ! ifconfig"}},
          {"network_config", {"network_interfaces ! ifconfig", "routes", "hosts_file", "nsswitch_file"}}}},
        {"ss and nstat", {"netstat"}, false, {{"network_sockets", {"tcp_sockets", "udp_sockets", "network_statistics"}}}},
        {"ss alone", {"netstat", "nstat"}, false, {{"network_sockets", {"tcp_sockets", "udp_sockets"}}}},
        {"no socket tool", {"netstat", "ss"}, false,
         {{"network_sockets", {"tcp_sockets ! netstat ss", "udp_sockets ! netstat ss"}}}},
        {"chkconfig", {"systemctl"}, false, {{"configuration", {"env_vars", "services"}}}},
        {"no service tool", {"systemctl", "chkconfig"}, false,
         {{"configuration", {"env_vars", "services ! systemctl chkconfig"}}}},
        {"no pstree, lspci, lsusb, lsmod, route, dmesg, who, last",
         {"pstree", "lspci", "lsusb", "lsmod", "route", "dmesg", "who", "last", "printenv"}, false,
         {{"configuration", {"env_vars ! printenv", "services"}},
          {"processes", {"cpu", "top_10000_processes", "process_tree ! pstree"}},
          {"hardware", {"meminfo", "cpuinfo", "lspci ! lspci", "lsusb ! lsusb", "lsmod ! lsmod"}},
          {"network_config", {"network_interfaces", "routes ! route", "hosts_file", "nsswitch_file"}},
          {"logs", {"dmesg ! dmesg", "who ! who", "last ! last", "/var/log/messages"}}}},
    };
    // Each case has its own directory, platform and provider, so nothing found for one case
    // reaches the next, and the rpm marker belongs to this case alone.
    for (const Case& c : cases) {
        Fixture f(c.missing, c.rpmListsNothing);
        ScopedPlatform seam(f.platform());
        sitest::RecordingSink sink;
        CSILinuxProvider provider(&sink);
        const std::map<std::string, Texts> got = catalogue(provider);
        // at() throws when a whole category is missing, which fails the test rather than comparing
        // with an empty list.
        for (const auto& [category, ids] : c.expected)
            EXPECT_EQ(got.at(category), ids) << c.name << ": " << category;
        // Holds even where dpkg-query is present and the software category shows only
        // apt_packages.
        if (!c.missing.count("rpm")) {
            EXPECT_TRUE(f.rpmRan()) << c.name << ": the rpm count runs whenever rpm is found";
        }
    }
}

TEST(SICatalogue, CategoriesInOrderAndTheSnapshotApart)
{
    Fixture f({});
    ScopedPlatform seam(f.platform());
    sitest::RecordingSink sink;
    CSILinuxProvider provider(&sink);
    Texts ids;
    for (const ASICategory* c : provider.categories())
        ids.push_back(c->getId() + "=" + c->attributes().at("catName") + "/" + c->attributes().at("autoPull"));
    // Comparing whole lists checks the order as well as the contents. Only the overview has
    // autoPull set to 1.
    EXPECT_EQ(ids, (Texts{"overview=Overview/1", "configuration=Configuration/0", "software=Software/0",
                          "processes=Processes/0", "hardware=Hardware/0", "storage=Storage/0",
                          "network_config=Network Config/0", "network_sockets=Network Sockets/0", "logs=Logs/0"}));
    // The snapshot category is reached through its own accessor and is absent from categories()
    // above.
    ASSERT_NE(provider.snapshotCategory(), nullptr);
    EXPECT_EQ(provider.snapshotCategory()->getId(), "csi_system_snapshot");
    EXPECT_EQ(provider.snapshotCategory()->attributes().at("catName"), "System Snapshot");
    ASSERT_EQ(provider.snapshotCategory()->subcategories().size(), 1u);
    EXPECT_EQ(provider.snapshotCategory()->subcategories()[0]->getId(), "sys_summary");
}

TEST(SICatalogue, CommandLinesQuoteTheFoundPathsAndRun)
{
    // Without netstat the socket entries fall back to ss and nstat, whose command lines are
    // checked below.
    Fixture f({"netstat"});
    // Has to be set before the provider is built, since that is when the readable files are
    // chosen.
    f.unreadable = {"/etc/hosts"};
    ScopedPlatform seam(f.platform());
    sitest::RecordingSink sink;
    CSILinuxProvider provider(&sink);
    // The three kinds of command output share no common accessor here, so each is tried in turn. A
    // null or other kind of subcategory gives "?", which matches no expected line.
    auto commandOf = [&](const char* cat, const char* sub) {
        const ASISubcategory* s = find(provider, cat, sub);
        if (auto* t = dynamic_cast<const CSICmdOutputTableSubcategory*>(s))
            return t->command();
        if (auto* t = dynamic_cast<const CSICmdOutputTextSubcategory*>(s))
            return t->command();
        if (auto* t = dynamic_cast<const CSICmdOutputListSubcategory*>(s))
            return t->command();
        return std::string("?");
    };
    // Opens the quote and ends with the slash. Each expectation closes it right after the
    // command's name, so the options stay outside: 'dir/ss' -t -a -p -H.
    const std::string q = "'" + f.dir.path() + "/";
    EXPECT_EQ(commandOf("configuration", "env_vars"), q + "printenv'");
    EXPECT_EQ(commandOf("network_sockets", "tcp_sockets"), q + "ss' -t -a -p -H");
    EXPECT_EQ(commandOf("network_sockets", "network_statistics"), q + "nstat' -asz | grep -v '^#'");
    EXPECT_EQ(commandOf("overview", "network_interfaces"), q + "ifconfig' -a 2>&1");
    // sed prints from the first blank line of top's output, which ends its summary block. Twelve
    // lines are that blank, the column header and ten processes.
    EXPECT_EQ(commandOf("overview", "top_10_processes"),
              "HOME=/zorvanbogus COLUMNS=384 " + q + "top' -c -b -n 1 | sed -n '/^$/,$p' | head -12");
    // The same count for the long list: one blank, one header and 10000 processes make 10002.
    EXPECT_EQ(commandOf("processes", "top_10000_processes"),
              "HOME=/zorvanbogus COLUMNS=384 " + q + "top' -c -b -n 1 | sed -n '/^$/,$p' | head -10002");
    // An unreadable file is dropped without a notice, unlike a missing command.
    EXPECT_EQ(find(provider, "network_config", "hosts_file"), nullptr) << "unreadable: left out";
    EXPECT_NE(find(provider, "network_config", "nsswitch_file"), nullptr);

    // The quoted path runs: printenv's table with its header.
    provider.getInfo("configuration", "env_vars");
    // One reply for the one subcategory asked for. The value with colons in it must arrive in one
    // cell, since only the equals sign separates.
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_EQ(sitest::rowsOf(sink.replies[0].at("tableData")),
              (std::vector<Texts>{{"Variable", "Value"}, {"A", "1"}, {"PATH", "/usr/bin:/bin"}}));
}

// ---- this machine ------------------------------------------------------------------------

TEST(SICatalogue, ThisMachineAnswersEveryCategory)
{
    sitest::RecordingSink sink;
    // No replacement platform is installed here, so the look-ups and commands are the machine's
    // own.
    CSILinuxProvider provider(&sink);
    const std::map<std::string, Texts> got = catalogue(provider);
    // The install script provides every command the catalogue prefers.
    const std::map<std::string, Texts> expected{
        {"overview", {"sys_summary", "storage_usage", "top_10_processes", "network_interfaces"}},
        {"configuration", {"env_vars", "services"}},
        {"software", {"apt_packages"}},
        {"processes", {"cpu", "top_10000_processes", "process_tree"}},
        {"hardware", {"meminfo", "cpuinfo", "lspci", "lsusb", "lsmod"}},
        {"storage", {"mounts", "storage_usage"}},
        {"network_sockets", {"tcp_sockets", "udp_sockets", "network_statistics"}},
        {"logs", {"dmesg", "who", "last"}},
    };
    for (const auto& [category, ids] : expected) {
        // Compares only the leading entries, because logs may go on with files that exist on this
        // machine. The min keeps the range valid when the list is too short, and the comparison
        // then fails as it should.
        Texts first(got.at(category).begin(), got.at(category).begin() + std::min(ids.size(), got.at(category).size()));
        EXPECT_EQ(first, ids) << category;
    }
    // Checked apart from the table because which files follow depends on what is readable here.
    const Texts& config = got.at("network_config");
    ASSERT_GE(config.size(), 2u);
    EXPECT_EQ(config[0], "network_interfaces");
    EXPECT_NE(std::find(config.begin(), config.end(), "routes"), config.end());

    // One call asks for the whole catalogue and is to give one reply for each subcategory, notices
    // included.
    provider.getInfo("", "");
    size_t total = 0;
    for (const auto& [category, ids] : got)
        total += ids.size();
    ASSERT_EQ(sink.replies.size(), total);
    // Keyed by both ids, since a subcategory id such as storage_usage occurs under two categories
    // and would overwrite itself.
    std::map<std::string, StringMap> byId;
    for (const StringMap& r : sink.replies)
        byId[r.at("catID") + "/" + r.at("subcatID")] = r;

    const auto storage = sitest::rowsOf(byId.at("storage/storage_usage").at("tableData"));
    ASSERT_GE(storage.size(), 2u);
    EXPECT_EQ(storage[0].at(0), "Filesystem");
    // The formats are listed by column: none for the file system, bytes for the next three, then a
    // percentage.
    EXPECT_EQ(byId.at("storage/storage_usage").at("formats"), ";bytes;bytes;bytes;percent;;");

    const auto top = sitest::rowsOf(byId.at("overview/top_10_processes").at("tableData"));
    // The header and ten processes. The blank line that head let through makes no row.
    ASSERT_EQ(top.size(), 11u);
    EXPECT_EQ(top[0].at(0), "PID");
    // Twelve columns from top, then the item id in cell 12 and the action in cell 13.
    EXPECT_EQ(top[0].size(), 14u) << "the header row gets empty item and action cells";
    EXPECT_EQ(top[0][12], "");
    for (size_t i = 1; i < top.size(); ++i) {
        // Guards the index below, which counts from the end of the row: with 14 cells, cell 12
        // must equal cell 0.
        ASSERT_GE(top[i].size(), 3u);
        EXPECT_EQ(top[i][top[i].size() - 2], top[i][0]) << "the item id is the process id";
    }

    // The title is stored packed with its argument; unpacking with no translator gives the English
    // text, such as "CPU Info  (4 Processor(s))" for four configured processors.
    const std::string cpuTitle = provider.findCategory("hardware")->findSubcategory("cpuinfo")->attributes().at(
        "subcatName");
    EXPECT_EQ(unpack_ex_tr(nullptr, cpuTitle),
              "CPU Info  (" + std::to_string(sysconf(_SC_NPROCESSORS_CONF)) + " Processor(s))");
    EXPECT_NE(byId.at("hardware/meminfo").at("tableData").find("MemTotal"), std::string::npos);
    EXPECT_NE(byId.at("software/apt_packages").at("tableData").find("coreutils"), std::string::npos);
}

// The real look-ups start no shell: a login shell that dawdles in the
// user's profile holds neither the build (on the client's main thread) nor
// a summary.
TEST(SICatalogue, LookupsStartNoLoginShell)
{
    zvtest::TempDir dir;
    const std::string started = dir.file("login-shell-started");
    const std::string shell = dir.file("slow-shell");
    // Leaves a marker, waits two seconds and then behaves as a normal shell. A look-up that went
    // through it would still succeed, so the marker is what gives it away.
    std::ofstream(shell) << "#!/bin/sh\ntouch '" << started << "'\nsleep 2\nexec /bin/sh \"$@\"\n";
    ASSERT_EQ(::chmod(shell.c_str(), 0755), 0);
    const char* old = getenv("SHELL");
    // Copied because the pointer from getenv may no longer hold the old value once setenv has run.
    const std::string saved = old != nullptr ? old : "";
    setenv("SHELL", shell.c_str(), 1);
    sitest::RecordingSink sink;
    {
        CSILinuxProvider provider(&sink);
        EXPECT_EQ(catalogue(provider).at("overview").at(2), "top_10_processes");
        provider.getInfo("overview", "sys_summary");
    }
    // An unset variable is restored as unset, not as an empty one.
    if (old != nullptr)
        setenv("SHELL", saved.c_str(), 1);
    else
        unsetenv("SHELL");
    // The assertions wait until SHELL is restored, because a failing ASSERT returns at once and
    // would leave later tests with the slow shell.
    ASSERT_EQ(sink.replies.size(), 1u);
    EXPECT_NE(sink.replies[0].at("tableData").find("Kernel Name"), std::string::npos);
    EXPECT_FALSE(::access(started.c_str(), F_OK) == 0) << "a login shell was started";
}

TEST(SISummary, FactsInOrder)
{
    sitest::RecordingSink sink;
    ASIProvider provider(&sink);
    ASICategory* c = sitest::addCategory(provider, "overview");
    // Built directly on a category, so the summary is tested without the rest of the catalogue.
    CSISystemSummarySubcategory summary(c);
    SIGrid grid;
    std::vector<std::string> popup;
    summary.gatherData(grid, popup);
    Texts labels;
    // In a list grid the first index is the column: 0 holds the labels, 1 the values, each by row
    // number. The map iterates by ascending row, so the labels come out in display order.
    for (const auto& [n, label] : grid[0])
        labels.push_back(unpack_ex_tr(nullptr, label));
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    Texts expected{"Computer Name", "User Name", "Kernel Name", "Kernel Build", "Kernel Boot Parameters",
                   "System Date/Time"};
    // The processor rows start at 6, so the memory rows start at 6 + cpus: with four processors,
    // rows 6 to 9 are processors and row 10 is Total RAM.
    for (long i = 1; i <= cpus; ++i)
        expected.push_back("Processor " + std::to_string(i) + " Info");
    for (const char* l : {"Total RAM", "Free RAM", "Total Swap", "Swap Free", "System Up Time"})
        expected.push_back(l);
    EXPECT_EQ(labels, expected);
    EXPECT_EQ(grid[1][0], CEnvironment::GetLocalHostName(""));
    // Row 2 is the kernel name.
    EXPECT_EQ(grid[1][2].substr(0, 6), "Linux ");
    EXPECT_NE(grid[1][6 + cpus].find(" kB"), std::string::npos) << "the unit as /proc/meminfo writes it";
    EXPECT_EQ(summary.attributes().at("widgetType"), "list");

    // Without uname the kernel items go, boot parameters included; without
    // /proc/meminfo the memory items.
    Platform p = defaultPlatform();
    // Hides uname alone and passes other names to the real look-up.
    p.findExecutable = [](const std::string& name) { return name == "uname" ? std::string() : ::findExecutable(name); };
    // Hiding /proc/cpuinfo as well removes the processor rows, which leaves a list that is the
    // same on each machine.
    p.isReadable = [](const std::string& path) { return path != "/proc/meminfo" && path != "/proc/cpuinfo"; };
    ScopedPlatform seam(p);
    // Rows from the first gathering would otherwise remain beyond the shorter second list.
    grid.clear();
    // The same summary object is used again, so this also shows that the platform is consulted at
    // each gathering and not kept from construction.
    summary.gatherData(grid, popup);
    labels.clear();
    for (const auto& [n, label] : grid[0])
        labels.push_back(unpack_ex_tr(nullptr, label));
    EXPECT_EQ(labels, (Texts{"Computer Name", "User Name", "System Date/Time", "System Up Time"}));
}

// The pipelines name their tools bare: with an empty and a "." entry in
// PATH, tools planted in the working directory are not the ones that run.
TEST(SISummary, ToolsInTheWorkingDirectoryNeverRun)
{
    zvtest::TempDir dir;
    const std::string ran = dir.file("planted-ran");
    // Each planted tool appends its name to the marker file and prints 99, so a wrong choice shows
    // both there and in the figures.
    for (const char* tool : {"grep", "wc", "cut", "head", "sed", "cat", "ps", "tail", "ls"}) {
        const std::string path = dir.file(tool);
        std::ofstream(path) << "#!/bin/sh\necho " << tool << " >> '" << ran << "'\necho 99\n";
        ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
    }
    const char* old = std::getenv("PATH");
    // A shell takes an empty PATH entry for the working directory. The leading colons give such
    // entries and the dot names it outright, all ahead of the real directories.
    const std::string path = std::string("::.:") + (old != nullptr ? old : "/usr/bin:/bin");
    sitest::ScopedSearchPath seam(path.c_str(), dir.path());
    sitest::RecordingSink sink;
    ASIProvider provider(&sink);
    CSISystemSummarySubcategory summary(sitest::addCategory(provider, "overview"));
    SIGrid grid;
    std::vector<std::string> popup;
    summary.gatherData(grid, popup);
    // If no planted tool ran the file does not exist, and getline on the unopened stream fails,
    // which is the outcome wanted. Otherwise the first line names the culprit.
    std::ifstream planted(ran);
    std::string first;
    EXPECT_FALSE(std::getline(planted, first)) << "a planted " << first << " ran";
    const long cpus = sysconf(_SC_NPROCESSORS_CONF);
    // Six rows before the processors and five after make 11. A planted wc would have reported 99
    // processors, giving 110 rows.
    EXPECT_EQ(grid[0].size(), 11u + static_cast<size_t>(cpus)) << "the processor count is the real one";
    EXPECT_NE(grid[1][6 + cpus].find(" kB"), std::string::npos) << grid[1][6 + cpus];
}

// An absurd processor count is cut at the most processors a kernel counts.
TEST(SISummary, ProcessorItemsAreBounded)
{
    Platform p = defaultPlatform();
    // With no command found and only /proc/cpuinfo readable, the rows left are the computer name,
    // the user name and the processors.
    p.findExecutable = [](const std::string&) { return std::string(); };
    p.isReadable = [](const std::string& path) { return path == "/proc/cpuinfo"; };
    p.run = [](const std::string& line) {
        RunResult r;
        r.started = true;
        r.status = 0;
        // The line that counts processors is recognised by its "wc -l" and gets twenty nines, more
        // than 64 bits can hold, so the parser has to survive overflow as well as a large value.
        // Other lines get a model name.
        r.output = line.find("wc -l") != std::string::npos ? "99999999999999999999\n" : " Model X\n";
        return r;
    };
    ScopedPlatform seam(p);
    sitest::RecordingSink sink;
    ASIProvider provider(&sink);
    CSISystemSummarySubcategory summary(sitest::addCategory(provider, "overview"));
    SIGrid grid;
    std::vector<std::string> popup;
    summary.gatherData(grid, popup);
    // Two fixed rows and 8192 processors, the bound.
    EXPECT_EQ(grid[0].size(), 2u + 8192u);
    // The first processor follows the two fixed rows at row 2, with the blank and line feed around
    // the model name trimmed off.
    EXPECT_EQ(grid[1][2], "Model X");
}
