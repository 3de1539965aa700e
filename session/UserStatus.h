// The per-member status table of a server context. It starts empty and
// nothing in this program fills it yet.
#pragma once

#include <map>
#include <string>

class ServerContextBase;

class UserStatus {
public:
    UserStatus() = default;
    UserStatus(const UserStatus&) = default;
    UserStatus& operator=(const UserStatus&) = default;
    virtual ~UserStatus() = default;

    std::string first;
    std::string second;
};

class UserStatusContext {
public:
    explicit UserStatusContext(ServerContextBase* context)
        : context(context)
    {
    }
    virtual ~UserStatusContext() = default;
    UserStatusContext(const UserStatusContext&) = delete;
    UserStatusContext& operator=(const UserStatusContext&) = delete;

    const std::map<int, UserStatus>& getStatuses() const { return statuses; }
    ServerContextBase* getServerContext() const { return context; }

private:
    ServerContextBase* context;
    std::map<int, UserStatus> statuses;
};
