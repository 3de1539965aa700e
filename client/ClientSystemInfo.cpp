// The customer client's system-information service: one manager per joined
// conference, the grant that tells a representative where to send its
// requests, and the routers of the granted representatives it serves.
#include "client/ASDCustClient.h"

#include <climits>
#include <cstdlib>

#include <algorithm>

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/SIProcesses.h"

namespace {

constexpr const char* kSystemInfoService = "system_info";

}  // namespace

// The installation's program (the pinned client starts sessions from it)
// and the running pinned client count as this program's own: ending a
// process refuses them even after an update replaced the file.
sysinfo::OwnProgram ASDCustClient::ownProgram()
{
    sysinfo::OwnProgram own;
    std::string dir = settings_.readValue("install_dir", std::string());
    const std::string self = sysinfo::ownProgramPath();
    if (!dir.empty() && dir[0] == '/' && !self.empty()) {
        char real[PATH_MAX];
        if (::realpath(dir.c_str(), real) != nullptr)
            dir = real;
        if (dir.back() != '/')
            dir += '/';
        own.installedPath = dir + self.substr(self.rfind('/') + 1);
    }
    if (pinned_ != nullptr)
        own.dependencies = pinned_->pinnedClientProcesses();
    return own;
}

void ASDCustClient::recreateSystemInfo()
{
    // The old manager goes first: only one may serve "SystemInfo" on the
    // dispatcher.
    siManager_.reset();
    if (!session_ || !conference_)
        return;
    sysinfo::setOwnProgram(ownProgram());
    try {
        siManager_ = std::make_unique<sysinfo::CSIManager>(*session_,
                                                           sysinfo::ConferenceKey(conference_->getConferenceKey()));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SI, BL_ERROR, "system information not served -- %s\n", e.what());
        grantProviders_.unregisterProvider(kSystemInfoService);
        setCapability(kSystemInfoService, "0");
        return;
    }
    // Grants of an earlier conference do not carry over.
    const std::string key = conference_->getConferenceKey();
    if (key != siGrantedConference_) {
        siGranted_.clear();
        siGrantedConference_ = key;
    }
    grantProviders_.registerProvider(kSystemInfoService, [this](const GrantRequest& request) {
        GrantAnswer answer;
        if (!siManager_) {
            answer.reason = "the service is not running";
            return answer;
        }
        siGranted_.insert(request.requester);
        refreshSystemInfoSenders();
        answer.granted = true;
        answer.grantInfo = mapToEscapedString({{"server_address", siManager_->getPingAddress().toString()}});
        return answer;
    });
    siSenders_.clear();
    refreshSystemInfoSenders();
    setCapability(kSystemInfoService, "3");
    BLOG_PRINTF(BC_SI, BL_NOTICE, "system information served at %s\n", siManager_->getPingAddress().toString().c_str());
}

void ASDCustClient::destroySystemInfo() { siManager_.reset(); }

// Requests name no member, only the router they come from: a granted
// representative is known by the router of its own "ping_address".
void ASDCustClient::refreshSystemInfoSenders()
{
    if (!siManager_)
        return;
    std::vector<mrs::RAddress> routers;
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    for (const ClientId& id : siGranted_) {
        const ConferenceMember* member = joined ? joined->findMember(id) : nullptr;
        if (member == nullptr || member->getType() != ConferenceMemberType::Rep)
            continue;
        const mrs::RAddress ping(member->getValue("ping_address"));
        if (ping.nodeID != 0 && ping.routerID != 0)
            routers.push_back(mrs::RAddress(ping.nodeID, ping.routerID, 0));
    }
    std::sort(routers.begin(), routers.end());
    routers.erase(std::unique(routers.begin(), routers.end()), routers.end());
    if (routers != siSenders_) {
        siSenders_ = routers;
        BLOG_PRINTF(BC_SI, BL_NOTICE, "system information serves the routers of %zu granted members\n", routers.size());
    }
    siManager_->setGrantedSenders(std::move(routers));
}

void ASDCustClient::dropSystemInfoGrants(const StringMap& removal)
{
    const size_t count = conference::boundedCount(removal, "memberCount");
    for (size_t i = 0; i < count; ++i) {
        const auto it = removal.find("member" + std::to_string(i));
        if (it != removal.end())
            siGranted_.erase(conference::readClientId(it->second));
    }
}
