#include "pinned_client/CHeadlessSDPinnedCustClient.h"

#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/ev.h"

namespace {
const char* const kValueOptions[] = {
    "--qc-name",           "--qc-tag",
    "--qc-comments",       "--qc-group",
    "--qc-quav-group",     "--qc-location",
    "--qc-quav-policy",    "--qc-session-policy",
    "--qc-session-policy-present", "--qc-session-policy-not-present",
    "--qc-public-site-address",    "--qc-max-offline-minutes",
    "--qc-key-info",
};
} // namespace

CHeadlessSDPinnedCustClient::CHeadlessSDPinnedCustClient(ev::RunnableContext& context, ASDCustClient& client,
                                                         AConfigDB& settings, AConfigDB& pinnedSettings,
                                                         COmniraConnectionFactory& factory)
    : ASDPinnedCustClient(client, settings, pinnedSettings, factory)
    , context_(context)
{
}

CHeadlessSDPinnedCustClient::~CHeadlessSDPinnedCustClient() = default;

bool CHeadlessSDPinnedCustClient::handleMassDeployArgs(const CCmdLineArgs& args, int& status)
{
    for (const char* option : kValueOptions) {
        int at = args.indexOf(option);
        if (at >= 0 && at + 1 >= args.count()) {
            if (blogEnabled(BC_PINNED_CLIENT, BL_ERROR))
                blogPrintf(BC_PINNED_CLIENT, BL_ERROR, "option %s needs a value\n", option);
            status = 70;
            return false;
        }
    }
    return true;
}

int CHeadlessSDPinnedCustClient::handleArgs(const std::vector<std::string>& args)
{
    for (const std::string& verb : args) {
        if (verb == "drone") {
            setDrone(true);
        } else if (verb == "nomulti") {
            setNoMulti(true);
        } else {
            if (blogEnabled(BC_PINNED_CLIENT, BL_ERROR))
                blogPrintf(BC_PINNED_CLIENT, BL_ERROR, "pinned client: \"%s\" is not available in this build\n",
                           verb.c_str());
            return 1;
        }
    }
    return main();
}

void CHeadlessSDPinnedCustClient::pinCleanup(bool)
{
    // Nothing is pinned by this build, so there is nothing to clean up.
}

void CHeadlessSDPinnedCustClient::runMainLoop()
{
    for (;;) {
        houseKeeping();
        if (context_.exec(1000) != ev::RunnableQueue::kTimedOut)
            return;
    }
}

ev::Context* CHeadlessSDPinnedCustClient::createEventContext() { return new ev::Context(&context_); }
