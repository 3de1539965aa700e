#include "pinned_client/PinnedClientSettings.h"

#include "config/AConfigDB.h"
#include "config/site/SystemId.h"
#include "logging/blog.h"
#include "objectmodel/Archive.h"

#include <sstream>
#include <stdexcept>

namespace pinned {

namespace {
const char kDeploySection[] = "MassDeploySettings";
const char kDeployKey[] = "deployTimeInfo";
const char kScopedSystemId[] = "scoped_system_id";
} // namespace

void PinnedClientSettings::resetPinnedSettings()
{
    pinnedSettings_->deleteKey("ActiveReconnect");
    pinnedSettings_->deleteKey("PassiveReconnect");
    pinnedSettings_->deleteKey(std::string());
}

wire::PinnedClientDeployTimeInfo PinnedClientSettings::getDeployTimeInfo() const
{
    wire::PinnedClientDeployTimeInfo record;
    parseDeployTimeInfo(clientSettings_->readValue(kDeployKey, std::string(), kDeploySection), record, kEmptyIsNone);
    return record;
}

void PinnedClientSettings::parseDeployTimeInfo(const std::string& text, wire::PinnedClientDeployTimeInfo& record,
                                               int flags)
{
    if ((flags & kEmptyIsNone) != 0 && text.empty()) {
        record = wire::PinnedClientDeployTimeInfo();
        return;
    }
    const std::string archive = dato::ar::storedArchiveText(text);
    dato::ar::Unarchiver reader(archive);
    dato::mo::MetaClassBase::readFromArchive(*wire::PinnedClientDeployTimeInfo::staticMetaClass(),
                                             dynamic_cast<void*>(&record), reader);
}

void PinnedClientSettings::clearDeployTimeInfo()
{
    clientSettings_->writeValue(kDeployKey, std::string(), kDeploySection);
}

void PinnedClientSettings::storeScopedSystemId(const std::function<nlohmann::json(int)>& source)
{
    try {
        std::istringstream in(pinnedSettings_->readValue("is_service", "0"));
        int isService = 0;
        in >> isService;
        const int scope = isService > 0 ? 2 : 1;
        const nlohmann::json id = source ? source(scope) : get_scoped_system_id(scope);
        pinnedSettings_->writeValue(kScopedSystemId, id.dump());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "failed to fetch scoped system id -- %s\n", e.what());
    }
}

nlohmann::json PinnedClientSettings::getScopedSystemId() const
{
    if (pinnedSettings_->readValue(kScopedSystemId).empty())
        throw std::runtime_error("the value is empty -- it should have been set earlier");
    return nlohmann::json::parse(pinnedSettings_->readValue(kScopedSystemId));
}

} // namespace pinned
