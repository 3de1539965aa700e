// The update exchange against scripted server lines: "good", "leaving" and
// the back-off, the request lines and the stored token, the offer lines,
// the download against its announced size, and the hand-off.
#include "session/update/CAutoUpdaterClient.h"
#include "session/update/tests/update_test_util.h"

#include "config/AConfigDB.h"
#include "config/CINIFileConfigDB.h"
#include "config/SecureValueCodec.h"
#include "logging/BlogRegistry.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <thread>

using namespace updtest;
using update::MemoryUpdateChannel;

namespace {

// Reversible and visibly not the clear text: enough to show that the token
// goes through the protected-value path.
class TestCodec : public config::ISecureValueCodec {
public:
    // The mode character comes first, then two hex digits for each byte, so 'A' (0x41) adds "41".
    std::string encode(std::string_view plain, char mode) const override
    {
        std::string out(1, mode);
        for (unsigned char c : plain)
            out += "0123456789abcdef"[c >> 4], out += "0123456789abcdef"[c & 15];
        return out;
    }
    config::SecretBytes decode(std::string_view stored, char mode) const override
    {
        // The first character has to be the mode asked for, so a value encoded under one mode
        // cannot be read under another.
        if (stored.empty() || stored[0] != mode)
            throw std::runtime_error("wrong protection");
        std::string out;
        // Starts behind the mode character and takes two digits at a time; a single digit left at
        // the end is ignored.
        for (size_t i = 1; i + 1 < stored.size(); i += 2)
            out.push_back(static_cast<char>(std::stoi(std::string(stored.substr(i, 2)), nullptr, 16)));
        return config::SecretBytes(out);
    }
};

// Differs from the client version that SetUp stores, so an update is due unless a test changes the
// stored values.
const OmniraVersion kServer("9.0", "900", "2026-12-01");
// The text without its step tag. The expectations add two blanks and the tag, for example "
// (3gws)".
const char kE[] = "Error communicating with server while updating software.  Please upgrade your software by "
                  "downloading it from the website.";

struct Call {
    std::string path;
    std::vector<std::string> args;
    int behaviour = -1;
    std::string content;
};

// Records the hand-off instead of starting anything (unless told to).
class RecordingUpdater : public CAutoUpdaterClient {
public:
    using CAutoUpdaterClient::CAutoUpdaterClient;
    // The content is read during the call, because the updater may remove the file once this
    // returns. A plain return without starting anything makes the updater report that the update
    // did not execute.
    void executeUpdateFile(const OmniraVersion& v, const std::string& path, const std::vector<std::string>& args,
                           ExecuteBehavior b, bool flag) override
    {
        calls.push_back({path, args, b, readFile(path)});
        if (throwIgnoring)
            throw IgnoringUpdateExecution{};
        if (useBase)
            CAutoUpdaterClient::executeUpdateFile(v, path, args, b, flag);
    }
    bool reportDownloadProgress(const std::string& host, int32_t bytes, bool starting) override
    {
        progress.push_back(bytes);
        // A negative cancelAt turns cancelling off, and a call marked as starting cannot cancel
        // either. Otherwise the first total that reaches cancelAt stops the download.
        if (!starting && cancelAt >= 0 && bytes >= cancelAt)
            return false;
        return CAutoUpdaterClient::reportDownloadProgress(host, bytes, starting);
    }
    // Only counts, so control returns to the caller and the exchange runs on after the point where
    // the process would have ended.
    void terminateProcess() override { ++terminated; }
    std::vector<Call> calls;
    std::vector<int32_t> progress;
    bool throwIgnoring = false;
    bool useBase = false;
    int32_t cancelAt = -1;
    int terminated = 0;
};

class UpdateExchangeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The codec is set for the whole process and not for this fixture alone, which is why
        // TearDown takes it out again.
        config::setSecureValueCodec(std::make_shared<TestCodec>());
        db_ = std::make_unique<CINIFileConfigDB>(dir_.file("settings.ini"));
        db_->writeValue("build_version", "8.0");
        db_->writeValue("build_revision", "800");
        db_->writeValue("build_date", "2026-01-01");
        updater_ = std::make_unique<RecordingUpdater>(*db_);
        CAutoUpdaterClient::Paths p;
        p.downloadDir = dir_.file("home/.local/share/brand-au/");
        p.programPath = "/opt/client/zvclient";
        p.toolPath = ZV_SIGNTOOL;
        p.appDir = dir_.file("app") + "/";
        p.tempDir = dir_.file("tmp");
        updater_->setPaths(p);
        // The clock reads now_ at each call, so delays can be compared exactly instead of within a
        // margin.
        updater_->setClock([this] { return now_; });
        // Only tmp and app are made here. The download directory is left to the updater, and a
        // test below checks the mode it gets.
        std::filesystem::create_directories(dir_.file("tmp"));
        std::filesystem::create_directories(dir_.file("app"));
    }
    void TearDown() override { config::setSecureValueCodec(nullptr); }

    // Runs the exchange on the scripted server text; the exception text or
    // "<no exception>".
    std::string run(const std::string& server, MemoryUpdateChannel** keep = nullptr)
    {
        // Each run replaces the channel: written() shows the last run only, and a pointer handed
        // out through keep is good until the next run.
        channel_ = std::make_unique<MemoryUpdateChannel>(server, "appliance.example");
        if (keep)
            *keep = channel_.get();
        return zvtest::exceptionText([&] {
            CAutoUpdaterClient::performAutoUpdateProtocol(updater_.get(), *channel_, kServer, {}, nullptr);
        });
    }
    std::string written() const { return channel_->written(); }
    std::string downloadDir() const { return dir_.file("home/.local/share/brand-au/"); }
    std::string expectedPath(const std::string& name) const
    {
        // The first name the updater tries. When it cannot be opened, a number is placed between
        // prefix and dash, as OpenRetriesWithSuffixes shows.
        return downloadDir() + CAutoUpdaterClient::filePrefixFor("/opt/client/zvclient") + "-" + name;
    }

    zvtest::TempDir dir_{"update"};
    std::unique_ptr<CINIFileConfigDB> db_;
    std::unique_ptr<RecordingUpdater> updater_;
    std::unique_ptr<MemoryUpdateChannel> channel_;
    int64_t now_ = 1'800'000'000;
};

