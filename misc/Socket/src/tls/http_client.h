// A minimal HTTP/1.x client over a socket the caller has connected: a
// request builder, a step-by-step response parser and a line-wise body
// reader. Nothing here connects, resolves or closes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>
#include <utility>

#include "misc/Socket/src/tls/CTCPStream.h"
#include "misc/util/escaped_map.h"

class CHTTPResponse;

// Every byte outside the RFC 3986 unreserved set becomes %XX (upper case).
std::string urlEncode(const std::string& text);

class CHTTPRequest {
public:
    enum Method : int32_t {
        CONNECT = 0,
        GET_1_0 = 1,
        HEAD_1_0 = 2,
        GET_1_1 = 4,
        HEAD_1_1 = 5,
    };
    // Lower-case name -> (name as given, value).
    typedef std::map<std::string, std::pair<std::string, std::string>> HeaderMap;

    CHTTPRequest(const std::string& host, Method method, const std::string& uri);
    virtual ~CHTTPRequest();

    // An empty value removes the header. Names and values holding CR, LF or
    // NUL are refused: they would let a caller's text add lines.
    void setHeader(const std::string& name, const std::string& value);
    void setParameter(const std::string& key, const std::string& value);
    bool hasHeader(const std::string& name) const;

    void writeRequest(CTCPStream& stream);
    CHTTPResponse beginResponse(CTCPStream& stream);

    const HeaderMap& getHeaders() const { return headers; }

    // Open to callers that insert a whole map at once; values are encoded.
    std::map<std::string, std::string> parameters;

private:
    std::string buildQuery() const;

    std::string host;
    Method method;
    std::string uri;
    HeaderMap headers;
};

class CHTTPResponse {
public:
    enum State : int32_t { WAIT_STATUS = 0, READ_HEADERS = 1, READ_BODY = 2, DONE = 3 };
    enum DataKind : int32_t { STATUS = 0, HEADERS = 1, BODY = 2 };

    // Bounds on what a peer may send before the body.
    static constexpr size_t kMaxLineLength = 8192;
    static constexpr size_t kMaxHeaderLines = 100;
    // Default limit of beginBody and of each body line read.
    static constexpr int64_t kDefaultTimeoutMs = 30000;

    explicit CHTTPResponse(const CTCPStream& stream);
    CHTTPResponse(const CHTTPResponse& other) = default;
    virtual ~CHTTPResponse();

    int32_t getStatusCode() const;
    std::string getHeader(const std::string& name) const;
    bool dataReceived(int32_t kind) const;
    // Waits at most timeoutMs (0: only what is already there; negative:
    // without end) and parses at most one step. A line that is cut short by
    // the limit is kept and finished by a later call.
    bool checkForData(int64_t timeoutMs);
    // Repeats checkForData until the data kind is there or the limit has
    // passed. 0 takes only what has already arrived; negative has no limit.
    bool wait(int32_t kind, int64_t timeoutMs);
    bool waitForHeaders(int64_t timeoutMs);
    // Waits at most timeoutMs for the header block, then reads the body.
    class CHTTPResponseBody beginBody(int64_t timeoutMs = kDefaultTimeoutMs);

    State getState() const { return state; }
    int64_t getContentLength() const { return contentLength; }
    int64_t getBodyBytesRead() const { return bodyBytes; }
    const CHTTPRequest::HeaderMap& getHeaders() const { return headers; }

private:
    void parseStatusLine(const std::string& line);
    void parseHeaderLine(const std::string& line);
    void checkContentLength();

    CTCPStream stream;
    int32_t statusCode = 0;
    CHTTPRequest::HeaderMap headers;
    // Only the count matters: it decides completion by Content-Length.
    int64_t bodyBytes = 0;
    int64_t contentLength = -1;
    std::string lastHeaderKey;
    State state = WAIT_STATUS;
    std::string pendingLine;
    size_t headerLines = 0;
    // The value of each Content-Length line, checked when the headers end.
    std::vector<std::string> contentLengthValues;
};

class CHTTPResponseBody {
public:
    // Longest body line accepted.
    static constexpr size_t kMaxLineLength = 1 << 20;

    // contentLength: the body's length, or -1 when it runs to the end of the
    // stream. A stream that ends before that length is an error.
    explicit CHTTPResponseBody(const CTCPStream& stream, int64_t timeoutMs = CHTTPResponse::kDefaultTimeoutMs,
                               int64_t contentLength = -1);
    virtual ~CHTTPResponseBody();

    void readString(std::string& text);
    void readMap(StringMap& map);
    bool readCheck(const std::string& expected, bool throwOnMismatch);

    // Limit for each line read; negative waits without end.
    void setTimeout(int64_t ms) { timeoutMs = ms; }
    // True once the last line of the body has been read; a read after that
    // fails instead of giving empty lines.
    bool atEnd() const { return ended; }

private:
    void readBodyLine(const char* operation, std::string& line);

    CTCPStream stream;
    int64_t timeoutMs;
    int64_t contentLength;
    int64_t consumed = 0;
    bool ended;
};
