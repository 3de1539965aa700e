#include "misc/Socket/src/tls/http_client.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <stdexcept>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"

#define HTTP_TRACE(name, level)       \
    static int httpTraceCounter_ = 0; \
    BlogTrace httpTrace_(&httpTraceCounter_, name, BC_SOCK_HTTP, level)

namespace {

[[noreturn]] void fail(const char* operation, const std::string& detail)
{
    throw std::runtime_error(std::string(operation) + " -- " + detail);
}

bool hasLineBreakOrNul(const std::string& text)
{
    return text.find_first_of(std::string("\r\n\0", 3)) != std::string::npos;
}

enum class LineStatus { Complete, EndOfStream, TimedOut, TooLong };

// Readable within ms (negative: without end), counting TLS data that is
// already decrypted. poll rather than a waiter: this runs once per byte.
bool waitReadable(CTCPSocket* socket, int64_t ms)
{
    if (socket->hasPendingData())
        return true;
    pollfd p{};
    p.fd = socket->getHandle(true);
    // Acknowledge at once while waiting for a response: a peer with Nagle
    // on that still has a segment unacknowledged (a TLS 1.3 session ticket,
    // say) holds its small answer until this side's delayed acknowledgement
    // (about 40 ms). Harmless on anything but TCP.
    const int on = 1;
    (void)::setsockopt(p.fd, IPPROTO_TCP, TCP_QUICKACK, &on, sizeof on);
    p.events = POLLIN;
    const int limit = ms < 0 ? -1 : static_cast<int>(std::min<int64_t>(ms, INT_MAX));
    const int r = ::poll(&p, 1, limit);
    if (r < 0 && errno != EINTR)
        fail("waitReadable", std::string("poll failed -- ") + std::strerror(errno));
    return r > 0;
}

// Appends to line up to a LF (dropped, with a CR before it), one byte per
// read so nothing after the line leaves the socket. The whole call takes at
// most timeoutMs (0: only bytes already there; negative: no limit); an
// unfinished line stays in `line` for the next call.
LineStatus readLineBounded(CTCPSocket* socket, std::string& line, size_t maxLength, int64_t timeoutMs,
                           int64_t* consumed = nullptr)
{
    const int64_t start = clocks::monotonicMs();
    for (;;) {
        char c = 0;
        int err = 0;
        const int n = socket->read(CTCPSocket::WaitNone, &c, 1, err);
        if (n == 1 && consumed)
            ++*consumed;
        if (n == 1) {
            if (c == '\n') {
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                return LineStatus::Complete;
            }
            if (line.size() > maxLength)  // one spare byte for a CR
                return LineStatus::TooLong;
            line.push_back(c);
            continue;
        }
        if (n < 0 || err != 0)
            return LineStatus::EndOfStream;
        int64_t left = -1;
        if (timeoutMs >= 0) {
            left = timeoutMs - (clocks::monotonicMs() - start);
            if (left <= 0)
                return LineStatus::TimedOut;
        }
        if (!waitReadable(socket, left) && timeoutMs >= 0 && clocks::monotonicMs() - start >= timeoutMs)
            return LineStatus::TimedOut;
    }
}

// The elements of a comma-separated header value, trimmed, lower case.
std::vector<std::string> listElements(const std::string& value)
{
    std::vector<std::string> out;
    std::string rest = value;
    for (;;) {
        const size_t comma = rest.find(',');
        std::string element = rest.substr(0, comma);
        trim(element);
        if (!element.empty())
            out.push_back(toLowerCopy(element));
        if (comma == std::string::npos)
            return out;
        rest.erase(0, comma + 1);
    }
}

// "HTTP/1." digit, a blank, three digits, then the end or a blank.
bool validStatusLine(const std::string& line)
{
    auto digit = [&](size_t i) { return i < line.size() && line[i] >= '0' && line[i] <= '9'; };
    return line.compare(0, 7, "HTTP/1.") == 0 && digit(7) && line.size() >= 12 && line[8] == ' ' && digit(9) &&
           digit(10) && digit(11) && (line.size() == 12 || line[12] == ' ');
}

}  // namespace

std::string urlEncode(const std::string& text)
{
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
            c == '_' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

// ---- CHTTPRequest -------------------------------------------------------------

namespace {

// The Host line's form of a host: an IPv6 literal in brackets, its zone's
// "%" as "%25" (RFC 9110, RFC 6874); names and IPv4 as they are.
std::string hostLineText(const std::string& host)
{
    const std::string address = host.substr(0, host.find('%'));
    in6_addr parsed{};
    if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1)
        return host;
    const std::string zone = address.size() < host.size() ? "%25" + host.substr(address.size() + 1) : "";
    return "[" + address + zone + "]";
}

} // namespace

