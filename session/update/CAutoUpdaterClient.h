// The client half of the appliance's self-update service: the update
// exchange on the handshake channel, the installer download, and the
// verified start of the installer. All state lives in the settings database
// so that attempt counting and back-off survive restarts.
#pragma once

#include "config/OmniraVersion.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "session/update/InstallerRun.h"
#include "session/update/UpdateChannel.h"
#include "session/update/UpdateExchange.h"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class AConfigDB;

class CAutoUpdaterClient {
public:
    using ExecuteBehavior = update::ExecuteBehavior;
    static constexpr ExecuteBehavior ExecuteAndTerminate = update::ExecuteAndTerminate;
    static constexpr ExecuteBehavior ExecuteAndWait = update::ExecuteAndWait;
    static constexpr ExecuteBehavior ExecuteAndContinue = update::ExecuteAndContinue;
    using ManualUpdateException = update::ManualUpdateException;
    using UpdateException = update::UpdateException;
    using IgnoringUpdateExecution = update::IgnoringUpdateExecution;

    // Where the updater works; filled from the process environment unless a
    // caller (a test) sets it.
    struct Paths {
        std::string downloadDir;  // ends with "/"
        std::string programPath;  // hashed into the file prefix
        std::string toolPath;     // script_signtool
        std::string appDir;       // after "--old-dir"
        std::string tempDir;      // the private copy's parent
        std::string caCerts;      // CODE_SIGN_CA_CERTS
    };

    explicit CAutoUpdaterClient(AConfigDB& settings);
    virtual ~CAutoUpdaterClient();
    CAutoUpdaterClient(const CAutoUpdaterClient&) = delete;
    CAutoUpdaterClient& operator=(const CAutoUpdaterClient&) = delete;

    virtual void executeUpdateFile(const OmniraVersion& serverVersion, const std::string& installerPath,
                                   const std::vector<std::string>& installerArgs, ExecuteBehavior behaviour,
                                   bool flag);
    virtual OmniraVersion getClientVersion();
    // The stored token: a protected value, never logged.
    virtual std::string getUpdateToken();
    virtual void saveUpdateToken(const std::string& token);
    virtual bool reportDownloadProgress(const std::string& host, int32_t bytes, bool starting);
    virtual void terminateProcess();

    // The update exchange: "good" when current or without an updater,
    // "leaving" when updates are off or the back-off has not passed, else
    // "need update", the token and the platform line, then the offer and the
    // download. Throws what ends the handshake.
    static void performAutoUpdateProtocol(CAutoUpdaterClient* updater, update::UpdateChannel& channel,
                                          const OmniraVersion& serverVersion, const StringMap& patches,
                                          update::UpdateWatchdog* watchdog);
    // The update-token answer at the end of authentication.
    static void performPostAuthProtocol(CAutoUpdaterClient* updater, update::UpdateChannel& channel);

    void resetAutoUpdateState();
    int64_t getDelayTimestamp() const;

    static OmniraVersion clientVersionFrom(const AConfigDB* settings);
    static bool clientVersionMatchesServerVersion(const OmniraVersion& server, const OmniraVersion& client,
                                                  const StringMap& patches);
    static bool clientVersionHashMatchesServerVersionHash(const AConfigDB* settings, const std::string& serverHash,
                                                          const std::vector<std::string>& patchHashes);

    // The per-process file prefix: MurmurHash64A (seed 0xc70f6907) of the
    // program path, in decimal.
    static std::string filePrefixFor(const std::string& programPath);

    void setPaths(const Paths& paths) { paths_ = paths; havePaths_ = true; }
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    // Test hook handed to the installer start (see update::InstallerStart).
    void setAfterVerifyHook(std::function<void(const std::string&)> hook) { afterVerify_ = std::move(hook); }

    sigslot::signal<const std::string&, int32_t, bool> downloadProgress;

protected:
    AConfigDB& settings() { return settings_; }
    Paths paths();
    // Called once a verified installer is about to be started.
    virtual void beforeInstallerStart() {}
    // Whether the last executeUpdateFile started an installer.
    bool installerStarted() const { return installerStarted_; }

private:
    void prvPerformAutoUpdateProtocol(update::UpdateChannel& channel, const OmniraVersion& serverVersion,
                                      const StringMap& patches, update::UpdateWatchdog* watchdog);
    void prvExecuteUpdateFile(const std::string& installerPath, const std::vector<std::string>& args,
                              ExecuteBehavior behaviour, bool& installerOwned);
    int64_t now() const;

    AConfigDB& settings_;
    Paths paths_;
    bool havePaths_ = false;
    std::function<int64_t()> clock_;
    std::function<void(const std::string&)> afterVerify_;
    bool installerStarted_ = false;
};
