#include "misc/util/CFile.h"

#include "logging/blog.h"
#include "misc/util/file_functions.h"
#include "misc/util/md5.h"
#include "misc/util/safe_open.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <fcntl.h>
#include <stdexcept>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

CFile::CFile(const std::string& path, int flags, const std::string& separator)
    : CPath(withTrailingSeparator(path, false, separator), flags, separator)
{
}

CFile::~CFile()
{
    close();
    if (removeOnDestroy_ && !path_.empty())
        ::unlink(path_.c_str());
}

void CFile::setPath(const std::string& path)
{
    CPath::setPath(withTrailingSeparator(path, false, separator_));
}

bool CFile::adopt(int fd, const char* mode)
{
    fp_ = ::fdopen(fd, mode);
    if (fp_ == nullptr) {
        lastError_ = errno;
        ::close(fd);
        return false;
    }
    lastError_ = 0;
    return true;
}

bool CFile::open(const std::string& mode)
{
    close();
    statValid_ = false;
    int oflags = 0;
    if (path_.empty() || !zvplatform::fopenModeToFlags(mode, oflags)) {
        lastError_ = path_.empty() ? ENOENT : EINVAL;
    } else {
        int fd = zvplatform::safeOpen(path_, oflags, 0666);
        if (fd >= 0) {
            std::string fdMode;
            for (char c : mode)
                if (c != 'x' && c != 'e')
                    fdMode += c;
            if (adopt(fd, fdMode.c_str()))
                return true;
        } else {
            lastError_ = errno;
        }
    }
    if (blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "error opening '%s' with '%s' -- %d\n", path_.c_str(), mode.c_str(), lastError_);
    return false;
}

bool CFile::open(const std::string& path, const std::string& mode, int flags)
{
    close();
    flags_ = flags;
    setPath(path);
    return open(mode);
}

void CFile::close()
{
    if (fp_ == nullptr)
        return;
    if (!closingText_.empty())
        std::fwrite(closingText_.data(), 1, closingText_.size(), fp_);
    if (std::fclose(fp_) != 0)
        lastError_ = errno;
    fp_ = nullptr;
    statValid_ = false;
}

void CFile::writeString(const std::string& text, size_t offset, int64_t length)
{
    if (offset > text.size())
        offset = text.size();
    size_t remaining = text.size() - offset;
    if (length >= 0 && static_cast<uint64_t>(length) < remaining)
        remaining = static_cast<size_t>(length);
    const char* p = text.data() + offset;
    while (remaining > 0) {
        size_t n = fp_ ? std::fwrite(p, 1, remaining, fp_) : 0;
        if (n == 0) {
            int err = fp_ ? errno : EBADF;
            if (err == EINTR && fp_) {
                std::clearerr(fp_);
                continue;
            }
            lastError_ = err;
            throw std::runtime_error("void CFile::writeString(const std::string&, size_t, int64_t) -- error while "
                                     "writing to file -- "
                                     + errnoText(err));
        }
        p += n;
        remaining -= n;
    }
}

size_t CFile::writeText(const std::string& text) { return write(text.data(), text.size()); }

size_t CFile::read(void* buffer, size_t count) { return freadItems(buffer, 1, count); }

size_t CFile::write(const void* buffer, size_t count) { return fwriteItems(buffer, 1, count); }

size_t CFile::freadItems(void* buffer, size_t itemSize, size_t count)
{
    if (fp_ == nullptr) {
        lastError_ = EBADF;
        return 0;
    }
    size_t n = std::fread(buffer, itemSize, count, fp_);
    if (n < count && std::ferror(fp_))
        lastError_ = errno;
    return n;
}

size_t CFile::fwriteItems(const void* buffer, size_t itemSize, size_t count)
{
    if (fp_ == nullptr) {
        lastError_ = EBADF;
        return 0;
    }
    size_t n = std::fwrite(buffer, itemSize, count, fp_);
    if (n < count)
        lastError_ = errno;
    return n;
}

char* CFile::gets(char* buffer, int size)
{
    if (fp_ == nullptr || buffer == nullptr || size <= 0)
        return nullptr;
    return std::fgets(buffer, size, fp_);
}

bool CFile::readLine(std::string& line, char delimiter)
{
    line.clear();
    if (fp_ == nullptr)
        return false;
    int c;
    bool any = false;
    while ((c = std::fgetc(fp_)) != EOF) {
        any = true;
        if (static_cast<char>(c) == delimiter)
            break;
        line += static_cast<char>(c);
    }
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return any;
}