CHTTPRequest::CHTTPRequest(const std::string& hostText, Method m, const std::string& uriText)
    : host(hostText), method(m), uri(uriText)
{
    HTTP_TRACE("CHTTPRequest", BL_DBG2);
    if (host.empty())
        fail("CHTTPRequest", "hostname not set");
    if (uri.empty())
        fail("CHTTPRequest", "URI not set");
    if (hasLineBreakOrNul(host))
        fail("CHTTPRequest", "hostname contains CR, LF or NUL");
    if (hasLineBreakOrNul(uri))
        fail("CHTTPRequest", "URI contains CR, LF or NUL");
    setHeader("host", hostLineText(host));
}

CHTTPRequest::~CHTTPRequest()
{
    HTTP_TRACE("~CHTTPRequest", BL_DBG2);
}

void CHTTPRequest::setHeader(const std::string& name, const std::string& value)
{
    HTTP_TRACE("setHeader", BL_DBG2);
    if (hasLineBreakOrNul(name) || hasLineBreakOrNul(value))
        fail("setHeader", "header contains CR, LF or NUL: " + name);
    std::string key = name;
    toLower(key);
    if (value.empty()) {
        headers.erase(key);
        return;
    }
    headers[key] = std::make_pair(name, value);
}

void CHTTPRequest::setParameter(const std::string& key, const std::string& value)
{
    if (key.empty())
        fail("setParameter", "key cannot be empty");
    parameters[key] = value;
}

bool CHTTPRequest::hasHeader(const std::string& name) const
{
    return headers.count(name) != 0;
}

std::string CHTTPRequest::buildQuery() const
{
    if (parameters.empty())
        return std::string();
    std::string query = uri.find('?') != std::string::npos ? "&" : "?";
    bool first = true;
    for (const auto& [key, value] : parameters) {
        if (!first)
            query += "&";
        first = false;
        query += urlEncode(key);
        query += "=";
        query += urlEncode(value);
    }
    return query;
}

void CHTTPRequest::writeRequest(CTCPStream& stream)
{
    HTTP_TRACE("writeRequest", BL_DBG2);
    const std::string query = buildQuery();
    std::string line;
    switch (method) {
    case CONNECT:
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG1, "writing request: CONNECT %s%s HTTP/1.1\n", uri.c_str(), query.c_str());
        line = "CONNECT " + uri + query + " HTTP/1.1\r\n";
        break;
    case GET_1_1:
    case HEAD_1_1: {
        const char* text = method == GET_1_1 ? "GET" : "HEAD";
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG1, "writing request: %s %s%s HTTP/1.1\n", text, uri.c_str(), query.c_str());
        line = std::string(text) + " " + uri + query + " HTTP/1.1\r\n";
        if (!hasHeader("connection"))
            setHeader("connection", "close");
        break;
    }
    case GET_1_0:
    case HEAD_1_0: {
        const char* text = method == GET_1_0 ? "GET" : "HEAD";
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG1, "writing request: %s %s%s HTTP/1.0\n", text, uri.c_str(), query.c_str());
        line = std::string(text) + " " + uri + query + " HTTP/1.0\r\n";
        break;
    }
    default:
        fail("writeRequest", "internal error -- unimplemented method: " + std::to_string(static_cast<int32_t>(method)));
    }
    stream.write(line);
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG1, "writing headers\n");
    for (const auto& entry : headers) {
        const auto& [name, value] = entry.second;
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "writing header: %s: %s\n", name.c_str(), value.c_str());
        stream.write(name + ": " + value + "\r\n");
    }
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "writing end of header marker\n");
    stream.write(std::string("\r\n"));
}

CHTTPResponse CHTTPRequest::beginResponse(CTCPStream& stream)
{
    HTTP_TRACE("beginResponse", BL_DBG2);
    writeRequest(stream);
    return CHTTPResponse(stream);
}

// ---- CHTTPResponse ------------------------------------------------------------

CHTTPResponse::CHTTPResponse(const CTCPStream& s) : stream(s)
{
    HTTP_TRACE("CHTTPResponse", BL_DBG2);
}

CHTTPResponse::~CHTTPResponse()
{
    HTTP_TRACE("~CHTTPResponse", BL_DBG2);
}

int32_t CHTTPResponse::getStatusCode() const
{
    HTTP_TRACE("getStatusCode", BL_DBG2);
    return statusCode;
}

std::string CHTTPResponse::getHeader(const std::string& name) const
{
    HTTP_TRACE("getHeader", BL_DBG2);
    const auto it = headers.find(toLowerCopy(name));
    return it == headers.end() ? std::string() : it->second.second;
}

bool CHTTPResponse::dataReceived(int32_t kind) const
{
    HTTP_TRACE("dataReceived", BL_DBG3);
    switch (kind) {
    case STATUS:
        return state > WAIT_STATUS;
    case HEADERS:
        return state > READ_HEADERS;
    case BODY:
        return state == DONE;
    default:
        return false;
    }
}

