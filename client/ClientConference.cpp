// The customer client's side of its conference: the context rebuilt on
// every login and on every join, its own member values and capabilities,
// and the answers to representatives' service requests.
#include "client/ASDCustClient.h"

#include <array>
#include <unistd.h>

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "router/RAddress.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"

using message_dispatcher::CDispatchedMessage;

namespace {

// The capabilities the client reports, each as "cap_" + name.
constexpr std::array<const char*, 27> kReportedCapabilities = {
    "screen_sharing", "nstv_control",   "file_system",     "remote_shell",      "system_info",
    "registry_access", "intel_vpro",    "elevate",         "web_elevate",       "send_chat",
    "receive_chat",   "receive_prompts", "app_sharing",    "delegate",          "pin",
    "pin_passive",    "chat_send_file", "push_url",        "console_lockable",  "logout_user",
    "nudge",          "clipboard",      "clipboard_auto",  "whiteboard",        "virtual_pointer",
    "special_actions", "has_linked_token",
};

constexpr int32_t kJoinPriority = 50;  // after the membership watcher's 100

}  // namespace

void ASDCustClient::recreateConference()
{
    conferenceRegistrar_.reset();
    grants_.clear();
    sentCapabilities_.clear();
    // The client joins on the Director's word itself (recreateConferenceAndNotifyServer).
    auto next = std::make_unique<CGenericConference>(&context_, session_.get(), this, false);
    next->initialize(&context_, &settings_);
    // The previous context goes once the new one is in place.
    conference_ = std::move(next);
    accessPolicies_.clear();
    registerConferenceRecipients();
    refreshP2PRepresentatives();
    // The chat of the old conference goes with it.
    rebuildChat();
}

void ASDCustClient::recreateConferenceAndNotifyServer(const StringMap& join)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    conferenceRegistrar_.reset();
    grants_.clear();
    sentCapabilities_.clear();
    auto next = std::make_unique<CGenericConference>(&context_, join, session_.get(), this);
    next->initialize(&context_, &settings_);
    conference_ = std::move(next);
    accessPolicies_.recompute(*conference_);
    registerConferenceRecipients();
    refreshP2PRepresentatives();
    recreateRemoteShell();
    recreateCannedScripts();
    recreateSystemInfo();
    sendCapabilities(ownMemberValues());
    rebuildChat();
    startSpecialActionTree();
}

void ASDCustClient::registerConferenceRecipients()
{
    conferenceRegistrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(dispatcher_.get());
    const std::string gskey = session_->getSessionKey();
    const std::string ckey = conference_->getConferenceKey();
    auto add = [this](bool (ASDCustClient::*handler)(const CDispatchedMessage&), const char* service,
                      const StringMap& criteria, int32_t priority) {
        conferenceRegistrar_->registerRecipient([this, handler](const CDispatchedMessage& m) { return (this->*handler)(m); },
                                                service, criteria, priority, nullptr);
    };
    add(&ASDCustClient::onDirector_GotConferenceMembership, "Director",
        {{"action", "GotConferenceMembership"}, {"gskey", gskey}}, kJoinPriority);
    // The member actions: after (-10) or before (10) the conference's own.
    add(&ASDCustClient::onDirector_MembersAdded, "Director", {{"action", "ConferenceMembersAdded"}, {"ckey", ckey}}, -10);
    add(&ASDCustClient::onDirector_MembersListed, "Director",
        {{"action", "ConferenceMembersStateChanged"}, {"ckey", ckey}}, -10);
    add(&ASDCustClient::onDirector_MembersListed, "Director",
        {{"action", "GotPublicConferenceMemberValues"}, {"ckey", ckey}}, -10);
    add(&ASDCustClient::onDirector_MemberUpdate, "Director", {{"action", "ConferenceMembersRemoved"}, {"ckey", ckey}}, 10);
    // Before (10) the leaving member is still listed: the policies follow at -10 only.
    add(&ASDCustClient::onDirector_MembersListed, "Director", {{"action", "ConferenceMembersRemoved"}, {"ckey", ckey}},
        -10);
    add(&ASDCustClient::onSupportDesk_AllowServiceAccess, ServiceAccessGrants::kService,
        {{"action", ServiceAccessGrants::kRequestAction}, {"ckey", ckey}, {"gskey", gskey}}, 0);
    add(&ASDCustClient::onSDSpecialActions_DoPlatformSpecificTask, "SDSpecialActions",
        {{"action", "DoPlatformSpecificTask"}, {"ckey", ckey}, {"gskey", gskey}}, 0);
    // Without a user interface there is no chat to show a line in.
    if (getUserInterface() == nullptr)
        add(&ASDCustClient::onChat_DroppedLine, "Chat", {{"action", "MessageFromConference"}, {"ckey", ckey}}, 0);
}

bool ASDCustClient::onChat_DroppedLine(const CDispatchedMessage& message)
{
    // The member's words stay out of the log: only that a line came.
    BLOG_PRINTF(BC_NONE, BL_NOTICE, "chat line of %zu bytes dropped -- no user interface\n",
                message.getValue("body").size());
    return true;
}

