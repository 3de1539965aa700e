/*
 * Carries finished messages to streams, syslog, log files and UDP targets, and ends with a few
 * text and number helpers. Each write takes the outlet's own lock and sends either the whole line
 * or just the text, depending on includePrefix. A log file counts its bytes, and once the count
 * reaches the limit it asks the writer thread for a size check, which comes back through
 * checkSizeLimit and roll. UDP outlets are made through a factory pointer set during static
 * initialisation, and look up their host when the first message arrives.
 */
#include "logging/LogOutlet.h"

#include "logging/BlogCore.h"
#include "logging/BlogPlatform.h"
#include "logging/BlogRegistry.h"
#include "logging/BlogThread.h"
#include "misc/Socket/src/AddressList.h"
#include "misc/Socket/src/NetAddress.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/static_init.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <sys/stat.h>
#include <syslog.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <stdexcept>

// Null until registerFactory has run, so a caller has to test it first.
CUDPLogOutlet* (*blogUdpOutletFactory)(const std::string& target) = nullptr;

namespace {
// Remembers the log paths opened by this process, so that an outlet created again for the same
// file, after a configuration reload for example, does not wipe what was logged before. The set is
// never destroyed and stays usable during exit.
std::set<std::string>& openedLogPaths()
{
    static auto* paths = new std::set<std::string>;
    return *paths;
}

// Writes prefix and text as one block, or the coloured prefix and the text.
// A stream only this outlet uses is written without the stream's own lock:
// the outlet's lock already serialises it. Shared streams (standard output
// and error) keep their locking.
size_t putBytes(FILE* stream, const void* data, size_t length, bool ownStream)
{
    return ownStream ? fwrite_unlocked(data, 1, length, stream) : fwrite(data, 1, length, stream);
}

size_t writeMessage(FILE* stream, const BlogMessage& message, bool includePrefix, bool coloured, bool ownStream)
{
    if (!includePrefix)
        return putBytes(stream, message.text(), static_cast<size_t>(message.textLength), ownStream);
    if (coloured) {
        // One block as well: another outlet on the same stream (two sections
        // naming stderr) must not get between the prefix and the text.
        std::string line = blogColorPrefix(message);
        line.append(message.text(), static_cast<size_t>(message.textLength));
        return putBytes(stream, line.data(), line.size(), ownStream);
    }
    return putBytes(stream, message.line(), message.lineLength(), ownStream);
}

// A directory that others may write into (sticky or world-writable): there a
// log file is never opened through a symbolic link.
bool inSharedDirectory(const std::string& path)
{
    const size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string(".") : path.substr(0, slash + 1);
    struct stat st {};
    // A directory that cannot be examined is treated as shared, which is the stricter choice.
    if (stat(dir.c_str(), &st) != 0)
        return true;
    return (st.st_mode & (S_ISVTX | S_IWOTH)) != 0;
}

// Opens a log file: created 0600 (0640 with a configured group), never made
// wider, no symbolic link followed in shared directories.
FILE* openLogStream(const std::string& path, bool readWrite, bool truncate, gid_t group, int& error)
{
    // The read-write form lacks O_CREAT, so it works on an existing file only; the append form
    // creates the file, and O_APPEND puts each write at the current end.
    int flags = O_CLOEXEC | (readWrite ? O_RDWR : (O_WRONLY | O_APPEND | O_CREAT));
    if (truncate)
        flags |= O_TRUNC;
    if (inSharedDirectory(path))
        flags |= O_NOFOLLOW;
    const bool withGroup = group != static_cast<gid_t>(-1);
    const int fd = open(path.c_str(), flags, withGroup ? 0640 : 0600);
    if (fd < 0) {
        error = errno;
        return nullptr;
    }
    if (withGroup) {
        struct stat st {};
        // Only a regular file owned by the effective user has its group changed, so devices and
        // files of other users keep theirs.
        if (fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid()) {
            // The mode follows only after the group change has worked, or the file's former group
            // would gain read access. fchmod is needed because the umask may have narrowed the
            // mode given to open, and an existing file ignores that mode.
            if (fchown(fd, static_cast<uid_t>(-1), group) == 0)
                fchmod(fd, 0640);
        }
    }
    FILE* stream = fdopen(fd, readWrite ? "r+" : "a");
    if (!stream) {
        // errno is saved before close can change it; the descriptor is still ours because fdopen
        // took it over only on success.
        error = errno;
        close(fd);
        return nullptr;
    }
    // Full buffering means that lines reach the file when the buffer fills or at a flush, not at
    // each line end.
    setvbuf(stream, nullptr, _IOFBF, 65536);
    return stream;
}

void requestSizeCheck()
{
    if (CBlogThread* writer = blogWriterThread())
        writer->requestSizeCheck();
}
} // namespace

