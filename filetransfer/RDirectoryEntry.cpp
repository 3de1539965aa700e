#include "filetransfer/RDirectoryEntry.h"

#include <cerrno>
#include <climits>
#include <fcntl.h>
#include <unistd.h>

#include "misc/util/CPath.h"
#include "misc/util/UserInfo.h"
#include "misc/util/escaped_map.h"

namespace FileTransferService2 {

std::string modeString(mode_t m) { return CPath::modeString(m); }

const std::string& RDirectoryEntry::NameCache::user(uid_t uid)
{
    auto it = users.find(uid);
    if (it == users.end())
        it = users.emplace(uid, userNameOfId(uid)).first;
    return it->second;
}

const std::string& RDirectoryEntry::NameCache::group(gid_t gid)
{
    auto it = groups.find(gid);
    if (it == groups.end())
        it = groups.emplace(gid, groupNameOfId(gid)).first;
    return it->second;
}

std::string RDirectoryEntry::toText() const
{
    StringMap map;
    map["type"] = std::to_string(type);
    auto put = [&](const char* key, const std::string& value) {
        if (!value.empty())
            map[key] = value;
    };
    put("name", name);
    put("size", size);
    put("date", date);
    put("fullPath", fullPath);
    put("perms", perms);
    put("user", user);
    put("group", group);
    if (isDrive())
        put("freeDriveSpace", freeDriveSpace);
    if (isHidden)
        map["isHidden"] = "1";
    if (isNavigable)
        map["isNavigable"] = "1";
    if (isLink)
        map["isLink"] = "1";
    return mapToEscapedString(map);
}

RDirectoryEntry RDirectoryEntry::virtualTop(const std::string& name)
{
    RDirectoryEntry entry;
    entry.name = name;
    entry.type = kDirectory;
    entry.isNavigable = true;
    return entry;
}

RDirectoryEntry RDirectoryEntry::fromStatus(const std::string& fullPath, const std::string& name, uint32_t type,
                                            const struct stat* lst, bool linkIsDirectory,
                                            const std::string& linkTarget, NameCache& names)
{
    RDirectoryEntry entry;
    entry.name = name;
    if (fullPath.empty())
        return virtualTop(name);
    const bool isLink = lst != nullptr && S_ISLNK(lst->st_mode);
    const bool isDir = lst != nullptr && S_ISDIR(lst->st_mode);
    if (type == kChoose) {
        if (isDir || (isLink && linkIsDirectory))
            type = kDirectory;
        else if (lst != nullptr && (S_ISCHR(lst->st_mode) || S_ISBLK(lst->st_mode)))
            type = kDevice;
        else if (lst != nullptr && S_ISFIFO(lst->st_mode))
            type = kFifo;
        else if (lst != nullptr && S_ISSOCK(lst->st_mode))
            type = kSocket;
        else
            type = kFile;
    }
    entry.type = type;
    entry.fullPath = fullPath;
    if (lst != nullptr) {
        entry.size = std::to_string(static_cast<long long>(lst->st_size));
        if (lst->st_mtime != 0)
            entry.date = std::to_string(static_cast<long long>(lst->st_mtime));
    }
    if (isDir || (isLink && linkIsDirectory)) {
        entry.isNavigable = true;
        if (entry.fullPath.back() != '/')
            entry.fullPath += '/';
    }
    std::string base = fullPath;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    const size_t slash = base.rfind('/');
    const std::string lastName = slash == std::string::npos ? base : base.substr(slash + 1);
    entry.isHidden = !lastName.empty() && lastName[0] == '.';
    entry.isLink = isLink;
    if (isLink && !linkTarget.empty())
        entry.name += " -> " + linkTarget;
    if (lst != nullptr) {
        entry.perms = modeString(lst->st_mode);
        entry.user = names.user(lst->st_uid);
        entry.group = names.group(lst->st_gid);
    }
    if (entry.isHidden && (name == "." || name == ".."))
        entry.isHidden = false;
    return entry;
}

RDirectoryEntry RDirectoryEntry::fromPath(const CPath& path, const std::string& name, uint32_t type)
{
    NameCache names;
    if (path.getPath().empty())
        return virtualTop(name);
    struct stat st;
    const bool follow = (path.getFlags() & CPath::kFollowLinks) != 0;
    const int rc = follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st);
    bool linkIsDirectory = false;
    std::string target;
    if (rc == 0 && S_ISLNK(st.st_mode)) {
        const std::string real = path.getRealPath(false);
        linkIsDirectory = !real.empty() && CPath(real, CPath::kFollowLinks, "/").isDir();
        target = path.readLink();
    }
    RDirectoryEntry entry = fromStatus(path.getPath(), name, type, rc == 0 ? &st : nullptr, linkIsDirectory, target,
                                       names);
    // The hidden flag is the path's own last name, as CPath sees it.
    entry.isHidden = path.isHidden() && name != "." && name != "..";
    return entry;
}

RDirectoryEntry RDirectoryEntry::fromDirectoryEntry(int dirFd, const std::string& directoryPath,
                                                    const std::string& name, NameCache& names)
{
    struct stat st;
    const bool exists = ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    bool linkIsDirectory = false;
    std::string target;
    if (exists && S_ISLNK(st.st_mode)) {
        struct stat followed;
        linkIsDirectory = ::fstatat(dirFd, name.c_str(), &followed, 0) == 0 && S_ISDIR(followed.st_mode);
        char buffer[PATH_MAX + 1];
        const ssize_t n = ::readlinkat(dirFd, name.c_str(), buffer, PATH_MAX);
        if (n > 0)
            target.assign(buffer, static_cast<size_t>(n));
    }
    return fromStatus(directoryPath + name, name, kChoose, exists ? &st : nullptr, linkIsDirectory, target, names);
}

}  // namespace FileTransferService2
