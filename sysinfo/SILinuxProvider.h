// The Linux catalogue: nine categories in a fixed order and the system
// snapshot, each subcategory's command chosen once, when the provider is
// built, from the commands and files this machine has.
#pragma once

#include <string>

#include "sysinfo/SICmdOutput.h"
#include "sysinfo/SITree.h"

namespace sysinfo {

class CSILinuxProvider : public ASIProvider {
public:
    explicit CSILinuxProvider(SIReplySink* owner);
    ~CSILinuxProvider() override;
};

#define ZV_SI_CATEGORY(Name)                          \
    class Name : public ASICategory {                 \
    public:                                           \
        explicit Name(ASIProvider* provider);         \
        ~Name() override;                             \
    }

ZV_SI_CATEGORY(CSIOverviewCategory);
ZV_SI_CATEGORY(CSIConfigurationCategory);
ZV_SI_CATEGORY(CSISoftwareCategory);
ZV_SI_CATEGORY(CSIProcessesCategory);
ZV_SI_CATEGORY(CSIHardwareCategory);
ZV_SI_CATEGORY(CSIStorageCategory);
ZV_SI_CATEGORY(CSINetworkConfigCategory);
ZV_SI_CATEGORY(CSINetworkSocketsCategory);
ZV_SI_CATEGORY(CSILogsCategory);
ZV_SI_CATEGORY(CSISystemSnapshotCategory);
#undef ZV_SI_CATEGORY

class CSINetworkDevicesSubcategory : public CSICmdOutputTextSubcategory {
public:
    CSINetworkDevicesSubcategory(ASICategory* category, const std::string& ifconfigPath);
    ~CSINetworkDevicesSubcategory() override;
};

class CSIStorageFreeSubcategory : public CSICmdOutputTableSubcategory {
public:
    explicit CSIStorageFreeSubcategory(ASICategory* category);
    ~CSIStorageFreeSubcategory() override;
};

}  // namespace sysinfo
