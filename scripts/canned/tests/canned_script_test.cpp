// The canned-script handler over a recording session and a scripted download:
// the text the shell gets, the reports, the private directories and their
// clean-up, and a download that serves its own request.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <filesystem>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

#include "misc/util/clocks.h"
#include "misc/util/tests/log_capture.h"
#include "scripts/canned/CannedScriptHandler.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/IMessageRouterCluster.h"

namespace fs = std::filesystem;
using canned::CannedScriptHandler;
using canned::ResourceDownload;

namespace {

struct Sent {
    std::string to; // service, or the address for sendMessage
    StringMap map;
};

class RecordingSession : public canned::CannedScriptSession {
public:
    std::string sessionKey() override { return "GSKEY"; }
    std::string sessionValue(const std::string& key) override
    {
        // The address the download maker is expected to receive; the renaming test finds it again
        // in front of the token.
        return key == "brain_file_transfer_server_address" ? "3.4.5" : std::string();
    }
    void sendServiceMessage(const std::string& service, const StringMap& map) override { sent.push_back({service, map}); }
    void sendMessage(const mrs::RAddress& to, const std::string&, const StringMap& map) override
    {
        sent.push_back({"@" + to.toString(), map});
    }
    message_dispatcher::CDispatcher* dispatcher() override { return &dispatch; }
    CallDelegator* delegator() override { return nullptr; }

    std::vector<Sent> of(const std::string& action) const
    {
        std::vector<Sent> out;
        for (const Sent& s : sent)
            if (s.map.count("action") && s.map.at("action") == action)
                out.push_back(s);
        return out;
    }

    // Built without a router cluster. The test about this process's own routers needs one and
    // therefore brings its own dispatcher.
    message_dispatcher::CDispatcher dispatch{nullptr};
    std::vector<Sent> sent;
};

// A download the test drives: it writes the files it is told to, under the
// names a real download would give them.
class StandInDownload : public ResourceDownload {
public:
    explicit StandInDownload(std::string d)
        : dir(std::move(d))
    {
    }
    // The counters are shared pointers so that they outlive the object: a test copies the pointer
    // first and can still read the count after the handler has destroyed the download.
    ~StandInDownload() override { ++*destroyed; }
    // A refused download ends inside start(), so the handler meets the end signal before its own
    // call to start() has returned.
    void start() override
    {
        if (refuse) {
            code = 7;
            ended.emit(this);
        }
    }
    // Emits the end from within the call, so the handler hears of the cancelled download while it
    // is still cancelling it. The code is set first because a slot may ask for completionCode().
    void cancel() override
    {
        ++*cancelled;
        code = kCancelled;
        ended.emit(this);
    }
    void requestProgress() override { progress.emit(this); }
    int completionCode() const override { return code; }
    std::string resultText() const override { return reason; }
    // Three different figures, so that a mix-up shows in the progress message: 10 for the rate,
    // 200 for the total and 100 for what has been transferred.
    uint64_t transferRate() const override { return 10; }
    uint64_t totalBytes() const override { return 200; }
    uint64_t transferredBytes() const override { return 100; }

    // The stream is a temporary that closes at the end of its statement, so the file is complete
    // on disk before the signal tells the handler to rename it.
    void arrive(const std::string& localName, const std::string& content)
    {
        std::ofstream(dir + localName) << content;
        fileEnded.emit(this, dir + localName, std::string());
    }
    // Call it after the arrivals: the handler runs the script or reports the failure from inside
    // this emit. Any code other than kSucceeded plays a failed transfer.
    void finish(int with = kSucceeded)
    {
        code = with;
        ended.emit(this);
    }

