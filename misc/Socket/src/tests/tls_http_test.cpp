// HTTP client: exact request bytes, the response parser against a canned
// responder on a socket pair (whole and split at every chunk size), the
// body reader, silent and vanishing peers, and a real python3 http.server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "misc/Socket/src/UDPSocket.h"
#include "misc/Socket/src/tests/tls_test_util.h"
#include "misc/Socket/src/tls/http_client.h"

namespace {

// Both ends live in one thread: the test scripts the peer, and the code under test reads and
// writes the client end.
struct Pair {
    CTCPSocketPair pair;
    CTCPSocket* client() { return pair.first(); }
    CTCPSocket* peer() { return pair.second(); }
    // The assertion needs a function returning void, and a failure leaves this helper only; the
    // calling test carries on.
    void send(const std::string& bytes)
    {
        int err = 0;
        ASSERT_EQ(peer()->write(CTCPSocket::WaitAll, bytes.data(), static_cast<int>(bytes.size()), err),
                  static_cast<int>(bytes.size()));
    }
    // Ends the stream towards the client. Bytes sent earlier are still delivered first, which the
    // cases with a short or unbounded body depend on.
    void hangUp() { peer()->shutdown(1); }
    // Everything the client wrote, read without waiting.
    std::string received()
    {
        std::string out;
        char buffer[4096];
        for (;;) {
            int err = 0;
            // Not waiting is enough, because the request has been written in full before this is
            // called. Nothing left, end of stream and an error all end the loop.
            const int n = peer()->read(CTCPSocket::WaitNone, buffer, sizeof buffer, err);
            if (n <= 0)
                return out;
            out.append(buffer, static_cast<size_t>(n));
        }
    }
};

// Parameters and headers are lists rather than maps so that a case can set the same name twice and
// fix the order of the calls.
struct RequestCase {
    const char* name;
    CHTTPRequest::Method method;
    const char* uri;
    std::vector<std::pair<std::string, std::string>> parameters;
    std::vector<std::pair<std::string, std::string>> headers;
    const char* expected;
};

TEST(HttpRequest, WritesExactBytes)
{
    // In the second case the uri already has a "?", so the parameter joins with "&", and "a b&c"
    // becomes "a%20b%26c". Parameters sort by byte, which puts "B" before "a". Header names
    // compare without case: "X-Id" then "x-id" leaves one line with the later spelling and value,
    // and setting an empty value removes the header.
    const RequestCase cases[] = {
        {"plain 1.0", CHTTPRequest::GET_1_0, "/get_rdf", {}, {}, "GET /get_rdf HTTP/1.0\r\nhost: h.example\r\n\r\n"},
        {"query appended to a uri with one", CHTTPRequest::GET_1_1, "/p?x=1", {{"k", "a b&c"}}, {},
         "GET /p?x=1&k=a%20b%26c HTTP/1.1\r\nconnection: close\r\nhost: h.example\r\n\r\n"},
        {"byte order, empty value, encoding", CHTTPRequest::HEAD_1_0, "/n",
         {{"a", "a b/c~d"}, {"B", ""}, {"e", "\xE9"}}, {},
         "HEAD /n?B=&a=a%20b%2Fc~d&e=%E9 HTTP/1.0\r\nhost: h.example\r\n\r\n"},
        {"caller's connection header, names sorted by lower case", CHTTPRequest::GET_1_1, "/u", {},
         {{"Upgrade", "websocket"}, {"Connection", "upgrade"}, {"X-Id", "1"}, {"x-id", "2"}},
         "GET /u HTTP/1.1\r\nConnection: upgrade\r\nhost: h.example\r\nUpgrade: websocket\r\nx-id: 2\r\n\r\n"},
        {"removed header", CHTTPRequest::HEAD_1_1, "/", {}, {{"X-A", "1"}, {"X-A", ""}},
         "HEAD / HTTP/1.1\r\nconnection: close\r\nhost: h.example\r\n\r\n"},
        {"connect keeps host header", CHTTPRequest::CONNECT, "h.example:443", {}, {},
         "CONNECT h.example:443 HTTP/1.1\r\nhost: h.example\r\n\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh pair for each case keeps bytes of one request out of the next comparison.
        Pair p;
        CTCPStream stream(p.client());
        CHTTPRequest request("h.example", c.method, c.uri);
        for (const auto& [k, v] : c.parameters)
            request.setParameter(k, v);
        for (const auto& [k, v] : c.headers)
            request.setHeader(k, v);
        request.writeRequest(stream);
        EXPECT_EQ(p.received(), c.expected);
    }
}

// RFC 9110: an IPv6 literal goes in brackets on the Host line.
TEST(HttpRequest, HostLineOfANameAnIPv4AndAnIPv6Appliance)
{
    // A name or an IPv4 address stays as it is, and a literal that already has brackets gets no
    // second pair. The "%" before a zone is itself escaped, so "fe80::1%eth0" becomes
    // "[fe80::1%25eth0]".
    const std::pair<const char*, const char*> cases[] = {
        {"appliance.example", "appliance.example"}, {"127.0.0.1", "127.0.0.1"}, {"::1", "[::1]"},
        {"2001:db8::7", "[2001:db8::7]"},           {"[::1]", "[::1]"},         {"fe80::1%eth0", "[fe80::1%25eth0]"},
    };
    for (const auto& [host, line] : cases) {
        Pair p;
        CTCPStream stream(p.client());
        CHTTPRequest(host, CHTTPRequest::GET_1_1, "/ns").writeRequest(stream);
        EXPECT_EQ(p.received(), "GET /ns HTTP/1.1\r\nconnection: close\r\nhost: " + std::string(line) + "\r\n\r\n")
            << host;
    }
}

// Bad text must be refused when it is set, before a byte reaches the stream.
TEST(HttpRequest, RefusesBadInput)
{
    Pair p;
    CTCPStream stream(p.client());
    EXPECT_THROW(CHTTPRequest("", CHTTPRequest::GET_1_0, "/"), std::runtime_error);
    EXPECT_THROW(CHTTPRequest("h", CHTTPRequest::GET_1_0, ""), std::runtime_error);
    // Written through, the first text would end its line and start a header of its own. The one
    // with a NUL needs the explicit length 3, or the string would stop after "a".
    const std::string injected[] = {"a\r\nX-Evil: 1", "a\nb", std::string("a\0b", 3), "a\rb"};
    for (const auto& text : injected) {
        // Uri and host are checked by the constructor, so no request object comes into being.
        EXPECT_THROW(CHTTPRequest("h", CHTTPRequest::GET_1_0, "/" + text), std::runtime_error);
        EXPECT_THROW(CHTTPRequest(text, CHTTPRequest::GET_1_0, "/"), std::runtime_error);
        CHTTPRequest request("h", CHTTPRequest::GET_1_0, "/");
        EXPECT_THROW(request.setHeader("X-A", text), std::runtime_error);
        EXPECT_THROW(request.setHeader(text, "v"), std::runtime_error);
        // A refused header must leave nothing behind; the lookup uses lower case because names
        // ignore case.
        EXPECT_FALSE(request.hasHeader("x-a"));
    }
    CHTTPRequest request("h", CHTTPRequest::GET_1_0, "/");
    try {
        request.setParameter("", "v");
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "setParameter -- key cannot be empty");
    }
    // The constructor takes a method value without a matching request line; the refusal comes from
    // writeRequest.
    CHTTPRequest bad("h", static_cast<CHTTPRequest::Method>(3), "/");
    try {
        bad.writeRequest(stream);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "writeRequest -- internal error -- unimplemented method: 3");
    }
    // Covers the calls above as a whole, including the writeRequest that was handed this stream
    // and threw.
    EXPECT_EQ(p.received(), "");
}

