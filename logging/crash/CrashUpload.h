// The crash report upload: one multipart/form-data body, posted once with
// HTTP/1.0 over a verified TLS connection.
#pragma once

#include <string>

class ACrashDump;

// Largest total of file bytes in one report.
constexpr size_t kCrashReportFileLimit = 8388608;

// 32 random hexadecimal digits.
std::string makeCrashBoundary();

// Information parts (in key order), then file parts (in name order, each
// within the file limit), then the closing delimiter. Files that cannot be
// read or do not fit are noted in the dump's info under their name.
// boundaryClash (optional) is set when the boundary text occurs in any
// value or file; the caller then draws another one.
std::string buildCrashReportBody(const std::string& boundary, ACrashDump& dump, bool* boundaryClash = nullptr);

struct HttpsPostOptions {
    // Extra trust besides the system store (tests, private servers).
    std::string trustFile;
    int connectTimeoutMs = 20000;
    int handshakeTimeoutMs = 20000;
    // Bounds every write and the wait for the reply's header block.
    int ioTimeoutMs = 30000;
};

struct HttpsPostResult {
    bool connected = false;
    bool written = false;
    int status = 0;  // 0 when no status line arrived
    bool success() const { return written && status >= 200 && status <= 299; }
};

// "POST / HTTP/1.0", Host, the given header lines, a blank line and the
// body. The server's certificate and name are checked (SNI is sent). The
// status line and "VX-"/"QS-" lines of the reply are logged.
HttpsPostResult httpsPostRequest(const std::string& host, int port, const std::string& headers,
                                 const std::string& body, const HttpsPostOptions& options = HttpsPostOptions());

// True only when the server answered with a 2xx status.
bool HttpsPost(const std::string& host, int port, const std::string& headers, const std::string& body);
