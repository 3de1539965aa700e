#include "pinned_client/PinnedClientLogic.h"

#include "config/AConfigDB.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"

namespace pinned {

PinnedClientLogic::PinnedClientLogic(PinnedClientProcessInterface* host, AConfigDB* clientSettings,
                                     AConfigDB* pinnedSettings)
    : host_(host)
    , settings_(std::make_unique<PinnedClientSettings>(clientSettings, pinnedSettings))
    , endpointJobProcessor_(std::make_unique<PinnedClientEndpointJobProcessor>(settings_.get()))
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    autoUpdateInitialization();
}

PinnedClientLogic::~PinnedClientLogic()
{
    static int counter = 0;
    BlogTrace trace(&counter, "~PinnedClientLogic", BC_PINNED_CLIENT, BL_DBG1);
    endpointJobProcessor_.reset();
    settings_.reset();
}

void PinnedClientLogic::housekeeping()
{
    if (scopedSystemIdPending_) {
        scopedSystemIdPending_ = false;
        settings_->storeScopedSystemId();
    }
}

void PinnedClientLogic::autoUpdateInitialization()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    AConfigDB* pinned = settings_->getConfigDB();
    AConfigDB* client = settings_->getClientConfigDB();
    pinned->writeValue("AppPath", CEnvironment::AppPath().getPath());
    if (client != pinned && client != nullptr)
        for (const char* key : {"build_date", "build_revision", "build_version", "autoupdate_use_app_res_dir"})
            pinned->writeValue(key, client->readValue(key, std::string()));
}

} // namespace pinned