// Status and length are expected for failures too, and show how far parsing got. A status of 0
// means no valid status line, and a length of -1 means none was accepted: a bad status line gives
// 0 and -1, a body cut short at 5 of 10 bytes gives 200 and 10.
struct ResponseCase {
    const char* name;
    std::string bytes;
    bool hangUp;               // the peer closes after the bytes
    const char* error;         // expected failure text, or null
    int32_t status;
    int64_t contentLength;
    std::vector<std::pair<std::string, std::string>> headers;
};

// One table for both parser tests, so a new case is run whole and in pieces. It is static, which
// keeps the returned reference valid.
const std::vector<ResponseCase>& responseCases()
{
    // Folded lines join without their leading blanks: "text/plain" and "  ; charset=x" give
    // "text/plain; charset=x". For a repeated name the last value wins, except Content-Length,
    // where the values must agree: "3, 3" and "3" give 3, while "3, 4" fails and leaves -1.
    // Statuses 204 and 304 report length 0 even when the header says 5.
    static const std::vector<ResponseCase> cases = {
        {"no reason phrase, length 0", "HTTP/1.1 200\r\nContent-Length: 0\r\n\r\n", false, nullptr, 200, 0, {}},
        {"continuation and colon-less header",
         "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\n  ; charset=x\r\nNoColon\r\nX-A: 1\r\nx-a: 2\r\n"
         "Content-Length: 3\r\n\r\nabc",
         false, nullptr, 200, 3,
         {{"content-type", "text/plain; charset=x"}, {"NOCOLON", ""}, {"X-A", "2"}}},
        {"non-numeric status", "HTTP/1.1 abc OK\r\nContent-Length: 0\r\n\r\n", false,
         "checkForData -- invalid response status line", 0, -1, {}},
        {"other protocol", "ICY 200 OK\r\n\r\n", false, "checkForData -- invalid response status line", 0, -1, {}},
        {"version 2", "HTTP/2 200 OK\r\n\r\n", false, "checkForData -- invalid response status line", 0, -1, {}},
        {"four-digit status", "HTTP/1.1 2000 OK\r\n\r\n", false, "checkForData -- invalid response status line", 0,
         -1, {}},
        {"body shorter than its length", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n01234", true,
         "checkForData -- connection closed after 5 of 10 body bytes", 200, 10, {}},
        {"negative length", "HTTP/1.1 200 OK\r\nContent-Length: -5\r\n\r\n", false,
         "checkForData -- invalid Content-Length: '-5'", 200, -1, {}},
        {"non-numeric length", "HTTP/1.1 200 OK\r\nContent-Length: 12abc\r\n\r\n", false,
         "checkForData -- invalid Content-Length: '12abc'", 200, -1, {}},
        {"empty length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n\r\n", false,
         "checkForData -- invalid Content-Length: ''", 200, -1, {}},
        {"conflicting lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3\r\nContent-Length: 4\r\n\r\nabcd", false,
         "checkForData -- conflicting Content-Length values", 200, -1, {}},
        {"conflicting lengths in a list", "HTTP/1.1 200 OK\r\nContent-Length: 3, 4\r\n\r\nabcd", false,
         "checkForData -- conflicting Content-Length values", 200, -1, {}},
        {"agreeing lengths", "HTTP/1.1 200 OK\r\nContent-Length: 3, 3\r\nContent-Length: 3\r\n\r\nabc", false,
         nullptr, 200, 3, {}},
        {"chunked in a list", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip, Chunked\r\n\r\n", false,
         "checkForData -- Transfer-Encoding: chunked is NOT supported", 200, -1, {}},
        {"204 ignores its length", "HTTP/1.1 204 No Content\r\nContent-Length: 5\r\n\r\n", false, nullptr, 204, 0, {}},
        {"304 ignores its length", "HTTP/1.1 304 Not Modified\r\nContent-Length: 5\r\n\r\n", false, nullptr, 304, 0,
         {}},
        {"length reached", "HTTP/1.0 200 OK\r\nContent-Length: 10\r\n\r\n0123456789", false, nullptr, 200, 10, {}},
        {"body to end of stream", "HTTP/1.0 200 OK\r\nServer: x\r\n\r\nsome body", true, nullptr, 200, -1,
         {{"server", "x"}}},
        {"gzip coding accepted", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\nContent-Length: 0\r\n\r\n", false,
         nullptr, 200, 0, {{"transfer-encoding", "gzip"}}},
        {"folded content length", "HTTP/1.1 200 OK\r\nContent-Length:\r\n 2\r\n\r\nab", false, nullptr, 200, 2, {}},
        {"chunked refused", "HTTP/1.1 200 OK\r\nTransfer-Encoding: Chunked\r\n\r\n", false,
         "checkForData -- Transfer-Encoding: chunked is NOT supported", 200, -1, {}},
        {"closed before any byte", "", true, "checkForData -- invalid response status line", 0, -1, {}},
        {"closed mid headers", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\nX-Half", true,
         "checkForData -- connection closed before the end of the headers", 200, -1, {}},
        {"closed after a header line", "HTTP/1.1 200 OK\r\nServer: x\r\n", true,
         "checkForData -- connection closed before the end of the headers", 200, -1, {}},
    };
    return cases;
}