bool ASDCustClient::onDirector_GotConferenceMembership(const CDispatchedMessage& message)
{
    recreateConferenceAndNotifyServer(message.getValues());
    return true;
}

bool ASDCustClient::onDirector_MembersAdded(const CDispatchedMessage&)
{
    // The conference has listed the new members: held requests may be theirs.
    if (conference_) {
        accessPolicies_.recompute(*conference_);
        grants_.retryHeld(conference_->getJoinedConference(), session_.get(), clocks::monotonicMs());
    }
    refreshP2PRepresentatives();
    refreshSystemInfoSenders();
    updateChatAvailability();
    return true;
}

bool ASDCustClient::onDirector_MemberUpdate(const CDispatchedMessage& message)
{
    dropSystemInfoGrants(message.getValues());
    refreshP2PRepresentatives();
    return true;
}

void ASDCustClient::refreshP2PRepresentatives()
{
    if (p2pVouching_)
        p2pVouching_->setRepresentatives(
            P2PMemberVouching::representativesOf(conference_ ? conference_->getJoinedConference() : nullptr));
}

bool ASDCustClient::onDirector_MembersListed(const CDispatchedMessage&)
{
    if (conference_)
        accessPolicies_.recompute(*conference_);
    refreshP2PRepresentatives();
    refreshSystemInfoSenders();
    updateChatAvailability();
    return true;
}

bool ASDCustClient::onSupportDesk_AllowServiceAccess(const CDispatchedMessage& message)
{
    grants_.onRequest(conference_ ? conference_->getJoinedConference() : nullptr, session_.get(), message.getValues(),
                      clocks::monotonicMs());
    return true;
}

void ASDCustClient::connectedTick()
{
    grants_.expire(session_.get(), clocks::monotonicMs());
    tickCapabilities();
}

std::string ASDCustClient::loggedInState() const { return mode_ == Mode::User ? "1" : "0"; }

std::string ASDCustClient::reportedCapability(const std::string& key) const
{
    const auto it = capabilities_.find(key.substr(4));  // without "cap_"
    return it == capabilities_.end() ? "0" : it->second;
}

StringMap ASDCustClient::ownMemberValues() const
{
    StringMap values;
    std::string ping = "0:0:0";
    if (session_)
        if (mrs::CMessageRouterCluster* cluster = session_->getMessageRouterCluster())
            ping = cluster->getPingAddress().toString();
    values["ping_address"] = ping;
    for (const char* name : kReportedCapabilities) {
        const std::string key = std::string("cap_") + name;
        values[key] = reportedCapability(key);
    }
    values["logged_in_state"] = loggedInState();
    values["is_pushed"] = "0";
    values["is_elevated"] = geteuid() == 0 ? "1" : "0";
    values["is_terminalservices"] = "0";
    // Elevation is not built: nothing to run, no arguments (and never a password).
    values["elevate_exe"] = "";
    values["elevate_arguments"] = "";
    return values;
}

void ASDCustClient::sendCapabilities(const StringMap& values)
{
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    if (joined == nullptr || joined->isInert())
        return;
    StringMap changed;
    for (const auto& [key, value] : values)
        if (value != conference_->getLocalMemberValue(key))
            changed[key] = value;
    if (changed.empty()) {
        BLOG_PRINTF(BC_NONE, BL_DBG2, "Not sending our capabilities because no capabilities were different.\n");
        return;
    }
    try {
        (void)session_->sendMessageToBrain(
            ServiceAccessGrants::kService,
            capabilitiesMessage(conference_->getConferenceKey(), session_->getSessionKey(), changed), 10000, true);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_WARNING, "capabilities not sent -- %s\n", e.what());
        return;
    }
    for (const auto& [key, value] : changed)
        sentCapabilities_[key] = value;
}

StringMap ASDCustClient::capabilitiesMessage(const std::string& ckey, const std::string& gskey, const StringMap& entries)
{
    return {{"action", "SetCapabilities"}, {"ckey", ckey}, {"gskey", gskey}, {"capflags", mapToEscapedString(entries)}};
}

void CHeadlessSDCustClient::tickCapabilities()
{
    if (!conference_ || conference_->getJoinedConference() == nullptr)
        return;
    // Runs every second: only the three values, with keys made once (the
    // whole member map cost more than the rest of an idle second together).
    static const std::string kLoggedIn = "logged_in_state", kWhiteboard = "cap_whiteboard",
                             kPointer = "cap_virtual_pointer";
    const std::pair<const std::string&, std::string> ticked[] = {
        {kLoggedIn, loggedInState()},
        {kWhiteboard, reportedCapability(kWhiteboard)},
        {kPointer, reportedCapability(kPointer)},
    };
    StringMap changed;
    for (const auto& [key, value] : ticked) {
        if (value == conference_->getLocalMemberValue(key))
            continue;
        // Sent already, the Director's report not back yet.
        const auto sent = sentCapabilities_.find(key);
        if (sent != sentCapabilities_.end() && sent->second == value)
            continue;
        BLOG_PRINTF(BC_NONE, BL_DBG2, "Setting %s to [%s]\n", key.c_str(), value.c_str());
        changed[key] = value;
    }
    if (!changed.empty())
        sendCapabilities(changed);
}