std::string offer(const std::string& name, const std::string& size, const std::string& args,
                  const std::string& data, const std::string& marker = "data follows")
{
    // The lines stand in the order in which the client reads them. Nothing is added behind data,
    // so its length alone decides whether the announced size is met.
    return name + "\n" + size + "\n" + args + "\n" + marker + "\n" + data;
}

TEST_F(UpdateExchangeTest, WithoutUpdaterOnlyGoodAndTheTokenAnswer)
{
    MemoryUpdateChannel ch("anything the server might say\n");
    // With a null updater the answer is "good" even though kServer's version was never compared
    // with anything.
    CAutoUpdaterClient::performAutoUpdateProtocol(nullptr, ch, kServer, {}, nullptr);
    EXPECT_EQ(ch.written(), "good\n");
    MemoryUpdateChannel post("x\n");
    CAutoUpdaterClient::performPostAuthProtocol(nullptr, post);
    EXPECT_EQ(post.written(), "no update token needed\n");
    // Room for 7 characters and the terminator, less than the scripted line. The read below is
    // therefore cut at 7, and it would find nothing if the exchange had taken the line.
    char buf[8];
    EXPECT_EQ(ch.readLine(buf, sizeof buf), 7) << "nothing was read";
}

TEST_F(UpdateExchangeTest, CurrentClientSaysGoodAndResets)
{
    // Version, revision and date all equal kServer's, which makes this client current.
    db_->writeValue("build_version", "9.0");
    db_->writeValue("build_revision", "900");
    db_->writeValue("build_date", "2026-12-01");
    // Traces of an earlier update: the attempt count, the delay and the installer's path.
    // Answering "good" clears them and deletes the installer file as well.
    db_->setInt("autoupdate_attempt_count", 4);
    db_->writeValue("autoupdate_delay_timestamp", "99");
    const std::string old = dir_.file("old-installer");
    writeFile(old, "x");
    db_->writeValue("autoupdate_installer", old);
    EXPECT_EQ(run(""), "<no exception>");
    EXPECT_EQ(written(), "good\n");
    EXPECT_EQ(db_->readValue("autoupdate_attempt_count"), "");
    EXPECT_EQ(updater_->getDelayTimestamp(), 0);
    EXPECT_FALSE(exists(old));
    // The second argument is what a missing key reads as, so this shows that the key itself is
    // gone.
    EXPECT_EQ(db_->readValue("autoupdate_installer", "absent"), "absent");

    // A patch map entry for this platform decides alone.
    MemoryUpdateChannel ch("");
    // The three build values still match the server, but 901 differs from the client's revision
    // 900, and that is enough to ask for an update.
    const StringMap patches{{CEnvironment::GetPlatformId(), "901"}};
    EXPECT_THROW(CAutoUpdaterClient::performAutoUpdateProtocol(updater_.get(), ch, kServer, patches, nullptr),
                 std::exception);
    // 12 is the length of "need update" with its newline; the token and platform lines follow it.
    EXPECT_EQ(ch.written().substr(0, 12), "need update\n");
}

