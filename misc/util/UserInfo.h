// Records of a user and a group from the system's databases.
#pragma once

#include <string>
#include <sys/types.h>

// A user from the password database. Built from the id -1 (the default) it
// names no user and means "leave the owner unchanged" where permissions are
// applied.
class UserInfo {
public:
    UserInfo() = default;
    explicit UserInfo(uid_t uid);
    // The user the process runs as (effective id), or its real id.
    static UserInfo effective();
    static UserInfo real();

    uid_t getId() const { return uid_; }
    bool isSet() const { return uid_ != static_cast<uid_t>(-1); }
    // True when the password database had an entry for the id.
    bool isValid() const { return valid_; }
    gid_t getPrimaryGroupId() const { return gid_; }
    const std::string& getName() const { return name_; }
    const std::string& getHomeDir() const { return home_; }
    // Empty when the lookup failed.
    const std::string& getLoginShell() const { return shell_; }

private:
    uid_t uid_ = static_cast<uid_t>(-1);
    gid_t gid_ = static_cast<gid_t>(-1);
    bool valid_ = false;
    std::string name_;
    std::string home_;
    std::string shell_;
};

// A group from the group database; the id -1 means "leave unchanged".
class GroupInfo {
public:
    GroupInfo() = default;
    explicit GroupInfo(gid_t gid);

    gid_t getId() const { return gid_; }
    bool isSet() const { return gid_ != static_cast<gid_t>(-1); }
    bool isValid() const { return valid_; }
    const std::string& getName() const { return name_; }

private:
    gid_t gid_ = static_cast<gid_t>(-1);
    bool valid_ = false;
    std::string name_;
};

// The process's own group (getgid).
class ProcessGroupInfo : public GroupInfo {
public:
    ProcessGroupInfo();
};

// Cached user and group names by id, for listings; the id in decimal when
// the database has no entry.
std::string userNameOfId(uid_t uid);
std::string groupNameOfId(gid_t gid);