    std::string dir;
    int code = kRunning;
    bool refuse = false;
    std::string reason = "refused by the server";
    std::shared_ptr<int> cancelled = std::make_shared<int>(0);
    std::shared_ptr<int> destroyed = std::make_shared<int>(0);
};

struct ShellRun {
    std::string rep, dir, script;
    bool elevate;
};

class CannedScripts : public ::testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp() writes the chosen name over the X's, so this has to be a writable array and
        // not a pointer to a literal.
        char pattern[] = "/tmp/canned-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        temp = pattern;
    }
    void TearDown() override
    {
        // The handler's destructor deletes the directories it made, so it runs before the whole
        // tree is removed from under it.
        handler.reset();
        fs::remove_all(temp);
    }

    // May be called again within one test. The new handler then replaces the old one, while the
    // session and the recording vectors carry on and keep what they hold until the test clears
    // them.
    CannedScriptHandler& make(bool forShell = true, bool withDownloads = true)
    {
        CannedScriptHandler::Options options;
        options.tempDir = temp;
        if (withDownloads)
            options.downloadMaker = [this](const mrs::RAddress& server, const std::string& token,
                                           const std::string& dir) -> std::unique_ptr<ResourceDownload> {
                // Server and token are joined with a blank so that one comparison covers both.
                tokens.push_back(server.toString() + " " + token);
                auto d = std::make_unique<StandInDownload>(dir);
                // Set before the download is handed over, since start() is what looks at the flag.
                d->refuse = refuseNext;
                // A plain pointer into an object the handler owns: it is good only while the
                // handler keeps that download.
                downloads.push_back(d.get());
                return d;
            };
        // Without a shell the handler gets a null shell id and serves the screen-sharing service,
        // where the shell id of a request is not compared.
        handler = std::make_unique<CannedScriptHandler>(&session, CannedScriptHandler::ConferenceKey("CKEY"),
                                                        forShell ? "remote_shell" : "screen_sharing",
                                                        forShell ? &shell : nullptr, std::move(options));
        handler->runScript.connect(&slots, [this](ScriptHandler* h, std::string rep, std::string dir,
                                                  std::string script, bool elevate) {
            runs.push_back({rep, dir, script, elevate});
            // errorText is how a receiver tells the handler that it could not run the script. It
            // is written on every run, so an empty failWith also clears an earlier text.
            h->errorText = failWith;
        });
        return *handler;
    }

    // Calls the handler's message methods directly instead of routing through the dispatcher. The
    // two emplace() calls fill in defaults and leave a service or session key given by the test as
    // it is.
    void deliver(StringMap values, mrs::RAddress from = mrs::RAddress("1.2.3"))
    {
        values.emplace("service", "remote_shell");
        values.emplace("gskey", "GSKEY");
        message_dispatcher::CDispatchedMessage m(&session.dispatch, CannedScriptHandler::kService, values, from,
                                                 mrs::RAddress(), true);
        if (values["action"] == "TellCustomerAbort")
            handler->onCannedScripts_TellCustomerAbort(m);
        else
            handler->onCannedScripts_TellCustomerCannedScript(m);
    }
    void request(const std::string& commands, StringMap more = {})
    {
        more["action"] = "TellCustomerCannedScript";
        more["commands"] = commands;
        // Defaults again: a test that passes its own shellID keeps it, while action and commands
        // are always the ones set here.
        more.emplace("shellID", shell.toString());
        more.emplace("repGSNumber", "5");
        deliver(more);
    }
    void requestWithFiles(const std::string& commands, const StringMap& names, const std::string& address)
    {
        request(commands, {{"downloadToken", "TOKEN"},
                           {"responseAddress", address},
                           {"csfiles", mapToEscapedString(names)}});
    }

    std::string temp;
    CGuid shell = CGuid::generate();
    RecordingSession session;
    sigslot::has_slots<> slots;
    std::unique_ptr<CannedScriptHandler> handler;
    std::vector<ShellRun> runs;
    // Not owned. Clear it before a second make(), as the old handler takes its downloads with it.
    std::vector<StandInDownload*> downloads;
    std::vector<std::string> tokens;
    std::string failWith;
    // Read when a download is made, so it has to be set before the request and does not touch
    // downloads that already exist.
    bool refuseNext = false;
};

} // namespace

TEST(CannedScriptText, SubstitutionQuotesEachVariableOnce)
{
    // The directory ends in a slash and the file name holds a blank, so a missing quote or a
    // doubled slash would show in the result.
    const std::string dir = "/t/cs-1/";
    const std::string file = "/t/cs-1/my file";
    struct Case {
        const char* text;
        const char* expected;
    } cases[] = {
        {"cat %RESOURCE_FILE%", "cat \"/t/cs-1/my file\"\n"},
        {"cat \"%RESOURCE_FILE%\"", "cat \"/t/cs-1/my file\"\n"},
        {"cat '%RESOURCE_FILE%'", "cat '\"/t/cs-1/my file\"'\n"},
        {"ls \"%RESOURCE_DIR%x.sh\"", "ls \"/t/cs-1/x.sh\"\n"},
        {"ls %RESOURCE_DIR%x.sh", "ls \"/t/cs-1/\"x.sh\n"},
        {"cd \"%RESOURCE_DIR%\"", "cd \"/t/cs-1/\"\n"},
        {"%RESOURCE_FILE% %RESOURCE_FILE% %RESOURCE_FILE%",
         "\"/t/cs-1/my file\" \"/t/cs-1/my file\" \"/t/cs-1/my file\"\n"},
        {"a %RESOURCE_DIR% \"%RESOURCE_FILE%\" b", "a \"/t/cs-1/\" \"/t/cs-1/my file\" b\n"},
        // A variable at the very end keeps its closing quote through the trim.
        {"x %RESOURCE_FILE%  \r\n", "x \"/t/cs-1/my file\"\n"},
        {"%RESOURCE%", "%RESOURCE%\n"},
    };
    // The rows fix the quoting rule: a variable right after a double quote is replaced bare, since
    // the script has opened the quotes itself, and any other gets a pair of its own. So
    // "%RESOURCE_DIR%x.sh" in quotes stays one word, while the unquoted form closes its quotes
    // before x.sh. Single quotes do not count as quotes here, and %RESOURCE% is not a variable.
    for (const Case& c : cases)
        EXPECT_EQ(canned::prepareScript(c.text, dir, file), c.expected) << c.text;
    // No resource file: both variables stay as written.
    EXPECT_EQ(canned::prepareScript("cat %RESOURCE_FILE% %RESOURCE_DIR%", dir, ""),
              "cat %RESOURCE_FILE% %RESOURCE_DIR%\n");
}