bool ALogOutlet::flushDue() { return flushDue(blogMonotonicSec()); }

// Returns true when a flush is due and then sets the next time. With an interval of 5, a call at
// second 100 that finds the time passed returns true and stores 105; calls up to 105 return false
// and one at 106 returns true. An interval of 0 makes every call return true, also several within
// one second.
bool ALogOutlet::flushDue(int64_t now)
{
    if (nextFlushTime < now) {
        nextFlushTime = now + flushInterval;
        return true;
    }
    return flushInterval == 0;
}

// ---- CFILELogOutlet ----

CFILELogOutlet::CFILELogOutlet(FILE* stream, const std::string& name, bool closeOnDestroy, int colourMode)
    : stream_(stream), name_(name), closeOnDestroy_(closeOnDestroy),
      coloured_(colourMode == 2 ? (stream && isatty(fileno(stream))) : colourMode == 1)
{
}

CFILELogOutlet::~CFILELogOutlet()
{
    if (!stream_)
        return;
    // The reset sequence keeps a terminal from staying in the colour of the last line.
    if (coloured_) {
        const std::string reset = blogColorReset();
        fwrite(reset.data(), 1, reset.size(), stream_);
    }
    // A stream that is not ours, such as standard error, is flushed but left open for its other
    // users.
    if (closeOnDestroy_)
        fclose(stream_);
    else
        fflush(stream_);
}

void CFILELogOutlet::write(int, const BlogMessage& message)
{
    if (!stream_)
        return;
    std::lock_guard<std::mutex> lock(outletLock_);
    writeMessage(stream_, message, includePrefix, coloured_, false);
    if (flushDue())
        fflush(stream_);
}

void CFILELogOutlet::flush()
{
    if (!stream_)
        return;
    std::lock_guard<std::mutex> lock(outletLock_);
    fflush(stream_);
}

// ---- CSyslogLogOutlet ----

int CSyslogLogOutlet::priorityOf(int level)
{
    // Indexed by level: 1 gives LOG_CRIT, 4 gives LOG_NOTICE, and 6 to 10 give LOG_DEBUG. Entry 0
    // just fills the place, as the range check below answers for levels outside 1 to 10.
    static const int severities[11] = {LOG_INFO, LOG_CRIT, LOG_ERR, LOG_WARNING, LOG_NOTICE, LOG_INFO,
                                       LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG, LOG_DEBUG};
    if (level < 1 || level > 10)
        return LOG_USER | LOG_INFO;
    return LOG_USER | severities[level];
}

void CSyslogLogOutlet::write(int level, const BlogMessage& message)
{
    const char* start = includePrefix ? message.line() : message.text();
    const int length = includePrefix ? static_cast<int>(message.lineLength()) : message.textLength;
    std::lock_guard<std::mutex> lock(outletLock_);
    // The message is passed as an argument and never as the format, so percent signs in it stay
    // plain text; the precision bounds the read, so no terminating null is needed.
    syslog(priorityOf(level), "%.*s", length, start);
}

// ---- CPathLogOutlet ----

CPathLogOutlet::CPathLogOutlet(const std::string& filePath, bool append, int colourMode, gid_t fileGroup)
    : path(filePath), fileGroup_(fileGroup)
{
    // An empty path is accepted and opens nothing: the outlet calls itself "bitbucket" and drops
    // its messages.
    if (path.empty())
        return;
    int error = 0;
    // A relative path counts from the directory at program start, so a later chdir does not move
    // the log: "logs/a.log" with "/srv/app/" gives "/srv/app/logs/a.log". The file is created
    // first because realpath fails for one that does not exist. If it still fails, the path
    // becomes empty and the constructor throws below.
    if (path[0] != '/') {
        path = blogStartDirectory() + path;
        if (FILE* created = openLogStream(path, false, false, fileGroup_, error))
            fclose(created);
        char resolved[PATH_MAX];
        path = realpath(path.c_str(), resolved) ? std::string(resolved) : std::string();
    }
    // Without append, only the first opening of a path in this process empties the file.
    const bool truncate = !append && openedLogPaths().count(path) == 0;
    error = 0;
    file_ = path.empty() ? nullptr : openLogStream(path, false, truncate, fileGroup_, error);
    if (!file_) {
        if (path.empty())
            error = ENOENT;
        throw std::runtime_error("error opening file: '" + path + "' -- " + std::to_string(error));
    }
    // Mode 2 colours the output only on a terminal, mode 1 does so in any case, and other values
    // turn colour off.
    coloured = colourMode == 2 ? isatty(fileno(file_)) != 0 : colourMode == 1;
    openedLogPaths().insert(path);
}

