/*
 * Reads the server's update offer line by line, then receives the installer's bytes into a
 * descriptor. readUpdateOffer has to run first on the channel: it consumes the lines for name,
 * size, arguments and "data follows", and downloadInstaller takes the raw bytes after them. The
 * write and positioned read and write helpers share allOf, which carries partial transfers through
 * to the end.
 */
#include "session/update/UpdateExchange.h"

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <cstring>
#include <unistd.h>

namespace update {

namespace {

const char kCommunicationError[] =
    "Error communicating with server while updating software.  Please upgrade your software by downloading it "
    "from the website.";

// Repeats step(done) until size bytes went through, retrying on EINTR;
// step returns what ::write or ::pread would.
template <typename Step>
bool allOf(size_t size, const Step& step)
{
    size_t done = 0;
    while (done < size) {
        const ssize_t n = step(done);
        if (n < 0 && errno == EINTR)
            continue;
        // 0 counts as failure, so a preadAll that runs past the end of the file stops instead of
        // looping.
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

} // namespace

bool writeAll(int fd, const char* data, size_t size)
{
    return allOf(size, [&](size_t done) { return ::write(fd, data + done, size - done); });
}

bool preadAll(int fd, char* data, size_t size, off_t at)
{
    return allOf(size, [&](size_t done) { return ::pread(fd, data + done, size - done, at + static_cast<off_t>(done)); });
}

bool pwriteAll(int fd, const char* data, size_t size, off_t at)
{
    return allOf(size, [&](size_t done) { return ::pwrite(fd, data + done, size - done, at + static_cast<off_t>(done)); });
}

// The tag tells which step failed, such as "0gws" for the file name or "0.5gws" for the size.
std::string manualUpdateText(const std::string& tag)
{
    return TR(currentTranslator(), kCommunicationError) + "  (" + tag + ")";
}

// Takes leading blanks, one sign and digits, and ignores what follows: " -12x" gives -12. Text
// without digits gives 0, which readUpdateOffer refuses.
int64_t parseAnnouncedSize(const char* line)
{
    const char* p = line;
    while (*p == ' ' || *p == '\t')
        ++p;
    bool negative = false;
    if (*p == '+' || *p == '-')
        negative = *p++ == '-';
    int64_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        // Tested before the multiplication, as signed overflow is undefined; a number that is too
        // large becomes INT64_MAX.
        if (value > (INT64_MAX - digit) / 10) {
            value = INT64_MAX;
            break;
        }
        value = value * 10 + digit;
    }
    return negative ? -value : value;
}

std::vector<std::string> splitInstallerArgs(const std::string& line)
{
    std::vector<std::string> out;
    size_t pos = 0;
    while (pos < line.size()) {
        size_t blank = line.find(' ', pos);
        if (blank == std::string::npos)
            blank = line.size();
        // Adjacent blanks give no empty argument: "-a  -b" splits into "-a" and "-b". Quotes have
        // no special meaning, so an argument cannot contain a blank.
        if (blank > pos)
            out.push_back(line.substr(pos, blank - pos));
        pos = blank + 1;
    }
    return out;
}

UpdateOffer readUpdateOffer(UpdateChannel& channel, bool tokenWasBlank)
{
    UpdateOffer offer;
    const std::string host = channel.remoteHost();

    char name[256];
    if (channel.readLine(name, sizeof name) <= 0)
        throw ManualUpdateException(host, manualUpdateText("0gws"));
    offer.fileName = name;
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "read filename: %s\n", name);
    // A name that sanitizeFileName would alter is refused, not repaired.
    if (sanitizeFileName(offer.fileName) != offer.fileName)
        throw std::runtime_error("bad upgrade filename provided");

    char line[4096];
    if (channel.readLine(line, sizeof line) <= 0)
        throw ManualUpdateException(host, manualUpdateText("0.5gws"));
    offer.size = parseAnnouncedSize(line);
    BLOG_PRINTF(BC_AUTO_UPDATER, BL_INFO, "read filesize: %lld\n", static_cast<long long>(offer.size));
    if (offer.size < 1 || offer.size > kMaxAnnouncedSize)
        throw std::runtime_error("bad filesize");

    // The argument line may be empty, so the result of readLine is not checked. Clearing the
    // buffer keeps the size text from being taken for arguments if nothing is stored.
    line[0] = '\0';
    channel.readLine(line, sizeof line);
    offer.args = splitInstallerArgs(line);

    if (channel.readLine(line, sizeof line) <= 0) {
        // The token itself is a secret: only whether there was one is logged.
        BLOG_PRINTF(BC_GWS, BL_INFO, "%s\n", tokenWasBlank ? "update token was blank" : "update token was set");
        throw ManualUpdateException(host, manualUpdateText(tokenWasBlank ? "1.1gws" : "1gws"));
    }
    if (std::strcmp(line, "data follows") != 0) {
        BLOG_PRINTF(BC_AUTO_UPDATER, BL_ERROR, "response from server when trying to update: %s\n", line);
        throw ManualUpdateException(
            host, TR(currentTranslator(), "Error communicating with server while updating software.  Please upgrade "
                                          "your software by downloading it from the website.  (2gws)"));
    }
    return offer;
}

DownloadResult downloadInstaller(UpdateChannel& channel, int fd, int64_t& size, int64_t& received,
                                 const std::function<bool(int64_t)>& progress)
{
    received = 0;
    char chunk[4096];
    bool first = true;
    for (;;) {
        const ssize_t n = channel.read(chunk, sizeof chunk);
        if (n <= 0)
            break;
        const char* data = chunk;
        size_t len = static_cast<size_t>(n);
        // When the data starts with "##!/", one '#' is dropped and size is lowered to match, so an
        // announced 100 is complete at 99. size is the caller's variable and keeps the lowered
        // value.
        if (first && len > 4 && std::memcmp(chunk, "##!/", 4) == 0) {
            ++data;
            --len;
            --size;
        }
        first = false;
        // Tested before the write, so no more than size bytes reach fd.
        if (received + static_cast<int64_t>(len) > size)
            return DownloadResult::Long;
        if (!writeAll(fd, data, len))
            return DownloadResult::WriteFailed;
        received += static_cast<int64_t>(len);
        if (blogEnabled(BC_AUTO_UPDATER, BL_DBG3))
            blogPrintf(BC_AUTO_UPDATER, BL_DBG3, "Received %zu bytes [Total: %lld] (%lld%%)\n", len,
                       static_cast<long long>(received), static_cast<long long>(size > 0 ? received * 100 / size : 0));
        // Called after the write with the running total; returning false stops the download and
        // leaves the bytes written so far in fd.
        if (progress && !progress(received))
            return DownloadResult::Cancelled;
    }
    // A read error leaves the loop just as the end of the stream does, so the byte count alone
    // decides the result.
    return received == size ? DownloadResult::Complete : DownloadResult::Short;
}

} // namespace update