TEST_F(UpdateExchangeTest, LeavingWhenOffOrTooEarly)
{
    db_->setInt("autoupdate", 0);
    EXPECT_EQ(run(""), "This software is out of date, and automatic upgrading is not enabled.  Please contact the "
                       "administrator.");
    EXPECT_EQ(written(), "leaving\n");
    // A refusal is not counted as an attempt, so it does not lengthen the delay of a later one.
    EXPECT_EQ(db_->readValue("autoupdate_attempt_count"), "");

    db_->setInt("autoupdate", 1);
    // One past the clock is still too early; together with the equal time below this fixes the
    // boundary.
    db_->writeValue("autoupdate_delay_timestamp", std::to_string(now_ + 1));
    EXPECT_EQ(run(""), "This software is out of date, and automatic upgrading is being attempted too often.  (1gws)");
    EXPECT_EQ(written(), "leaving\n");
    EXPECT_EQ(db_->readValue("autoupdate_attempt_count"), "");

    // Exactly at the stored time the request goes ahead.
    db_->writeValue("autoupdate_delay_timestamp", std::to_string(now_));
    run("");
    EXPECT_EQ(written().substr(0, 12), "need update\n");
}

TEST_F(UpdateExchangeTest, BackOffGrowsWithTheSquareOfTheAttempts)
{
    // The delay is 60 times the square of the new attempt count: one attempt before gives 2 * 2 *
    // 60 = 240, two give 3 * 3 * 60 = 540. It stops growing at 19 * 19 * 60 = 21660, so with 19 or
    // 40 attempts before, the delay is the same as with 18.
    for (auto [before, delay] : {std::pair{0, 60}, {1, 240}, {2, 540}, {18, 21660}, {19, 21660}, {40, 21660}}) {
        db_->setInt("autoupdate_attempt_count", before);
        // Removes the delay stored by the previous row, which would turn this run away before it
        // is counted.
        db_->writeValue("autoupdate_delay_timestamp", "");
        run("");
        EXPECT_EQ(db_->getInt("autoupdate_attempt_count"), before + 1);
        EXPECT_EQ(updater_->getDelayTimestamp(), now_ + delay) << before;
    }
}