// Shared by both parser tests. The state is compared only on success; status, length and headers
// are compared after a failure as well, so a parser that throws must still keep what it had
// accepted.
void checkOutcome(const ResponseCase& c, CHTTPResponse& response, const std::string& error)
{
    if (c.error != nullptr) {
        EXPECT_EQ(error, c.error);
    } else {
        EXPECT_EQ(error, "");
        EXPECT_EQ(response.getState(), CHTTPResponse::DONE);
    }
    EXPECT_EQ(response.getStatusCode(), c.status);
    EXPECT_EQ(response.getContentLength(), c.contentLength);
    for (const auto& [name, value] : c.headers)
        EXPECT_EQ(response.getHeader(name), value) << name;
}

TEST(HttpResponse, CannedResponses)
{
    for (const auto& c : responseCases()) {
        SCOPED_TRACE(c.name);
        Pair p;
        CTCPStream stream(p.client());
        CHTTPResponse response(stream);
        // Everything is written before the first read. The responses are short enough to wait in
        // the socket, so no second thread is needed.
        p.send(c.bytes);
        if (c.hangUp)
            p.hangUp();
        std::string error;
        try {
            // An error case should throw before the comparison counts. If wait returned true
            // instead, this line fails; if it returned false, the empty error text fails in
            // checkOutcome.
            EXPECT_EQ(response.wait(CHTTPResponse::BODY, 10000), c.error == nullptr);
        } catch (const std::runtime_error& e) {
            error = e.what();
        }
        checkOutcome(c, response, error);
    }
}

