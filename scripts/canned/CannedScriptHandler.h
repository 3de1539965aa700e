// A representative's prepared scripts for one service of the session: each
// request gets a fresh private download directory, its resource files are
// fetched and renamed there, and the finished text goes to the receivers of
// the run signal (for a shell: typed into it). Every entry point runs on the
// session dispatcher's main thread; nothing here is locked.
#pragma once

#include "misc/util/CGuid.h"
#include "misc/util/OpaqueType.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "remote_shell/ScriptHandler.h"
#include "router/RAddress.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

class AMasterGatewaySessionClient;

namespace message_dispatcher {
class CDispatchedMessage;
class CDispatcher;
class CRecipientRegistrar;
class Timer;
} // namespace message_dispatcher
class CallDelegator;

namespace canned {

// What the handler needs of its gateway session.
class CannedScriptSession {
public:
    virtual ~CannedScriptSession() = default;
    virtual std::string sessionKey() = 0;
    virtual std::string sessionValue(const std::string& key) = 0;
    // From the session mailbox to the appliance's service.
    virtual void sendServiceMessage(const std::string& service, const StringMap& map) = 0;
    virtual void sendMessage(const mrs::RAddress& to, const std::string& service, const StringMap& map) = 0;
    virtual message_dispatcher::CDispatcher* dispatcher() = 0;
    virtual CallDelegator* delegator() = 0;
};

// The session client's own sends, 10 s each.
std::unique_ptr<CannedScriptSession> gatewayScriptSession(AMasterGatewaySessionClient* client);

// An anonymous download of a request's resource files into its directory.
// The file-transfer service's download operation fills this in.
class ResourceDownload {
public:
    enum Code { kRunning = 0, kSucceeded = 1, kCancelled = 2 }; // anything else: failed

    virtual ~ResourceDownload() = default;
    // A refused start ends the download (ended fires) before it returns.
    virtual void start() = 0;
    // Ends an active download with kCancelled, partial files removed.
    virtual void cancel() = 0;
    // Answered later by progress.
    virtual void requestProgress() = 0;
    virtual int completionCode() const = 0;
    virtual std::string resultText() const = 0;
    virtual uint64_t transferRate() const = 0;
    virtual uint64_t totalBytes() const = 0;
    virtual uint64_t transferredBytes() const = 0;

    sigslot::signal<ResourceDownload*> progress;
    // (download, local path of the file, error text: empty when it arrived)
    sigslot::signal<ResourceDownload*, std::string, std::string> fileEnded;
    sigslot::signal<ResourceDownload*> ended;
};

// (service address of the appliance's file-transfer server, token,
// destination directory ending in "/")
using ResourceDownloadMaker = std::function<std::unique_ptr<ResourceDownload>(
    const mrs::RAddress& server, const std::string& token, const std::string& directory)>;

// A "csfiles" target: one path component, not "." or "..", no NUL or line break.
bool isPlainFileName(const std::string& name);

// The script text the receivers get: the variables replaced by the quoted
// paths (only when resourceFile is not empty), the end trimmed, line endings
// made line feeds, one line feed appended.
std::string prepareScript(std::string text, const std::string& resourceDir, const std::string& resourceFile);

// Why a path cannot go between double quotes in a shell text (an
// interactive one included: no control byte either); empty when it can.
std::string unquotablePath(const std::string& path);

class CannedScriptHandler : public ScriptHandler {
public:
    using ConferenceKey = OpaqueType<std::string, ConferenceKeyTag>;

    struct Options {
        // Where the "cs-" directories go; empty: the program's temporary directory.
        std::string tempDir;
        // Without one, a request with resource files fails with an error report.
        ResourceDownloadMaker downloadMaker;
    };

    static constexpr const char* kService = "CannedScripts";

    // The customer client's handler: every request of the session for service.
    CannedScriptHandler(AMasterGatewaySessionClient* client, const ConferenceKey& key, const std::string& service,
                        const std::string& ftsName, Options options = {});
    // A shell's handler: only the requests naming that shell.
    CannedScriptHandler(AMasterGatewaySessionClient* client, const ConferenceKey& key, const std::string& service,
                        const std::string& ftsName, const CGuid& shell, Options options = {});
    // Over a session of the caller's (not owned).
    CannedScriptHandler(CannedScriptSession* session, const ConferenceKey& key, const std::string& service,
                        const CGuid* shell, Options options);
    ~CannedScriptHandler() override;

    bool onCannedScripts_TellCustomerCannedScript(const message_dispatcher::CDispatchedMessage& message);
    bool onCannedScripts_TellCustomerAbort(const message_dispatcher::CDispatchedMessage& message);
    // The request itself, after the checks of the dispatched form.
    void handleRequest(const StringMap& message);
    void abortCannedScript();

    const std::string& getContextId() const { return contextId; }
    const std::string& getResourceDirectory() const { return current.resourceDir; }
    bool hasDownload() const { return download != nullptr; }
    bool hasDownloadTimer() const;
    // The markers of the directories made so far, oldest first.
    const std::vector<std::string>& getMarkers() const { return markers; }

private:
    struct Request {
        std::string shellId;
        std::string commands;
        std::string representative;
        std::string responseAddress;
        std::string resourceDir;
        std::string resourceFile;
        // Why a downloaded file's target name was refused; empty when none was.
        std::string refusedName;
        bool allowElevated = false;
        std::map<std::string, std::string> names;
    };
    // A download serves its own copy of the request it was started for.
    struct Download {
        Request request;
        std::unique_ptr<ResourceDownload> operation;
        std::unique_ptr<message_dispatcher::Timer> timer;
    };

    void setUp(const CGuid* shell);
    bool servesShell(const std::string& shellId) const;
    // The new directory with a trailing "/", or empty with why set.
    std::string createDownloadDirectory(std::string& why);
    void clearDownloadDirectories();
    void runCannedScript(Request& request);
    void sendComplete(const Request& request, const std::string& error);
    void startResourceDownload(const std::string& token);
    void stopResourceDownload();
    void onDownloadTimer(message_dispatcher::Timer* timer);
    void onTransferProgress(ResourceDownload* operation);
    void onTransferFileComplete(ResourceDownload* operation, std::string localPath, std::string error);
    void onTransferComplete(ResourceDownload* operation);
    void sendConferenceMessage(const std::string& body, int statusType);
    std::string keyText() const;

    std::unique_ptr<CannedScriptSession> ownedSession;
    CannedScriptSession* session;
    ConferenceKey conferenceKey;
    Options options;
    mrs::RAddress fileServer;
    std::string contextId;
    CGuid shellGuid;
    bool forShell = false;
    std::string service;
    Request current;
    std::unique_ptr<Download> download;
    std::vector<std::string> markers;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar;
};

} // namespace canned
