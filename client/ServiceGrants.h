// Representatives' requests for access to a service of this client
// ("SupportDesk" / "AllowServiceAccess") and their answers. A grant carries
// tokens, so it goes out on the session's quiet mailbox, never into a log
// line, and only to a representative the conference lists, for a service a
// provider serves. A request may come before the member list names its
// sender: it is held until a later member update names it, for a bounded
// time and number.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>

#include "conference/ConferenceMember.h"
#include "misc/util/escaped_map.h"

class AMasterGatewaySessionClient;
class JoinedConference;

// What a provider is asked.
struct GrantRequest {
    std::string service;
    ClientId requester;              // the representative's member number
    const ConferenceMember* member;  // that member: listed, a representative
    JoinedConference* conference;
    const StringMap* values;  // the request as it came
};

// What a provider answers. grantInfo may hold secrets: it is sent, never logged.
struct GrantAnswer {
    bool granted = false;
    std::string grantInfo;
    std::string reason;  // why it was refused
};

using GrantProvider = std::function<GrantAnswer(const GrantRequest&)>;

// The providers by service name ("remote_shell", "file_transfer", ...),
// filled by the services when they are set up.
class ServiceGrantTable {
public:
    // Replaces a provider the service had.
    void registerProvider(const std::string& service, GrantProvider provider) { providers_[service] = std::move(provider); }
    void unregisterProvider(const std::string& service) { providers_.erase(service); }
    const GrantProvider* find(const std::string& service) const
    {
        const auto it = providers_.find(service);
        return it == providers_.end() ? nullptr : &it->second;
    }
    bool empty() const { return providers_.empty(); }

private:
    std::map<std::string, GrantProvider> providers_;
};

class ServiceAccessGrants {
public:
    static constexpr const char* kService = "SupportDesk";
    static constexpr const char* kRequestAction = "AllowServiceAccess";
    static constexpr const char* kReplyAction = "ServiceAccessReply";
    static constexpr int64_t kHoldMs = 10000;
    static constexpr size_t kMaxHeld = 16;
    static constexpr int kSendTimeoutMs = 10000;

    explicit ServiceAccessGrants(const ServiceGrantTable& table)
        : table_(table)
    {
    }

    // Answers the request, or holds it while its sender is not listed.
    void onRequest(JoinedConference* conference, AMasterGatewaySessionClient* session, const StringMap& request,
                   int64_t nowMs);
    // After a member update: held requests whose sender is listed now are answered.
    void retryHeld(JoinedConference* conference, AMasterGatewaySessionClient* session, int64_t nowMs);
    // Held requests past their time are refused.
    void expire(AMasterGatewaySessionClient* session, int64_t nowMs);
    // The conference goes: what is held is dropped with a line.
    void clear();
    size_t heldCount() const { return held_.size(); }

private:
    struct Held {
        StringMap request;
        int64_t deadlineMs;
    };
    // False when the sender is not listed yet.
    bool answer(JoinedConference* conference, AMasterGatewaySessionClient* session, const StringMap& request);
    static void reply(AMasterGatewaySessionClient* session, const std::string& ckey, const StringMap& request,
                      const GrantAnswer& answer);
    static void refuse(AMasterGatewaySessionClient* session, const std::string& ckey, const StringMap& request,
                       const std::string& reason);

    const ServiceGrantTable& table_;
    std::deque<Held> held_;
};