// Every case fed in chunks of 1, 2, 3 ... bytes, the parser polled (limit 0)
// after each chunk: unfinished lines must carry over between steps.
TEST(HttpResponse, EverySplitGivesTheSameResult)
{
    for (const auto& c : responseCases()) {
        // The last chunk size is the whole response. A case without bytes gets no pass here, and
        // is covered by the test above.
        for (size_t chunk = 1; chunk <= c.bytes.size(); ++chunk) {
            SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
            Pair p;
            CTCPStream stream(p.client());
            CHTTPResponse response(stream);
            std::string error;
            try {
                for (size_t at = 0; at < c.bytes.size() && error.empty(); at += chunk) {
                    // substr cuts the last piece short: 10 bytes in chunks of 4 go out as 4, 4 and
                    // 2.
                    p.send(c.bytes.substr(at, chunk));
                    // One chunk can complete several steps, for instance the end of one line and
                    // the whole of the next, so polling goes on while there is progress. It stops
                    // at DONE, where nothing is left to parse.
                    while (response.checkForData(0) && response.getState() != CHTTPResponse::DONE) {
                    }
                }
                if (c.hangUp)
                    p.hangUp();
                // Picks up what needs the end of the stream, such as a body without a length. A
                // parse error during the feeding skips this and goes to the handler.
                response.wait(CHTTPResponse::BODY, 10000);
            } catch (const std::runtime_error& e) {
                error = e.what();
            }
            checkOutcome(c, response, error);
            // Stops at the first split that fails, as the remaining sizes would mostly repeat the
            // same failure.
            if (HasFailure())
                return;
        }
    }
}

