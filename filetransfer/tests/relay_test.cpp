// The relay's chunk reader and permit texts: the golden bytes the appliance's
// relay also reads and writes, cut anywhere, and every way a chunk stream can
// go wrong; a download and an upload through a relay on one router.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "filetransfer/Relay.h"
#include "filetransfer/SendReceive.h"
#include "filetransfer/tests/fake_relay.h"
#include "filetransfer/tests/ft_test_util.h"
#include "filetransfer/tests/golden_file.h"
#include "localisation/CTranslator.h"
#include "misc/util/tests/log_capture.h"
#include "router/CZlibByteStream.h"

using FileTransferService2::RelayChunkReader;
using End = RelayChunkReader::End;

namespace {

// Reads text in slices of at most cut bytes; then the end.
RelayChunkReader::Source sliced(const std::string& text, size_t cut)
{
    // Shared because the source is stored as a copyable function: copies must go on from one
    // common position, not each from the start.
    auto position = std::make_shared<size_t>(0);
    return [text, cut, position](char* out, size_t n) {
        // Takes the smallest of the slice, the room offered and what is left. Ten bytes with a cut
        // of 4 arrive as 4, 4 and 2; after that the result is 0, which stands for the end of the
        // stream.
        const size_t take = std::min({cut, n, text.size() - *position});
        text.copy(out, take, *position);
        *position += take;
        return static_cast<int>(take);
    };
}

// Builds the start of a data chunk: the type '0', then the length in four bytes, highest first.
// 16379 is 0x3ffb, so it becomes '0', 00, 00, 3f, fb.
std::string header(uint32_t length)
{
    std::string h = "0";
    for (int shift = 24; shift >= 0; shift -= 8)
        h += static_cast<char>((length >> shift) & 0xff);
    return h;
}

struct Outcome {
    RelayChunkReader::Result result;
    std::string written;
};

// Feeds a stream to the reader and keeps its result beside the bytes it wrote. failWriteAt is the
// index, from 0, of the write that fails; stopAfter is how many times the stop question is
// answered no before yes. At -1 neither ever happens.
Outcome run(const std::string& stream, int64_t announced, size_t cut = 1 << 20, int failWriteAt = -1,
        int stopAfter = -1)
{
    Outcome r;
    int writes = 0;
    int asks = 0;
    // The buffer of 7 is small on purpose: even short chunks are written in several pieces, so
    // that failures and stops can fall inside one.
    RelayChunkReader reader(sliced(stream, cut), announced, 7);
    r.result = reader.run(
        [&](const char* data, size_t n) {
            // A failing write returns before the append, so written holds just what was accepted.
            if (writes++ == failWriteAt)
                return 28;
            r.written.append(data, n);
            return 0;
        },
        [&] { return stopAfter >= 0 && asks++ >= stopAfter; });
    return r;
}

}  // namespace

TEST(FtRelay, GoldenPermitTextsAndChunks)
{
    auto g = fttest::golden();
    // The file name holds a ';', the separator in these texts, so the golden request also fixes
    // how it is escaped.
    EXPECT_EQ(FileTransferService2::relayPermitRequest(mrs::RAddress("1:8192:2051"),
                                                       "rep-0123456789abcdef0123456789abcdef/a;b.bin",
                                                       mrs::RAddress("1:8192:2050"), 8705),
              g["relay.permit_request"]);
    FileTransferService2::RelayPermit permit;
    ASSERT_TRUE(FileTransferService2::parseRelayPermitAnswer(g["relay.permit_granted"], permit));
    EXPECT_TRUE(permit.granted);
    EXPECT_EQ(permit.sendAddress, "1:4096:2049");
    EXPECT_EQ(permit.token, "00000000000000004242");
    ASSERT_TRUE(FileTransferService2::parseRelayPermitAnswer(g["relay.permit_refused"], permit));
    EXPECT_FALSE(permit.granted);
    EXPECT_EQ(permit.failureMessage, "No relay today");
    // Each of these must be turned down: another first line, the right name with nothing after it,
    // a longer name that merely begins with it, and an empty text.
    for (const char* other : {"Logging\nsuccess=1", "FTRelay", "FTRelayX\nsuccess=1", ""})
        EXPECT_FALSE(FileTransferService2::parseRelayPermitAnswer(other, permit)) << other;
    // Ties the test's own header() to the golden bytes, as the fault cases below are built with
    // it.
    EXPECT_EQ(header(16379), g["relay.chunk_header"]);

    // The chunks however the stream cuts them, the pieces no larger than the buffer.
    const std::string chunks = g["relay.chunks"];
    // With a cut of 1 each byte comes alone; with the full size the reader is limited by its
    // buffer alone. The slices between split type, length, data and end line at different places.
    for (size_t cut = 1; cut <= chunks.size(); ++cut) {
        const Outcome r = run(chunks, 6, cut);
        EXPECT_EQ(r.result.end, End::Finished) << cut;
        EXPECT_EQ(r.written, "hello!") << cut;
        EXPECT_EQ(r.result.bytes, 6) << cut;
        EXPECT_EQ(r.result.isTag, "t;1") << cut;
    }
    const Outcome failed = run(g["relay.failure"], 10);
    EXPECT_EQ(failed.result.end, End::RelayFailed);
    EXPECT_EQ(failed.result.failureMessage, "disk full");
    // A failure carries a tag as well, not just a message.
    EXPECT_EQ(failed.result.isTag, "t2");
}