TEST(CannedScriptText, TrimmingAndLineEndings)
{
    struct Case {
        // A std::string rather than a C string, because the last row holds a NUL byte in the
        // middle; its explicit length of 4 covers a, NUL, b and the blank.
        std::string text;
        std::string expected;
    } cases[] = {
        {"", "\n"},
        {" \t\r\n\v\f", "\n"},
        {"a  \r\n\r\n", "a\n"},
        {"a\r\nb\rc\nd", "a\nb\nc\nd\n"},
        {"a\r\r\nb", "a\n\nb\n"},
        {"a\n\n", "a\n"},
        {"a\xa0", "a\xa0\n"}, // bytes of 0x80 and up are no spaces
        {std::string("a\0b ", 4), std::string("a\0b\n", 4)},
    };
    // Trailing white space goes first, then one line feed is added, so an empty script becomes a
    // single line feed. A lone carriage return counts as a line end of its own: in "a\r\r\nb" the
    // first one gives a line feed and the following pair gives another, hence the empty line.
    for (const Case& c : cases)
        EXPECT_EQ(canned::prepareScript(c.text, "/d/", ""), c.expected) << c.text;
}

TEST(CannedScriptText, NamesAndPathsRefused)
{
    // Names that would lead out of the directory or into another one, and names with a line break
    // in them. Only the exact "." and ".." are refused for their dots: "..x" passes below.
    for (const char* bad : {"", ".", "..", "../x", "a/b", "a\nb", "a\rb"})
        EXPECT_FALSE(canned::isPlainFileName(bad)) << bad;
    // The explicit length keeps the NUL and the b; as a plain C string this would be the
    // acceptable name "a".
    EXPECT_FALSE(canned::isPlainFileName(std::string("a\0b", 3)));
    // "$(id)" passes here and fails in the quoting check below. The two checks answer different
    // questions, so a resource file has to pass both.
    for (const char* good : {"a", "run.sh", "..x", "$(id)"})
        EXPECT_TRUE(canned::isPlainFileName(good)) << good;
    // "!" is history expansion in an interactive bash, even between double
    // quotes; control bytes are its editing keys.
    for (const char* bad : {"/t/a\"b", "/t/$(id)", "/t/`id`", "/t/a\\b", "/t/a\nb", "/t/a\rb", "/t/notes!v2.txt",
                            "/t/a\x01", "/t/a\x1b[m", "/t/a\x1f", "/t/a\x7f"})
        EXPECT_FALSE(canned::unquotablePath(bad).empty()) << bad;
    EXPECT_FALSE(canned::unquotablePath(std::string("/t/a\0b", 6)).empty());
    // An empty result means accepted. A blank and a single quote are plain characters between
    // double quotes, so neither is a reason to refuse.
    EXPECT_TRUE(canned::unquotablePath("/t/cs-1/my file's").empty());
}

TEST_F(CannedScripts, RequestRunsAtOnceInAPrivateDirectoryAndReports)
{
    make();
    request("echo hi \r\n", {{"allow_elevated", "1"}});
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].script, "echo hi\n");
    EXPECT_EQ(runs[0].rep, "5");
    // The request asks for elevation, but the flag reaches the shell only when this process runs
    // as root, so the expected value depends on who runs the test.
    EXPECT_EQ(runs[0].elevate, geteuid() == 0);
    const std::string dir = runs[0].dir;
    ASSERT_EQ(dir.rfind(temp + "/cs-", 0), 0u) << dir;
    // The parts after the temporary directory: 4 characters for "/cs-", 36 for the dashed GUID and
    // 1 for the closing slash.
    EXPECT_EQ(dir.size(), temp.size() + 4 + 36 + 1);
    EXPECT_EQ(dir.back(), '/');
    struct stat st {};
    ASSERT_EQ(stat(dir.c_str(), &st), 0);
    // Open to the owner alone, since the shell will run what lies in here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(handler->getMarkers().size(), 1u);
    const std::string marker = handler->getMarkers()[0];
    // lstat() does not follow links, so the marker itself has to be a regular file and not a link
    // to one.
    ASSERT_EQ(lstat(marker.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // The marker's path is the directory followed by the file name, so cutting at the directory's
    // length gives the first six letters of that name.
    EXPECT_EQ(marker.substr(dir.size(), 6), "zorvan");

    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].to, "CannedScripts");
    const StringMap golden{{"action", "CannedScriptComplete"}, {"gskey", "GSKEY"},   {"ckey", "CKEY"},
                           {"repGSNumber", "5"},               {"service", "remote_shell"},
                           {"shellID", shell.toString()},      {"error", "0"},       {"errmsg", ""}};
    // The whole map is compared, so a field that is added, dropped or renamed fails here as well
    // as a wrong value.
    EXPECT_EQ(session.sent[0].map, golden);

    // A receiver's failure goes into the report, and only into that one.
    failWith = "no viewer";
    request("x");
    failWith.clear();
    request("y");
    ASSERT_EQ(session.sent.size(), 3u);
    EXPECT_EQ(session.sent[1].map.at("error"), "1");
    EXPECT_EQ(session.sent[1].map.at("errmsg"), "no viewer");
    EXPECT_EQ(session.sent[2].map.at("error"), "0");
    // The run whose receiver failed keeps its directory and marker too; they go when the handler
    // does.
    EXPECT_EQ(handler->getMarkers().size(), 3u);
}