TEST(HttpResponse, SilentPeerNeverHangs)
{
    Pair p;
    CTCPStream stream(p.client());
    CHTTPResponse response(stream);
    // A limit of 0 takes what is there and returns; it does not spin.
    EXPECT_FALSE(response.wait(CHTTPResponse::HEADERS, 0));
    // With no byte sent, a time limit makes the wait return false; it does not throw.
    EXPECT_FALSE(response.waitForHeaders(200));
    // Half a status line, then silence: not complete, and the half is kept.
    p.send("HTTP/1.1 2");
    EXPECT_FALSE(response.checkForData(200));
    // "HTTP/1.1 2" has no line end, so the status must not count as received, although its digits
    // have begun.
    EXPECT_FALSE(response.dataReceived(CHTTPResponse::STATUS));
    // Joined with the kept half this reads "HTTP/1.1 200 OK". Had the half been dropped, the line
    // would be "00 OK" and invalid.
    p.send("00 OK\r\n");
    EXPECT_TRUE(response.wait(CHTTPResponse::STATUS, 10000));
    EXPECT_EQ(response.getStatusCode(), 200);
    try {
        // Unlike wait, beginBody throws when its limit passes, since it has no body to return. The
        // response stays usable, and the second call below succeeds.
        response.beginBody(200);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "beginBody -- timed out waiting for the response headers");
    }
    // The leading empty line ends the headers; the rest is already body.
    p.send("\r\nline one\r\n");
    CHTTPResponseBody body = response.beginBody(10000);
    std::string line;
    body.readString(line);
    EXPECT_EQ(line, "line one");
    // There is no Content-Length and the peer stays open, so the body has no known end. The next
    // read can finish only through this limit.
    body.setTimeout(200);
    EXPECT_THROW(body.readString(line), std::runtime_error);
}

TEST(HttpResponse, BoundsLinesAndHeaderCount)
{
    {
        Pair p;
        CTCPStream stream(p.client());
        CHTTPResponse response(stream);
        // The value alone fills the limit, so with "X-Long: " in front the line is certain to
        // exceed it.
        p.send("HTTP/1.1 200 OK\r\nX-Long: " + std::string(CHTTPResponse::kMaxLineLength, 'a') + "\r\n\r\n");
        EXPECT_THROW(response.wait(CHTTPResponse::HEADERS, 10000), std::runtime_error);
    }
    {
        Pair p;
        CTCPStream stream(p.client());
        CHTTPResponse response(stream);
        std::string many = "HTTP/1.1 200 OK\r\n";
        // The "<=" is deliberate: it makes one line more than the limit allows.
        for (size_t i = 0; i <= CHTTPResponse::kMaxHeaderLines; ++i)
            many += "X-" + std::to_string(i) + ": v\r\n";
        p.send(many + "\r\n");
        try {
            response.wait(CHTTPResponse::HEADERS, 10000);
            FAIL();
        } catch (const std::runtime_error& e) {
            // Looks for the words that name the header count, so that a different parse failure
            // does not pass for this one.
            EXPECT_NE(std::string(e.what()).find("header lines"), std::string::npos);
        }
    }
}