void CHTTPResponse::parseStatusLine(const std::string& statusLine)
{
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG3, "read HTTP response status line: '%s'\n", statusLine.c_str());
    if (!validStatusLine(statusLine))
        fail("checkForData", "invalid response status line");
    state = READ_HEADERS;
    std::string rest = statusLine;
    const std::string version = popToken(rest, ' ');
    const std::string status = popToken(rest, ' ');
    const int64_t code = stringToLong(status);
    statusCode = (code < INT32_MIN || code > INT32_MAX) ? 0 : static_cast<int32_t>(code);
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "parsed HTTP response into '%s' '%u' '%s'\n", version.c_str(),
                static_cast<unsigned>(statusCode), rest.c_str());
    if (statusCode == 204 || statusCode == 304)
        contentLength = 0;
}

void CHTTPResponse::parseHeaderLine(const std::string& headerLine)
{
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG3, "read HTTP response header line: '%s'\n", headerLine.c_str());
    if (headerLine[0] == ' ' || headerLine[0] == '\t') {
        std::string text = headerLine;
        trim(text);
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "continuing HTTP header '%s': '%s'\n", lastHeaderKey.c_str(),
                    text.c_str());
        headers[lastHeaderKey].second += text;
        if (lastHeaderKey == "content-length" && !contentLengthValues.empty())
            contentLengthValues.back() += text;
    } else {
        std::string value = headerLine;
        std::string name = popToken(value, ':');
        trim(name);
        trim(value);
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "parsed HTTP header into '%s': '%s'\n", name.c_str(), value.c_str());
        lastHeaderKey = toLowerCopy(name);
        headers[lastHeaderKey] = std::make_pair(name, value);
        if (lastHeaderKey == "content-length")
            contentLengthValues.push_back(value);
    }
    // Folded lines count with the whole value they belong to. Content-Length
    // takes effect when the header block ends.
    const std::string& value = headers[lastHeaderKey].second;
    if (lastHeaderKey == "transfer-encoding") {
        const std::vector<std::string> codings = listElements(value);
        if (std::find(codings.begin(), codings.end(), "chunked") != codings.end())
            fail("checkForData", "Transfer-Encoding: chunked is NOT supported");
    }
}

// Every Content-Length line, and every element of a list in one, must be
// digits, and all must agree; anything else leaves the body's end unknown.
void CHTTPResponse::checkContentLength()
{
    if (contentLengthValues.empty() || statusCode == 204 || statusCode == 304)
        return;
    int64_t agreed = -1;
    for (const std::string& line : contentLengthValues) {
        std::vector<std::string> elements = listElements(line);
        if (elements.empty())
            fail("checkForData", "invalid Content-Length: '" + line + "'");
        for (const std::string& element : elements) {
            if (element.size() > 18 || element.find_first_not_of("0123456789") != std::string::npos)
                fail("checkForData", "invalid Content-Length: '" + line + "'");
            const int64_t n = std::stoll(element);
            if (agreed >= 0 && n != agreed)
                fail("checkForData", "conflicting Content-Length values");
            agreed = n;
        }
    }
    contentLength = agreed;
}

bool CHTTPResponse::checkForData(int64_t timeoutMs)
{
    HTTP_TRACE("checkForData", BL_DBG2);
    if (state == DONE)
        return true;
    if (state == READ_BODY) {
        if (!stream.dataAvailable(timeoutMs))
            return false;
        BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG3, "parsing request -- response state: %d\n", state);
        char buffer[4096];
        const int32_t n = stream.read(CTCPSocket::WaitNone, buffer, sizeof buffer);
        if (n < 0) {
            if (contentLength > 0 && bodyBytes < contentLength)
                fail("checkForData", "connection closed after " + std::to_string(bodyBytes) + " of " +
                                         std::to_string(contentLength) + " body bytes");
            BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "HTTP response body complete (EOF)\n");
            state = DONE;
        } else {
            BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG3, "read HTTP body: '%.*s'\n", n, buffer);
            bodyBytes += n;
            if (contentLength > 0 && bodyBytes >= contentLength) {
                BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "HTTP response body complete (CL)\n");
                state = DONE;
            }
        }
        return true;
    }

    const LineStatus status = readLineBounded(stream.getSocket(), pendingLine, kMaxLineLength, timeoutMs);
    if (status == LineStatus::TimedOut)
        return false;
    if (status == LineStatus::TooLong)
        fail("checkForData", "response line longer than " + std::to_string(kMaxLineLength) + " bytes");
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG3, "parsing request -- response state: %d\n", state);
    std::string line;
    line.swap(pendingLine);
    const bool endOfStream = status == LineStatus::EndOfStream;

    if (state == WAIT_STATUS) {
        if (line.empty())
            fail("checkForData", "invalid response status line");
        parseStatusLine(line);
        return true;
    }
    // A header block must end with its blank line; a peer that leaves
    // before it sent a truncated response.
    if (endOfStream)
        fail("checkForData", "connection closed before the end of the headers");
    if (line.empty()) {
        checkContentLength();
        if (contentLength != 0) {
            bodyBytes = 0;
            state = READ_BODY;
        } else {
            state = DONE;
        }
        return true;
    }
    if (++headerLines > kMaxHeaderLines)
        fail("checkForData", "more than " + std::to_string(kMaxHeaderLines) + " header lines");
    parseHeaderLine(line);
    return true;
}