TEST_F(CannedScripts, ElevationOnlyForExactlyOne)
{
    make();
    // The value is compared as text: "01" and "1 " would both read as the number one and still do
    // not ask for elevation.
    for (const char* value : {"true", "yes", "01", "", "1 "})
        request("x", {{"allow_elevated", value}});
    ASSERT_EQ(runs.size(), 5u);
    for (const ShellRun& r : runs)
        EXPECT_FALSE(r.elevate);
}

TEST_F(CannedScripts, EachGuidFormOfTheShellReachesItAndOtherShellsDoNot)
{
    make();
    const std::string dashed = shell.toString();
    std::string upper = dashed;
    for (char& c : upper)
        c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
    // Four spellings of one GUID: dashed, the form asString() gives, in braces, and in capitals.
    // The comparison is therefore on the parsed id and not on the text.
    for (const std::string& form : {dashed, shell.asString(), "{" + dashed + "}", upper})
        request("echo " + form, {{"shellID", form}});
    EXPECT_EQ(runs.size(), 4u);
    // Another shell's id, an empty one and one that is no GUID at all: none of them may reach this
    // shell, and none brings a report of a run.
    for (const std::string& other : {CGuid::generate().toString(), std::string(), std::string("junk")})
        request("no", {{"shellID", other}});
    EXPECT_EQ(runs.size(), 4u);
    // Still four: a request for another shell is turned away before a directory is made for it.
    EXPECT_EQ(handler->getMarkers().size(), 4u);
}

TEST_F(CannedScripts, ScreenSharingTakesEveryRequestOfItsService)
{
    make(false);
    EXPECT_EQ(handler->getContextId(), "screen_sharingcontextId");
    request("a", {{"shellID", "whatever"}});
    ASSERT_EQ(runs.size(), 1u);
    // deliver() puts "remote_shell" into the request, yet the report names the handler's own
    // service. The shell id, in contrast, is handed back just as it came in.
    EXPECT_EQ(session.sent.at(0).map.at("service"), "screen_sharing");
    EXPECT_EQ(session.sent.at(0).map.at("shellID"), "whatever");
}

TEST_F(CannedScripts, RequestsFromThisProcesssRoutersAreRefused)
{
    // A cluster that owns router 7 only.
    struct OwnRouter : mrs::IMessageRouterCluster {
        // What counts as local is decided by the router part of the address alone: 7 is this
        // process, and the 8 used at the end of the test is not.
        bool isLocalAddress(const mrs::RAddress& a) override { return a.routerID == 7; }
        std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override { return nullptr; }
    } cluster;
    message_dispatcher::CDispatcher own(&cluster);
    make();
    const mrs::RAddress local(1, 7, 3);
    for (const char* action : {"TellCustomerCannedScript", "TellCustomerAbort"}) {
        const StringMap values{{"action", action}, {"commands", "echo x"}, {"shellID", shell.toString()}};
        // Built over the dispatcher that knows the cluster, which is why deliver() cannot be used
        // here: its messages belong to the session's dispatcher, which has none.
        message_dispatcher::CDispatchedMessage m(&own, CannedScriptHandler::kService, values, local,
                                                 mrs::RAddress(), true);
        // Both methods return true although they refuse: the message counts as handled, and the
        // refusal shows only in what does not happen below.
        if (std::string(action) == "TellCustomerAbort")
            EXPECT_TRUE(handler->onCannedScripts_TellCustomerAbort(m));
        else
            EXPECT_TRUE(handler->onCannedScripts_TellCustomerCannedScript(m));
    }
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(session.sent.empty());
    // Refused before any work: no directory has been made either.
    EXPECT_TRUE(handler->getMarkers().empty());
    // The same request from the appliance's router runs.
    const StringMap values{{"action", "TellCustomerCannedScript"}, {"commands", "echo x"}, {"shellID", shell.toString()}};
    // Same values and same dispatcher, with only the router number changed from 7 to 8. That the
    // script now runs shows that the sender's address was the reason for the refusal.
    message_dispatcher::CDispatchedMessage m(&own, CannedScriptHandler::kService, values, mrs::RAddress(1, 8, 3),
                                             mrs::RAddress(), true);
    handler->onCannedScripts_TellCustomerCannedScript(m);
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(CannedScripts, DirectoryThatCannotBeMadeFailsTheRequest)
{
    // A plain file where the directory must go works even for root.
    const std::string blocked = temp + "/file";
    std::ofstream(blocked) << "x";
    CannedScriptHandler::Options options;
    options.tempDir = blocked;
    handler = std::make_unique<CannedScriptHandler>(&session, CannedScriptHandler::ConferenceKey("CKEY"),
                                                    "remote_shell", &shell, std::move(options));
    handler->runScript.connect(&slots, [this](ScriptHandler*, std::string, std::string, std::string, bool) {
        runs.push_back({});
    });
    // The directory is made before the script is handed on, so a failure there has to end in a
    // report and not in a run without a directory.
    request("echo never");
    EXPECT_TRUE(runs.empty());
    ASSERT_EQ(session.sent.size(), 1u);
    EXPECT_EQ(session.sent[0].map.at("action"), "CannedScriptComplete");
    EXPECT_EQ(session.sent[0].map.at("error"), "1");
    // The report names the path, so that the representative can see which directory is at fault.
    EXPECT_NE(session.sent[0].map.at("errmsg").find(blocked), std::string::npos) << session.sent[0].map.at("errmsg");
    EXPECT_TRUE(handler->getMarkers().empty());
}

TEST_F(CannedScripts, DestructionDeletesOnlyDirectoriesThatKeepTheirMarker)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    make();
    request("one");
    request("two");
    request("three");
    ASSERT_EQ(runs.size(), 3u);
    // A copy, because the handler that owns the list is destroyed before the names are checked.
    const std::vector<std::string> markers = handler->getMarkers();
    // Takes the marker from the middle directory, so both of its neighbours show that the clean-up
    // goes on past a directory it must leave alone.
    ASSERT_EQ(unlink(markers[1].c_str()), 0);
    // A link out of a directory must not take its target along.
    const std::string outside = temp + "/outside";
    fs::create_directory(outside);
    std::ofstream(outside + "/keep") << "k";
    // Deletion has to remove this link itself. Following it would empty the outside directory,
    // which the check for "keep" would notice.
    fs::create_directory_symlink(outside, runs[0].dir + "link");
    handler.reset();
    EXPECT_FALSE(fs::exists(runs[0].dir));
    EXPECT_TRUE(fs::exists(runs[1].dir));
    EXPECT_FALSE(fs::exists(runs[2].dir));
    EXPECT_TRUE(fs::exists(outside + "/keep"));
    // The directory that stays behind is not passed over in silence: one warning names the marker
    // that was missing.
    EXPECT_EQ(log.count(BC_RS, BL_WARNING, markers[1]), 1u) << log.text();
    const std::string text = log.text();
    // The log names the directory without its closing slash, so the last character is cut off
    // before searching.
    const size_t newest = text.find("Deleting canned script directory " + runs[2].dir.substr(0, runs[2].dir.size() - 1));
    const size_t oldest = text.find("Deleting canned script directory " + runs[0].dir.substr(0, runs[0].dir.size() - 1));
    ASSERT_NE(newest, std::string::npos) << text;
    ASSERT_NE(oldest, std::string::npos) << text;
    // Clean-up runs from the newest directory to the oldest.
    EXPECT_LT(newest, oldest);
}

