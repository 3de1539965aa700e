// The program binary, run as a child process in a fresh directory that holds
// a link to it, its site file and its settings.
#include "app/ProcessWrappers.h"
#include "config/site/SiteFile.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/util/escaped_map.h"
#include "misc/util/string_utils.h"
#include "misc/util/tests/forged_log_lines.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <grp.h>
#include <poll.h>
#include <regex>
#include <set>
#include <sstream>
#include <string_view>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

using namespace std::chrono_literals;

std::string readAll(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

// The children of a process: the running ones, or with `zombies` those that
// ended and were not yet waited for too.
std::vector<pid_t> childrenOf(pid_t parent, bool zombies = false)
{
    std::vector<pid_t> out;
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        pid_t pid = std::atoi(e->d_name);
        if (pid <= 0)
            continue;
        std::string stat = readAll("/proc/" + std::string(e->d_name) + "/stat");
        size_t close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size())
            continue;
        char state = stat[close + 2];
        pid_t ppid = std::atoi(stat.c_str() + close + 4);
        if (ppid == parent && (zombies || state != 'Z'))
            out.push_back(pid);
    }
    if (d)
        ::closedir(d);
    return out;
}

// The processes, anywhere, whose environment holds `entry` ("NAME=value").
std::vector<pid_t> processesWithEnvironment(const std::string& entry)
{
    std::vector<pid_t> out;
    const std::string needle = std::string(1, '\0') + entry + '\0';
    DIR* d = ::opendir("/proc");
    while (dirent* e = d ? ::readdir(d) : nullptr) {
        const pid_t pid = std::atoi(e->d_name);
        if (pid > 0 && (std::string(1, '\0') + readAll("/proc/" + std::string(e->d_name) + "/environ")).find(needle) !=
                           std::string::npos)
            out.push_back(pid);
    }
    if (d)
        ::closedir(d);
    return out;
}

// This process as the subreaper of what a test starts (an orphaned copy or
// run comes back to it), for as long as the test needs it: off again
// however the test ends, so that nothing of it comes back to a later test.
class Subreaper {
public:
    Subreaper() : on_(::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0) {}
    ~Subreaper() { ::prctl(PR_SET_CHILD_SUBREAPER, 0); }
    Subreaper(const Subreaper&) = delete;
    Subreaper& operator=(const Subreaper&) = delete;
    bool on() const { return on_; }

private:
    bool on_;
};

// The processes that wrote the log lines of a text: the number after the
// program's name in each line's head.
std::set<pid_t> writersOf(const std::string& log)
{
    static const std::regex head("^\\d{8} \\S+ +\\S+ \\S+ (\\d+):\\S*\\(t\\d+\\) ");
    std::set<pid_t> pids;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch number;
        if (std::regex_search(line, number, head))
            pids.insert(std::stoi(number[1].str()));
    }
    return pids;
}