TEST(HttpResponseBody, ReadsLinesMapsAndChecks)
{
    Pair p;
    CTCPStream stream(p.client());
    CHTTPRequest request("h", CHTTPRequest::GET_1_0, "/get_locale_list");
    CHTTPResponse response = request.beginResponse(stream);
    // The body mixes line ends of "\r\n" and "\n", and its last line has none. The reads below
    // take it line by line, so their order matters.
    p.send("HTTP/1.0 200 OK\r\n\r\n0 Successful\r\na=1;b=x\\;y\n1 Failed\n2 Failed\nlast");
    p.hangUp();
    CHTTPResponseBody body = response.beginBody();
    EXPECT_TRUE(body.readCheck("0 Successful", true));
    StringMap map;
    // Uses up one line. The escaped ";" belongs to the value, so "a=1;b=x\;y" gives a = "1" and b
    // = "x;y".
    body.readMap(map);
    EXPECT_EQ(map, (StringMap{{"a", "1"}, {"b", "x;y"}}));
    // With false a mismatch is only reported, but the line is used up all the same. That is why
    // the next check complains about "2 Failed" and not "1 Failed".
    EXPECT_FALSE(body.readCheck("0 Successful", false));
    try {
        body.readCheck("0 Successful", true);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(),
                     "readCheck -- HTTP response body does not match -- expected: 0 Successful actual: 2 Failed");
    }
    std::string line;
    // The end of the stream completes a line that has no line end.
    body.readString(line);
    EXPECT_EQ(line, "last");
    EXPECT_TRUE(body.atEnd());
    // The end shows: no endless run of empty lines.
    try {
        body.readString(line);
        FAIL() << "read past the end";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "readString -- read past the end of the response body");
    }
}

TEST(HttpResponseBody, ContentLengthEndsTheBody)
{
    {
        // The body ends at its length, whether or not the peer closes.
        Pair p;
        CTCPStream stream(p.client());
        CHTTPResponse response(stream);
        // "ab\r\n" and "cd\r\n" are 4 bytes each, 8 in total. The peer stays open, so atEnd can
        // only come from the count.
        p.send("HTTP/1.0 200 OK\r\nContent-Length: 8\r\n\r\nab\r\ncd\r\n");
        CHTTPResponseBody body = response.beginBody(10000);
        std::string line;
        body.readString(line);
        EXPECT_EQ(line, "ab");
        EXPECT_FALSE(body.atEnd());
        body.readString(line);
        EXPECT_EQ(line, "cd");
        EXPECT_TRUE(body.atEnd());
        EXPECT_THROW(body.readString(line), std::runtime_error);
    }
    {
        Pair p;
        CTCPStream stream(p.client());
        CHTTPResponse response(stream);
        // Only 4 of the promised 20 bytes arrive. The complete line "abc" is still handed out; the
        // shortfall shows on the next read.
        p.send("HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\nabc\n");
        p.hangUp();
        CHTTPResponseBody body = response.beginBody(10000);
        std::string line;
        body.readString(line);
        EXPECT_EQ(line, "abc");
        try {
            body.readString(line);
            FAIL() << "a short body read as complete";
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), "readString -- connection closed after 4 of 20 body bytes");
        }
    }
}

TEST(HttpLive, PythonHttpServer)
{
    // Declared before the server, so the directory is removed after the child object is gone.
    tlstest::TempDir dir;
    // 13 bytes and 4 bytes make the 17 expected as Content-Length below.
    tlstest::writeFile(dir.file("doc.txt"), "0 Successful\nk=v\n");
    // Port 0 lets the system choose a free one. The "-u" turns off output buffering, so the line
    // that names the port can be read at once.
    tlstest::Child server({"python3", "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                           dir.path()});
    const std::string port = server.waitFor("port ([0-9]+)");
    if (port.empty())
        FAIL() << "python3 http.server did not start: " << server.output();
    CTCPSocket socket(true);
    ASSERT_TRUE(socket.connect("127.0.0.1", static_cast<uint16_t>(std::stoi(port)), 10000));
    CTCPStream stream(&socket);
    CHTTPRequest request("127.0.0.1", CHTTPRequest::GET_1_0, "/doc.txt");
    // Sends "/doc.txt?lang=en"; the server drops the query when it looks up the file.
    request.setParameter("lang", "en");
    CHTTPResponse response = request.beginResponse(stream);
    ASSERT_TRUE(response.waitForHeaders(20000));
    EXPECT_EQ(response.getStatusCode(), 200);
    EXPECT_EQ(response.getHeader("content-length"), "17");
    CHTTPResponseBody body = response.beginBody();
    EXPECT_TRUE(body.readCheck("0 Successful", true));
    StringMap map;
    body.readMap(map);
    // Indexing adds an empty entry for an absent key, so a missing "k" shows as a failed
    // comparison.
    EXPECT_EQ(map["k"], "v");
}

}  // namespace