TEST_F(CannedScripts, DownloadedFilesAreRenamedAndTheScriptSeesThem)
{
    make();
    requestWithFiles("cat %RESOURCE_FILE%", {{"a", "first.txt"}, {"b", "second.txt"}}, "9.8.7");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(tokens.at(0), mrs::RAddress("3.4.5").toString() + " TOKEN");
    // Nothing may run while files are still on their way; the script waits for the end of the
    // whole transfer.
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(handler->hasDownloadTimer());
    StandInDownload& d = *downloads[0];
    d.requestProgress();
    // The text after the last dot selects the entry: "x.y.a" has the key "a" and becomes
    // first.txt, and "z.b" becomes second.txt.
    d.arrive("x.y.a", "A");
    d.arrive("z.b", "B");
    d.finish();
    EXPECT_FALSE(handler->hasDownloadTimer());
    const std::string dir = d.dir;
    EXPECT_TRUE(fs::exists(dir + "first.txt"));
    EXPECT_TRUE(fs::exists(dir + "second.txt"));
    ASSERT_EQ(runs.size(), 1u);
    // With several files, %RESOURCE_FILE% stands for the one that arrived last, here second.txt.
    EXPECT_EQ(runs[0].script, "cat \"" + dir + "second.txt\"\n");

    const auto progress = session.of("GotTransferProgress");
    ASSERT_EQ(progress.size(), 1u);
    EXPECT_EQ(progress[0].to, "@" + mrs::RAddress("9.8.7").toString());
    // Progress goes straight to the address in the request and carries the figures but no session
    // key, unlike the completion message below, which goes to a service and does carry it.
    const StringMap goldenProgress{{"action", "GotTransferProgress"}, {"service", "remote_shell"},
                                   {"ckey", "CKEY"},                  {"shellID", shell.toString()},
                                   {"transferRate", "10"},            {"totalBytes", "200"},
                                   {"totalBytesTransferred", "100"}};
    EXPECT_EQ(progress[0].map, goldenProgress);
    const auto done = session.of("TransferComplete");
    ASSERT_EQ(done.size(), 1u);
    const StringMap goldenDone{{"action", "TransferComplete"}, {"gskey", "GSKEY"},
                               {"ckey", "CKEY"},               {"repGSNumber", "5"},
                               {"service", "remote_shell"},    {"shellID", shell.toString()}};
    EXPECT_EQ(done[0].map, goldenDone);
    EXPECT_EQ(session.of("CannedScriptComplete").size(), 1u);
}