CPathLogOutlet::~CPathLogOutlet()
{
    if (!file_)
        return;
    if (coloured) {
        const std::string reset = blogColorReset();
        fwrite(reset.data(), 1, reset.size(), file_);
    }
    fclose(file_);
}

std::string CPathLogOutlet::description() { return file_ ? path : std::string("bitbucket"); }

int64_t CPathLogOutlet::openFileSize()
{
    if (!file_)
        return -1;
    // Buffered bytes are not in the file yet, so without the flush fstat would report too small a
    // size.
    fflush(file_);
    struct stat st {};
    if (fstat(fileno(file_), &st) != 0)
        return -1;
    return static_cast<int64_t>(st.st_size);
}

// Only the first letter of mode counts: 'r' opens an existing file for reading and writing,
// anything else opens for appending and creates the file if needed. The old stream is closed
// first, so after a failure file_ is null and write drops messages.
bool CPathLogOutlet::reopen(const char* mode, bool create)
{
    if (file_) {
        fclose(file_);
        file_ = nullptr;
    }
    (void)create;
    int error = 0;
    file_ = openLogStream(path, mode[0] == 'r', false, fileGroup_, error);
    return file_ != nullptr;
}

void CPathLogOutlet::write(int, const BlogMessage& message)
{
    std::lock_guard<std::mutex> lock(outletLock_);
    if (!file_)
        return;
    bytesWritten += static_cast<int64_t>(writeMessage(file_, message, includePrefix, coloured, true));
    const int64_t now = blogMonotonicSec();
    // The running count sees only this outlet's bytes. Every 10 seconds the real size replaces it,
    // which takes in other writers and truncation from outside.
    if (now >= nextSizeCheckTime) {
        nextSizeCheckTime = now + 10;
        bytesWritten = openFileSize();
    }
    if (!flushDue(now)) {
        // The limit is tested whether or not a flush is due. The file is not rolled here: the
        // request just sets a flag for the writer thread.
        if (bytesWritten >= sizeLimit)
            requestSizeCheck();
        return;
    }
    fflush(file_);
    if (bytesWritten >= sizeLimit)
        requestSizeCheck();
}

void CPathLogOutlet::flush()
{
    std::lock_guard<std::mutex> lock(outletLock_);
    if (file_)
        fflush(file_);
}

void CPathLogOutlet::checkSizeLimit()
{
    std::lock_guard<std::mutex> lock(outletLock_);
    // The size is measured afresh, because the file may have been rolled or emptied since the
    // request was made.
    const int64_t size = openFileSize();
    bytesWritten = size;
    if (file_ && size >= sizeLimit)
        roll(size);
}

// Puts the number in front of the extension: "/var/log/app.log" with 2 gives
// "/var/log/app.blog2.log". The dot is searched in the file name alone, so "/a.d/log" with 1 gives
// "/a.d/log.blog1".
std::string CPathLogOutlet::numberedCopyName(const std::string& logPath, int k)
{
    const size_t slash = logPath.rfind('/');
    const std::string dir = slash == std::string::npos ? std::string() : logPath.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? logPath : logPath.substr(slash + 1);
    const size_t dot = name.rfind('.');
    const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
    return dir + stem + ".blog" + std::to_string(k) + ext;
}