TEST_F(UpdateExchangeTest, RequestLinesAndTheProtectedToken)
{
    EXPECT_EQ(run(""), "ManualUpdateException -- " + std::string(kE) + "  (0gws)");
    // The request, the token line, which is blank while no token is stored, and the platform line.
    EXPECT_EQ(written(), "need update\n\nlinux64-x86-headless\n");

    blogReset(true); // no default outlets under the capture
    // The capture begins before the token is saved, so the check below covers both storing and
    // sending it.
    LogCapture logs(LogCapture::everything());
    updater_->saveUpdateToken("s3cr3t-token");
    EXPECT_EQ(readFile(dir_.file("settings.ini")).find("s3cr3t-token"), std::string::npos)
        << "the token is stored protected";
    db_->writeValue("autoupdate_delay_timestamp", "");
    // The offer ends after the arguments, without a marker line. When a token was sent this has
    // the tag (1gws); with a blank token the same gap is (1.1gws), as in BrokenOfferLines.
    EXPECT_EQ(run("setup.sh\n10\n\n"), "ManualUpdateException -- " + std::string(kE) + "  (1gws)");
    EXPECT_EQ(written(), "need update\ns3cr3t-token\nlinux64-x86-headless\n");
    EXPECT_FALSE(logs.contains("s3cr3t-token")) << logs.text();
    EXPECT_TRUE(logs.contains("update token was set"));

    // A token an older build stored in the clear is read and protected.
    db_->writeValue("update_token", "clear-token");
    EXPECT_EQ(updater_->getUpdateToken(), "clear-token");
    // Reading the token has rewritten the stored value under the protected prefix. The second read
    // shows that the new form still gives the same token.
    EXPECT_EQ(db_->readValue("update_token").rfind(config::kSecureValuePrefix, 0), 0u);
    EXPECT_EQ(updater_->getUpdateToken(), "clear-token");
    updater_->saveUpdateToken("");
    EXPECT_EQ(db_->readValue("update_token", "absent"), "");
}

TEST_F(UpdateExchangeTest, BrokenOfferLines)
{
    const std::string manual = "ManualUpdateException -- " + std::string(kE);
    // Sizes from 1 to 2147483647 are accepted: the largest gets as far as the missing marker,
    // while one more is refused. A number beyond 64 bits is held at the limit and so refused too.
    // "12 bytes" counts as 12, because reading stops behind the leading digits.
    struct Case {
        std::string server;
        std::string error;
    };
    // The error tells how far an exchange came: (0gws) without a file name, (0.5gws) without a
    // size line, (1.1gws) without a marker line when the token was blank, (2gws) for a marker that
    // differs, if only by a blank at its end.
    const std::vector<Case> cases = {
        {"", manual + "  (0gws)"},
        {"\n", manual + "  (0gws)"},
        {"a/b.sh\n10\n", "bad upgrade filename provided"},
        {"a\tb.sh\n10\n", "bad upgrade filename provided"},
        {"setup.sh\n", manual + "  (0.5gws)"},
        {"setup.sh\n0\n", "bad filesize"},
        {"setup.sh\n-5\n", "bad filesize"},
        {"setup.sh\nabc\n", "bad filesize"},
        {"setup.sh\n2147483648\n", "bad filesize"},
        {"setup.sh\n99999999999999999999999\n", "bad filesize"},
        {"setup.sh\n2147483647\n\n", manual + "  (1.1gws)"},
        {"setup.sh\n12 bytes\n--a\n", manual + "  (1.1gws)"},
        {"setup.sh\n12\n--a\nno data here\n",
         "ManualUpdateException -- Error communicating with server while updating software.  Please upgrade your "
         "software by downloading it from the website.  (2gws)"},
        {"setup.sh\n12\n--a\ndata follows \n", manual + "  (2gws)"},
    };
    for (const Case& c : cases) {
        db_->writeValue("autoupdate_delay_timestamp", "");
        MemoryUpdateChannel* ch = nullptr;
        EXPECT_EQ(run(c.server, &ch), c.error) << c.server;
        // A broken offer must end before the hand-off, whichever line was at fault.
        EXPECT_TRUE(updater_->calls.empty());
    }
    // The name is refused before the size line is read.
    db_->writeValue("autoupdate_delay_timestamp", "");
    MemoryUpdateChannel* ch = nullptr;
    run("../x\nsize line\n", &ch);
    char buf[64];
    // 9 is the length of "size line" without its newline. Getting it here shows that the refused
    // name was the only line taken from the server.
    EXPECT_EQ(ch->readLine(buf, sizeof buf), 9);
    EXPECT_STREQ(buf, "size line");
}

TEST_F(UpdateExchangeTest, ArgumentWords)
{
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"", {}},
        {"   ", {}},
        {"--quiet", {"--quiet"}},
        {"  --a   b  --c ", {"--a", "b", "--c"}},
    };
    for (const auto& [line, words] : cases)
        EXPECT_EQ(update::splitInstallerArgs(line), words) << "[" << line << "]";
}