int64_t CFile::readRange(std::string& out, int64_t offset, int64_t length)
{
    if (fp_ == nullptr || !seek(offset, SEEK_SET))
        return 0;
    int64_t total = 0;
    char buf[65536];
    while (length < 0 || total < length) {
        size_t want = sizeof buf;
        if (length >= 0 && static_cast<uint64_t>(length - total) < want)
            want = static_cast<size_t>(length - total);
        size_t n = std::fread(buf, 1, want, fp_);
        if (n == 0)
            break;
        out.append(buf, n);
        total += static_cast<int64_t>(n);
    }
    return total;
}

std::string CFile::readString()
{
    if (fp_ == nullptr)
        return ::readString(path_);
    std::string out;
    readRange(out, 0, -1);
    return out;
}

bool CFile::seek(int64_t offset, int whence)
{
    if (fp_ == nullptr) {
        lastError_ = EBADF;
        return false;
    }
    if (fseeko(fp_, static_cast<off_t>(offset), whence) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

int64_t CFile::tell() { return fp_ ? static_cast<int64_t>(ftello(fp_)) : -1; }

bool CFile::isEOF() const { return fp_ == nullptr || std::feof(fp_) != 0; }

bool CFile::flush()
{
    if (fp_ == nullptr)
        return false;
    if (std::fflush(fp_) != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool CFile::truncate(int64_t length)
{
    statValid_ = false;
    int rc;
    if (fp_ != nullptr) {
        flush();
        rc = ::ftruncate(fileno(fp_), static_cast<off_t>(length));
    } else {
        int err = truncatePath(path_, length);
        if (err != 0) {
            lastError_ = err;
            return false;
        }
        return true;
    }
    if (rc != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

int64_t CFile::getOpenFileSize()
{
    if (fp_ == nullptr)
        return -1;
    flush();
    struct stat st {};
    if (fstat(fileno(fp_), &st) != 0) {
        lastError_ = errno;
        return -1;
    }
    return static_cast<int64_t>(st.st_size);
}

bool CFile::lock(bool wait)
{
    if (fp_ == nullptr) {
        lastError_ = EBADF;
        return false;
    }
    int rc;
    while ((rc = ::flock(fileno(fp_), LOCK_EX | (wait ? 0 : LOCK_NB))) != 0 && errno == EINTR) {
    }
    if (rc != 0) {
        lastError_ = errno;
        return false;
    }
    return true;
}

bool CFile::unlock()
{
    if (fp_ == nullptr)
        return false;
    return ::flock(fileno(fp_), LOCK_UN) == 0;
}

bool CFile::isTerminal() const { return fp_ != nullptr && isatty(fileno(fp_)) == 1; }

std::string CFile::md5Until(const std::function<bool()>& stopped)
{
    if (fp_ != nullptr)
        flush();
    int fd = ::open(path_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        lastError_ = errno;
        return "";
    }
    MD5Context ctx;
    MD5Init(&ctx);
    char buf[65536];
    bool ok = true;
    for (;;) {
        if (stopped()) {
            ok = false;
            break;
        }
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            lastError_ = errno;
            ok = false;
            break;
        }
        if (n == 0)
            break;
        MD5Update(&ctx, buf, static_cast<size_t>(n));
    }
    ::close(fd);
    if (!ok)
        return "";
    MD5Final(&ctx);
    return md5HexOfDigest(ctx.digest);
}

std::string CFile::getMD5(const std::atomic<bool>* stop)
{
    return md5Until([stop] { return stop != nullptr && stop->load(); });
}

std::string CFile::getMD5(const volatile bool& stop)
{
    return md5Until([&stop] { return static_cast<bool>(stop); });
}

int CFile::remove(bool force)
{
    close();
    statValid_ = false;
    if (path_.empty())
        return 0;
    (void)force;
    struct stat st {};
    int rc = (::lstat(path_.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? ::rmdir(path_.c_str())
                                                                      : ::unlink(path_.c_str());
    return rc == 0 ? 0 : errno;
}

int CFile::rename(const std::string& newPath)
{
    statValid_ = false;
    if (::rename(path_.c_str(), newPath.c_str()) != 0)
        return errno;
    setPath(newPath);
    return 0;
}

TempFileMaker::TempFileMaker(const std::string& path)
    : CFile(path, 0, "/")
{
    // Never through a link, and only a regular file of ours: the name may lie
    // in a directory others can write to.
    int fd = ::open(path_.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    bool ok = fd >= 0;
    if (ok) {
        struct stat st {};
        ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() && st.st_nlink == 1
            && ftruncate(fd, 0) == 0 && FilePerms::ownerOnly().applyToDescriptor(fd, false) == 0;
        if (!ok)
            ::close(fd);
        else
            ok = adopt(fd, "w+");
        setRemoveOnDestroy(ok);
    }
    if (!ok && blogEnabled(BC_UTIL, BL_ERROR))
        blogPrintf(BC_UTIL, BL_ERROR, "%s", ("failed to open temp file '" + path_ + "' for writing").c_str());
}