// Called with outletLock_ held (from checkSizeLimit).
void CPathLogOutlet::roll(int64_t size)
{
    // There are three ways to shrink the log: with retainedFiles set, it is renamed into a
    // numbered series; with no bytes to retain, or fewer in the file than that, it is emptied;
    // otherwise its last retainBytes bytes are moved to the front.
    if (retainedFiles > 0) {
        if (file_) {
            fclose(file_);
            file_ = nullptr;
        }
        ::unlink(numberedCopyName(path, retainedFiles).c_str());
        // The highest number goes first so that each rename finds its target free. With 3 files,
        // blog2 becomes blog3, blog1 becomes blog2 and the log itself becomes blog1; the former
        // blog3 was unlinked above.
        for (int k = retainedFiles; k >= 1; --k) {
            const std::string from = k == 1 ? path : numberedCopyName(path, k - 1);
            ::rename(from.c_str(), numberedCopyName(path, k).c_str());
        }
        reopen("at", true);
    } else if (retainBytes < 1 || size < retainBytes) {
        // Bytes left in the buffer would otherwise land in the file after it was emptied.
        fflush(file_);
        if (ftruncate(fileno(file_), 0) != 0) {
            // The file keeps growing; the next check tries again.
        }
    } else {
        // Moving the tail needs reads and writes at chosen positions, which the append stream does
        // not offer.
        if (!reopen("r+t", false))
            return;
        struct flock region {};
        // Start and length stay 0, which covers the whole file however far it grows. F_SETLK
        // returns at once instead of waiting for another holder.
        region.l_type = F_WRLCK;
        region.l_whence = SEEK_SET;
        const bool locked = fcntl(fileno(file_), F_SETLK, &region) == 0;
        const int64_t current = openFileSize();
        bytesWritten = current;
        if (current >= sizeLimit) {
            char chunk[4096];
            // With a size of 10000 and 6000 bytes to retain, reading starts at 4000: the first
            // round moves 4096 bytes to offset 0, the second moves the remaining 1904 to offset
            // 4096. Going forward is right for the overlapping ranges, because the destination
            // never passes the source and bytes are read before they are overwritten. The kept
            // part may begin in the middle of a line.
            int64_t source = size - retainBytes;
            int64_t destination = 0;
            int64_t left = retainBytes;
            while (left > 0) {
                const size_t want = left < static_cast<int64_t>(sizeof(chunk)) ? static_cast<size_t>(left) : sizeof(chunk);
                if (fseeko(file_, source, SEEK_SET) != 0)
                    break;
                const size_t got = fread(chunk, 1, want, file_);
                if (got == 0)
                    break;
                // A stream open for both needs a seek between reading and writing, in either
                // direction, so both seeks in this loop are required.
                if (fseeko(file_, destination, SEEK_SET) != 0)
                    break;
                fwrite(chunk, 1, got, file_);
                source += static_cast<int64_t>(got);
                destination += static_cast<int64_t>(got);
                left -= static_cast<int64_t>(got);
            }
            // The moved bytes must be in the file before it is cut, or a later flush could write
            // behind the cut.
            fflush(file_);
            if (ftruncate(fileno(file_), retainBytes) != 0) {
                // Left longer than asked; the next check tries again.
            }
        }
        if (locked) {
            region.l_type = F_UNLCK;
            fcntl(fileno(file_), F_SETLK, &region);
        }
        reopen("at", true);
    }
    // The count restarts from the real size, so the next write does not ask for another check
    // because of the old total.
    bytesWritten = openFileSize();
}

// ---- CUDPLogOutlet ----

namespace {
bool gUdpFactoryRegistered = false;

} // namespace

void CUDPLogOutlet::registerFactory()
{
    if (gUdpFactoryRegistered)
        return;
    gUdpFactoryRegistered = true;
    blogUdpOutletFactory = &CUDPLogOutlet::create;
}

void CUDPLogOutlet::unregisterFactory() { gUdpFactoryRegistered = false; }

namespace {
ZV_STATIC_INIT_FUNCTION(zvinit::kLogOutlets, registerUdpOutletFactory)
{
    CUDPLogOutlet::registerFactory();
    std::atexit(CUDPLogOutlet::unregisterFactory);
}
} // namespace

// Refuses an empty host and port 0, and changes host and port only when it returns true.
bool CUDPLogOutlet::parseHostPort(const std::string& text, std::string& host, uint16_t& port)
{
    net::HostPortPair pair;
    if (!parseHostPortPair(text, pair) || pair.host.empty() || pair.port == 0)
        return false;
    host = pair.host;
    port = pair.port;
    return true;
}

// Returns an outlet even for a bad target: its host stays empty and its write returns at once. The
// host name is not looked up here, so creating an outlet does not wait for a name server.
CUDPLogOutlet* CUDPLogOutlet::create(const std::string& target)
{
    auto* outlet = new CUDPLogOutlet;
    if (!parseHostPort(target, outlet->host_, outlet->port_)) {
        outlet->host_.clear();
        outlet->port_ = 0;
        if (blogEnabled(BC_SOCK, BL_ERROR))
            blogPrintf(BC_SOCK, BL_ERROR, "Invalid UDP log outlet: %s\n", target.c_str());
    }
    // Equal host and address mean "no other address known", which description uses to choose its
    // short form.
    outlet->resolvedAddress_ = outlet->host_;
    return outlet;
}

CUDPLogOutlet::~CUDPLogOutlet() = default;

std::string CUDPLogOutlet::description()
{
    // An IPv6 host gets brackets to keep its colons apart from the port: "::1" with port 514 gives
    // "udp:[::1]:514".
    const std::string bracketed = host_.find(':') != std::string::npos ? "[" + host_ + "]" : host_;
    if (resolvedAddress_ == host_)
        return "udp:" + bracketed + ":" + std::to_string(port_);
    return "udp:" + bracketed + "(" + resolvedAddress_ + ")" + std::to_string(port_);
}

