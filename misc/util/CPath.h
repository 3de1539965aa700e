// A path with lazily read, cached status.
#pragma once

#include "misc/util/FilePerms.h"

#include <cstdint>
#include <ctime>
#include <string>
#include <sys/stat.h>

class CPath {
public:
    enum Flags { kFollowLinks = 1 };

    CPath() = default;
    explicit CPath(const std::string& path, int flags = 0, const std::string& separator = "/");
    CPath(const CPath&) = default;
    CPath& operator=(const CPath&) = default;
    virtual ~CPath() = default;

    const std::string& getPath() const { return path_; }
    const char* c_str() const { return path_.c_str(); }
    int getFlags() const { return flags_; }
    const std::string& getSeparator() const { return separator_; }
    // Replaces the path text (normalised) and forgets the cached status.
    virtual void setPath(const std::string& path);
    // Forgets the cached status so the next query reads it again.
    void refresh() const { statValid_ = false; }

    bool exists() const;
    bool isReadable() const;
    bool isAbsolute() const;
    bool isRoot() const;
    bool isHidden() const;
    bool isDir() const;
    bool isFile() const;
    bool isSymlink() const;
    bool isSocket() const;
    bool isFifo() const;
    bool isDevice() const;

    // realpath(); with the flag the result ends with the separator. Empty
    // when it cannot be resolved.
    std::string getRealPath(bool withSeparator = false) const;
    std::string getParentPath(bool withSeparator = false) const;
    std::string getName() const;
    std::string getExtension(bool withDot = false) const;
    std::string readLink() const;

    // 0 when the status cannot be read; with throwOnError a failure throws
    // std::runtime_error.
    int64_t getSize(bool throwOnError = false) const;
    time_t getModificationTime(bool throwOnError = false) const;
    bool setModificationTime(time_t seconds);
    // "drwxr-xr-x" in the manner of ls -l.
    std::string getModeString() const;
    // The ten letters `ls -l` shows for a mode ("drwxr-xr-x").
    static std::string modeString(mode_t mode);
    std::string getOwnerName() const;
    std::string getGroupName() const;

    // Opens for writing and closes again (see touchPath); true when done.
    bool touch(bool create = true);
    bool chmod(mode_t mode);
    // The file or directory mode (by the path's kind) and the owner.
    int applyPerms(const FilePerms& perms) const;

protected:
    // Reads the status when not cached; false when it cannot be read.
    bool readStat() const;

    std::string path_;
    int flags_ = 0;
    std::string separator_ = "/";
    mutable bool statValid_ = false;
    mutable int statErrno_ = 0;
    mutable struct stat stat_ {};
};