TEST_F(UpdateExchangeTest, DownloadHandsTheFileOver)
{
    const std::string data = "#!/bin/sh\nexit 0\n";
    // The expected end of a good download in this fixture: the recorder returns without starting
    // anything, and the updater takes that as an installer that did not execute.
    EXPECT_EQ(run(offer("setup.sh", std::to_string(data.size()), " --quiet  --x ", data)),
              "ManualUpdateException -- Software update from server did not execute.  Please upgrade your software "
              "by downloading it from the website.  (2gws)");
    ASSERT_EQ(updater_->calls.size(), 1u);
    const Call& c = updater_->calls[0];
    EXPECT_EQ(c.path, expectedPath("setup.sh"));
    EXPECT_EQ(c.args, (std::vector<std::string>{"--quiet", "--x"}));
    EXPECT_EQ(c.behaviour, CAutoUpdaterClient::ExecuteAndTerminate);
    EXPECT_EQ(c.content, data);
    // The path stays in the settings after the exchange; a later run that answers "good" uses it
    // to delete the file.
    EXPECT_EQ(db_->readValue("autoupdate_installer"), c.path);
    struct stat st {};
    ASSERT_EQ(::stat(downloadDir().c_str(), &st), 0);
    // The updater made this directory itself, open to its owner only. The file in it must likewise
    // give nothing to group and others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    ASSERT_EQ(::stat(c.path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0077, 0u);
    EXPECT_EQ(updater_->progress.front(), static_cast<int32_t>(data.size()));

    // ".msi" (any case) waits; IgnoringUpdateExecution lets the process go on.
    updater_->throwIgnoring = true;
    db_->writeValue("autoupdate_delay_timestamp", "");
    EXPECT_EQ(run(offer("Setup.MSI", std::to_string(data.size()), "", data)), "<no exception>");
    EXPECT_EQ(updater_->calls.back().behaviour, CAutoUpdaterClient::ExecuteAndWait);
}

TEST_F(UpdateExchangeTest, DoubleHashFirstChunk)
{
    // "##!/" loses its first byte and the size one with it.
    const std::string body = "##!/bin/sh\nexit 0\n";
    // The announced size includes the extra '#': 18 bytes are announced and sent, 17 are written,
    // and the download still counts as complete.
    run(offer("a.sh", std::to_string(body.size()), "", body));
    ASSERT_EQ(updater_->calls.size(), 1u);
    EXPECT_EQ(updater_->calls[0].content, body.substr(1));
    // Four bytes or fewer stay as they are.
    db_->writeValue("autoupdate_delay_timestamp", "");
    run(offer("b.sh", "4", "", "##!/"));
    ASSERT_EQ(updater_->calls.size(), 2u);
    EXPECT_EQ(updater_->calls[1].content, "##!/");
}

TEST_F(UpdateExchangeTest, WrongSizeIsRejectedAndNeverHandedOver)
{
    const std::string data(10000, 'x');
    // One byte too few, one too many, a surplus within the very first chunk, and no data at all.
    // For 9999, two full chunks make 8192 and the remaining 1808 bytes would reach 10000, so the
    // surplus shows only in the last chunk.
    for (const auto& [announced, sent] : {std::pair{10001, data}, {9999, data}, {1, std::string("xy")},
                                          {10000, std::string()}}) {
        db_->writeValue("autoupdate_delay_timestamp", "");
        // Progress entries pile up over the rows; this mark limits the check below to those of the
        // current row.
        const size_t seen = updater_->progress.size();
        // A new capture for each row, so the single message counted below belongs to that row.
        LogCapture log({{BC_AUTO_UPDATER, BL_ERROR}});
        EXPECT_EQ(run(offer("setup.sh", std::to_string(announced), "", sent)),
                  "ManualUpdateException -- " + std::string(kE) + "  (3gws)")
            << announced << " " << sent.size();
        EXPECT_TRUE(updater_->calls.empty());
        EXPECT_FALSE(exists(expectedPath("setup.sh"))) << "a rejected download is removed";
        // A long download stops at once: nothing past this row's announced
        // size is written, and it is told as longer.
        for (size_t i = seen; i < updater_->progress.size(); ++i)
            EXPECT_LE(updater_->progress[i], announced) << announced << " " << sent.size();
        // No row sends exactly the announced size, so what is not longer is shorter.
        const bool longer = sent.size() > static_cast<size_t>(announced);
        EXPECT_EQ(log.count(BC_AUTO_UPDATER, BL_ERROR, longer ? "download rejected: longer" : "download rejected: shorter"),
                  1u)
            << announced << " " << sent.size();
    }
}

