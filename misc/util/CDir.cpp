#include "misc/util/CDir.h"

#include "misc/util/CEnvironment.h"
#include "misc/util/file_functions.h"

#include <cerrno>
#include <fcntl.h>
#include <iterator>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

CDir::CDir(const std::string& path, int flags, const std::string& separator)
    : CPath(withTrailingSeparator(path, true, separator), flags, separator)
{
}

CDir::CDir(const CDir& other)
    : CPath(other)
    , lastError_(other.lastError_)
{
}

CDir& CDir::operator=(const CDir& other)
{
    if (this != &other) {
        close();
        CPath::operator=(other);
        lastError_ = other.lastError_;
    }
    return *this;
}

CDir::~CDir() { close(); }

void CDir::setPath(const std::string& path)
{
    close();
    CPath::setPath(withTrailingSeparator(path, true, separator_));
}

bool CDir::open()
{
    close();
    dir_ = ::opendir(path_.c_str());
    if (dir_ == nullptr) {
        lastError_ = errno;
        return false;
    }
    lastError_ = 0;
    return true;
}

void CDir::close()
{
    if (dir_ != nullptr) {
        ::closedir(dir_);
        dir_ = nullptr;
    }
}

std::string CDir::readNextEntry()
{
    if (dir_ == nullptr)
        return "";
    errno = 0;
    struct dirent* entry = ::readdir(dir_);
    if (entry == nullptr) {
        lastError_ = errno;
        return "";
    }
    return entry->d_name;
}

int CDir::countEntries()
{
    int n = 0;
    while (!readNextEntry().empty())
        ++n;
    return n;
}

int CDir::create(bool recursive, const FilePerms& perms)
{
    statValid_ = false;
    std::string target = withTrailingSeparator(path_, false, separator_);
    if (target.empty()) {
        lastError_ = ENOENT;
        return lastError_;
    }
    std::vector<std::string> levels;
    if (recursive) {
        // Collect the missing levels, outermost last.
        std::string level = target;
        struct stat st {};
        while (!level.empty() && level != separator_ && ::stat(level.c_str(), &st) != 0) {
            levels.push_back(level);
            level = getParentPathOf(level, false, separator_);
        }
        if (levels.empty()) {
            lastError_ = (::stat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) ? 0 : EEXIST;
            return lastError_;
        }
    } else {
        levels.push_back(target);
    }
    for (auto it = levels.rbegin(); it != levels.rend(); ++it) {
        if (::mkdir(it->c_str(), 0777) != 0) {
            lastError_ = errno;
            if (recursive && lastError_ == EEXIST && std::next(it) != levels.rend())
                continue; // made by someone else meanwhile
            if (recursive && lastError_ == EEXIST)
                lastError_ = 0;
            return lastError_;
        }
        perms.apply(*it, true);
    }
    lastError_ = 0;
    return 0;
}

int CDir::rmdir()
{
    statValid_ = false;
    if (::rmdir(path_.c_str()) != 0) {
        lastError_ = errno;
        return lastError_;
    }
    return 0;
}

namespace {

// Deletes what is below an open directory descriptor; never leaves it
// through a link unless follow. Returns the first error number.
int deleteBelow(int dirfd, bool follow, int depth)
{
    if (depth > 256) {
        ::close(dirfd);
        return ELOOP;
    }
    DIR* dir = ::fdopendir(dirfd);
    if (dir == nullptr) {
        int err = errno;
        ::close(dirfd);
        return err;
    }
    int firstError = 0;
    std::vector<std::string> names;
    while (struct dirent* entry = ::readdir(dir)) {
        std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    for (const auto& name : names) {
        struct stat st {};
        if (::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        bool isLink = S_ISLNK(st.st_mode);
        bool descend = S_ISDIR(st.st_mode);
        if (isLink && follow) {
            struct stat target {};
            descend = ::fstatat(dirfd, name.c_str(), &target, 0) == 0 && S_ISDIR(target.st_mode);
        }
        if (descend) {
            int child = ::openat(dirfd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (isLink ? 0 : O_NOFOLLOW));
            if (child < 0) {
                if (firstError == 0)
                    firstError = errno;
                continue;
            }
            int err = deleteBelow(child, follow, depth + 1);
            if (err != 0 && firstError == 0)
                firstError = err;
        }
        int rc = ::unlinkat(dirfd, name.c_str(), (descend && !isLink) ? AT_REMOVEDIR : 0);
        if (rc != 0 && firstError == 0)
            firstError = errno;
    }
    ::closedir(dir);
    return firstError;
}

} // namespace

int CDir::recursiveDelete(bool followLinks)
{
    close();
    statValid_ = false;
    std::string target = withTrailingSeparator(path_, false, separator_);
    struct stat st {};
    if (target.empty() || ::lstat(target.c_str(), &st) != 0) {
        lastError_ = target.empty() ? ENOENT : errno;
        return lastError_;
    }
    if (S_ISLNK(st.st_mode) && !followLinks) {
        lastError_ = ::unlink(target.c_str()) == 0 ? 0 : errno;
        return lastError_;
    }
    int fd = ::open(target.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | (followLinks ? 0 : O_NOFOLLOW));
    if (fd < 0) {
        lastError_ = errno;
        return lastError_;
    }
    int err = deleteBelow(fd, followLinks, 0);
    int rc = S_ISLNK(st.st_mode) ? ::unlink(target.c_str()) : ::rmdir(target.c_str());
    if (rc != 0 && err == 0)
        err = errno;
    lastError_ = err;
    return err;
}

int CDir::makeCurrent() const
{
    return ::chdir(path_.c_str()) == 0 ? 0 : errno;
}

std::vector<std::pair<std::string, CPath>> CDir::getSpecialFolders() const
{
    std::vector<std::pair<std::string, CPath>> result;
    std::string home;
    try {
        home = CEnvironment::HomeDir().getPath();
    } catch (const std::exception&) {
        const char* env = getenv("HOME");
        if (env == nullptr || *env == '\0')
            return result;
        home = withTrailingSeparator(env, true, "/");
    }
    const std::pair<const char*, std::string> folders[] = {
        { "Documents-E1C2198B-5C8A-4EC8-BC54-FD744726A5C7", home + "Documents/" },
        { "Desktop-460BD67C-D079-4D4D-AF1B-4494F1C22CD6", home + "Desktop/" },
        { "Home-EFA1E183-FB31-4130-AB4A-BABFDFFB5C34", home },
    };
    for (const auto& folder : folders) {
        CPath path(folder.second, kFollowLinks, "/");
        if (path.isDir())
            result.emplace_back(folder.first, path);
    }
    return result;
}
