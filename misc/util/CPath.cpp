#include "misc/util/CPath.h"

#include "misc/util/file_functions.h"
#include "misc/util/string_utils.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

CPath::CPath(const std::string& path, int flags, const std::string& separator)
    : path_(normalizePathText(path, separator))
    , flags_(flags)
    , separator_(separator)
{
}

void CPath::setPath(const std::string& path)
{
    path_ = normalizePathText(path, separator_);
    statValid_ = false;
}

bool CPath::readStat() const
{
    if (statValid_)
        return true;
    if (path_.empty()) {
        statErrno_ = ENOENT;
        return false;
    }
    int rc = (flags_ & kFollowLinks) ? ::stat(path_.c_str(), &stat_) : ::lstat(path_.c_str(), &stat_);
    if (rc != 0) {
        statErrno_ = errno;
        return false;
    }
    statErrno_ = 0;
    statValid_ = true;
    return true;
}

bool CPath::exists() const
{
    statValid_ = false;
    return readStat();
}

bool CPath::isReadable() const
{
    if (path_.empty())
        return false;
    FILE* fp = std::fopen(path_.c_str(), "re");
    if (fp == nullptr)
        return false;
    std::fclose(fp);
    return true;
}

bool CPath::isAbsolute() const { return !path_.empty() && path_.compare(0, separator_.size(), separator_) == 0; }
bool CPath::isRoot() const { return path_ == separator_; }
bool CPath::isHidden() const
{
    std::string name = getName();
    return !name.empty() && name[0] == '.';
}
bool CPath::isDir() const { return readStat() && S_ISDIR(stat_.st_mode); }
bool CPath::isFile() const { return readStat() && S_ISREG(stat_.st_mode); }
bool CPath::isSymlink() const
{
    // Asked of the link itself, whatever the follow flag.
    struct stat st {};
    return !path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}
bool CPath::isSocket() const { return readStat() && S_ISSOCK(stat_.st_mode); }
bool CPath::isFifo() const { return readStat() && S_ISFIFO(stat_.st_mode); }
bool CPath::isDevice() const { return readStat() && (S_ISCHR(stat_.st_mode) || S_ISBLK(stat_.st_mode)); }

std::string CPath::getRealPath(bool withSeparator) const
{
    if (path_.empty())
        return "";
    char* resolved = ::realpath(path_.c_str(), nullptr);
    if (resolved == nullptr)
        return "";
    std::string result(resolved);
    std::free(resolved);
    return withTrailingSeparator(result, withSeparator, separator_);
}

std::string CPath::getParentPath(bool withSeparator) const
{
    return getParentPathOf(path_, withSeparator, separator_);
}

std::string CPath::getName() const { return pathBaseName(path_, separator_); }

std::string CPath::getExtension(bool withDot) const { return getExtensionOf(path_, withDot, separator_); }

std::string CPath::readLink() const
{
    std::vector<char> buf(PATH_MAX);
    ssize_t n = ::readlink(path_.c_str(), buf.data(), buf.size());
    if (n < 0)
        return "";
    return std::string(buf.data(), static_cast<size_t>(n));
}

namespace {
[[noreturn]] void throwStatError(const char* operation, const std::string& path, int err)
{
    throw std::runtime_error(std::string(operation) + " -- path did not exist or was inaccessible -- '" + path
                             + "' -- " + errnoText(err));
}
} // namespace

int64_t CPath::getSize(bool throwOnError) const
{
    if (!readStat()) {
        if (throwOnError)
            throwStatError("CPath::getSize", path_, statErrno_);
        return 0;
    }
    return static_cast<int64_t>(stat_.st_size);
}

time_t CPath::getModificationTime(bool throwOnError) const
{
    if (!readStat()) {
        if (throwOnError)
            throwStatError("CPath::getModificationTime", path_, statErrno_);
        return 0;
    }
    return stat_.st_mtime;
}

bool CPath::setModificationTime(time_t seconds)
{
    struct timespec times[2];
    times[0].tv_sec = seconds;
    times[0].tv_nsec = 0;
    times[1] = times[0];
    int flags = (flags_ & kFollowLinks) ? 0 : AT_SYMLINK_NOFOLLOW;
    statValid_ = false;
    return ::utimensat(AT_FDCWD, path_.c_str(), times, flags) == 0;
}

std::string CPath::getModeString() const
{
    if (!readStat())
        return "?---------";
    return modeString(stat_.st_mode);
}

std::string CPath::modeString(mode_t m)
{
    std::string s(10, '-');
    if (S_ISFIFO(m))
        s[0] = 'p';
    else if (S_ISCHR(m))
        s[0] = 'c';
    else if (S_ISDIR(m))
        s[0] = 'd';
    else if (S_ISBLK(m))
        s[0] = 'b';
    else if (S_ISREG(m))
        s[0] = '-';
    else if (S_ISLNK(m))
        s[0] = 'l';
    else if (S_ISSOCK(m))
        s[0] = 's';
    else
        s[0] = '?';
    const mode_t bits[9] = { S_IRUSR, S_IWUSR, S_IXUSR, S_IRGRP, S_IWGRP, S_IXGRP, S_IROTH, S_IWOTH, S_IXOTH };
    const char letters[3] = { 'r', 'w', 'x' };
    for (int i = 0; i < 9; ++i)
        if (m & bits[i])
            s[1 + i] = letters[i % 3];
    auto special = [&](int pos, mode_t flag, char lower, char upper) {
        if (m & flag)
            s[pos] = s[pos] == 'x' ? lower : upper;
    };
    special(3, S_ISUID, 's', 'S');
    special(6, S_ISGID, 's', 'S');
    special(9, S_ISVTX, 't', 'T');
    return s;
}

std::string CPath::getOwnerName() const { return readStat() ? userNameOfId(stat_.st_uid) : ""; }
std::string CPath::getGroupName() const { return readStat() ? groupNameOfId(stat_.st_gid) : ""; }

bool CPath::touch(bool create)
{
    statValid_ = false;
    return touchPath(path_, create) == 0;
}

bool CPath::chmod(mode_t mode)
{
    statValid_ = false;
    return changeMode(path_, mode);
}

int CPath::applyPerms(const FilePerms& perms) const
{
    if (perms.isUnset())
        return 0;
    statValid_ = false;
    return perms.apply(path_, isDir());
}