TEST(FtRelay, ChunkStreamFaults)
{
    // The type '1' of a good end, with its values up to the line feed; a failure's line starts
    // with '2'.
    const std::string end = "1is_tag=t\n";
    // written is the expected content and, by its size, the expected byte count. The last two
    // fields go to run() and default to off, so most rows leave them out.
    struct Case {
        const char* what;
        std::string stream;
        int64_t announced;
        End end;
        std::string written;
        int failWriteAt = -1;
        int stopAfter = -1;
    };
    // Two rows worked through. A chunk past the size: 3 bytes are in, the next header announces 3
    // more, and 6 exceeds 5, so nothing of that chunk is written. A failed write: the first 7
    // bytes read are the 5 of the header and "01", which are written; the next write, index 1,
    // fails. The length 2^32-1 must be held as unsigned, since as a signed 32-bit number it would
    // be -1 and pass the size check.
    const std::vector<Case> cases = {
        {"fewer bytes than announced still ends", header(3) + "abc" + end, 5, End::Finished, "abc"},
        {"a chunk past the size writes none of it", header(3) + "abc" + header(3) + "def" + end, 5, End::TooMuch, "abc"},
        {"a length of 2^32-1", "0\xff\xff\xff\xff" + std::string(10, 'x'), 1000, End::TooMuch, ""},
        {"an empty chunk is nothing", header(0) + header(2) + "ab" + end, 2, End::Finished, "ab"},
        {"cut inside the data", header(20) + "0123456789", 20, End::Dropped, "0123456789"},
        {"cut inside the length", std::string("0\0\0", 3), 20, End::NoLength, ""},
        {"no chunk at all", "", 20, End::Unexpected, ""},
        {"an unknown type", header(1) + "a" + "3", 20, End::Unexpected, "a"},
        {"an end line that never ends", header(1) + "a" + "1is_tag=t", 20, End::NoLine, "a"},
        {"an end line past its bound", "2" + std::string(5000, 'm') + "\n", 20, End::NoLine, ""},
        {"a failed write", header(10) + "0123456789" + end, 10, End::WriteFailed, "01", 1},
        {"stopped before the first chunk", header(1) + "a" + end, 1, End::Stopped, "", -1, 0},
        {"stopped inside a chunk", header(10) + "0123456789" + end, 10, End::Dropped, "01", -1, 3},
    };
    // A stream that ends short still counts as Finished, with bytes at 3 of 5; comparing that with
    // the announced size is left to the caller. A stop is reported as Stopped between chunks but
    // as Dropped within one.
    for (const auto& c : cases) {
        const Outcome r = run(c.stream, c.announced, 1 << 20, c.failWriteAt, c.stopAfter);
        EXPECT_EQ(r.result.end, c.end) << c.what;
        EXPECT_EQ(r.written, c.written) << c.what;
        EXPECT_EQ(r.result.bytes, static_cast<int64_t>(c.written.size())) << c.what;
    }
    // The number the write function returned comes back unchanged.
    EXPECT_EQ(run(header(10) + "0123456789" + end, 10, 1 << 20, 1).result.writeError, 28);
}

