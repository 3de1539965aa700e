// A directory: listing, creation, removal.
#pragma once

#include "misc/util/CPath.h"

#include <dirent.h>
#include <string>
#include <utility>
#include <vector>

class CDir : public CPath {
public:
    CDir() = default;
    // The stored path text ends with the separator (the empty text stays
    // empty). Nothing on disk is touched.
    explicit CDir(const std::string& path, int flags = 0, const std::string& separator = "/");
    CDir(const CDir& other);
    CDir& operator=(const CDir& other);
    ~CDir() override;

    void setPath(const std::string& path) override;

    bool open();
    void close();
    bool isOpen() const { return dir_ != nullptr; }
    // The next name ("." and ".." included); the empty text at the end.
    std::string readNextEntry();
    // Reads the open listing to its end; the number of names.
    int countEntries();

    // mkdir (every missing level when recursive) with mode 0777 before the
    // umask, then the permissions applied to each level it created. 0, or the
    // error number (EEXIST when it exists already), kept as the last error.
    int create(bool recursive = false, const FilePerms& perms = FilePerms());
    // Removes an empty directory; 0 or the error number.
    int rmdir();
    // Everything below, then the directory itself. Symbolic links are
    // removed, not entered, unless followLinks. 0 or the first error number.
    int recursiveDelete(bool followLinks = false);
    // chdir; 0 or the error number.
    int makeCurrent() const;
    int getLastError() const { return lastError_; }

    // The user's documents, desktop and home folders that exist, each with
    // its key name.
    std::vector<std::pair<std::string, CPath>> getSpecialFolders() const;

private:
    DIR* dir_ = nullptr;
    int lastError_ = 0;
};
