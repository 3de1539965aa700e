#include "client/ServiceGrants.h"

#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "session/AMasterGatewaySessionClient.h"

namespace {

const std::string& valueOf(const StringMap& map, const std::string& key)
{
    static const std::string empty;
    const auto it = map.find(key);
    return it == map.end() ? empty : it->second;
}

}  // namespace

void ServiceAccessGrants::onRequest(JoinedConference* conference, AMasterGatewaySessionClient* session,
                                    const StringMap& request, int64_t nowMs)
{
    const std::string& service = valueOf(request, "service");
    const std::string ckey = conference != nullptr ? conference->getKey().toString() : std::string();
    if (table_.find(service) == nullptr) {
        refuse(session, ckey, request, "no provider for the service");
        return;
    }
    if (conference == nullptr) {
        refuse(session, ckey, request, "no conference");
        return;
    }
    if (answer(conference, session, request))
        return;
    if (held_.size() >= kMaxHeld) {
        refuse(session, ckey, request, "too many requests from members not listed yet");
        return;
    }
    BLOG_PRINTF(BC_NONE, BL_INFO, "holding the request for service [%s] of member [%s] until it is listed\n",
                service.c_str(), valueOf(request, "from_gsnumber").c_str());
    held_.push_back({request, nowMs + kHoldMs});
}

void ServiceAccessGrants::retryHeld(JoinedConference* conference, AMasterGatewaySessionClient* session, int64_t nowMs)
{
    expire(session, nowMs);
    for (auto it = held_.begin(); it != held_.end();) {
        if (conference != nullptr && answer(conference, session, it->request))
            it = held_.erase(it);
        else
            ++it;
    }
}

void ServiceAccessGrants::expire(AMasterGatewaySessionClient* session, int64_t nowMs)
{
    while (!held_.empty() && held_.front().deadlineMs <= nowMs) {
        const StringMap request = std::move(held_.front().request);
        held_.pop_front();
        refuse(session, valueOf(request, "ckey"), request, "the member is not listed in the conference");
    }
}

void ServiceAccessGrants::clear()
{
    if (!held_.empty())
        BLOG_PRINTF(BC_NONE, BL_WARNING, "dropping %zu held service requests with their conference\n", held_.size());
    held_.clear();
}

bool ServiceAccessGrants::answer(JoinedConference* conference, AMasterGatewaySessionClient* session,
                                 const StringMap& request)
{
    const std::string ckey = conference->getKey().toString();
    const std::string& service = valueOf(request, "service");
    const std::string& from = valueOf(request, "from_gsnumber");
    // A request names its sender; no number names nobody.
    const ConferenceMember* member = from.empty() ? nullptr : conference->findMember(conference::readClientId(from));
    if (member == nullptr)
        return false;
    if (member->getType() != ConferenceMemberType::Rep) {
        refuse(session, ckey, request, "the member is not a representative");
        return true;
    }
    const GrantProvider* provider = table_.find(service);
    if (provider == nullptr) {
        refuse(session, ckey, request, "no provider for the service");
        return true;
    }
    GrantAnswer result;
    try {
        result = (*provider)(GrantRequest{service, member->getClientId(), member, conference, &request});
    } catch (const std::exception& e) {
        refuse(session, ckey, request, std::string("the service failed -- ") + e.what());
        return true;
    }
    if (!result.granted) {
        refuse(session, ckey, request, result.reason.empty() ? "refused by the service" : result.reason);
        return true;
    }
    BLOG_PRINTF(BC_NONE, BL_INFO, "granting service [%s] to member [%s]\n", service.c_str(), from.c_str());
    reply(session, ckey, request, result);
    return true;
}

void ServiceAccessGrants::reply(AMasterGatewaySessionClient* session, const std::string& ckey,
                                const StringMap& request, const GrantAnswer& answer)
{
    StringMap out{{"action", kReplyAction},
                  {"ckey", ckey},
                  {"gskey", session->getSessionKey()},
                  {"service", valueOf(request, "service")},
                  {"to_gsnumber", valueOf(request, "from_gsnumber")},
                  {"granted", answer.granted ? "1" : "0"}};
    if (!valueOf(request, "request_id").empty())
        out["request_id"] = valueOf(request, "request_id");
    if (answer.granted)
        out["grant_info"] = answer.grantInfo;
    else
        out["reason"] = answer.reason;
    // The quiet mailbox: nothing of a grant reaches a log line.
    try {
        (void)session->sendMessageToBrain(kService, out, kSendTimeoutMs, false);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "service reply not sent -- %s\n", e.what());
    }
}

void ServiceAccessGrants::refuse(AMasterGatewaySessionClient* session, const std::string& ckey,
                                 const StringMap& request, const std::string& reason)
{
    BLOG_PRINTF(BC_NONE, BL_WARNING, "refusing service [%s] to member [%s] -- %s\n",
                valueOf(request, "service").c_str(), valueOf(request, "from_gsnumber").c_str(), reason.c_str());
    GrantAnswer refusal;
    refusal.reason = reason;
    reply(session, ckey, request, refusal);
}
