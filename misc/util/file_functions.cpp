/*
 * Takes paths apart as plain text and does small file operations. The text functions work with the
 * given separator and touch no file. Failed operations come back as errno values or bools, while
 * readString throws. copyFile, touchPath and truncatePath open their targets with safeOpen, which
 * takes extra steps where the parent directory is writable by everyone. A locked table at the end
 * records descriptors that were kept, so that each can be taken once.
 */
#include "misc/util/file_functions.h"

#include "logging/blog.h"
#include "misc/util/safe_open.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <stdexcept>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

// ---- path text ---------------------------------------------------------------

namespace {

std::string stripOneTrailing(const std::string& path, const std::string& sep)
{
    if (!sep.empty() && path.size() > sep.size() && path.compare(path.size() - sep.size(), sep.size(), sep) == 0)
        return path.substr(0, path.size() - sep.size());
    return path;
}

std::string lastComponent(const std::string& path, const std::string& sep)
{
    if (sep.empty())
        return path;
    size_t pos = path.rfind(sep);
    return pos == std::string::npos ? path : path.substr(pos + sep.size());
}

} // namespace

// Ignores one trailing separator, so "/a/b/" gives "b"; "a//" gives "", as its last component is
// then empty.
std::string pathBaseName(const std::string& path, const std::string& separator)
{
    if (path == separator)
        return "";
    return lastComponent(stripOneTrailing(path, separator), separator);
}

// Cuts at the last dot of the last component: "x/a.tar.gz" gives "a.tar", ".profile" gives "". A
// trailing separator is not stripped, so "a/b/" gives "".
std::string stemOfPath(const std::string& path, const std::string& separator)
{
    std::string name = lastComponent(path, separator);
    size_t dot = name.rfind('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

// Works on the text alone: "/a/b" gives "/a", "/a" gives "/", "a" gives "" and "a/b/" gives "a/b".
// The root is its own parent. withSeparator turns a result of "/a" into "/a/".
std::string getParentPathOf(const std::string& path, bool withSeparator, const std::string& separator)
{
    if (separator.empty() || path.empty())
        return "";
    std::string result;
    if (path == separator) {
        result = separator;
    } else if (path.size() > separator.size()
               && path.compare(path.size() - separator.size(), separator.size(), separator) == 0) {
        // A trailing separator names the directory itself.
        result = path.substr(0, path.size() - separator.size());
    } else {
        size_t pos = path.rfind(separator);
        if (pos == std::string::npos)
            return "";
        result = pos == 0 ? separator : path.substr(0, pos);
    }
    return withTrailingSeparator(result, withSeparator, separator);
}

std::string getParentPathOf(const std::string& path, const std::string& separator)
{
    return getParentPathOf(path, false, separator);
}

std::string getParentPathOf(const std::string& path, const char* separator)
{
    return getParentPathOf(path, false, std::string(separator ? separator : "/"));
}

// Looks at the last component only, so the dot in "a.d/b" does not count. "b.txt" gives ".txt" or
// "txt", depending on keepDot.
std::string getExtensionOf(const std::string& path, bool keepDot, const std::string& separator)
{
    std::string name = lastComponent(path, separator);
    size_t dot = name.rfind('.');
    if (dot == std::string::npos)
        return "";
    return name.substr(keepDot ? dot : dot + 1);
}

// Makes path end with a separator, or takes one off. Empty paths stay empty, so "" does not turn
// into the root.
std::string withTrailingSeparator(const std::string& path, bool withSeparator, const std::string& separator)
{
    if (separator.empty() || path.empty())
        return path;
    bool ends = path.size() >= separator.size()
        && path.compare(path.size() - separator.size(), separator.size(), separator) == 0;
    if (withSeparator)
        return ends ? path : path + separator;
    if (ends && path.size() > 1 && path != separator)
        return path.substr(0, path.size() - separator.size());
    return path;
}

// Drops double quotes and squeezes runs of separators to one, except that a leading pair is kept:
// "a///b" gives "a/b", "///a" gives "//a". The size test does this, since out holds just one
// separator when the second arrives.
std::string normalizePathText(const std::string& path, const std::string& separator)
{
    std::string out;
    out.reserve(path.size());
    for (size_t i = 0; i < path.size();) {
        if (path[i] == '"') {
            ++i;
            continue;
        }
        if (!separator.empty() && path.compare(i, separator.size(), separator) == 0) {
            bool doubled = out.size() > separator.size()
                && out.compare(out.size() - separator.size(), separator.size(), separator) == 0;
            if (!doubled)
                out += separator;
            i += separator.size();
            continue;
        }
        out += path[i++];
    }
    return out;
}

// ---- file-system operations ------------------------------------------------------

bool pathExists(const std::string& path, bool followLinks, const std::string& /*separator*/)
{
    if (path.empty())
        return false;
    struct stat st {};
    // Any failure counts as absent, a denied lookup included. Without followLinks a dangling link
    // exists.
    return (followLinks ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) == 0;
}

// Returns 0 or an errno value; an empty path is a successful no-op. remove also deletes an empty
// directory.
int removeFile(const std::string& path, bool force)
{
    if (path.empty())
        return 0;
    if (blogEnabled(BC_UTIL, BL_DBG3))
        blogPrintf(BC_UTIL, BL_DBG3, "%sremoving: '%s' (%d)\n", force ? "force " : "", path.c_str(), force ? 1 : 0);
    if (::remove(path.c_str()) != 0)
        return errno;
    return 0;
}

int renameFile(const std::string& from, const std::string& to)
{
    if (from.empty() || to.empty())
        return 0;
    if (::rename(from.c_str(), to.c_str()) != 0)
        return errno;
    return 0;
}

// The source is opened first, so a missing one leaves the target untouched. The source's mode is
// not copied, and a failure midway leaves a partial target behind.
bool copyFile(const std::string& from, const std::string& to)
{
    int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "error opening '%s' with '%s' -- %d\n", from.c_str(), "rb", errno);
        return false;
    }
    int out = zvplatform::safeOpen(to, O_WRONLY | O_CREAT | O_TRUNC, 0666);
    if (out < 0) {
        if (blogEnabled(BC_UTIL, BL_ERROR))
            blogPrintf(BC_UTIL, BL_ERROR, "error opening '%s' with '%s' -- %d\n", to.c_str(), "wb", errno);
        ::close(in);
        return false;
    }
    bool ok = true;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(in, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            ok = false;
            break;
        }
        if (n == 0)
            break;
        // write may take less than asked: after 40000 of 65536 bytes the next round writes the
        // other 25536 from buf + 40000.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = ::write(out, buf + done, static_cast<size_t>(n - done));
            if (w < 0 && errno == EINTR)
                continue;
            if (w <= 0) {
                ok = false;
                break;
            }
            done += w;
        }
        if (!ok)
            break;
    }
    ::close(in);
    // Some write errors show up only at close, so its result counts.
    if (::close(out) != 0)
        ok = false;
    return ok;
}

