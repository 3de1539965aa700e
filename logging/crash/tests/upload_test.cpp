// The report body and its HTTPS post, against a local server with a test CA.
#include "logging/crash/ACrashDump.h"
#include "logging/crash/CrashUpload.h"
#include "logging/crash/tests/crash_test_util.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

using namespace crashtest;

namespace {

// Every test gets its own fixture object, and so its own temporary directory and its own set of
// test certificates.
class Upload : public ::testing::Test {
protected:
    void SetUp() override
    {
        // FAIL() returns from SetUp with a fatal failure, so gtest skips the test body instead of
        // running it without certificates.
        if (!makeTestPki(tmp.path(), pki))
            FAIL() << "openssl cannot make test certificates here";
    }
    // Options that accept the test servers, whose certificate is issued by this CA. The other
    // fields keep their defaults, and a test that needs short timeouts changes them on its copy.
    HttpsPostOptions trusting() const
    {
        HttpsPostOptions o;
        o.trustFile = pki.caFile;
        return o;
    }
    TempDir tmp;
    TestPki pki;
};

// The expected bytes of one information part, spelled out here so that the tests compare against
// fixed text. The value is followed by the CRLF that separates it from the next delimiter.
std::string part(const std::string& b, const std::string& key, const std::string& value)
{
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
}

// The expected bytes of one file part. The index becomes the field name, so i = 0 gives FILE0,
// while the name given to addFile goes into filename.
std::string filePart(const std::string& b, int i, const std::string& name, const std::string& bytes)
{
    return "--" + b + "\r\nContent-Disposition: form-data; name=\"FILE" + std::to_string(i) + "\"; filename=\"" + name +
           "\"\r\nContent-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n";
}

TEST_F(Upload, RequestBytesAndPartOrder)
{
    TlsServer server(pki, TlsServer::Mode::Reply);
    ACrashDump dump(nullptr, nullptr);
    dump.setServer("localhost", server.port());
    dump.setTrustFile(pki.caFile);
    dump.setInfo("VXProduct", "zv");
    dump.setInfo("Company", "line\r\nbreak");  // sent unchanged
    // The length is given because the data holds a zero byte: built from the literal alone, the
    // string would end after MDMP and the test would miss a body cut at a zero.
    std::string bytes("MDMP\0\x01\x02", 7);
    writeFile(tmp.file("b.dmp"), bytes);
    writeFile(tmp.file("a.txt"), "notes");
    dump.addFile("crash.dmp", tmp.file("b.dmp"));
    dump.addFile("a.log", tmp.file("a.txt"));
    ASSERT_TRUE(dump.send());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(server.serverNames(), std::vector<std::string>{"localhost"});
    const std::string& req = requests[0];
    const std::string ct = "Content-Type: multipart/form-data; boundary=";
    size_t at = req.find(ct);
    ASSERT_NE(at, std::string::npos);
    // The boundary differs on each run, so it is read out of the request's own header, up to the
    // line end, and the expected body is built from it.
    const std::string b = req.substr(at + ct.size(), req.find("\r\n", at) - at - ct.size());
    EXPECT_EQ(b.size(), 32u);
    // Parts come in name order, not in the order they were added: Company goes before VXProduct,
    // and a.log gets index 0 though crash.dmp was added first.
    const std::string body = part(b, "Company", "line\r\nbreak") + part(b, "VXProduct", "zv") +
                             filePart(b, 0, "a.log", "notes") + filePart(b, 1, "crash.dmp", bytes) + "--" + b + "--\r\n";
    // Content-Length covers the whole body, closing delimiter included. The request is compared as
    // a whole, so a changed header, order or line end fails here.
    const std::string expected = "POST / HTTP/1.0\r\nHost: localhost\r\nUser-Agent: QS-CrashDump\r\n" + ct + b +
                                 "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    EXPECT_EQ(req, expected);
}

TEST(ReportBody, FileLimitCountsTheFilePartsBuiltSoFar)
{
    TempDir tmp;
    const size_t fiveMiB = 5 * 1024 * 1024;
    writeFile(tmp.file("a"), std::string(fiveMiB, 'a'));
    writeFile(tmp.file("b"), std::string(fiveMiB, 'b'));
    writeFile(tmp.file("c"), std::string(1024 * 1024, 'c'));
    ACrashDump dump(nullptr, nullptr);
    dump.addFile("a.bin", tmp.file("a"));
    dump.addFile("b.bin", tmp.file("b"));
    dump.addFile("c.bin", tmp.file("c"));
    dump.addFile("d.bin", tmp.file("missing"));
    const std::string body = buildCrashReportBody("BND", dump);
    EXPECT_NE(body.find("name=\"FILE0\"; filename=\"a.bin\""), std::string::npos);
    // The refused b.bin still uses up its index, so c.bin appears as FILE2 and no FILE1 exists.
    EXPECT_EQ(body.find("name=\"FILE1\""), std::string::npos);
    EXPECT_NE(body.find("name=\"FILE2\"; filename=\"c.bin\""), std::string::npos);
    // Building the body writes into the dump: a file left out gets a note under its own name, here
    // "5242880 too big, skipped".
    EXPECT_EQ(dump.info["b.bin"], std::to_string(fiveMiB) + " too big, skipped");
    // Error 2 is ENOENT. A file that cannot be opened costs only its own part and leaves a note;
    // the report is still built.
    EXPECT_EQ(dump.info["d.bin"], "open failed, error = 2 -- " + tmp.file("missing"));
    // The notes travel as information parts, ahead of the files.
    EXPECT_LT(body.find(part("BND", "b.bin", dump.info["b.bin"])), body.find("FILE0"));
    EXPECT_EQ(body.substr(body.size() - 9), "--BND--\r\n");

    // The first part's headers count against the limit; the file's own do not.
    const size_t firstPart = std::string("--BND\r\nContent-Disposition: form-data; name=\"FILE0\"; filename=\"a.bin\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n")
                                 .size() +
                             fiveMiB + 2;
    // The second file fits exactly, then is one byte too large. The third size would fit if only
    // file contents were counted, and is refused because the first part's 115 bytes of framing
    // count too.
    struct Case {
        size_t size;
        bool sent;
    } cases[] = {
        {kCrashReportFileLimit - firstPart, true},
        {kCrashReportFileLimit - firstPart + 1, false},
        {kCrashReportFileLimit - fiveMiB, false},
    };
    for (const auto& c : cases) {
        // A new dump for each size, because a note left in info by one round would show up in the
        // next.
        ACrashDump exact(nullptr, nullptr);
        writeFile(tmp.file("e"), std::string(c.size, 'e'));
        exact.addFile("a.bin", tmp.file("a"));
        exact.addFile("e.bin", tmp.file("e"));
        // The part and the note exclude each other: a file is either in the body or explained in
        // info.
        EXPECT_EQ(buildCrashReportBody("BND", exact).find("FILE1") != std::string::npos, c.sent) << c.size;
        EXPECT_EQ(exact.info.count("e.bin"), c.sent ? 0u : 1u) << c.size;
    }
}

TEST(ReportBody, NoFilesGivesInfoPartsAndTheClosingDelimiter)
{
    ACrashDump dump(nullptr, nullptr);
    dump.setInfo("OS", "Linux");
    EXPECT_EQ(buildCrashReportBody("X", dump), part("X", "OS", "Linux") + "--X--\r\n");
}

TEST(ReportBody, BoundaryIsRandomAndCheckedAgainstTheContent)
{
    const std::string a = makeCrashBoundary(), b = makeCrashBoundary();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_NE(a, b);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);