// Uses the first address the lookup returns. An exception from the socket and an empty address
// text both count as failure, and write then switches the outlet off.
bool CUDPLogOutlet::resolve()
{
    net::AddressList list;
    if (!net::lookupHost(host_, isIPv6DisabledForSite() ? 1 : 0, 0, list, nullptr) || !list.head())
        return false;
    const addrinfo* entry = list.head();
    try {
        // The socket matches the destination's family: an IPv4 socket cannot reach [::1].
        socket_ = std::make_unique<CUDPSocket>(0, entry->ai_family == AF_INET6 ? "::" : "");
    } catch (const std::exception&) {
        return false;
    }
    resolvedAddress_ = net::AddressList::entryToString(entry);
    return !resolvedAddress_.empty();
}

void CUDPLogOutlet::write(int, const BlogMessage& message)
{
    std::lock_guard<std::mutex> lock(outletLock_);
    if (host_.empty() || port_ == 0)
        return;
    if (!resolved_) {
        // Set before the attempt, so the lookup happens once. After a failure the cleared host
        // makes later writes return at the first test instead of waiting for another lookup.
        resolved_ = true;
        if (!resolve()) {
            socket_.reset();
            host_.clear();
            port_ = 0;
            resolvedAddress_.clear();
            return;
        }
    }
    const char* start = includePrefix ? message.line() : message.text();
    const size_t length = includePrefix ? message.lineLength() : static_cast<size_t>(message.textLength);
    try {
        socket_->writeUDP(resolvedAddress_, port_, start, static_cast<int>(length), 0);
    } catch (const std::exception&) {
        // A lost datagram is acceptable; the writer thread must go on.
    }
}

// ---- text helpers ----

namespace blog {
// Changes the string in place and returns the same object. Only ASCII blanks count, so bytes of a
// UTF-8 sequence are never cut off, whatever the locale says. A string of blanks becomes empty.
std::string& trim(std::string& text)
{
    auto blank = [](char c) {
        const auto u = static_cast<unsigned char>(c);
        return u < 0x80 && isspace(u);
    };
    size_t begin = 0;
    while (begin < text.size() && blank(text[begin]))
        ++begin;
    size_t end = text.size();
    while (end > begin && blank(text[end - 1]))
        --end;
    text = text.substr(begin, end - begin);
    return text;
}

// Reads a leading number and scales it by an upper-case suffix: "10K" gives 10240 and "2M" gives
// 2097152, while "10k" stays 10. Text that does not start with a number gives 0.
int64_t parseSizeWithSuffix(const std::string& text)
{
    int64_t value = 0;
    std::istringstream in(text);
    if (!(in >> value))
        value = 0;
    if (text.size() < 2)
        return value;
    const char last = text.back();
    const int64_t factor = last == 'K' ? 1024 : last == 'M' ? 1048576 : last == 'G' ? 1048576000 : 1;
    int64_t result = 0;
    // A product too large for the type is held at the nearest limit, so a huge size does not wrap
    // round to a small or negative one.
    if (__builtin_mul_overflow(value, factor, &result))
        return value < 0 ? INT64_MIN : INT64_MAX;
    return result;
}

void replaceInString(std::string& text, const std::string& pattern, const std::string& replacement, bool all)
{
    // An empty pattern matches everywhere and could keep the loop below from ending.
    if (pattern.empty() || pattern == replacement)
        return;
    size_t at = 0;
    while ((at = text.find(pattern, at)) != std::string::npos) {
        text.replace(at, pattern.size(), replacement);
        // The search goes on behind the inserted text, so a replacement that contains the pattern
        // is not replaced again: "a" to "aa" turns "ab" into "aab" and stops.
        at += replacement.size();
        if (!all)
            break;
    }
}

uint32_t decimalDigits(uint32_t value)
{
    uint32_t digits = 1;
    while (value >= 10) {
        value /= 10;
        ++digits;
    }
    return digits;
}

// Fills from the right: 7 with width 3 and fill '0' gives "007", while 1234 with width 2 is
// written in full. The result is the number of bytes written; no terminating null is added, and
// out needs room for the larger of width and the digit count.
uint32_t formatPaddedDecimal(uint32_t value, char* out, uint32_t width, char fill)
{
    const uint32_t digits = decimalDigits(value);
    const uint32_t total = width > digits ? width : digits;
    char* p = out + total;
    // The test comes after the first digit so that 0 is written as "0".
    do {
        *--p = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value);
    while (p > out)
        *--p = fill;
    return total;
}
} // namespace blog