int touchPath(const std::string& path, bool create)
{
    int fd = zvplatform::safeOpen(path, O_WRONLY | (create ? O_CREAT : 0), 0666);
    if (fd < 0)
        return errno;
    ::close(fd);
    return 0;
}

int truncatePath(const std::string& path, int64_t length)
{
    // Opened like any write, so a link planted in a shared directory is never
    // followed; non-blocking, so a FIFO in the file's place cannot stall us.
    int fd = zvplatform::safeOpen(path, O_WRONLY | O_NONBLOCK, 0);
    if (fd < 0)
        return errno;
    // errno is read before close, which may change it. A length beyond the end extends the file
    // with zero bytes.
    int rc = ::ftruncate(fd, static_cast<off_t>(length)) == 0 ? 0 : errno;
    ::close(fd);
    return rc;
}

bool changeMode(const std::string& path, mode_t mode)
{
    if (::chmod(path.c_str(), mode) == 0)
        return true;
    int err = errno;
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "chmod(\"%s\", 0%o) failed -- %d %s\n", path.c_str(), static_cast<unsigned>(mode),
                   err, errnoText(err).c_str());
    return false;
}

bool changeOwner(const std::string& path, const UserInfo& user, const GroupInfo& group, bool followLinks)
{
    int rc = followLinks ? ::chown(path.c_str(), user.getId(), group.getId())
                         : ::lchown(path.c_str(), user.getId(), group.getId());
    if (rc == 0)
        return true;
    int err = errno;
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "failed to %s [%s] to %d:%d [%d:%s]\n", followLinks ? "chown" : "lchown",
                   path.c_str(), static_cast<int>(user.getId()), static_cast<int>(group.getId()), err,
                   errnoText(err).c_str());
    return false;
}

int64_t maxFileSize()
{
    struct rlimit rl {};
    if (getrlimit(RLIMIT_FSIZE, &rl) != 0)
        return 2097152000;
    // Values that do not fit int64_t, RLIM_INFINITY included, become INT64_MAX; a plain cast could
    // turn them negative.
    if (rl.rlim_cur == RLIM_INFINITY || rl.rlim_cur > static_cast<rlim_t>(INT64_MAX))
        return INT64_MAX;
    return static_cast<int64_t>(rl.rlim_cur);
}

bool isTerminalStream(FILE* stream)
{
    return stream != nullptr && isatty(fileno(stream)) == 1;
}

bool isTerminalStream(int fd)
{
    return fd >= 0 && isatty(fd) == 1;
}

std::string readString(const std::string& path)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        int err = errno;
        throw std::runtime_error("readString -- could not open file -- '" + path + "' -- " + errnoText(err));
    }
    std::string out;
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        out.append(buf, static_cast<size_t>(n));
    }
    ::close(fd);
    return out;
}

// True for a directory that everyone may write to: mode 01777 qualifies, 0775 does not. A failed
// stat gives false, and safeOpen then uses a plain open.
bool isSharedDirectory(const std::string& directory)
{
    struct stat st {};
    if (::stat(directory.empty() ? "." : directory.c_str(), &st) != 0)
        return false;
    return S_ISDIR(st.st_mode) && (st.st_mode & S_IWOTH) != 0;
}

