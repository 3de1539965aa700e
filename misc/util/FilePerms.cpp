#include "misc/util/FilePerms.h"

#include "logging/blog.h"
#include "misc/util/static_init.h"

#include <cerrno>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

FilePerms::FilePerms(bool unset, const UserInfo& user, const GroupInfo& group, mode_t fileMode, mode_t dirMode,
                     bool isDirectory)
    : unset_(unset)
    , user_(user)
    , group_(group)
    , fileMode_(fileMode)
    , dirMode_(dirMode)
    , isDirectory_(isDirectory)
{
}

int FilePerms::apply(const std::string& path, bool isDir) const
{
    if (unset_)
        return 0;
    int err = 0;
    if (::chmod(path.c_str(), isDir ? dirMode_ : fileMode_) != 0)
        err = errno;
    if ((user_.isSet() || group_.isSet()) && ::chown(path.c_str(), user_.getId(), group_.getId()) != 0 && err == 0)
        err = errno;
    if (err != 0 && blogEnabled(BC_UTIL, BL_WARNING))
        blogPrintf(BC_UTIL, BL_WARNING, "failed to apply permissions to '%s' -- %d %s\n", path.c_str(), err,
                   strerror(err));
    return err;
}

int FilePerms::applyToDescriptor(int fd, bool isDir) const
{
    if (unset_)
        return 0;
    int err = 0;
    if (::fchmod(fd, isDir ? dirMode_ : fileMode_) != 0)
        err = errno;
    if ((user_.isSet() || group_.isSet()) && ::fchown(fd, user_.getId(), group_.getId()) != 0 && err == 0)
        err = errno;
    return err;
}

namespace {
const FilePerms gUnset ZV_STATIC_INIT(zvinit::kFilePerms);
const FilePerms gOwnerOnly ZV_STATIC_INIT(zvinit::kFilePerms)(false, UserInfo(), GroupInfo(), 0600, 0700);
const FilePerms gOwnerWrite ZV_STATIC_INIT(zvinit::kFilePerms)(false, UserInfo(), GroupInfo(), 0644, 0755);
const FilePerms gAllWrite ZV_STATIC_INIT(zvinit::kFilePerms)(false, UserInfo(), GroupInfo(), 0666, 0777);
} // namespace

const FilePerms& FilePerms::unsetPerms() { return gUnset; }
const FilePerms& FilePerms::ownerOnly() { return gOwnerOnly; }
const FilePerms& FilePerms::ownerWriteAllRead() { return gOwnerWrite; }
const FilePerms& FilePerms::allReadWrite() { return gAllWrite; }