bool CHTTPResponse::wait(int32_t kind, int64_t timeoutMs)
{
    HTTP_TRACE("wait", BL_DBG2);
    if (dataReceived(kind))
        return true;
    if (blogEnabled(BC_SOCK_HTTP, BL_DBG3)) {
        const std::string limit = timeoutMs < 0 ? std::string("infinite") : std::to_string(timeoutMs);
        blogPrintf(BC_SOCK_HTTP, BL_DBG3, "waiting for response -- timeout: %s data: %s\n", limit.c_str(),
                   std::to_string(kind).c_str());
    }
    if (kind < STATUS || kind > BODY)
        return false;
    const int64_t start = clocks::monotonicMs();
    int64_t left = timeoutMs < 0 ? -1 : timeoutMs;
    while (!dataReceived(kind)) {
        const bool stepped = checkForData(left);
        if (timeoutMs < 0)
            continue;
        if (timeoutMs == 0) {
            if (!stepped)
                break;
            continue;
        }
        const int64_t elapsed = clocks::monotonicMs() - start;
        if (elapsed >= timeoutMs)
            break;
        left = timeoutMs - elapsed;
    }
    return dataReceived(kind);
}

bool CHTTPResponse::waitForHeaders(int64_t timeoutMs)
{
    HTTP_TRACE("waitForHeaders", BL_DBG2);
    return wait(HEADERS, timeoutMs);
}

CHTTPResponseBody CHTTPResponse::beginBody(int64_t timeoutMs)
{
    HTTP_TRACE("beginBody", BL_DBG2);
    if (!wait(HEADERS, timeoutMs))
        fail("beginBody", "timed out waiting for the response headers");
    return CHTTPResponseBody(stream, timeoutMs, contentLength);
}

// ---- CHTTPResponseBody --------------------------------------------------------

CHTTPResponseBody::CHTTPResponseBody(const CTCPStream& s, int64_t limitMs, int64_t length)
    : stream(s), timeoutMs(limitMs), contentLength(length), ended(length == 0)
{
    HTTP_TRACE("CHTTPResponseBody", BL_DBG2);
}

CHTTPResponseBody::~CHTTPResponseBody()
{
    HTTP_TRACE("~CHTTPResponseBody", BL_DBG2);
}

void CHTTPResponseBody::readBodyLine(const char* operation, std::string& line)
{
    line.clear();
    if (ended)
        fail(operation, "read past the end of the response body");
    const int64_t before = consumed;
    const LineStatus status = readLineBounded(stream.getSocket(), line, kMaxLineLength, timeoutMs, &consumed);
    if (status == LineStatus::TimedOut)
        fail(operation, "timed out reading the response body");
    if (status == LineStatus::TooLong)
        fail(operation, "response body line longer than " + std::to_string(kMaxLineLength) + " bytes");
    if (status == LineStatus::EndOfStream) {
        ended = true;
        if (contentLength > 0 && consumed < contentLength)
            fail(operation, "connection closed after " + std::to_string(consumed) + " of " +
                                std::to_string(contentLength) + " body bytes");
        if (consumed == before)
            fail(operation, "read past the end of the response body");
    } else if (contentLength >= 0 && consumed >= contentLength) {
        ended = true;
    }
}

void CHTTPResponseBody::readString(std::string& text)
{
    HTTP_TRACE("readString", BL_DBG2);
    readBodyLine("readString", text);
}

void CHTTPResponseBody::readMap(StringMap& map)
{
    HTTP_TRACE("readMap", BL_DBG2);
    std::string line;
    readBodyLine("readMap", line);
    BLOG_PRINTF(BC_SOCK_HTTP, BL_DBG2, "unpacking %lu bytes: %s\n", static_cast<unsigned long>(line.size()),
                line.c_str());
    escapedStringToMap(line, map, 0);
}

bool CHTTPResponseBody::readCheck(const std::string& expected, bool throwOnMismatch)
{
    HTTP_TRACE("readCheck", BL_DBG2);
    std::string line;
    readBodyLine("readCheck", line);
    if (line == expected)
        return true;
    if (throwOnMismatch)
        fail("readCheck", "HTTP response body does not match -- expected: " + expected + " actual: " + line);
    return false;
}
