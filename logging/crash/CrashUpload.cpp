/*
 * Builds a crash report as one multipart body and posts it once over a verified TLS connection.
 * The body builder reads the files first, because a file that is unreadable or too large is
 * recorded as an information entry, and then puts the information parts in front of the file
 * parts. The posting code sends the request, reads the reply line by line up to the blank line and
 * keeps the status code. It reports failures through the result fields, whereas drawing a boundary
 * can throw.
 */
#include "logging/crash/CrashUpload.h"

#include "logging/blog.h"
#include "logging/crash/ACrashDump.h"
#include "misc/Socket/src/tls/COpenSSLSocket.h"
#include "misc/Socket/src/tls/CTCPStream.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <openssl/rand.h>
#include <stdexcept>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

constexpr size_t kMaxReplyHeader = 64 * 1024;
constexpr size_t kMaxReplyLine = 1023;

// Appends to out, so the caller passes an empty string. On failure err holds the errno value,
// saved before close can change it; a read error also gives false, with the bytes read so far left
// in out. Once fdopen succeeds, fclose closes the descriptor too.
bool readWholeFile(const std::string& path, std::string& out, int& err)
{
    // No links: the path was checked, and must not be swapped under us.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        err = errno;
        return false;
    }
    FILE* f = fdopen(fd, "rb");
    if (!f) {
        err = errno;
        ::close(fd);
        return false;
    }
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0)
        out.append(buf, n);
    err = ferror(f) ? errno : 0;
    fclose(f);
    return err == 0;
}

bool contains(const std::string& haystack, const std::string& needle)
{
    return haystack.find(needle) != std::string::npos;
}

void setIoTimeout(int fd, int ms)
{
    // Splits the milliseconds into whole seconds and microseconds: 1500 gives 1 and 500000.
    timeval tv{};
    tv.tv_sec = ms / 1000;
    tv.tv_usec = (ms % 1000) * 1000;
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
}

void logReplyLine(const std::string& line)
{
    if (line.rfind("VX-", 0) == 0 || line.rfind("QS-", 0) == 0 || line.rfind("HTTP", 0) == 0)
        BLOG_PRINTF(BC_NONE, BL_ERROR, "CrashDump response: %s\n", line.c_str());
}

// Returns 0 for anything that is not a status line. For "HTTP/1.1 200 OK" the space is at 8 and
// the digits are at 9 to 11, so at least 12 characters are needed; code grows 2, 20, 200.
int parseStatus(const std::string& line)
{
    // "HTTP/1.x NNN reason"
    if (line.rfind("HTTP/", 0) != 0)
        return 0;
    size_t sp = line.find(' ');
    if (sp == std::string::npos || line.size() < sp + 4)
        return 0;
    int code = 0;
    for (size_t i = sp + 1; i < sp + 4; ++i) {
        if (line[i] < '0' || line[i] > '9')
            return 0;
        code = code * 10 + (line[i] - '0');
    }
    return code;
}

} // namespace

std::string makeCrashBoundary()
{
    unsigned char rnd[16];
    if (RAND_bytes(rnd, sizeof rnd) != 1)
        throw std::runtime_error("makeCrashBoundary -- no random bytes");
    static const char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : rnd) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string buildCrashReportBody(const std::string& boundary, ACrashDump& dump, bool* boundaryClash)
{
    const std::string delimiter = "--" + boundary;
    bool clash = false;
    BLOG_PRINTF(BC_NONE, BL_INFO, "------------ BEGIN CRASHDUMP ------------\n");
    std::string fileParts;
    int index = 0;
    for (const auto& [name, path] : dump.files) {
        // The index counts skipped files as well, so if the second of three cannot be read, the
        // parts are named FILE0 and FILE2.
        const int i = index++;
        std::string content;
        int err = 0;
        if (!readWholeFile(path, content, err)) {
            dump.setInfo(name, "open failed, error = " + std::to_string(err) + " -- " + path);
            continue;
        }
        BLOG_PRINTF(BC_NONE, BL_INFO, "FILE%d=%s  (%d)\n", i, path.c_str(), static_cast<int>(content.size()));
        // The parts built so far count whole, headers included.
        if (fileParts.size() + content.size() > kCrashReportFileLimit) {
            BLOG_PRINTF(BC_NONE, BL_INFO, " TOO BIG, SKIPPED\n");
            // Only this file is dropped; a later, smaller one may still fit.
            dump.setInfo(name, std::to_string(content.size()) + " too big, skipped");
            continue;
        }
        clash = clash || contains(content, boundary) || contains(name, boundary);
        fileParts += delimiter + "\r\nContent-Disposition: form-data; name=\"FILE" + std::to_string(i) +
                     "\"; filename=\"" + name + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
        fileParts += content;
        fileParts += "\r\n";
    }
    fileParts += delimiter + "--\r\n";

    std::string body;
    for (const auto& [key, value] : dump.info) {
        // Checked after the file loop, so the notes added there are included.
        clash = clash || contains(key, boundary) || contains(value, boundary);
        body += delimiter + "\r\nContent-Disposition: form-data; name=\"" + key + "\"\r\n\r\n" + value + "\r\n";
        BLOG_PRINTF(BC_NONE, BL_INFO, "%s=%s\n", key.c_str(), value.c_str());
    }
    BLOG_PRINTF(BC_NONE, BL_INFO, "------------  END  CRASHDUMP ------------\n");
    if (boundaryClash)
        *boundaryClash = clash;
    return body + fileParts;
}

