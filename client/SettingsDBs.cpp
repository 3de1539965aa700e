#include "client/SettingsDBs.h"

#include "config/CINIFileConfigDB.h"
#include "config/SettingsFiles.h"
#include "misc/util/CEnvironment.h"

namespace {
std::string inDataDir(const char* name) { return CEnvironment::DataDir().getPath() + name; }
} // namespace

AConfigDB* createClientSettingsDB() { return new CINIFileConfigDB(inDataDir(config::kClientSettingsFile), "", 0); }

AConfigDB* createPinnedSettingsDB()
{
    return new CINIFileConfigDB(inDataDir(config::kInstallSettingsFile), config::kPinnedSettingsSection, 0);
}

AConfigDB* createProxySettingsDB() { return new CINIFileConfigDB(inDataDir(config::kProxySettingsFile), "", 0); }