TEST_F(CannedScripts, HostileTargetNamesAreRefusedWithTheChatLine)
{
    struct Case {
        const char* target;
    } cases[] = {{"../x"}, {"a/b"}, {"$(id)"}, {""}, {".."}};
    for (const Case& c : cases) {
        // All cases share one session and one set of vectors, so they are emptied first; otherwise
        // the counts of 1 below would include the previous case.
        session.sent.clear();
        runs.clear();
        downloads.clear();
        make();
        requestWithFiles("cat %RESOURCE_FILE%", {{"sh", c.target}}, "9.8.7");
        ASSERT_EQ(downloads.size(), 1u) << c.target;
        // The extension matches the key "sh", so the handler does find an entry and it is the
        // target name that makes the renaming fail.
        downloads[0]->arrive("f.sh", "#!");
        downloads[0]->finish();
        const auto chat = session.of("MessageToConference");
        ASSERT_EQ(chat.size(), 1u) << c.target;
        EXPECT_EQ(chat[0].to, "Chat");
        EXPECT_EQ(chat[0].map.at("statusType"), "4");
        EXPECT_EQ(chat[0].map.at("returnToSender"), "1");
        EXPECT_NE(chat[0].map.at("body").find("Canned script file could not be renamed correctly."), std::string::npos);
        // The file stays under the name it arrived with: a refused name costs the renaming, not
        // the download.
        EXPECT_TRUE(fs::exists(downloads[0]->dir + "f.sh")) << c.target;
        // Where "../x" would lead: one step up from temp/cs-.../ is temp itself.
        EXPECT_FALSE(fs::exists(temp + "/x"));
        // The script would name a file that is not there: it fails instead.
        EXPECT_TRUE(runs.empty()) << c.target;
        const auto done = session.of("CannedScriptComplete");
        ASSERT_EQ(done.size(), 1u) << c.target;
        EXPECT_EQ(done[0].map.at("error"), "1") << c.target;
        EXPECT_FALSE(done[0].map.at("errmsg").empty()) << c.target;
    }
}

TEST_F(CannedScripts, PathsThatCannotBeQuotedRunNothing)
{
    // A temporary directory whose name the shell would expand.
    const std::string odd = temp + "/a$(id)b";
    // The resource name r.txt is harmless; it is the directory in front of it that the shell would
    // expand, so this shows that the full path is checked and not just the name.
    fs::create_directory(odd);
    CannedScriptHandler::Options options;
    options.tempDir = odd;
    options.downloadMaker = [this](const mrs::RAddress&, const std::string&,
                                   const std::string& dir) -> std::unique_ptr<ResourceDownload> {
        auto d = std::make_unique<StandInDownload>(dir);
        downloads.push_back(d.get());
        return d;
    };
    handler = std::make_unique<CannedScriptHandler>(&session, CannedScriptHandler::ConferenceKey("CKEY"),
                                                    "remote_shell", &shell, std::move(options));
    handler->runScript.connect(&slots, [this](ScriptHandler*, std::string, std::string dir, std::string script,
                                              bool) { runs.push_back({"", dir, script, false}); });
    requestWithFiles("cat %RESOURCE_FILE%", {{"txt", "r.txt"}}, "9.8.7");
    ASSERT_EQ(downloads.size(), 1u);
    downloads[0]->arrive("f.txt", "x");
    downloads[0]->finish();
    EXPECT_TRUE(runs.empty());
    const auto done = session.of("CannedScriptComplete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].map.at("error"), "1");
    EXPECT_NE(done[0].map.at("errmsg").find("cannot be quoted"), std::string::npos) << done[0].map.at("errmsg");
    // Without a resource file nothing is substituted, so the script runs.
    request("echo plain");
    // The directory is as odd as before, but without a resource file its path does not get into
    // the script text.
    EXPECT_EQ(runs.size(), 1u);
}

TEST_F(CannedScripts, PlainRequestDuringADownloadLeavesItsAddressAndScript)
{
    make();
    requestWithFiles("cat %RESOURCE_FILE%", {{"txt", "res.txt"}}, "9.8.7");
    ASSERT_EQ(downloads.size(), 1u);
    StandInDownload& d = *downloads[0];
    // Arrives between the start and the end of the download, and must neither cancel it nor take
    // over its script.
    request("echo newer");
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0].script, "echo newer\n");
    EXPECT_TRUE(handler->hasDownload());
    d.requestProgress();
    const auto progress = session.of("GotTransferProgress");
    ASSERT_EQ(progress.size(), 1u);
    // The plain request brought no response address, and the download still reports to the one it
    // started with.
    EXPECT_EQ(progress[0].to, "@" + mrs::RAddress("9.8.7").toString());
    d.arrive("r.txt", "R");
    d.finish();
    ASSERT_EQ(runs.size(), 2u);
    // The text comes from the download's own request, although "echo newer" was received after it.
    EXPECT_EQ(runs[1].script, "cat \"" + d.dir + "res.txt\"\n");
    // The newer request's directory is not the download's.
    EXPECT_NE(runs[0].dir, d.dir);
    // Each request starts without a resource file.
    request("cat %RESOURCE_FILE%");
    ASSERT_EQ(runs.size(), 3u);
    // The file of the finished download is not carried over, so the variable stays as it was
    // written.
    EXPECT_EQ(runs[2].script, "cat %RESOURCE_FILE%\n");
}