// ---- safe creation -------------------------------------------------------------------

namespace zvplatform {

namespace {

// An existing file in a shared directory: only a regular file of ours with
// one link, reached without following a link.
int openOwnExisting(const std::string& path, int oflags)
{
    // O_TRUNC is held back until the checks have passed; otherwise a file that is then refused
    // would already be empty.
    int fd = ::open(path.c_str(), (oflags & ~(O_CREAT | O_EXCL | O_TRUNC)) | O_NOFOLLOW);
    if (fd < 0)
        return -1;
    // Checked on the descriptor, not the path, so the file examined is the one opened. A hard link
    // to a file of ours elsewhere has the right owner but a link count of 2, hence the last test.
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid() || st.st_nlink != 1) {
        ::close(fd);
        errno = EPERM;
        return -1;
    }
    if ((oflags & O_TRUNC) != 0 && ftruncate(fd, 0) != 0) {
        int err = errno;
        ::close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

} // namespace

// Adds O_CLOEXEC and opens plainly for reads and for parents that are not shared. In a shared
// directory a new file is created exclusively, and an existing one must pass openOwnExisting.
// Returns a descriptor, or -1 with errno set.
int safeOpen(const std::string& path, int oflags, mode_t mode)
{
    oflags |= O_CLOEXEC;
    bool writes = (oflags & O_ACCMODE) != O_RDONLY || (oflags & O_TRUNC) != 0;
    if ((oflags & O_CREAT) == 0 && !writes)
        return ::open(path.c_str(), oflags);
    std::string parent = getParentPathOf(path, false, "/");
    if (!isSharedDirectory(parent.empty() ? "." : parent))
        return (oflags & O_CREAT) ? ::open(path.c_str(), oflags, mode) : ::open(path.c_str(), oflags);

    // Shared directory: anyone could have planted a link or a file here, and
    // writing through one would change someone else's file.
    if ((oflags & O_CREAT) == 0)
        return openOwnExisting(path, oflags);
    // O_EXCL fails if the name exists in any form, a link included. Mode 0600 replaces the
    // caller's mode here.
    int fd = ::open(path.c_str(), (oflags | O_EXCL | O_NOFOLLOW) & ~O_TRUNC, 0600);
    if (fd >= 0 || errno != EEXIST || (oflags & O_EXCL) != 0)
        return fd;
    return openOwnExisting(path, oflags);
}

// "r+" gives O_RDWR, "wx" gives O_WRONLY | O_CREAT | O_TRUNC | O_EXCL. Later letters such as b are
// ignored; when the result is false, oflags is untouched.
bool fopenModeToFlags(const std::string& mode, int& oflags)
{
    if (mode.empty())
        return false;
    bool plus = mode.find('+') != std::string::npos;
    switch (mode[0]) {
    case 'r':
        oflags = plus ? O_RDWR : O_RDONLY;
        break;
    case 'w':
        oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC;
        break;
    case 'a':
        oflags = (plus ? O_RDWR : O_WRONLY) | O_CREAT | O_APPEND;
        break;
    default:
        return false;
    }
    if (mode.find('x') != std::string::npos)
        oflags |= O_EXCL;
    return true;
}

} // namespace zvplatform

// Returns 7 for "/proc/self/fd/7", and -1 for other paths and for the standard streams 0 to 2.
int inheritedDescriptorOf(const std::string& path)
{
    static const std::string kPrefix = "/proc/self/fd/";
    if (path.compare(0, kPrefix.size(), kPrefix) != 0)
        return -1;
    const std::string digits = path.substr(kPrefix.size());
    // Nine digits always fit an int, so stoi cannot throw. A leading zero is refused, leaving one
    // spelling per descriptor.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
        return -1;
    const int fd = std::stoi(digits);
    return fd > 2 ? fd : -1;
}

namespace {

std::mutex gInheritedLock;
// Each kept descriptor, and whether it was taken.
std::map<int, bool>& inheritedDescriptors()
{
    // Never deleted, so it stays usable while static objects are being destroyed.
    static auto* kept = new std::map<int, bool>;
    return *kept;
}

} // namespace

void keepInheritedDescriptor(int fd)
{
    if (fd < 0)
        return;
    std::lock_guard<std::mutex> lock(gInheritedLock);
    // emplace leaves an existing entry alone: keeping a descriptor again does not make a taken one
    // available.
    inheritedDescriptors().emplace(fd, false);
}

// Marks a kept descriptor as taken and returns 0 the first time, EALREADY after that, EBADF if it
// was never kept. The descriptor itself is neither duplicated nor closed.
int takeInheritedDescriptor(int fd)
{
    std::lock_guard<std::mutex> lock(gInheritedLock);
    const auto kept = inheritedDescriptors().find(fd);
    if (kept == inheritedDescriptors().end())
        return EBADF;
    if (kept->second)
        return EALREADY;
    kept->second = true;
    return 0;
}
