#include "pinned_client/CHeadlessSDPinnedCustClient.h"

#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/ev.h"
#include "misc/util/shexec.h"
#include "misc/util/string_utils.h"
#include "pinned_client/PinnedServiceUnit.h"

#include <cstdlib>

CHeadlessSDPinnedCustClient::CHeadlessSDPinnedCustClient(ev::RunnableContext& context, ASDCustClient& client,
                                                         AConfigDB& settings, AConfigDB& pinnedSettings,
                                                         COmniraConnectionFactory& factory)
    : ASDPinnedCustClient(client, settings, pinnedSettings, factory)
    , context_(context)
{
}

CHeadlessSDPinnedCustClient::~CHeadlessSDPinnedCustClient() = default;

void CHeadlessSDPinnedCustClient::runMainLoop()
{
    // A stop from the service manager or the terminal ends the run as the
    // kill watcher does; an ending already under way (an unpin) is left to
    // finish its work.
    pinned::TerminationSignals signals([this](int signal) {
        if (isTerminating())
            return;
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "ending on signal %d\n", signal);
        terminateProcess(true, true);
    });
    for (;;) {
        houseKeeping();
        if (context_.exec(1000) != ev::RunnableQueue::kTimedOut)
            return;
    }
}

void CHeadlessSDPinnedCustClient::startPinnedClient(bool)
{
    ::setenv("NO_SESSION_RESUME", "1", 1);
    ::setenv("ZV_PINNED_SERVICE", getServiceName().c_str(), 1);
    const std::string command = shellQuote(CEnvironment::AppDir().getPath()) + "control start";
    if (!shexec_background_detached(command))
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "cannot start '%s'\n", command.c_str());
}

ev::Context* CHeadlessSDPinnedCustClient::createEventContext() { return new ev::Context(&context_); }