    TempDir tmp;
    // The boundary sits in the middle of the file without leading dashes, and that alone must
    // count as a clash.
    writeFile(tmp.file("f"), "xx" + a + "yy");
    struct Case {
        const char* what;
        std::string value;
        bool withFile;
        bool clash;
    };
    const Case cases[] = {
        {"clean", "plain", false, false},
        {"in a value", "v--" + a, false, true},
        {"in a file", "plain", true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        ACrashDump dump(nullptr, nullptr);
        dump.setInfo("k", c.value);
        if (c.withFile)
            dump.addFile("f", tmp.file("f"));
        // Starts as the opposite of the expected answer, so the call has to set the flag in both
        // outcomes to pass.
        bool clash = !c.clash;
        buildCrashReportBody(a, dump, &clash);
        EXPECT_EQ(clash, c.clash);
    }
}

struct StatusCase {
    const char* reply;
    bool success;
};

// Sending and delivery are separate results: the request is written in every case, but a redirect,
// a server error, an unreadable reply or an empty one is still a failure.
TEST_F(Upload, OnlyA2xxReplyCountsAsDelivered)
{
    const StatusCase cases[] = {
        {"HTTP/1.1 200 OK\r\nServer: x\r\nVX-Id: 7\r\n\r\n", true},
        {"HTTP/1.0 204 No Content\r\n\r\n", true},
        {"HTTP/1.1 500 Internal Server Error\r\n\r\n", false},
        {"HTTP/1.1 301 Moved\r\nLocation: /x\r\n\r\n", false},
        {"garbage\r\n\r\n", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.reply);
        TlsServer server(pki, TlsServer::Mode::Reply, c.reply);
        HttpsPostResult r = httpsPostRequest("localhost", server.port(), "X-A: 1\r\n", "body", trusting());
        EXPECT_TRUE(r.written);
        EXPECT_EQ(r.success(), c.success);
    }
}

struct TrustCase {
    const char* what;
    std::string host;
    int trust;  // 0 system store only, 1 our CA, 2 an unrelated CA
};

TEST_F(Upload, ServerCertificateAndNameAreVerified)
{
    const TrustCase cases[] = {
        {"our CA", "localhost", 1},
        {"system store only", "localhost", 0},
        {"unrelated CA", "localhost", 2},
        {"address not in certificate", "127.0.0.1", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TlsServer server(pki, TlsServer::Mode::Reply);
        HttpsPostOptions o;
        o.trustFile = c.trust == 1 ? pki.caFile : c.trust == 2 ? pki.otherCaFile : "";
        HttpsPostResult r = httpsPostRequest(c.host, server.port(), "", "secret report", o);
        // The address case reaches the same server under the same CA, so the name check alone can
        // make it fail.
        const bool good = c.trust == 1 && c.host == "localhost";
        EXPECT_EQ(r.success(), good);
        // A server that fails the checks never sees the report.
        EXPECT_EQ(server.requests().size(), good ? 1u : 0u);
    }
}

TEST_F(Upload, RefusedConnectionFails)
{
    // A port that was just free: bound and closed again.
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // The zeroed address leaves the port at 0, which lets bind choose a free one; getsockname then
    // reads back which it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    close(fd);
    HttpsPostResult r = httpsPostRequest("localhost", ntohs(a.sin_port), "", "b", trusting());
    EXPECT_FALSE(r.connected);
    EXPECT_FALSE(r.success());
}

TEST_F(Upload, SilentServersCannotHoldTheSenderForever)
{
    // One options object serves both halves. Each shortens the timeout it is about, so the test
    // ends quickly.
    HttpsPostOptions o = trusting();
    {
        // Accepts the connection but never speaks TLS.
        o.handshakeTimeoutMs = 500;
        TlsServer server(pki, TlsServer::Mode::NoTls);
        HttpsPostResult r = httpsPostRequest("localhost", server.port(), "", "b", o);
        // The request goes out only after the handshake, so a server that never speaks TLS leaves
        // it unwritten.
        EXPECT_FALSE(r.written);
        EXPECT_FALSE(r.success());
    }
    {
        // Takes the whole request and never answers.
        o.handshakeTimeoutMs = 20000;
        // The handshake limit is raised again above, so the half second that runs out here is the
        // wait for the reply.
        o.ioTimeoutMs = 500;
        TlsServer server(pki, TlsServer::Mode::NeverAnswer);
        HttpsPostResult r = httpsPostRequest("localhost", server.port(), "", "b", o);
        EXPECT_TRUE(r.written);
        // Status stays 0 when no reply arrived, which tells silence from a refusal.
        EXPECT_EQ(r.status, 0);
        EXPECT_FALSE(r.success());
    }
}

} // namespace