TEST_F(UpdateExchangeTest, CancelRemovesTheFileAndClearsTheBackOff)
{
    // A chunk has at most 4096 bytes, so the cancel comes part way through the 10000 bytes on
    // offer.
    updater_->cancelAt = 4096;
    db_->setInt("autoupdate_attempt_count", 2);
    EXPECT_EQ(run(offer("setup.sh", "10000", "", std::string(10000, 'x'))), "The software update was canceled.");
    EXPECT_FALSE(exists(expectedPath("setup.sh")));
    // Cancelling clears the count and the delay, so a new attempt may follow at once. A failed
    // exchange keeps both.
    EXPECT_EQ(db_->readValue("autoupdate_attempt_count"), "");
    EXPECT_EQ(updater_->getDelayTimestamp(), 0);
    // The stored path outlives the removed file, so whoever reads it must expect that there is
    // nothing at that place.
    EXPECT_EQ(db_->readValue("autoupdate_installer"), expectedPath("setup.sh"));
    EXPECT_TRUE(updater_->calls.empty());
}

TEST_F(UpdateExchangeTest, OpenRetriesWithSuffixes)
{
    // A directory in the way of the first two names.
    std::filesystem::create_directories(expectedPath("setup.sh"));
    const std::string prefix = CAutoUpdaterClient::filePrefixFor("/opt/client/zvclient");
    // Blocks the second name, which has 0 before the dash. A directory cannot be opened for
    // writing, so the updater goes on to 1 and hands over the path it really used.
    std::filesystem::create_directories(downloadDir() + prefix + "0-setup.sh");
    run(offer("setup.sh", "3", "", "abc"));
    ASSERT_EQ(updater_->calls.size(), 1u);
    EXPECT_EQ(updater_->calls[0].path, downloadDir() + prefix + "1-setup.sh");
}

// The whole road over a descriptor fed by a server thread: a signed
// installer is downloaded, verified by script_signtool and started.
TEST_F(UpdateExchangeTest, SignedInstallerOverASocketRuns)
{
    Identity ca = makeIdentity("Update CA", nullptr, true);
    Identity signer = makeIdentity("Publisher", &ca, false, -3600, 86400, "codeSigning");
    CAutoUpdaterClient::Paths p;
    p.downloadDir = downloadDir();
    p.programPath = "/opt/client/zvclient";
    p.toolPath = ZV_SIGNTOOL;
    p.appDir = dir_.file("app") + "/";
    p.tempDir = dir_.file("tmp");
    p.caCerts = ca.certPem;
    updater_->setPaths(p);
    // The recorder now passes the call on to the real hand-off, so the script is verified and
    // started.
    updater_->useBase = true;

    const std::string record = dir_.file("record.txt");
    // The wrong CA has to come first: its row checks that no record exists, and the good row
    // leaves one behind.
    for (bool goodCa : {false, true}) {
        Identity other = makeIdentity("Other CA", nullptr, true);
        // The installer is signed by the same publisher in both rows; only the trusted CA changes.
        p.caCerts = goodCa ? ca.certPem : other.certPem;
        updater_->setPaths(p);
        db_->writeValue("autoupdate_delay_timestamp", "");
        const std::string file = update::codesign::signedFile(recorderScript(record), signer.certPem, signer.keyPem);
        int sv[2];
        // sv[0] is the client's end and sv[1] the server's. The thread closes its end after
        // sending, which gives the client the end of the stream.
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, sv), 0);
        std::string request;
        std::thread server([&] {
            char buf[256];
            // The three request lines first, then the offer and the bytes.
            while (std::count(request.begin(), request.end(), '\n') < 3) {
                // A read may bring part of a line or several at once, so the newlines are counted
                // over everything received so far.
                const ssize_t n = ::read(sv[1], buf, sizeof buf);
                if (n <= 0)
                    break;
                request.append(buf, static_cast<size_t>(n));
            }
            const std::string out = offer("setup.sh", std::to_string(file.size()), "--from-test", file);
            ::send(sv[1], out.data(), out.size(), MSG_NOSIGNAL);
            ::close(sv[1]);
        });
        update::FdUpdateChannel ch(sv[0], "127.0.0.1");
        const std::string error = zvtest::exceptionText(
            [&] { CAutoUpdaterClient::performAutoUpdateProtocol(updater_.get(), ch, kServer, {}, nullptr); });
        // The thread writes to request and uses file by reference. Joining it first makes request
        // ready to be compared and keeps file alive until it has been sent.
        server.join();
        ::close(sv[0]);
        EXPECT_EQ(request, "need update\n\nlinux64-x86-headless\n");
        if (goodCa) {
            EXPECT_EQ(updater_->terminated, 1) << error;
            // The installer runs as a process of its own, so its record may appear only after the
            // exchange has returned.
            ASSERT_TRUE(waitForRecord(record));
            EXPECT_NE(readFile(record).find("arg=--from-test\narg=--old-dir\n"), std::string::npos);
            EXPECT_TRUE(exists(expectedPath("setup.sh"))) << "the started installer keeps the download";
        } else {
            EXPECT_EQ(updater_->terminated, 0);
            // The download itself was complete; the refusal comes at the signature check, before
            // anything is started.
            EXPECT_NE(error.find("did not execute"), std::string::npos) << error;
            EXPECT_FALSE(exists(record));
            EXPECT_FALSE(exists(expectedPath("setup.sh"))) << "cleanup removes an installer that did not start";
        }
    }
}