TEST_F(CannedScripts, AbortAndReplacementCancelTheRunningDownload)
{
    make();
    requestWithFiles("echo first", {}, "9.8.7");
    // Copied before the next request, which destroys this download; afterwards the pointer in
    // downloads may no longer be followed.
    auto firstCancelled = downloads.at(0)->cancelled;
    auto firstDestroyed = downloads.at(0)->destroyed;
    requestWithFiles("echo second", {}, "9.8.7");
    // Cancelled once and destroyed once: the replaced download is ended properly before it goes,
    // and its end signal does not start a second round.
    EXPECT_EQ(*firstCancelled, 1);
    EXPECT_EQ(*firstDestroyed, 1);
    ASSERT_EQ(downloads.size(), 2u);
    auto secondCancelled = downloads[1]->cancelled;
    deliver({{"action", "TellCustomerAbort"}, {"shellID", shell.toString()}});
    EXPECT_EQ(*secondCancelled, 1);
    EXPECT_FALSE(handler->hasDownload());
    EXPECT_FALSE(handler->hasDownloadTimer());
    EXPECT_TRUE(runs.empty());
    // A cancelled download sends nothing, neither a failure nor a completion, whether an abort or
    // a newer request ended it.
    EXPECT_TRUE(session.sent.empty());
    // An abort with nothing pending changes nothing.
    deliver({{"action", "TellCustomerAbort"}, {"shellID", shell.toString()}});
    EXPECT_TRUE(session.sent.empty());
}

// A download that fails ends the script with its report and a line that
// says why, even when the transfer gave no reason.
TEST_F(CannedScripts, RefusedOrFailedDownloadRunsNothingAndReportsWhy)
{
    LogCapture log(LogCapture::allLevels(BC_RS));
    refuseNext = true;
    make();
    // This download is refused within start(), so the request has already failed and been reported
    // when the call returns.
    requestWithFiles("echo x", {}, "9.8.7");
    EXPECT_FALSE(handler->hasDownloadTimer());
    refuseNext = false;
    requestWithFiles("echo y", {}, "9.8.7");
    ASSERT_EQ(downloads.size(), 2u);
    // With no reason from the transfer, the handler makes one up from the completion code, here 9.
    downloads[1]->reason.clear();
    downloads[1]->finish(9);
    EXPECT_FALSE(handler->hasDownloadTimer());
    EXPECT_TRUE(runs.empty());
    EXPECT_TRUE(session.of("TransferComplete").empty());
    EXPECT_TRUE(log.contains("Resource transfer download failed for reason: refused by the server"));
    EXPECT_TRUE(log.contains("Resource transfer download failed for reason: the transfer ended with code 9"));
    const auto done = session.of("CannedScriptComplete");
    ASSERT_EQ(done.size(), 2u);
    // The failure reports name the representative and the shell of the request, so the sender can
    // tell whose script has ended.
    for (const Sent& d : done) {
        EXPECT_EQ(d.map.at("error"), "1");
        EXPECT_EQ(d.map.at("repGSNumber"), "5");
        EXPECT_EQ(d.map.at("shellID"), shell.toString());
    }
    EXPECT_NE(done[0].map.at("errmsg").find("refused by the server"), std::string::npos) << done[0].map.at("errmsg");
    EXPECT_NE(done[1].map.at("errmsg").find("code 9"), std::string::npos) << done[1].map.at("errmsg");
}

// A file reported outside the folder made for the request is not renamed,
// even when the folder holds a file of the same name.
TEST_F(CannedScripts, AFileOutsideItsFolderIsNotRenamed)
{
    make();
    requestWithFiles("cat %RESOURCE_FILE%", {{"a", "target.txt"}}, "9.8.7");
    ASSERT_EQ(downloads.size(), 1u);
    StandInDownload& d = *downloads[0];
    const std::string other = temp + "/other/";
    fs::create_directory(other);
    std::ofstream(d.dir + "file.a") << "ours";
    std::ofstream(other + "file.a") << "theirs";
    // Emitted by hand, because arrive() would put the download's own directory in front. The
    // extension matches the key "a", so the folder alone decides.
    d.fileEnded.emit(&d, other + "file.a", std::string());
    // A handler that took just the last part of the reported path would have renamed this file,
    // which has the same name.
    EXPECT_TRUE(fs::exists(d.dir + "file.a"));
    EXPECT_FALSE(fs::exists(d.dir + "target.txt"));
    EXPECT_EQ(session.of("MessageToConference").size(), 1u);
}