// The daemon's copy that writes the log at `path` (the one process that
// does: its starter ends before the logging begins), waited for once it has
// come back to this process (see Subreaper): its number, and its wait
// status in `status`; -1 when no one process wrote it, or it did not end,
// within the bound.
pid_t waitForTheLogWriter(const std::string& path, int& status)
{
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    std::set<pid_t> writers;
    while ((writers = writersOf(readAll(path))).empty() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    if (writers.size() != 1)
        return -1;
    const pid_t copy = *writers.begin();
    pid_t ended = 0;
    while ((ended = ::waitpid(copy, &status, WNOHANG)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(10ms);
    return ended == copy ? copy : -1;
}

struct Result {
    int status = -1; // exit status, or 128 + signal
    std::string err;
};

class AppBinary : public ::testing::Test {
protected:
    void SetUp() override
    {
        program_ = dir_ + "/zvclient";
        std::filesystem::create_symlink(ZV_APP_BINARY, program_);
        goodSite_ = site::encodeSiteFile({{"COMPANY", "example_co"}, {"HOSTS", "a.example:443"}, {"PRODUCT", "palvero"}},
                                         readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"),
                                         site::builtinKeys().cipherKey);
        writeSite(goodSite_);
    }
    // Nothing of the test is left for a later one, however it ended: every
    // process with its mark is killed, wherever it is, and waited for where
    // it is a child of this process, as is what it started; so is what came
    // back to it and ended (only a test's own comes back: see Subreaper).
    void TearDown() override
    {
        const std::vector<pid_t> left = processesWithEnvironment(ownMark());
        for (const pid_t pid : left)
            ::kill(pid, SIGKILL);
        for (const pid_t pid : left)
            ::waitpid(pid, nullptr, 0);
        for (const pid_t pid : started_)
            ::waitpid(pid, nullptr, 0);
        for (const pid_t pid : childrenOf(::getpid(), true))
            ::waitpid(pid, nullptr, WNOHANG);
    }

    // The entry of every process's environment that marks it as this test's.
    std::string ownMark() const { return std::string(kOwnMark) + "=" + dir_; }
    // This test's live processes that are children of this process: what
    // it started, and what came back to it.
    std::vector<pid_t> ownChildren() const
    {
        std::vector<pid_t> own;
        const std::vector<pid_t> marked = processesWithEnvironment(ownMark());
        for (const pid_t child : childrenOf(::getpid()))
            if (std::find(marked.begin(), marked.end(), child) != marked.end())
                own.push_back(child);
        return own;
    }

    void writeSite(const std::string& bytes) { write("server.lic", bytes, 0644); }
    std::string write(const std::string& name, const std::string& bytes, mode_t mode = 0600)
    {
        std::string path = dir_ + "/" + name;
        std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
        ::chmod(path.c_str(), mode);
        return path;
    }
    // Takes the settings' locks (which the program takes as it reads its
    // settings, after its arguments): `held` their descriptors, `inodes`
    // what /proc/locks names them by.
    void holdSettingsLocks(std::vector<int>& held, std::vector<std::string>& inodes);
    // "--getlocalelist" against a web host answering `response`.
    Result askWebHost(const std::string& response);
    // Logs everything of the program into log.txt.
    void enableLog() { write("blog.ini", "[blog/t]\noutput=" + dir_ + "/log.txt\ncategory.ALL=ALL\n", 0644); }

    // How the starter leaves the requests to end: as a terminal's job has
    // them by default, else each of `ignored` ignored (a background job's
    // SIGINT, "nohup"'s SIGHUP) and each of `blocked` blocked.
    struct Signals {
        std::vector<int> ignored, blocked;
    };
    // Starts the program (argv[0] as given) with stdin from `stdinFd` (or
    // /dev/null); stderr goes to err.txt. It and everything it starts carry
    // this test's mark in their environment (ownMark).
    pid_t start(const std::vector<std::string>& args, int stdinFd = -1, const std::string& argv0 = "",
                const Signals& signals = {})
    {
        std::vector<std::string> all{argv0.empty() ? program_ : argv0};
        all.insert(all.end(), args.begin(), args.end());
        pid_t pid = ::fork();
        if (pid == 0) {
            struct rlimit noCore {0, 0};
            ::setrlimit(RLIMIT_CORE, &noCore);
            ::setenv("HOME", dir_.c_str(), 1);
            ::setenv(kOwnMark, dir_.c_str(), 1);
            if (::chdir(dir_.c_str()) != 0)
                ::_exit(90);
            int in = stdinFd >= 0 ? stdinFd : ::open("/dev/null", O_RDONLY);
            int err = ::open((dir_ + "/err.txt").c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
            ::dup2(in, 0);
            ::dup2(err, 2);
            ::dup2(err, 1);
            // The program starts with the standard streams alone, as from a
            // shell: any other descriptor is one it opened itself. And as a
            // terminal's job, whatever ran the tests: no signal ignored
            // (a background job ignores SIGINT) or blocked.
            ::close_range(3, ~0u, 0);
            for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT})
                ::signal(signal, SIG_DFL);
            for (const int signal : signals.ignored)
                ::signal(signal, SIG_IGN);
            sigset_t blocked;
            sigemptyset(&blocked);
            for (const int signal : signals.blocked)
                sigaddset(&blocked, signal);
            ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
            std::vector<char*> argv;
            for (auto& a : all)
                argv.push_back(a.data());
            argv.push_back(nullptr);
            ::execv(ZV_APP_BINARY, argv.data());
            ::_exit(91);
        }
        if (pid > 0)
            started_.insert(pid);
        return pid;
    }
    Result wait(pid_t pid)
    {
        Result r;
        int status = 0;
        auto deadline = std::chrono::steady_clock::now() + 120s;
        while (::waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                ::kill(pid, SIGKILL);
                ::waitpid(pid, &status, 0);
                ADD_FAILURE() << "program did not end";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        started_.erase(pid);
        r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.err = readAll(dir_ + "/err.txt");
        ::unlink((dir_ + "/err.txt").c_str());
        return r;
    }
    Result run(const std::vector<std::string>& args, const std::string& argv0 = "")
    {
        return wait(start(args, -1, argv0));
    }
    bool waitForFile(const std::string& path, const std::string& needle)
    {
        auto deadline = std::chrono::steady_clock::now() + 60s;
        while (std::chrono::steady_clock::now() < deadline) {
            if (readAll(path).find(needle) != std::string::npos)
                return true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }

    static constexpr const char kOwnMark[] = "ZV_APP_TEST_OWNER";
    zvtest::TempDir tmp_{"zv-app-test"};
    std::string dir_ = tmp_.path(), program_, goodSite_;
    // What start() started and wait() has not waited for.
    std::set<pid_t> started_;
};

TEST_F(AppBinary, ExitStatuses)
{
    std::string bad = goodSite_;
    bad[bad.size() / 2] ^= 0x01;
    write("key", "KEY-1\n");
    write("open-key", "KEY-1\n", 0644);
    const std::string keys = readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem");
    const std::string otherProduct = site::encodeSiteFile(
        {{"COMPANY", "example_co"}, {"HOSTS", "a.example:443"}, {"PRODUCT", "Tesk\n\x1b[2J"}}, keys,
        site::builtinKeys().cipherKey);
    const std::string noProduct =
        site::encodeSiteFile({{"COMPANY", "example_co"}, {"HOSTS", "a.example:443"}}, keys, site::builtinKeys().cipherKey);
    enum Site { kGood, kCorrupt, kNone, kOtherProduct, kNoProduct };
    const char* const licensed = "NONE:NOTICE>Licensed Product: palvero";
    // A refusal's own line on standard error comes after its log line.
    const char* const nothingToRun = "no session key -- give one with --qc-key-info";
    const char* const keyRead = "NONE:INFO>using session key: '<hidden, 5 characters>'";
    // last: the last line the program wrote to stderr, without a log line's
    // time and thread prefix; nullptr when it must write nothing at all.
    struct Case {
        std::vector<std::string> args;
        Site site;
        int status;
        const char* last;
    } cases[] = {
        {{"-test"}, kGood, 0, licensed},
        {{"x", "-test"}, kGood, 0, licensed},
        {{"--test"}, kNone, 0, nullptr},
        {{"--test"}, kCorrupt, 0, nullptr},
        {{}, kGood, 1, nothingToRun},
        {{"-test"}, kCorrupt, 1, "error reading license file"},
        {{}, kNone, 1, "error reading license file"},
        {{}, kOtherProduct, 1, "unknown product in license file -- [Tesk\\x0a\\x1b[2J]"},
        {{"-test"}, kNoProduct, 1, "unknown product in license file -- none"},
        {{"--pinned-setup"}, kGood, 1, nothingToRun},
        {{"--pinned-setup", "@key", "--qc-name"}, kGood, 70,
         "USER:ERROR>Error processing argument.  Missing argument following: --qc-name"},
        {{"--pinned-setup", "@key"}, kGood, 0, keyRead},
        // An exception's text on standard error is escaped as its log line is.
        {{"--pinned-setup", "@no-such\x1b]0;x\x07"}, kGood, 1,
         "readKeyInfoArgument -- cannot open no-such\\x1b]0;x\\x07 -- No such file or directory"},
        {{"--pinned-setup", "@open-key"}, kGood, 1,
         "readKeyInfoArgument -- open-key can be read or written by others (needs mode 0600)"},
        // Nothing on standard input: no key, as for a session.
        {{"--pinned-setup", "-"}, kGood, 1, "no session key in the key information"},
        {{"--pinned-setup", "sessionKeyType=pin"}, kGood, 1, "no session key in the key information"},
        // Standard error is no key descriptor (it would be read and
        // closed), and a number of any length is refused, not thrown on.
        {{"--pinned-setup", "@/proc/self/fd/2"}, kGood, 1,
         "readKeyInfoArgument -- cannot open /proc/self/fd/2 -- Too many levels of symbolic links"},
        {{"--pinned-setup", "@/proc/self/fd/99999999999"}, kGood, 1,
         "readKeyInfoArgument -- cannot open /proc/self/fd/99999999999 -- No such file or directory"},
        {{"--kill-image-process", "0"}, kGood, 1, "--kill-image-process needs a process id"},
        {{"--kill-image-process", "-1"}, kGood, 1, "--kill-image-process needs a process id"},
        {{"--restart-loop", "1", "-test"}, kGood, 0, licensed},
        {{"--restart-loop", "x", "--pinned-setup", "@key", "--qc-tag"}, kGood, 70,
         "USER:ERROR>Error processing argument.  Missing argument following: --qc-tag"},
        {{"--restart-loop"}, kGood, 1, nothingToRun},
        {{"x", "--daemon", "-test"}, kGood, 0, licensed},
    };
    // Without a logging configuration nothing is logged; this one sends the
    // lines to standard error so their texts can be checked.
    write("blog.ini", "[blog/console]\noutput=stderr\ncategory.ALL=INFO\n", 0644);
    auto lastLine = [](const std::string& err) {
        std::string line = err.substr(0, err.find_last_not_of('\n') + 1);
        line = line.substr(line.find_last_of('\n') + 1);
        static const std::regex logPrefix("^\\d{8} [0-9:]{8} [ 0-9]{6} \\S+ \\d+:\\S*\\(t\\d+\\) ");
        return std::regex_replace(line, logPrefix, "");
    };
    for (const auto& c : cases) {
        if (c.site == kNone)
            ::unlink((dir_ + "/server.lic").c_str());
        else
            writeSite(c.site == kGood          ? goodSite_
                      : c.site == kCorrupt     ? bad
                      : c.site == kOtherProduct ? otherProduct
                                               : noProduct);
        Result r = run(c.args);
        std::string name = ::testing::PrintToString(c.args);
        EXPECT_EQ(r.status, c.status) << name << "\n" << r.err;
        if (c.last)
            EXPECT_EQ(lastLine(r.err), c.last) << name << "\n" << r.err;
        else
            EXPECT_EQ(r.err, "") << name;
    }
}

// Whether every line of the text is free of control bytes and of anything
// a viewer acts on; empty, or the first byte that is not.
std::string firstUnclean(const std::string& text)
{
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        const size_t n = c < 0x80 ? 1 : zvtest::utf8SequenceLength(text, i);
        if ((c < 0x20 && c != '\n') || c == 0x7f || n == 0 || zvtest::actedOnByViewers(text, i, n))
            return "byte " + std::to_string(i) + " of " + text;
        i += n;
    }
    return "";
}

// "--getlocalelist" against a web host of the test's own that answers with
// `response` (s_server sends its standard input once the program has
// connected).
Result AppBinary::askWebHost(const std::string& response)
{
    const auto& certs = tlstest::Certificates::get();
    if (!certs.ok()) {
        ADD_FAILURE() << "openssl could not make the test certificates";
        return {};
    }
    tlstest::Child* raw = nullptr;
    const uint16_t port =
        tlstest::startServer(raw, {"-naccept", "1", "-cert", certs.pem("server"), "-key", certs.key("server")});
    std::unique_ptr<tlstest::Child> host(raw);
    if (port == 0) {
        ADD_FAILURE() << host->output();
        return {};
    }
    host->send(response);
    writeSite(site::encodeSiteFile({{"COMPANY", "example_co"},
                                    {"HOSTS", "a.example:443"},
                                    {"PRODUCT", "palvero"},
                                    {"WWWHOST", "127.0.0.1:" + std::to_string(port)},
                                    {"CACERT", joinEscapedList({certs.der("ca")}, ';')},
                                    {"VERIFY_INTERNAL", "1"}},
                                   readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"),
                                   site::builtinKeys().cipherKey));
    return run({"--getlocalelist"});
}

// A web host whose header the HTTP reader refuses: the reason on standard
// error quotes the header line, and none of its control bytes, C1 controls
// or reordering controls reach the terminal of whoever asked.
TEST_F(AppBinary, TheWebHostsBytesReachStandardErrorEscaped)
{
    const std::string header = "Content-Length: 1\x1b]0;OWNED\x07\x1b[2J\xc2\x9b" "6n\xe2\x80\xaegnp.exe";
    const Result r = askWebHost("HTTP/1.0 200 OK\r\n" + header + "\r\n\r\n0 Successful\n");
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_NE(r.err.find("fetchLocaleList -- "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("invalid Content-Length: '1\\x1b]0;OWNED\\x07\\x1b[2J\\xc2\\x9b" "6n\\xe2\\x80\\xaegnp.exe'"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(firstUnclean(r.err), "");
}

// The list a web host gives reaches standard output escaped as standard
// error's texts are: "gnp.exe" after U+202E never shows as "exe.png".
TEST_F(AppBinary, TheWebHostsLocaleListReachesStandardOutputEscaped)
{
    const std::string list = "en-us\xe2\x80\xaegnp.exe\nde-de\xe2\x80\x8e\xd7\x90\nfr\xe2\x81\xa6" "fr\xe2\x81\xa9\n"
                             "ja\x1b[2J\xc2\x9b" "6n\xe2\x80\xa8jp\n";
    const std::string body = "0 Successful\n" + list;
    const Result r = askWebHost("HTTP/1.0 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string shown = "en-us\\xe2\\x80\\xaegnp.exe\nde-de\\xe2\\x80\\x8e\xd7\x90\n"
                              "fr\\xe2\\x81\\xa6" "fr\\xe2\\x81\\xa9\nja\\x1b[2J\\xc2\\x9b" "6n\\xe2\\x80\\xa8jp\n";
    EXPECT_TRUE(r.err.size() >= shown.size() && r.err.compare(r.err.size() - shown.size(), shown.size(), shown) == 0)
        << r.err;
    EXPECT_EQ(firstUnclean(r.err), "");
}

TEST_F(AppBinary, UnknownOptionsAreNamedOnStandardErrorAndTheRunGoesOn)
{
    auto said = [](const std::string& err) {
        std::string lines;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            if (line.rfind("unknown option ", 0) == 0)
                lines += line + "\n";
        return lines;
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::string said;
    };
    const Case cases[] = {
        // Known options and their values: nothing said.
        {"known", {"--qc-name", "-x", "-multi", "--qc-ephemeral", "-uninstall", "silent", "-test"}, ""},
        {"an installer's",
         {"--pushed", "--silent", "--install-dir", "-dir", "--installer-pwd", "-Pw-SECRET-1", "-already-elevated",
          "--cb-upgrade", "--cbdir", "-cb", "-test"},
         ""},
        {"unknown", {"--no-such-option", "-test", "-\x1b[2J", "word", "-pinned", "-whatever"},
         "unknown option --no-such-option ignored\nunknown option -\\x1b[2J ignored\n"},
        // What follows an unknown option may be its value: never named.
        {"unknown with a value", {"--no-such-option", "-Pw-SECRET-2", "-test", "--other", "-v", "-multi"},
         "unknown option --no-such-option ignored\nunknown option --other ignored\n"},
        // "--option=value": the program's are taken, an unknown one is named up to its "=".
        {"one word",
         {"--installer-pwd=Pw-SECRET-3", "--install-dir=/opt/x", "--cbdir=-cb", "--qc-name=-x", "-test"}, ""},
        {"unknown in one word", {"--no-such=SECRET-4", "-x=SECRET-5", "--=SECRET-6", "-test"},
         "unknown option --no-such ignored\nunknown option -x ignored\nunknown option -- ignored\n"},
        // A value that looks like "--option=value" is a value.
        {"a value in one word", {"--qc-comments", "--no-such=SECRET-7", "-test"}, ""},
        // Whoever made the command line chose the word: escaped as every
        // text of standard error is, the marks that reorder what a viewer
        // shows or start a line too.
        {"U+202E", {"--x\xe2\x80\xae" "abc", "-test"}, "unknown option --x\\xe2\\x80\\xaeabc ignored\n"},
        {"U+200E", {"--x\xe2\x80\x8e" "abc", "-test"}, "unknown option --x\\xe2\\x80\\x8eabc ignored\n"},
        {"U+200F", {"--x\xe2\x80\x8f" "abc", "-test"}, "unknown option --x\\xe2\\x80\\x8fabc ignored\n"},
        {"U+061C", {"--x\xd8\x9c" "abc", "-test"}, "unknown option --x\\xd8\\x9cabc ignored\n"},
        {"U+2066", {"--x\xe2\x81\xa6" "abc", "-test"}, "unknown option --x\\xe2\\x81\\xa6" "abc ignored\n"},
        {"U+2028", {"--x\xe2\x80\xa8" "abc", "-test"}, "unknown option --x\\xe2\\x80\\xa8" "abc ignored\n"},
        {"a line feed, C1 and other UTF-8", {"-a\nb\xc2\x9b" "c\xc3\xa9", "-test"},
         "unknown option -a\\nb\\xc2\\x9b" "c\xc3\xa9 ignored\n"},
    };
    for (const Case& c : cases) {
        const Result r = run(c.args);
        EXPECT_EQ(r.status, 0) << c.name << "\n" << r.err;
        EXPECT_EQ(said(r.err), c.said) << c.name;
        EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << c.name << "\n" << r.err;
        EXPECT_EQ(firstUnclean(r.err), "") << c.name;
    }
}

TEST_F(AppBinary, TestOptionsEndBeforeTheApplicationIsBuiltAndARunLogsItsBanner)
{
    enableLog();
    for (const char* option : {"-test", "--test"}) {
        Result r = run({option});
        EXPECT_EQ(r.status, 0) << option << "\n" << r.err;
        for (const char* file : {"/settings-cc.ini", "/settings.ini", "/proxy-settings-cc.ini"})
            EXPECT_FALSE(std::filesystem::exists(dir_ + file)) << option << " made " << file;
    }

    // Without a session key the run stops before connecting anywhere.
    Result r = run({});
    EXPECT_EQ(r.status, 1) << r.err;
    std::string log = readAll(dir_ + "/log.txt");
    for (const char* line : {"Process Started\n", "Licensed Product: palvero\n", "no session key",
                             "application torn down -- exit status 1\n"})
        EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
    for (const char* file : {"/settings-cc.ini", "/settings.ini", "/proxy-settings-cc.ini"})
        EXPECT_TRUE(std::filesystem::exists(dir_ + file)) << file;
}

TEST_F(AppBinary, ChangedSiteFileBytesStopTheProgram)
{
    // Every region of the file: length, nonce, text, tag, signature.
    const size_t n = goodSite_.size();
    std::set<size_t> positions{0, 3, 4, 15, 16, 20, n - 257, n - 256, n - 255, n / 2, n - 1};
    for (size_t i = 0; i < n; i += 29)
        positions.insert(i);
    for (size_t i : positions) {
        std::string bad = goodSite_;
        bad[i] ^= 0x04;
        writeSite(bad);
        Result r = run({"-test"});
        EXPECT_EQ(r.status, 1) << "byte " << i;
        EXPECT_NE(r.err.find("error reading license file"), std::string::npos) << "byte " << i;
    }
}

TEST_F(AppBinary, PinnedSetupFromStandardInputKeepsTheKeyOutOfLogsAndClearFiles)
{
    enableLog();
    // Nothing on standard input: refused before anything is stored.
    const Result none = run({"--pinned-setup", "-"});
    EXPECT_EQ(none.status, 1) << none.err;
    EXPECT_NE(none.err.find("no session key in the key information\n"), std::string::npos) << none.err;
    EXPECT_EQ(readAll(dir_ + "/settings.ini").find("authKey"), std::string::npos);
    EXPECT_EQ(readAll(dir_ + "/settings-cc.ini").find("install_dir"), std::string::npos);

    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_t pid = start({"--pinned-setup", "-"}, in[0]);
    ::close(in[0]);
    const char key[] = "sessionKey=TOPSECRET-42;sessionKeyType=pin\n";
    ASSERT_EQ(::write(in[1], key, sizeof key - 1), static_cast<ssize_t>(sizeof key - 1));
    ::close(in[1]);
    Result r = wait(pid);
    ASSERT_EQ(r.status, 0) << r.err;

    std::string log = readAll(dir_ + "/log.txt");
    EXPECT_NE(log.find("using session key: '<hidden, 12 characters>'"), std::string::npos) << log;
    EXPECT_NE(log.find("application torn down -- exit status 0"), std::string::npos); // through main's teardown
    for (const char* file : {"/log.txt", "/settings.ini", "/settings-cc.ini", "/err.txt"})
        EXPECT_EQ(readAll(dir_ + file).find("TOPSECRET"), std::string::npos) << file;

    std::string pinned = readAll(dir_ + "/settings.ini");
    EXPECT_NE(pinned.find("authKey=\"~!sv1~"), std::string::npos) << pinned;
    struct stat st {};
    ASSERT_EQ(::stat((dir_ + "/settings.ini").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    std::string main = readAll(dir_ + "/settings-cc.ini");
    EXPECT_NE(main.find("sessionKey=\"\""), std::string::npos) << main;
    EXPECT_NE(main.find("install_dir=\"" + dir_ + "/\""), std::string::npos) << main;
}

// A new user whose key file cannot be made: the set-up fails, and no file is
// left holding the key in clear.
TEST_F(AppBinary, FailedPinnedSetupLeavesNoSecretBehind)
{
    write(".config", "not a directory");
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    pid_t pid = start({"--pinned-setup", "-"}, in[0]);
    ::close(in[0]);
    const char key[] = "sessionKey=TOPSECRET-43;sessionKeyType=pin\n";
    ASSERT_EQ(::write(in[1], key, sizeof key - 1), static_cast<ssize_t>(sizeof key - 1));
    ::close(in[1]);
    Result r = wait(pid);
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_EQ(r.err.find("TOPSECRET"), std::string::npos) << r.err;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir_)) {
        if (e.is_regular_file()) {
            EXPECT_EQ(readAll(e.path().string()).find("TOPSECRET"), std::string::npos) << e.path();
        }
    }
}

// A decoy under argv[0]'s name: running it instead of the program leaves a mark.
class ReExecution : public AppBinary {
protected:
    void SetUp() override
    {
        AppBinary::SetUp();
        decoy_ = dir_ + "/decoy";
        write("decoy", "#!/bin/sh\ntouch " + dir_ + "/decoy-ran\nexit 99\n", 0755);
        write("key", "KEY-7\n");
    }
    std::string decoy_;
};

TEST_F(ReExecution, DaemonDetachesAndRunsTheImageNotArgvZero)
{
    // argv[0] names the decoy; the directory (site file, settings) is ours.
    Result r = run({"--daemon", "--pinned-setup", "@key"}, decoy_);
    EXPECT_EQ(r.status, 0) << r.err;
    // The detached copy does the work after the starter has gone.
    EXPECT_TRUE(waitForFile(dir_ + "/settings-cc.ini", "install_dir=")) << readAll(dir_ + "/settings-cc.ini");
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/decoy-ran"));

    Result supervised = run({"--restart-loop", "2", "-test"}, decoy_);
    EXPECT_EQ(supervised.status, 0) << supervised.err;
    EXPECT_FALSE(std::filesystem::exists(dir_ + "/decoy-ran"));
}

TEST(RestartLoopCount, LeadingDecimalTruncatedTo32BitsAndBelowOneMeansNoLimit)
{
    struct Case {
        const char* text;
        int runs;
    } cases[] = {{"3", 3},           {"1", 1},          {"12abc", 12},         {"0", 2147483647},
                 {"-2", 2147483647}, {"x", 2147483647}, {"", 2147483647},      {"4294967297", 1},
                 {"2147483648", 2147483647}};
    for (const auto& c : cases)
        EXPECT_EQ(restartLoopRuns(c.text), c.runs) << c.text;
}

bool waitsForLock(pid_t pid, const std::vector<std::string>& inodes);

// Whether a process has ended (gone, or a zombie not yet waited for).
bool hasEnded(pid_t pid)
{
    const std::string stat = readAll("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] == 'Z';
}

// A run of the supervisor's, not among `seen`, that waits for one of the
// settings locks (held by the test); -1 when none came, or the supervisor
// ended.
pid_t waitingRunOf(pid_t supervisor, const std::set<pid_t>& seen, const std::vector<std::string>& inodes)
{
    const auto deadline = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < deadline && !hasEnded(supervisor)) {
        for (const pid_t child : childrenOf(supervisor))
            if (!seen.count(child) && waitsForLock(child, inodes))
                return child;
        std::this_thread::sleep_for(10ms);
    }
    return -1;
}

// Whether the signal is in a mask of /proc/PID/status ("SigIgn", "SigBlk",
// "ShdPnd": pending for the process).
bool inStatusMask(pid_t pid, const std::string& field, int signal)
{
    std::istringstream in(readAll("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(field + ":", 0) == 0)
            return ((std::stoull(line.substr(field.size() + 1), nullptr, 16) >> (signal - 1)) & 1) != 0;
    return false;
}

// Whether a supervisor sleeps in its pause after a crash: no run, and in
// the wait for a request to end.
bool inThePause(pid_t supervisor)
{
    const std::string proc = "/proc/" + std::to_string(supervisor);
    const std::string call = readAll(proc + "/syscall");
    // Where the kernel does not say which call a process is in, where it sleeps.
    const bool waits = call.empty() ? readAll(proc + "/wchan") == "do_sigtimedwait"
                                    : std::atol(call.c_str()) == SYS_rt_sigtimedwait;
    return waits && childrenOf(supervisor).empty();
}

// Ends what a supervisor started by a test left behind when an assertion
// cut the test short; `pid` is -1 once the test waited for it.
struct SupervisorGuard {
    pid_t pid = -1;
    ~SupervisorGuard()
    {
        if (pid <= 0)
            return;
        for (const pid_t run : childrenOf(pid))
            ::kill(run, SIGKILL);
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
    }
};

TEST_F(AppBinary, RestartLoopRestartsACrashedRunUntilItEnds)
{
    // Each run waits at the settings locks, so it can be killed; the
    // supervisor has read the key from standard input before the first.
    std::vector<int> held;
    std::vector<std::string> inodes;
    ASSERT_NO_FATAL_FAILURE(holdSettingsLocks(held, inodes));
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t supervisor = start({"--restart-loop", "3", "--pinned-setup", "-"}, in[0]);
    SupervisorGuard guard{supervisor};
    ::close(in[0]);
    const char key[] = "KEY-3\n";
    ASSERT_EQ(::write(in[1], key, sizeof key - 1), static_cast<ssize_t>(sizeof key - 1));
    ::close(in[1]);
    std::set<pid_t> killed;
    auto deadline = std::chrono::steady_clock::now() + 120s;
    while (killed.size() < 2 && std::chrono::steady_clock::now() < deadline) {
        for (pid_t child : childrenOf(supervisor)) {
            if (!killed.count(child) && waitsForLock(child, inodes)) {
                killed.insert(child);
                ::kill(child, SIGKILL);
            }
        }
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(killed.size(), 2u) << readAll(dir_ + "/err.txt");
    // The third run gets its key and ends normally.
    for (const int fd : held)
        ::close(fd);
    Result r = wait(supervisor);
    guard.pid = -1;
    EXPECT_EQ(r.status, 0) << r.err;
    std::string restarting = program_ + " crashed (signal: 9) -- restarting\n";
    size_t first = r.err.find(restarting);
    ASSERT_NE(first, std::string::npos) << r.err;
    EXPECT_NE(r.err.find(restarting, first + 1), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("giving up"), std::string::npos) << r.err;
    EXPECT_NE(readAll(dir_ + "/settings-cc.ini").find("install_dir="), std::string::npos);
}

// A supervisor asked to end (SIGTERM, SIGINT, SIGHUP) passes the request on
// to its run and ends with it, by the same signal, without a restart; one
// killed outright takes its run along (the run asked for that before it
// became the program). A request in the pause after a crash ends it before
// another run. In every case no run is left behind, whoever it would have
// been left to.
TEST_F(AppBinary, ASupervisorAskedToEndOrKilledLeavesNoRunBehind)
{
    write("blog.ini", "[blog/console]\noutput=stderr\ncategory.ALL=INFO\n", 0644);
    struct Case {
        const char* name;
        int signal;
        bool afterACrash; // sent in the pause after a crash
    };
    const Case cases[] = {
        {"SIGTERM", SIGTERM, false}, {"SIGINT", SIGINT, false},           {"SIGHUP", SIGHUP, false},
        {"SIGKILL", SIGKILL, false}, {"SIGTERM after a crash", SIGTERM, true},
    };
    // A run left without its supervisor comes back to this process, which
    // can then tell whether it still runs.
    const Subreaper subreaper;
    ASSERT_TRUE(subreaper.on());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The runs wait at the settings locks for as long as the test holds them.
        std::vector<int> held;
        std::vector<std::string> inodes;
        ASSERT_NO_FATAL_FAILURE(holdSettingsLocks(held, inodes));
        const pid_t supervisor = start({"--restart-loop", "3", "--qc-key-info", "sessionKey=KEY-1"});
        SupervisorGuard guard{supervisor};
        std::set<pid_t> runs;
        const pid_t run = waitingRunOf(supervisor, runs, inodes);
        ASSERT_GT(run, 0) << readAll(dir_ + "/err.txt");
        runs.insert(run);
        if (c.afterACrash) {
            ::kill(run, SIGKILL);
            ASSERT_TRUE(waitForFile(dir_ + "/err.txt", "-- restarting")) << readAll(dir_ + "/err.txt");
        }
        ASSERT_EQ(::kill(supervisor, c.signal), 0);
        const Result r = wait(supervisor);
        guard.pid = -1;
        EXPECT_EQ(r.status, 128 + c.signal) << r.err;
        // A crash (here only the one the test caused) is restarted; a run
        // asked to end is not.
        EXPECT_EQ(r.err.find("-- restarting") != std::string::npos, c.afterACrash) << r.err;
        // Every run the supervisor started is gone. Asked to end, it passed
        // the request on and reaped its run before it ended itself: none
        // ever came back here. Killed, its run asked for SIGTERM at its
        // parent's death, ended by it and came back here.
        for (const pid_t child : ownChildren())
            runs.insert(child);
        for (const pid_t started : runs) {
            int status = 0;
            pid_t ended = ::waitpid(started, &status, WNOHANG);
            if (c.signal == SIGKILL) {
                const auto deadline = std::chrono::steady_clock::now() + 120s;
                while (ended == 0 && std::chrono::steady_clock::now() < deadline) {
                    std::this_thread::sleep_for(10ms);
                    ended = ::waitpid(started, &status, WNOHANG);
                }
                EXPECT_TRUE(ended == started && WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM)
                    << "run " << started << " was left behind, or ended otherwise: " << status;
            } else {
                EXPECT_TRUE(ended < 0 && errno == ECHILD && ::kill(started, 0) != 0)
                    << "run " << started << " outlived its supervisor";
            }
            if (ended == 0) {
                ::kill(started, SIGKILL);
                ::waitpid(started, nullptr, 0);
            }
        }
        for (const int fd : held)
            ::close(fd);
    }
}

// A request to end that the supervisor was started ignoring (a background
// job's SIGINT, the hangup "nohup" is meant to outlive) or blocking is left
// so, in the supervisor and in its runs: sent while a run waits, and again
// in the pause after that run is killed, it neither ends the supervisor nor
// reaches a run, and the next run starts. A request the supervisor caught
// still ends it.
TEST_F(AppBinary, ASignalTheSupervisorWasStartedIgnoringOrBlockingIsNoRequestToEnd)
{
    struct Case {
        const char* name;
        int signal;
        bool blocked; // else ignored
    };
    const Case cases[] = {
        {"SIGHUP ignored", SIGHUP, false},
        {"SIGINT ignored", SIGINT, false},
        {"SIGHUP blocked", SIGHUP, true},
        {"SIGINT blocked", SIGINT, true},
    };
    // One case; an assertion ends only its own.
    const auto check = [&](const Case& c) {
        ::unlink((dir_ + "/err.txt").c_str());
        std::vector<int> held;
        std::vector<std::string> inodes;
        // Let go however the case ends (after its supervisor is gone).
        const struct Closer {
            std::vector<int>& fds;
            ~Closer()
            {
                for (const int fd : fds)
                    ::close(fd);
            }
        } closer{held};
        ASSERT_NO_FATAL_FAILURE(holdSettingsLocks(held, inodes));
        Signals signals;
        (c.blocked ? signals.blocked : signals.ignored).push_back(c.signal);
        // No limit on the runs: a pause the test did not see is tried again.
        const pid_t supervisor = start({"--restart-loop", "0", "--qc-key-info", "sessionKey=KEY-1"}, -1, "", signals);
        SupervisorGuard guard{supervisor};
        const char* const mask = c.blocked ? "SigBlk" : "SigIgn";
        std::set<pid_t> runs;
        const pid_t first = waitingRunOf(supervisor, runs, inodes);
        ASSERT_GT(first, 0) << readAll(dir_ + "/err.txt");
        runs.insert(first);
        EXPECT_TRUE(inStatusMask(first, mask, c.signal)) << "the run does not have it as the supervisor was given it";

        // While a run waits. An ignored signal is dropped as it is sent; a
        // caught one would be acted on before the supervisor could see the
        // run's end below. A blocked one stays pending.
        ASSERT_EQ(::kill(supervisor, c.signal), 0);
        if (c.blocked) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            while (!inStatusMask(supervisor, "ShdPnd", c.signal) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(5ms);
            ASSERT_TRUE(inStatusMask(supervisor, "ShdPnd", c.signal));
        }

        // In the pause after the run is killed: sent once the supervisor is
        // seen waiting there (a pause missed is had again with the next run).
        ::kill(first, SIGKILL);
        bool sent = false;
        for (int attempt = 0; attempt < 3 && !sent && !hasEnded(supervisor); ++attempt) {
            const auto deadline = std::chrono::steady_clock::now() + 60s;
            pid_t next = -1;
            while (next < 0 && !hasEnded(supervisor) && std::chrono::steady_clock::now() < deadline) {
                if (inThePause(supervisor)) {
                    ASSERT_EQ(::kill(supervisor, c.signal), 0);
                    sent = true;
                    break;
                }
                for (const pid_t child : childrenOf(supervisor))
                    if (!runs.count(child))
                        next = child;
                std::this_thread::sleep_for(1ms);
            }
            if (next > 0) {
                runs.insert(next);
                ::kill(next, SIGKILL);
            }
        }
        // How the supervisor ended, when it did.
        const auto ended = [&] {
            const Result r = wait(supervisor);
            guard.pid = -1;
            return "the supervisor ended with " + std::to_string(r.status) + "\n" + r.err;
        };
        ASSERT_TRUE(sent) << (hasEnded(supervisor) ? ended()
                                                   : "the supervisor was never seen in its pause: " +
                                                         readAll("/proc/" + std::to_string(supervisor) + "/stat") +
                                                         readAll("/proc/" + std::to_string(supervisor) + "/syscall"));
        // The next run starts, and has the signal as the first had it.
        const pid_t next = waitingRunOf(supervisor, runs, inodes);
        ASSERT_GT(next, 0) << ended();
        runs.insert(next);
        EXPECT_TRUE(inStatusMask(next, mask, c.signal));

        // A request it caught ends it, by that signal, and its run with it.
        ASSERT_EQ(::kill(supervisor, SIGTERM), 0);
        const Result r = wait(supervisor);
        guard.pid = -1;
        EXPECT_EQ(r.status, 128 + SIGTERM) << r.err;
        EXPECT_NE(r.err.find("-- restarting"), std::string::npos) << r.err;
        for (const pid_t run : runs)
            EXPECT_TRUE(hasEnded(run)) << "run " << run << " outlived its supervisor";
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        check(c);
    }
}

// The daemon's starter reads "-" before it detaches (daemon(3) gives the
// copy /dev/null) and hands it on as it hands on key text.
TEST_F(AppBinary, TheDaemonsCopyGetsTheKeyGivenOnStandardInput)
{
    enableLog();
    // The copy is orphaned: it comes back to this process.
    const Subreaper subreaper;
    ASSERT_TRUE(subreaper.on());
    int in[2];
    ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
    const pid_t starter = start({"--daemon", "--pinned-setup", "-"}, in[0]);
    ::close(in[0]);
    const char key[] = "sessionKey=TOPSECRET-44;sessionKeyType=pin\n";
    ASSERT_EQ(::write(in[1], key, sizeof key - 1), static_cast<ssize_t>(sizeof key - 1));
    ::close(in[1]);
    const Result r = wait(starter);
    EXPECT_EQ(r.status, 0) << r.err;
    int status = -1;
    ASSERT_GT(waitForTheLogWriter(dir_ + "/log.txt", status), 0) << "the daemon's copy did not end\n"
                                                                 << readAll(dir_ + "/log.txt");
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status << "\n" << readAll(dir_ + "/log.txt");
    const std::string log = readAll(dir_ + "/log.txt");
    EXPECT_NE(log.find("using session key: '<hidden, 12 characters>'"), std::string::npos) << log;
    EXPECT_NE(readAll(dir_ + "/settings.ini").find("authKey=\"~!sv1~"), std::string::npos);
    EXPECT_NE(readAll(dir_ + "/settings-cc.ini").find("install_dir="), std::string::npos);
    for (const char* file : {"/log.txt", "/settings.ini", "/settings-cc.ini"})
        EXPECT_EQ(readAll(dir_ + file).find("TOPSECRET"), std::string::npos) << file;
}

// Whoever starts the program names it (a service definition, a downloaded
// file, "exec -a"): a name holding a line feed and a forged log head, ESC
// and U+202E shows escaped in every log line's prefix, where it stays one
// field of the head, and in the supervisor's messages.
TEST_F(AppBinary, TheProgramsNameReachesLogLinesAndTheSupervisorsMessagesEscaped)
{
    write("blog.ini", "[blog/console]\noutput=stderr\ncategory.ALL=INFO\n", 0644);
    const std::string name = "zv\n20261230 13:00:00    100 0:main(t00000) CORE:ERROR>FORGED\x1b[2J\xe2\x80\xaegnp.exe";
    const std::string argv0 = dir_ + "/" + name;
    // One field of the head: its blanks escaped too, a blank after it.
    const std::string inPrefix = " zv\\n20261230\\x2013:00:00\\x20\\x20\\x20\\x20100\\x200:main(t00000)\\x20CORE:ERROR>"
                                 "FORGED\\x1b[2J\\xe2\\x80\\xaegnp.exe ";
    const auto lines = [](const std::string& err) {
        std::vector<std::string> out;
        std::istringstream in(err);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    };
    const auto has = [](const std::vector<std::string>& lines, const std::string& line) {
        return std::find(lines.begin(), lines.end(), line) != lines.end();
    };

    const Result test = run({"-test"}, argv0);
    EXPECT_EQ(test.status, 0) << test.err;
    EXPECT_EQ(zvtest::notALogLine(test.err), "") << test.err;
    EXPECT_NE(test.err.find(inPrefix), std::string::npos) << test.err;
    // A name longer than the prefix has room for is cut before an escape,
    // never inside one.
    const Result longName = run({"-test"}, dir_ + "/zv" + std::string(60, '\x1b'));
    EXPECT_EQ(longName.status, 0) << longName.err;
    EXPECT_EQ(zvtest::notALogLine(longName.err), "") << longName.err;
    static const std::regex wholeEscapes("^\\d{8} [0-9:]{8} [ 0-9]{6} zv(\\\\x1b)+ \\d+:");
    for (const std::string& line : lines(longName.err))
        EXPECT_TRUE(std::regex_search(line, wholeEscapes)) << line;

    // The supervisor's messages, and its runs' log lines.
    std::vector<int> held;
    std::vector<std::string> inodes;
    ASSERT_NO_FATAL_FAILURE(holdSettingsLocks(held, inodes));
    const pid_t supervisor = start({"--restart-loop", "2", "--qc-key-info", "sessionKey=KEY-1"}, -1, argv0);
    SupervisorGuard guard{supervisor};
    std::set<pid_t> runs;
    for (int n = 0; n < 2; ++n) {
        const pid_t run = waitingRunOf(supervisor, runs, inodes);
        ASSERT_GT(run, 0) << readAll(dir_ + "/err.txt");
        runs.insert(run);
        ::kill(run, SIGKILL);
    }
    const Result r = wait(supervisor);
    guard.pid = -1;
    for (const int fd : held)
        ::close(fd);
    EXPECT_EQ(r.status, 1) << r.err;
    const std::string shown = escapeForConsole(argv0);
    const std::vector<std::string> said = lines(r.err);
    EXPECT_TRUE(has(said, shown + " crashed (signal: 9) -- restarting")) << r.err;
    EXPECT_TRUE(has(said, shown + " crashed (signal: 9) -- giving up after too many restarts")) << r.err;
    EXPECT_EQ(firstUnclean(r.err), "");
    for (const std::string& line : said)
        EXPECT_NE(line.rfind("20261230", 0), 0u) << "a forged line: " << line;
    EXPECT_NE(r.err.find(inPrefix), std::string::npos) << r.err;
}

// "@/proc/self/fd/N" names only a descriptor open when the program began:
// with logging to a file, the log is one of the program's own (3, the first
// it opens), refused as a closed number would be, and the refusal reaches
// the log through it.
TEST_F(AppBinary, AKeyDescriptorIsNeverOneTheProgramOpenedItself)
{
    enableLog();
    for (const int fd : {3, 4, 5, 6}) {
        SCOPED_TRACE(fd);
        ::unlink((dir_ + "/log.txt").c_str());
        const std::string path = "/proc/self/fd/" + std::to_string(fd);
        const Result r = run({"--pinned-setup", "@" + path});
        EXPECT_EQ(r.status, 1) << r.err;
        const std::string refusal = "readKeyInfoArgument -- cannot open " + path + " -- Bad file descriptor";
        EXPECT_NE(r.err.find(refusal + "\n"), std::string::npos) << r.err;
        const std::string log = readAll(dir_ + "/log.txt");
        EXPECT_NE(log.find("exception -- " + refusal + "\n"), std::string::npos) << log;
        EXPECT_EQ(log.find("using session key"), std::string::npos) << log;
    }
}

// Another local user polling every other process's command line (what ps
// shows anyone) until told to stop; reports "scans N" and then each process
// id it saw holding the marker, one a line.
class CommandLinePoller {
public:
    explicit CommandLinePoller(const std::string& marker)
    {
        int report[2], stop[2];
        if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(stop, O_CLOEXEC) != 0)
            return;
        pid_ = ::fork();
        if (pid_ == 0) {
            ::close(report[0]);
            ::close(stop[1]);
            if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0)
                ::_exit(2);
            std::set<pid_t> seen;
            size_t scans = 0;
            const pid_t self = ::getpid();
            char buf[8192];
            for (pollfd p{stop[0], POLLIN, 0}; ::poll(&p, 1, 0) == 0; ++scans) {
                DIR* d = ::opendir("/proc");
                while (dirent* e = d ? ::readdir(d) : nullptr) {
                    const pid_t pid = std::atoi(e->d_name);
                    if (pid <= 0 || pid == self)
                        continue;
                    const int fd = ::open(("/proc/" + std::string(e->d_name) + "/cmdline").c_str(), O_RDONLY);
                    if (fd < 0)
                        continue;
                    const ssize_t n = ::read(fd, buf, sizeof buf);
                    ::close(fd);
                    if (n > 0 && std::string_view(buf, static_cast<size_t>(n)).find(marker) != std::string_view::npos)
                        seen.insert(pid);
                }
                if (d)
                    ::closedir(d);
            }
            std::string text = "scans " + std::to_string(scans) + "\n";
            for (const pid_t pid : seen)
                text += std::to_string(pid) + "\n";
            for (size_t done = 0; done < text.size();) {
                const ssize_t n = ::write(report[1], text.data() + done, text.size() - done);
                if (n <= 0)
                    ::_exit(3);
                done += static_cast<size_t>(n);
            }
            ::_exit(0);
        }
        ::close(report[1]);
        ::close(stop[0]);
        report_ = report[0];
        stop_ = stop[1];
    }
    ~CommandLinePoller() { finish(); }
    pid_t pid() const { return pid_; }

    // Stops it; false when it did not run as the other user to its end.
    bool finish()
    {
        if (pid_ <= 0)
            return false;
        ::close(stop_);
        std::string text;
        char buf[4096];
        for (ssize_t n; (n = ::read(report_, buf, sizeof buf)) != 0;) {
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                break;
            text.append(buf, static_cast<size_t>(n));
        }
        ::close(report_);
        int status = 0;
        ::waitpid(pid_, &status, 0);
        pid_ = -1;
        std::istringstream in(text);
        std::string word;
        in >> word >> scans_;
        for (pid_t pid; in >> pid;)
            seen_.insert(pid);
        return WIFEXITED(status) && WEXITSTATUS(status) == 0 && word == "scans";
    }
    size_t scans() const { return scans_; }
    const std::set<pid_t>& seen() const { return seen_; }

private:
    pid_t pid_ = -1;
    int report_ = -1, stop_ = -1;
    size_t scans_ = 0;
    std::set<pid_t> seen_;
};

// The copies the program starts of itself (the daemon's, the supervisor's
// runs) never carry a secret on their command lines, which any local user
// can read from the copy's exec until its own main would hide it: another
// user polling every process's command line never sees one there, over
// many starts with each kind of secret. The processes the test starts show
// theirs until they hide it (the test put it there): the poller seeing
// those shows it was looking.
TEST_F(AppBinary, NoCopyOfTheProgramShowsASecretToAnotherUser)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to poll as another user";
    // This test's own marker: another run side by side polls too.
    const std::string marker = "ZVPOLLED" + std::to_string(::getpid()) + "-";
    const std::vector<std::vector<std::string>> secrets{{"--qc-key-info", "sessionKey=" + marker + "1"},
                                                        {"--pinned-setup", "sessionKey=" + marker + "2"},
                                                        {"--installer-pwd", marker + "3"},
                                                        {"--pinned-setup=sessionKey=" + marker + "4"}};
    const std::vector<std::vector<std::string>> wrappers{{"--daemon"}, {"--restart-loop", "2"}};
    constexpr int kRounds = 8;
    // The daemon's copy is orphaned: it comes back to this process, and
    // its log names it.
    enableLog();
    const Subreaper subreaper;
    ASSERT_TRUE(subreaper.on());
    CommandLinePoller poller(marker);
    ASSERT_GT(poller.pid(), 0);
    std::set<pid_t> started;
    int copies = 0;
    for (int round = 0; round < kRounds; ++round) {
        for (const auto& wrapper : wrappers) {
            for (const auto& secret : secrets) {
                std::vector<std::string> args = wrapper;
                args.insert(args.end(), secret.begin(), secret.end());
                args.push_back("-test");
                ::unlink((dir_ + "/log.txt").c_str());
                const pid_t pid = start(args);
                started.insert(pid);
                // The starter, and for the daemon its copy, to their ends.
                const Result r = wait(pid);
                EXPECT_EQ(r.status, 0) << ::testing::PrintToString(args) << r.err;
                if (wrapper[0] == "--daemon") {
                    int status = -1;
                    ASSERT_GT(waitForTheLogWriter(dir_ + "/log.txt", status), 0)
                        << "no copy ended: " << ::testing::PrintToString(args) << "\n" << readAll(dir_ + "/log.txt");
                    EXPECT_EQ(status, 0) << ::testing::PrintToString(args);
                    ++copies;
                }
            }
        }
    }
    ASSERT_TRUE(poller.finish());
    EXPECT_EQ(copies, kRounds * static_cast<int>(secrets.size()));
    std::set<pid_t> copiesSeen, startersSeen;
    for (const pid_t pid : poller.seen())
        (started.count(pid) ? startersSeen : copiesSeen).insert(pid);
    EXPECT_TRUE(copiesSeen.empty()) << copiesSeen.size() << " copies showed a secret, in " << poller.scans()
                                    << " scans";
    EXPECT_FALSE(startersSeen.empty()) << "the poller never saw what it looks for, in " << poller.scans()
                                       << " scans";
}

// The inode of a file, as /proc/locks writes it.
std::string inodeOf(const std::string& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? std::to_string(st.st_ino) : std::string("none");
}

void AppBinary::holdSettingsLocks(std::vector<int>& held, std::vector<std::string>& inodes)
{
    for (const char* file : {"settings-cc.ini", "settings.ini", "proxy-settings-cc.ini"}) {
        const std::string lock = dir_ + "/." + file + ".lock";
        const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << lock;
        held.push_back(fd);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0) << lock;
        inodes.push_back(inodeOf(lock));
    }
}

// Whether pid waits for a lock on one of the inodes (a blocked request in
// /proc/locks: "N: -> FLOCK ADVISORY WRITE PID MAJ:MIN:INODE ...").
bool waitsForLock(pid_t pid, const std::vector<std::string>& inodes)
{
    std::istringstream in(readAll("/proc/locks"));
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string number, arrow, kind, how, mode, who, where;
        if (!(fields >> number >> arrow >> kind >> how >> mode >> who >> where) || arrow != "->" ||
            who != std::to_string(pid))
            continue;
        for (const std::string& inode : inodes)
            if (where.size() > inode.size() && where.compare(where.size() - inode.size(), inode.size(), inode) == 0 &&
                where[where.size() - inode.size() - 1] == ':')
                return true;
    }
    return false;
}

// The command line a process shows once it has hidden the secrets among
// its arguments: each word that holds "SECRET" as NUL bytes of its length,
// but for the name and "=" of "--option=value".
std::string hiddenCommandLine(const std::string& program, const std::vector<std::string>& args)
{
    std::string shown = program + '\0';
    for (const std::string& word : args) {
        const size_t secret = word.find("SECRET");
        const size_t eq = word.rfind("--", 0) == 0 ? word.find('=') : std::string::npos;
        if (secret == std::string::npos)
            shown += word;
        else if (eq != std::string::npos && eq < secret)
            shown += word.substr(0, eq + 1) + std::string(word.size() - eq - 1, '\0');
        else
            shown += std::string(word.size(), '\0');
        shown += '\0';
    }
    return shown;
}

// Whether a command line is exactly the words, "@fd" standing for a key
// handed over on a descriptor ("@/proc/self/fd/N").
bool showsWords(const std::string& commandLine, const std::vector<std::string>& words)
{
    std::vector<std::string> shown;
    for (size_t at = 0, end; (end = commandLine.find('\0', at)) != std::string::npos; at = end + 1)
        shown.push_back(commandLine.substr(at, end - at));
    if (shown.size() != words.size())
        return false;
    static const std::regex descriptor("@/proc/self/fd/[1-9][0-9]*");
    for (size_t i = 0; i < words.size(); ++i)
        if (words[i] == "@fd" ? !std::regex_match(shown[i], descriptor) : shown[i] != words[i])
            return false;
    return true;
}

// The memfds holding a key that a process has open.
std::vector<std::string> keyDescriptorsOf(pid_t pid)
{
    std::vector<std::string> found;
    const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
    for (const auto& e : std::filesystem::directory_iterator(dir, std::filesystem::directory_options::skip_permission_denied)) {
        std::error_code ec;
        const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
        if (target.rfind("/memfd:key-info", 0) == 0)
            found.push_back(e.path().filename().string() + " -> " + target);
    }
    return found;
}

// A supervised run gets its key on a descriptor of its own, also after a
// crash, whether the key was given as text or on standard input (which the
// supervisor reads once: a run after a crash would find it read to its
// end): a sealed memfd of this user's alone, kept from what the run starts
// (close-on-exec) and closed once read.
TEST_F(AppBinary, EachSupervisedRunReadsItsKeyFromADescriptorOfItsOwnAndClosesIt)
{
    write("blog.ini", "[blog/console]\noutput=stderr\ncategory.ALL=INFO\n", 0644);
    // A company of its own: a client of the same company elsewhere on the
    // machine would ask this one's run to end.
    writeSite(site::encodeSiteFile(
        {{"COMPANY", "example_co_" + std::to_string(::getpid())}, {"HOSTS", "a.example:443"}, {"PRODUCT", "palvero"}},
        readAll(std::string(ZV_SITE_TEST_KEYS) + "/test-site-private.pem"), site::builtinKeys().cipherKey));
    const std::string keyRead = "using session key: '<hidden, 14 characters>'";
    const auto count = [](const std::string& text, const std::string& needle) {
        size_t n = 0;
        for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
            ++n;
        return n;
    };
    struct Case {
        const char* name;
        std::string keyInfo;
        std::string input; // standard input, to its end
    };
    const Case cases[] = {
        {"as text", "sessionKey=KEY-SUPERVISED", ""},
        {"on standard input", "-", "sessionKey=KEY-SUPERVISED\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ::unlink((dir_ + "/err.txt").c_str());
        // The settings locks hold the first run before it reads its key.
        std::vector<int> held;
        std::vector<std::string> inodes;
        ASSERT_NO_FATAL_FAILURE(holdSettingsLocks(held, inodes));
        int in[2];
        ASSERT_EQ(::pipe2(in, O_CLOEXEC), 0);
        const pid_t supervisor = start({"--restart-loop", "2", "--qc-key-info", c.keyInfo}, in[0]);
        SupervisorGuard guard{supervisor};
        ::close(in[0]);
        ASSERT_EQ(::write(in[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        ::close(in[1]);
        std::set<pid_t> runs;
        for (int n = 1; n <= 2; ++n) {
            SCOPED_TRACE("run " + std::to_string(n));
            pid_t run = -1;
            const auto deadline = std::chrono::steady_clock::now() + 120s;
            while (std::chrono::steady_clock::now() < deadline) {
                for (const pid_t child : childrenOf(supervisor))
                    if (!runs.count(child))
                        run = child;
                if (run > 0 && (n > 1 || waitsForLock(run, inodes)))
                    break;
                std::this_thread::sleep_for(10ms);
            }
            ASSERT_GT(run, 0) << readAll(dir_ + "/err.txt");
            runs.insert(run);
            const std::string shown = readAll("/proc/" + std::to_string(run) + "/cmdline");
            ASSERT_TRUE(showsWords(shown, {program_, "--qc-key-info", "@fd"})) << ::testing::PrintToString(shown);
            const std::string fd = shown.substr(shown.rfind("/fd/") + 4, shown.size() - shown.rfind("/fd/") - 5);
            if (n == 1) {
                // Not yet read: open, and closed on exec.
                const std::string info = readAll("/proc/" + std::to_string(run) + "/fdinfo/" + fd);
                std::smatch flags;
                ASSERT_TRUE(std::regex_search(info, flags, std::regex("flags:\\s*([0-7]+)"))) << info;
                EXPECT_NE(std::stoul(flags[1].str(), nullptr, 8) & O_CLOEXEC, 0u) << info;
                EXPECT_EQ(keyDescriptorsOf(run).size(), 1u);
                // Sealed whole (nothing of the run, nor whatever it starts,
                // can change the key beneath it), and this user's alone.
                const int key = ::open(("/proc/" + std::to_string(run) + "/fd/" + fd).c_str(), O_RDONLY | O_CLOEXEC);
                ASSERT_GE(key, 0) << std::strerror(errno);
                EXPECT_EQ(::fcntl(key, F_GET_SEALS), F_SEAL_SEAL | F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
                struct stat st {};
                ASSERT_EQ(::fstat(key, &st), 0);
                EXPECT_EQ(st.st_mode & 07777, 0600u);
                EXPECT_EQ(st.st_uid, ::geteuid());
                ::close(key);
                for (const int fd : held)
                    ::close(fd);
            }
            const auto readDeadline = std::chrono::steady_clock::now() + 60s;
            while (count(readAll(dir_ + "/err.txt"), keyRead) < static_cast<size_t>(n) &&
                   std::chrono::steady_clock::now() < readDeadline)
                std::this_thread::sleep_for(20ms);
            ASSERT_EQ(count(readAll(dir_ + "/err.txt"), keyRead), static_cast<size_t>(n)) << readAll(dir_ + "/err.txt");
            EXPECT_EQ(keyDescriptorsOf(run), std::vector<std::string>{}) << "the key's descriptor stays open";
            // A crash: the supervisor starts the next run (after the last, it gives up).
            ::kill(run, SIGKILL);
        }
        const Result r = wait(supervisor);
        guard.pid = -1;
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("giving up after too many restarts"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("KEY-SUPERVISED"), std::string::npos) << r.err;
    }
}

// Secrets on the command line (key information as text, the installer's
// password, either as its own word or after "="), held just after the
// program has read its arguments: each process is stopped at its first
// settings lock, which the test holds. Each /proc/PID/cmdline shows exactly
// the words without the secrets (a supervised run never had them: its key
// comes on a descriptor), no notice names one, and the program still reads
// it.
TEST_F(AppBinary, SecretsLeaveTheCommandLineAsSoonAsTheProgramStarts)
{
    write("blog.ini", "[blog/console]\noutput=stderr\ncategory.ALL=INFO\n", 0644);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> run; // the supervisor's run's words after the program's; empty: none
        const char* seen; // what shows the run went on with what it was given
        bool ends;        // by itself; else it is stopped once `seen` shows
    };
    const char* const keyRead = "using session key: '<hidden";
    const char* const noKey = "no session key -- give one with --qc-key-info";
    const Case cases[] = {
        {"set-up", {"--pinned-setup", "sessionKey=SECRET-1"}, {}, keyRead, true},
        {"set-up, one word", {"--pinned-setup=sessionKey=SECRET-2"}, {}, keyRead, true},
        {"supervisor", {"--restart-loop", "1", "--pinned-setup", "sessionKey=SECRET-3"}, {"--pinned-setup", "@fd"},
         keyRead, true},
        {"supervisor, one word", {"--restart-loop=1", "--pinned-setup=sessionKey=SECRET-4"},
         {"--pinned-setup", "@fd"}, keyRead, true},
        {"supervisor, the installer's password", {"--restart-loop", "1", "--installer-pwd=SECRET-10", "--silent"},
         {"--silent"}, noKey, true},
        {"pinned client", {"-pinned", "--qc-key-info", "sessionKey=SECRET-5"}, {}, "Got qc-key-info <hidden",
         false},
        {"pinned client, one word", {"-pinned", "--qc-key-info=sessionKey=SECRET-6"}, {},
         "Got qc-key-info <hidden", false},
        {"installer's password", {"--installer-pwd", "SECRET-7"}, {}, noKey, true},
        {"installer's password, one word", {"--installer-pwd=SECRET-8", "--silent"}, {}, noKey, true},
        {"session key, one word", {"--qc-key-info=sessionKey=SECRET-9"}, {}, keyRead, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const bool supervised = !c.run.empty();
        // The settings locks, held until the process waits for one of them.
        std::vector<int> held;
        std::vector<std::string> inodes;
        ASSERT_NO_FATAL_FAILURE(holdSettingsLocks(held, inodes));
        const pid_t pid = start(c.args);
        pid_t run = supervised ? -1 : pid;
        const auto deadline = std::chrono::steady_clock::now() + 120s;
        for (;;) {
            if (supervised && run < 0) {
                const std::vector<pid_t> children = childrenOf(pid);
                if (!children.empty())
                    run = children.front();
            }
            if (run > 0 && waitsForLock(run, inodes))
                break;
            int status = 0;
            if (::waitpid(pid, &status, WNOHANG) == pid) {
                ADD_FAILURE() << "ended before it read its settings\n" << readAll(dir_ + "/err.txt");
                break;
            }
            if (std::chrono::steady_clock::now() > deadline) {
                ADD_FAILURE() << "never waited for its settings";
                break;
            }
            std::this_thread::sleep_for(10ms);
        }
        const auto commandLine = [](pid_t p) { return readAll("/proc/" + std::to_string(p) + "/cmdline"); };
        EXPECT_EQ(commandLine(pid), hiddenCommandLine(program_, c.args)) << pid;
        if (supervised && run > 0) {
            std::vector<std::string> words{program_};
            words.insert(words.end(), c.run.begin(), c.run.end());
            const std::string shown = commandLine(run);
            EXPECT_TRUE(showsWords(shown, words)) << run << ": " << ::testing::PrintToString(shown);
        }
        for (const int fd : held)
            ::close(fd);
        // On to its end, or to where it shows it went on with its arguments.
        EXPECT_TRUE(waitForFile(dir_ + "/err.txt", c.seen)) << readAll(dir_ + "/err.txt");
        if (!c.ends)
            ::kill(pid, SIGKILL);
        const Result r = wait(pid);
        EXPECT_EQ(r.err.find("SECRET"), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("unknown option"), std::string::npos) << r.err;
    }
}

} // namespace
