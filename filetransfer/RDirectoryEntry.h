// One directory entry of a listing and its text form (escaped map text).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <sys/stat.h>
#include <sys/types.h>

class CPath;

namespace FileTransferService2 {

class RDirectoryEntry {
public:
    enum Type : uint32_t {
        kChoose = 0,
        kFile = 1,
        kDirectory = 2,
        kDevice = 3,
        kFifo = 4,
        kSocket = 5,
        kHome = 10,
        kDocuments = 11,
        kDesktop = 12,
    };

    RDirectoryEntry() = default;
    RDirectoryEntry(const RDirectoryEntry&) = default;
    RDirectoryEntry& operator=(const RDirectoryEntry&) = default;
    virtual ~RDirectoryEntry() = default;

    bool isDrive() const { return type >= 6 && type <= 9; }
    std::string toText() const;

    static RDirectoryEntry fromPath(const CPath& path, const std::string& name, uint32_t type);

    // Owner and group names of one listing, looked up once each.
    struct NameCache {
        std::map<uid_t, std::string> users;
        std::map<gid_t, std::string> groups;
        const std::string& user(uid_t uid);
        const std::string& group(gid_t gid);
    };
    // The entry of name in an open directory: its own status without
    // following a link; a link is followed only to learn its type.
    static RDirectoryEntry fromDirectoryEntry(int dirFd, const std::string& directoryPath, const std::string& name,
                                              NameCache& names);
    // The virtual top: the share roots.
    static RDirectoryEntry virtualTop(const std::string& name);
    // From a status already read (lst null: the path does not exist).
    static RDirectoryEntry fromStatus(const std::string& fullPath, const std::string& name, uint32_t type,
                                      const struct stat* lst, bool linkIsDirectory, const std::string& linkTarget,
                                      NameCache& names);

    uint32_t type = 0;
    std::string name;
    std::string size;
    std::string date;
    std::string fullPath;
    std::string freeDriveSpace;
    bool isHidden = false;
    bool isNavigable = false;
    bool isLink = false;
    std::string perms;
    std::string user;
    std::string group;
};

// The ten-character mode text in the manner of ls -l.
std::string modeString(mode_t mode);

}  // namespace FileTransferService2
