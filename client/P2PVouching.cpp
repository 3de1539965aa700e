#include "client/P2PVouching.h"

#include <chrono>
#include <utility>

#include "conference/ConferenceMember.h"
#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "session/AMasterGatewaySessionClient.h"

P2PMemberVouching::P2PMemberVouching(Lookup lookup, int64_t holdMs) : lookup_(std::move(lookup)), holdMs_(holdMs) {}

void P2PMemberVouching::setRepresentatives(std::set<std::string> numbers)
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        representatives_ = std::move(numbers);
    }
    changed_.notify_all();
}

std::string P2PMemberVouching::askDirector(AMasterGatewaySessionClient& session, const mrs::RAddress& router)
{
    StringMap request{{"action", "GetMasterGSNumberForAddress"},
                      {"gskey", session.getSessionKey()},
                      {"their_address", mrs::RAddress(router.nodeID, router.routerID, 0).toString()}};
    std::string replyService;
    StringMap reply;
    if (!session.sendMessageToNodeBrainAndWaitForResponse(static_cast<int32_t>(router.nodeID), "Director", request,
                                                          replyService, reply, kLookupTimeoutMs, true))
        return std::string();
    const auto it = reply.find("their_master_gsnumber");
    return it == reply.end() ? std::string() : it->second;
}

std::set<std::string> P2PMemberVouching::representativesOf(const JoinedConference* conference)
{
    std::set<std::string> numbers;
    if (conference == nullptr)
        return numbers;
    for (int i = 0; i < conference->getMemberCount(); ++i) {
        const ConferenceMember* member = conference->getMemberAt(i);
        if (member != nullptr && member->getType() == ConferenceMemberType::Rep)
            numbers.insert(std::to_string(member->getClientId().value()));
    }
    return numbers;
}

void P2PMemberVouching::close()
{
    {
        std::lock_guard<std::mutex> hold(mutex_);
        closed_ = true;
    }
    changed_.notify_all();
}

size_t P2PMemberVouching::heldCount() const
{
    std::lock_guard<std::mutex> hold(mutex_);
    return held_;
}

bool P2PMemberVouching::vouchesFor(const mrs::RAddress& router)
{
    const std::string text = router.toString();
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (closed_)
            return false;
    }
    const std::string number = lookup_ ? lookup_(router) : std::string();
    if (number.empty()) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "the Director names no member behind router [%s]\n", text.c_str());
        return false;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (closed_)
        return false;
    if (representatives_.count(number) != 0)
        return true;
    if (held_ >= kMaxHeld) {
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "too many p2p requests from members not listed yet -- router [%s]\n",
                    text.c_str());
        return false;
    }
    BLOG_PRINTF(BC_MRS_P2P, BL_INFO, "holding the p2p request of router [%s] until member [%s] is listed\n",
                text.c_str(), number.c_str());
    ++held_;
    const bool listed = changed_.wait_for(lock, std::chrono::milliseconds(holdMs_), [&] {
        return closed_ || representatives_.count(number) != 0;
    }) && !closed_;
    --held_;
    if (!listed)
        BLOG_PRINTF(BC_MRS_P2P, BL_ERROR, "member [%s] behind router [%s] is not a representative of the conference\n",
                    number.c_str(), text.c_str());
    return listed;
}