HttpsPostResult httpsPostRequest(const std::string& host, int port, const std::string& headers,
                                 const std::string& body, const HttpsPostOptions& options)
{
    HttpsPostResult result;
    try {
        CTCPSSLClientSocket socket;
        // The server must prove its name: system trust store, SNI, host check.
        socket.setVerifyPeer(true);
        socket.setUseSystemTrust(true);
        if (!options.trustFile.empty())
            socket.trustedCertificatesFile = options.trustFile;
        socket.setHandshakeTimeout(options.handshakeTimeoutMs);
        // The range is tested before the cast, which would otherwise wrap: 65979 would become port
        // 443.
        if (port <= 0 || port > 65535 ||
            !socket.connect(host, static_cast<uint16_t>(port), static_cast<uint32_t>(options.connectTimeoutMs)))
            return result;
        result.connected = true;
        setIoTimeout(socket.getHandle(true), options.ioTimeoutMs);

        // Each line in headers must end with CRLF, since the one added here makes the blank line.
        // No Content-Length is added, so that is left to the caller.
        const std::string request = "POST / HTTP/1.0\r\nHost: " + host + "\r\n" + headers + "\r\n" + body;
        int error = 0;
        const int written = socket.write(CTCPSocket::WaitAll, request.data(), static_cast<int>(request.size()), error);
        // A short write counts as failure: written stays false, and so does success().
        if (written != static_cast<int>(request.size())) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "HttpsPost error %d\n", error);
            socket.close();
            return result;
        }
        result.written = true;

        // The reply is read only up to its header block, within one limit.
        CTCPStream stream(&socket);
        // One deadline covers the whole header block, so a server that sends a few bytes at a time
        // cannot keep extending the wait.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(options.ioTimeoutMs);
        std::string pending;
        size_t total = 0;
        bool first = true;
        bool done = false;
        while (!done) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  deadline - std::chrono::steady_clock::now()).count();
            if (left <= 0 || !stream.dataAvailable(left))
                break;
            char buf[2048];
            const int n = stream.read(CTCPSocket::WaitSome, buf, sizeof buf);
            if (n < 0)
                break;
            if (n == 0)
                continue;
            total += static_cast<size_t>(n);
            pending.append(buf, static_cast<size_t>(n));
            size_t nl;
            // pending keeps an unfinished line between reads: "HTTP/1.1 20" followed by "0 OK" and
            // a line end still yields one line with status 200.
            while ((nl = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, nl);
                pending.erase(0, nl + 1);
                if (!line.empty() && line.back() == '\r')
                    line.pop_back();
                if (line.size() > kMaxReplyLine)
                    line.resize(kMaxReplyLine);
                // The blank line ends the headers; the break leaves the inner loop and done ends
                // the outer one.
                if (line.empty()) {
                    done = true;
                    break;
                }
                // Only the first line can set the status; a later one that starts with "HTTP" is
                // logged but not parsed.
                if (first)
                    result.status = parseStatus(line);
                first = false;
                logReplyLine(line);
            }
            if (total > kMaxReplyHeader)
                break;
        }
        socket.close();
    } catch (const std::exception& e) {
        // Fields set before the exception keep their values, so the caller can still see how far
        // the request got.
        BLOG_PRINTF(BC_NONE, BL_ERROR, "HttpsPost: exception -- %s\n", e.what());
    }
    return result;
}

bool HttpsPost(const std::string& host, int port, const std::string& headers, const std::string& body)
{
    return httpsPostRequest(host, port, headers, body).success();
}