namespace {

// What an interactive bash on a pseudo-terminal prints for the text typed
// into it, up to a marker line.
std::string throughInteractiveBash(const std::string& text, const std::string& home)
{
    // O_NOCTTY keeps the terminal from becoming the test's own, and O_CLOEXEC keeps this end out
    // of the bash started below. On failure the returned text lacks the marker, so the caller's
    // ASSERT fails and shows it.
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0)
        return "no pseudo-terminal";
    // Copied at once, since ptsname() may return a buffer that a later call overwrites.
    const std::string slave = ::ptsname(master);
    const std::string homeVar = "HOME=" + home;
    // The entire environment of the shell, so nothing from the user's own settings or history
    // affects the result. homeVar has to live until the exec, because the array holds a pointer
    // into it.
    const char* const env[] = {"TERM=dumb", "PATH=/usr/bin:/bin", "HISTFILE=/dev/null", homeVar.c_str(), nullptr};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setsid();
        // Opened after setsid() and without O_NOCTTY, so this terminal becomes the new session's
        // controlling one, which an interactive bash needs for its line editing and job control.
        const int fd = ::open(slave.c_str(), O_RDWR);
        if (fd < 0)
            _exit(127);
        ::dup2(fd, 0);
        ::dup2(fd, 1);
        ::dup2(fd, 2);
        ::execle("/bin/bash", "bash", "--norc", "--noprofile", "-i", static_cast<char*>(nullptr), env);
        // Reached only when the exec failed. _exit() ends the child without running the test
        // program's own exit handlers a second time.
        _exit(127);
    }
    // The terminal echoes what is typed, so the marker is written as a sum: the echo shows
    // $((6*7)), and END-42 appears only once bash has really run the line.
    const std::string typed = text + "echo END-$((6*7))\nexit\n";
    (void)!::write(master, typed.data(), typed.size());
    std::string shown;
    char buffer[4096];
    const int64_t until = clocks::monotonicMs() + 30000;
    while (shown.find("END-42") == std::string::npos && clocks::monotonicMs() < until) {
        pollfd p{master, POLLIN, 0};
        // A timeout goes back to the loop's condition, so the 30 second limit holds even when bash
        // prints nothing more.
        if (::poll(&p, 1, 250) <= 0)
            continue;
        const ssize_t n = ::read(master, buffer, sizeof buffer);
        // Reading fails once the other side is closed, for instance after bash has ended; what was
        // shown so far is still returned.
        if (n <= 0)
            break;
        shown.append(buffer, static_cast<size_t>(n));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);
    return shown;
}

}  // namespace

// Resource names that an interactive bash would not take as typed: "!" is
// history expansion ("event not found", nothing runs); C-u erases the line
// so far, C-c abandons it and DEL erases back over the command, so the
// rest of the name runs as a command; TAB completes and leaves bash
// waiting for more. Whatever the handler types runs before a marker line;
// the name is refused, the rest of it never runs and the report says the
// script failed.
TEST_F(CannedScripts, ResourceNamesAnInteractiveBashWouldEditAreRefused)
{
    const struct {
        const char* key;
        // The control byte and the text are separate literals because a hex escape takes in every
        // hex digit that follows: written together, the e of "expr" would become part of the byte.
        std::string name;
    } cases[] = {
        {"a bang", "notes!v2.txt"},
        {"C-u", "a\x15" "expr 5550 + 5 #"},
        {"C-c", "a\x03" "expr 5550 + 5 #"},
        {"DEL", std::string(200, '\x7f') + "expr 5550 + 5 #"},
        // Completes to the downloaded file and closes the quote: bash then
        // waits for the quote that the rest of the name opened.
        {"TAB", "f\texpr 5550 + 5"},
    };
    // The 200 DEL bytes are more than the line in front of the name holds: 5 characters for the
    // command and its quote, 18 for the temporary directory and 41 for the private one make 64.
    for (const auto& c : cases) {
        session.sent.clear();
        runs.clear();
        downloads.clear();
        make();
        requestWithFiles("cat %RESOURCE_FILE%", {{"txt", c.name}}, "9.8.7");
        ASSERT_EQ(downloads.size(), 1u) << c.key;
        downloads[0]->arrive("f.txt", "CONTENT");
        downloads[0]->finish();
        std::string typed;
        // Empty when the name is refused, as it should be; bash is then given nothing but the
        // marker and the exit.
        for (const ShellRun& run : runs)
            typed += run.script;
        const std::string shown = throughInteractiveBash(typed, temp);
        ASSERT_NE(shown.find("END-42"), std::string::npos) << c.key << ": " << shown;
        EXPECT_EQ(shown.find("event not found"), std::string::npos) << c.key << ": " << shown;
        // The echoed text can show "5550 + 5" but not its sum, so 5555 on the screen would mean
        // that the rest of the name ran as a command.
        EXPECT_EQ(shown.find("5555"), std::string::npos) << c.key << ": the rest of the name ran: " << shown;
        const auto done = session.of("CannedScriptComplete");
        ASSERT_EQ(done.size(), 1u) << c.key;
        EXPECT_EQ(done[0].map.at("error"), "1") << c.key;
        EXPECT_NE(done[0].map.at("errmsg").find("cannot be quoted"), std::string::npos) << c.key;
        EXPECT_EQ(session.of("MessageToConference").size(), 1u) << c.key << ": refused like the other unquotable ones";
    }
}

TEST_F(CannedScripts, WithoutADownloadServiceTheRequestReportsWhy)
{
    // Leaves the download maker out of the options, so a request that names files has nothing to
    // fetch them with and fails at once, even with an empty name table.
    make(true, false);
    requestWithFiles("echo x", {}, "9.8.7");
    EXPECT_TRUE(runs.empty());
    const auto done = session.of("CannedScriptComplete");
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(done[0].map.at("error"), "1");
    EXPECT_FALSE(done[0].map.at("errmsg").empty());
}
