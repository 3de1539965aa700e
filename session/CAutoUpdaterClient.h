// The client side of the update exchange as far as this client needs it:
// it has no updater, so both exchanges take their no-updater path, and the
// version checks that tell whether a server's build is this client's.
#pragma once

#include <string>
#include <vector>

#include "config/OmniraVersion.h"
#include "misc/util/escaped_map.h"

class AConfigDB;
class CTCPSocket;
class CTimeoutSocketThread;

class CAutoUpdaterClient {
public:
    explicit CAutoUpdaterClient(AConfigDB* configDB)
        : configDB_(configDB)
    {
    }
    virtual ~CAutoUpdaterClient() = default;

    // The build values the installer wrote: "build_version", "build_revision", "build_date".
    virtual OmniraVersion getClientVersion() const { return getClientVersion(configDB_); }
    static OmniraVersion getClientVersion(const AConfigDB* configDB);

    // True when the client needs no update for this server version and patch map.
    static bool clientVersionMatchesServerVersion(const OmniraVersion& server, const OmniraVersion& client,
                                                  const StringMap& patches);
    // The primary hash (version text, ";", company) or one of the patch
    // hashes (revision, ";;", company) equals the client's.
    static bool clientVersionHashMatchesServerVersionHash(const AConfigDB* configDB, const std::string& primaryHash,
                                                          const std::vector<std::string>& patchHashes);
    static std::string primaryHash(const OmniraVersion& client, const std::string& company);
    static std::string patchHash(const OmniraVersion& client, const std::string& company);

    // After the first line. Without an updater: logs that none is set and
    // writes "good".
    static void performAutoUpdateProtocol(CAutoUpdaterClient* updater, CTCPSocket& socket,
                                          const OmniraVersion& serverVersion, const StringMap& patches,
                                          CTimeoutSocketThread* watchdog);
    // After the server values. Without an updater: writes "no update token needed".
    static void performPostAuthProtocol(CAutoUpdaterClient* updater, CTCPSocket& socket);

private:
    AConfigDB* configDB_;
};