namespace {

// Both ends' file events.
class Ends : public FileTransferService2::AFileTransferService {
public:
    using AFileTransferService::AFileTransferService;
    // Ends the service while the list and its mutex are still there for the callbacks.
    ~Ends() override { shutdown(); }
    void onDownloadFileEnded(int32_t, const std::string& status, const StringMap& values, const std::string&) override
    {
        // Gives, for example, "down finished fake id". The correlation id differs from run to run,
        // so just its presence is noted.
        add("down " + status + " " + value(values, "is_tag") + (value(values, "correlation_id").empty() ? "" : " id"));
    }
    void onUploadFileEnded(int32_t, const std::string& status, const StringMap& values, const std::string&) override
    {
        add("up " + status + (value(values, "correlation_id").empty() ? "" : " id"));
    }
    // The lock is taken anew for each poll and let go between them; holding it throughout would
    // block the callbacks that add the awaited ends.
    std::vector<std::string> take(size_t n)
    {
        EXPECT_TRUE(fttest::eventually([&] {
            std::lock_guard<std::mutex> hold(mutex);
            return ends.size() >= n;
        }));
        std::lock_guard<std::mutex> hold(mutex);
        return std::exchange(ends, {});
    }

private:
    static std::string value(const StringMap& map, const char* key)
    {
        auto it = map.find(key);
        return it == map.end() ? std::string() : it->second;
    }
    void add(const std::string& text)
    {
        std::lock_guard<std::mutex> hold(mutex);
        ends.push_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> ends;
};

// A file that cannot be opened gives an empty string, so comparing it with a non-empty body fails
// as it should.
std::string contents(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

}  // namespace

TEST(FtRelay, DownloadAndUploadThroughARelayOnOneRouter)
{
    FileTransferService2::setTransferStartPause(0);
    // Puts the pause back for later tests even if an ASSERT leaves this one early.
    struct Restore {
        ~Restore() { FileTransferService2::setTransferStartPause(250); }
    } restore;
    mrs::CMessageRouter router(0);
    fttest::FakeRelay relay(router);
    fttest::Tree t;
    std::string body(70001, '\0');
    for (size_t i = 0; i < body.size(); ++i)
        body[i] = static_cast<char>(i * 13 + 1);
    t.put("docs2/down.bin", body);
    t.put("docs/up.bin", body.substr(0, 30000));
    // Starts before the services exist, so lines logged while they are set up are searched for
    // tokens too.
    LogCapture capture(LogCapture::everything());
    // "near" has the relay as its node's; "far" has none.
    Ends near(std::make_unique<fttest::NamedRelay>(router, relay.address().toString()));
    Ends far(FileTransferService2::routerStreams(router));
    // The side that serves the files makes the token: "far" for this download, "near" for the
    // upload further down.
    const std::string down = far.createSecurityToken(true, false, false, {t.file("docs2")}, 60);
    ASSERT_GT(near.startDownloadFiles({t.file("docs2/down.bin")}, t.file("outside"), far.getListenerAddress(), down, "",
                                      {}, true, false, false),
              0);
    EXPECT_EQ(near.take(1), std::vector<std::string>{"down finished fake id"});
    EXPECT_EQ(far.take(1), std::vector<std::string>{"up finished id"});
    EXPECT_TRUE(contents(t.file("outside/down.bin")) == body);
    // An upload into "near": its serving receiver asks the relay, the far sender follows.
    const std::string up = near.createSecurityToken(false, true, false, {t.file("outside")}, 60);
    ASSERT_GT(far.startUploadFiles({t.file("docs/up.bin")}, t.file("outside"), near.getListenerAddress(), up, "", {},
                                   true, false, false),
              0);
    // "near" reports a "down" again although "far" started an upload: the side is decided by who
    // receives the bytes.
    EXPECT_EQ(near.take(1), std::vector<std::string>{"down finished fake id"});
    EXPECT_EQ(far.take(1), std::vector<std::string>{"up finished id"});
    EXPECT_TRUE(contents(t.file("outside/up.bin")) == body.substr(0, 30000));
    // One token for each transfer, in order, so both really went through the relay and neither
    // permit was used twice.
    EXPECT_EQ(relay.tokensSeen(), (std::vector<std::string>{"relay-secret-1", "relay-secret-2"}));
    // Every line of every category and level, debug included: no token.
    for (const auto& l : capture.lines())
        EXPECT_EQ(l.text.find("relay-secret-"), std::string::npos) << l.text;
    // Keeps the search above from passing merely because nothing was captured.
    EXPECT_GT(capture.lines().size(), 10u);
}

// A sender of the test's own: the relay delivers the whole file, then the
// sender says "interrupted" all the same. The file is not moved into place
// and the answer says so.
TEST(FtRelay, InterruptedAfterAWholeRelayedFileFailsTheEntry)
{
    FileTransferService2::setTransferStartPause(0);
    struct Restore {
        ~Restore() { FileTransferService2::setTransferStartPause(250); }
    } restore;
    // Only "near" is a real service here; the test plays the sender by hand, so it can say
    // "interrupted" at a moment when a real one would not.
    mrs::CMessageRouter router(0);
    fttest::FakeRelay relay(router);
    fttest::Tree t;
    Ends near(std::make_unique<fttest::NamedRelay>(router, relay.address().toString()));
    const std::string token = near.createSecurityToken(false, true, false, {t.file("outside")}, 60);
    auto stream = router.createStream(near.getListenerAddress(), 10000);
    ASSERT_TRUE(stream);
    const std::string request = fttest::request(
        {{"request", "put files"}, {"token", token}, {"info", ""}, {"saveToPath", t.file("outside")}});
    // The request goes out as plain bytes; from the next statement on, both directions of this
    // stream are deflated. Wrapping the stream earlier would deflate the request too.
    ASSERT_GT(stream->write(request.data(), request.size(), 10000), 0);
    mrs::CZlibByteStream control(stream, true, true);
    FileTransferService2::LineReader reader(control);
    auto send = [&](const std::string& text) {
        control.write(text.data(), text.size());
        // Without the flush a short line could stay in the compressor while both ends wait for
        // each other.
        control.flush();
    };
    std::string line;
    ASSERT_TRUE(reader.readLine(line, 4096));
    EXPECT_EQ(line, "");  // the relay is in use: no data stream
    const std::string target = t.file("outside/x.bin");
    send("1\n5\n" + joinEscaped({"/src/x.bin"}, ';') + "\n");
    // These three lines are not checked, but they have to be read, or the answer to "want file?"
    // would be looked for in the wrong place.
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(reader.readLine(line, 4096));
    send(joinEscaped({target}, ';') + "\n");
    // The size and date appear twice, as fields and inside the resume tag, and have to agree: 5
    // bytes, the length of "hello", and 1798675200.
    send(mapToEscapedString({{"cmd", "want file?"},
                             {"dest_filename", target},
                             {"src_filename", "/src/x.bin"},
                             {"src_filesize", "5"},
                             {"src_filedate", "1798675200"},
                             {"enable_resume", "0"},
                             {"resume_tag", FileTransferService2::resumeTag(5, 1798675200)},
                             {"preserveFileInfo", "0"}}) +
         "\n");
    ASSERT_TRUE(reader.readLine(line, 4096));
    EXPECT_EQ(fttest::field(line, "cmd"), "do want file");
    EXPECT_EQ(fttest::field(line, "use_content_relay"), "1");
    send(mapToEscapedString({{"cmd", "need relay info"}}) + "\n");
    ASSERT_TRUE(reader.readLine(line, 4096));
    EXPECT_EQ(fttest::field(line, "cmd"), "relay info");
    EXPECT_EQ(fttest::field(line, "correlation_id").size(), 32u);
    // The address comes from the receiver's answer, which has it from the relay's permit; the
    // sender does not look for a relay itself.
    auto relayed = router.createStream(mrs::RAddress(fttest::field(line, "send_address")), 10000);
    ASSERT_TRUE(relayed);
    {
        mrs::CByteStream bytes(relayed, false);
        // The relay expects the token on a line of its own and then the bare file bytes, without
        // the chunk headers that it uses towards the receiver.
        const std::string out = fttest::field(line, "token") + "\nhello";
        bytes.write(out.data(), out.size());
        bytes.flush();
        // Closed before "interrupted" is sent, so all 5 bytes are handed over by then and the
        // failure can come from that word alone.
        bytes.close();
    }
    send("interrupted\n");
    ASSERT_TRUE(reader.readLine(line, 4096));
    EXPECT_EQ(fttest::field(line, "status"), "error");
    EXPECT_EQ(fttest::field(line, "failure_message"), EX_TR("The transfer was interrupted."));
    // The tag is there despite the error, which shows that the relay's part had ended well.
    EXPECT_EQ(near.take(1), std::vector<std::string>{"down error fake id"});
    // Neither the finished name nor the partial one may remain, though all bytes had arrived.
    EXPECT_FALSE(CPath(target, 0).exists());
    EXPECT_FALSE(CPath(target + ".n$t", 0).exists());
    stream->close();
}
