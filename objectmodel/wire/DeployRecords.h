// Deployment details of a mass-deployed pinned client, and a request to
// start a support session.
#pragma once

#include "objectmodel/wire/QuavItem.h"

#include <string>
#include <string_view>

class AConfigDB;

namespace wire {

#define WIRE_DEPLOYTIMEINFO_ATTRS(X)                                                   \
    X(0, 1, std::string, name, DATO_V_MAXSIZE(128))                                    \
    X(1, 2, std::string, tag, DATO_V_MAXSIZE(64))                                      \
    X(2, 3, std::string, comments, DATO_V_MAXSIZE(1024))                               \
    X(3, 4, std::string, publicSiteAddress, DATO_V_MAXSIZE(128))                       \
    X(4, 5, std::string, quavGroupTypeAndCodeName, DATO_V_MAXSIZE(64))                 \
    X(5, 6, std::string, attendedSupportAccessPolicyCodeName, DATO_V_MAXSIZE(64))      \
    X(6, 7, std::string, unattendedSupportAccessPolicyCodeName, DATO_V_MAXSIZE(64))    \
    X(7, 8, std::string, quavPolicyCodeName, DATO_V_MAXSIZE(64))                       \
    X(8, 9, int, maxOfflineSecs, DATO_V_MIN(0))

// Received from outside: the texts are bounded.
#define WIRE_SPAWNDETAILS_ATTRS(X)                                                     \
    X(0, 1, PinnedInstallId, pinnedInstallId, DATO_V_NONE)                             \
    X(1, 2, std::string, supportSessionKey, DATO_V_MAXSIZE(256))                       \
    X(2, 3, QuietMode, quietUi, DATO_V_NONE)                                           \
    X(3, 4, bool, pinnedAdHoc, DATO_V_NONE)                                            \
    X(4, 5, std::string, supportSessionStartInfo, DATO_V_MAXSIZE(65536))

class PinnedClientDeployTimeInfo {
public:
    static constexpr uint32_t kClassId = 1128;

    PinnedClientDeployTimeInfo();
    PinnedClientDeployTimeInfo(const PinnedClientDeployTimeInfo&) = default;
    PinnedClientDeployTimeInfo& operator=(const PinnedClientDeployTimeInfo&) = default;
    virtual ~PinnedClientDeployTimeInfo();
    virtual const dato::mo::MetaClassBase* getMetaClass() const;

    static dato::mo::MetaClass<PinnedClientDeployTimeInfo>* staticMetaClass();
    static bool buildMetaClass(PinnedClientDeployTimeInfo* record);

    bool validate(std::string* text = nullptr) const
    {
        return getMetaClass()->validateObject(dynamic_cast<const void*>(this), text);
    }

    WIRE_DEPLOYTIMEINFO_ATTRS(DATO_ATTR_MEMBER)
};

class SpawnPinnedClientSupportSessionDetails {
public:
    static constexpr uint32_t kClassId = 1127;

    SpawnPinnedClientSupportSessionDetails();
    SpawnPinnedClientSupportSessionDetails(const SpawnPinnedClientSupportSessionDetails&) = default;
    SpawnPinnedClientSupportSessionDetails& operator=(const SpawnPinnedClientSupportSessionDetails&) = default;
    virtual ~SpawnPinnedClientSupportSessionDetails();
    virtual const dato::mo::MetaClassBase* getMetaClass() const;

    static dato::mo::MetaClass<SpawnPinnedClientSupportSessionDetails>* staticMetaClass();
    static bool buildMetaClass(SpawnPinnedClientSupportSessionDetails* record);

    bool validate(std::string* text = nullptr) const
    {
        return getMetaClass()->validateObject(dynamic_cast<const void*>(this), text);
    }

    WIRE_SPAWNDETAILS_ATTRS(DATO_ATTR_MEMBER)
};

// Stored form of the deploy-time info: its delimited object archive with an
// empty prefix ("|L...").
std::string deployTimeInfoArchive(const PinnedClientDeployTimeInfo& info);
// Writes that archive under "deployTimeInfo" in section "MassDeploySettings".
void setDeployTimeInfo(AConfigDB& store, const PinnedClientDeployTimeInfo& info);
// Reads a stored text back: empty gives a default record, a leading "6" the
// base64 form. Throws dato::ar::UnarchiveError for an unreadable text and
// std::runtime_error for a record that fails validation.
PinnedClientDeployTimeInfo deployTimeInfoFromStored(std::string_view stored);

// Reads a whole record archive (raw or "6" base64 form) into `record` and
// validates it; throws UnarchiveError or std::runtime_error ("... -- " reason).
template <class T>
void readRecordArchive(std::string_view stored, T& record)
{
    const std::string text = dato::ar::storedArchiveText(stored);
    dato::ar::Unarchiver u(text);
    dato::mo::MetaClassBase::readFromArchive(*T::staticMetaClass(), &record, u);
    std::string why;
    if (!record.validate(&why))
        throw std::runtime_error("invalid " + T::staticMetaClass()->name() + " record -- " + why);
}

// A record's delimited object archive with an empty prefix.
template <class T>
std::string recordArchive(const T& record, const dato::mo::AttributeSetBase* mask = nullptr)
{
    std::string out;
    dato::ar::Archiver a(out, std::string_view(), true);
    dato::mo::MetaClassBase::writeToArchive(*record.getMetaClass(), dynamic_cast<const void*>(&record), a, mask);
    return out;
}

} // namespace wire