TEST_F(UpdateExchangeTest, CleanupOffKeepsTheFile)
{
    updater_->useBase = true;
    // By default an installer that did not start is removed, as the wrong-CA row above shows; 0
    // turns that off.
    db_->writeValue("autoupdate_cleanup", "0");
    run(offer("setup.sh", "5", "", "hello")); // not signed: nothing starts
    EXPECT_TRUE(exists(expectedPath("setup.sh")));
}

TEST(UpdateVersionHashes, PrimaryAndPatchHashes)
{
    zvtest::TempDir dir("hash");
    CINIFileConfigDB db(dir.file("s.ini"));
    db.writeValue("build_version", "8.0");
    db.writeValue("build_revision", "800");
    db.writeValue("build_date", "2026-01-01");
    // COMPANY is a process-wide value and part of the hashed text. It is cleared at the end so
    // that other tests do not inherit it.
    CEnvironment::SetSiteValue("COMPANY", "acme");
    const OmniraVersion v = CAutoUpdaterClient::clientVersionFrom(&db);
    const std::string primary = v.digestWith("acme");
    EXPECT_TRUE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, primary, {}));
    std::string upper = primary;
    for (char& c : upper)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The hashes are compared as they stand, without folding case, so the same digest in capitals
    // is a mismatch.
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, upper, {}));
    // sha512("800;;acme")
    unsigned char md[64];
    unsigned int len = 0;
    // The 800 is the stored build_revision, and the last field is the COMPANY value set above.
    const std::string patchText = "800;;acme";
    EVP_Digest(patchText.data(), patchText.size(), md, &len, EVP_sha512(), nullptr);
    std::string patch;
    for (unsigned i = 0; i < len; ++i) {
        char b[3];
        // Two lower-case digits for each of the 64 digest bytes give 128 characters; b holds two
        // digits and the terminator.
        std::snprintf(b, sizeof b, "%02x", md[i]);
        patch += b;
    }
    // The primary hash is wrong on purpose. One matching entry in the patch list is enough, and it
    // need not be the first.
    EXPECT_TRUE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, "x", {"a", patch}));
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, "x", {}));
    CEnvironment::SetSiteValue("COMPANY", "other");
    // Both hashes were made with the earlier COMPANY value, so changing it spoils the primary and
    // the patch hash together.
    EXPECT_FALSE(CAutoUpdaterClient::clientVersionHashMatchesServerVersionHash(&db, primary, {patch}));
    CEnvironment::SetSiteValue("COMPANY", "");
}

} // namespace
