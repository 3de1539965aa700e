// Owner and modes applied to files and directories the program creates.
#pragma once

#include "misc/util/UserInfo.h"

#include <string>
#include <sys/types.h>

class FilePerms {
public:
    // Sets nothing: created objects keep the process umask's mode and owner.
    FilePerms() = default;
    FilePerms(bool unset, const UserInfo& user, const GroupInfo& group, mode_t fileMode, mode_t dirMode,
              bool isDirectory = false);

    bool isUnset() const { return unset_; }
    const UserInfo& getUser() const { return user_; }
    const GroupInfo& getGroup() const { return group_; }
    mode_t getFileMode() const { return fileMode_; }
    mode_t getDirMode() const { return dirMode_; }
    bool isDirectory() const { return isDirectory_; }

    // Applies mode and owner to an existing path: the directory mode when
    // isDir, else the file mode. An unset value changes nothing. Returns 0 or
    // the error number of the first failure.
    int apply(const std::string& path, bool isDir) const;
    // The same on an open descriptor.
    int applyToDescriptor(int fd, bool isDir) const;

    // The four process-wide presets. None changes an owner.
    static const FilePerms& unsetPerms();     // nothing
    static const FilePerms& ownerOnly();      // 0600 / 0700
    static const FilePerms& ownerWriteAllRead(); // 0644 / 0755
    static const FilePerms& allReadWrite();   // 0666 / 0777
    // What the file-transfer engine and others pass for ordinary directories.
    static const FilePerms& defaultPerms() { return unsetPerms(); }

private:
    bool unset_ = true;
    UserInfo user_;
    GroupInfo group_;
    mode_t fileMode_ = 0;
    mode_t dirMode_ = 0;
    bool isDirectory_ = false;
};
