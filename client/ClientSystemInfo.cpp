// The customer client's system-information service: one manager per joined
// conference, and the grant that tells a representative where to send its
// requests.
#include "client/ASDCustClient.h"

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "logging/blog.h"
#include "sysinfo/SIManager.h"

namespace {

constexpr const char* kSystemInfoService = "system_info";

}  // namespace

void ASDCustClient::recreateSystemInfo()
{
    // The old manager goes first: only one may serve "SystemInfo" on the
    // dispatcher.
    siManager_.reset();
    if (!session_ || !conference_)
        return;
    try {
        siManager_ = std::make_unique<sysinfo::CSIManager>(*session_,
                                                           sysinfo::ConferenceKey(conference_->getConferenceKey()));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SI, BL_ERROR, "system information not served -- %s\n", e.what());
        grantProviders_.unregisterProvider(kSystemInfoService);
        setCapability(kSystemInfoService, "0");
        return;
    }
    grantProviders_.registerProvider(kSystemInfoService, [this](const GrantRequest&) {
        GrantAnswer answer;
        if (!siManager_) {
            answer.reason = "the service is not running";
            return answer;
        }
        answer.granted = true;
        answer.grantInfo = mapToEscapedString({{"server_address", siManager_->getPingAddress().toString()}});
        return answer;
    });
    setCapability(kSystemInfoService, "3");
    BLOG_PRINTF(BC_SI, BL_NOTICE, "system information served at %s\n", siManager_->getPingAddress().toString().c_str());
}

void ASDCustClient::destroySystemInfo() { siManager_.reset(); }
