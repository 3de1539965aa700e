// The customer client's file-transfer service: the engine that
// representatives connect to, and the in-process "LocalFileTransfer" message
// service through which the client's other components start transfers on
// another engine and follow them as events. File operations are logged to
// the appliance as conference events.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "misc/util/CMutex.h"
#include "misc/util/State.h"
#include "misc/util/escaped_map.h"
#include "session/MessageProcessor.h"

class AMasterGatewaySessionClient;

// What the service needs of its gateway session; the client's form wraps
// AMasterGatewaySessionClient, tests give one of their own.
class FileTransferSessionLink {
public:
    virtual ~FileTransferSessionLink() = default;
    // This client's own member number, decimal text (empty when unknown).
    virtual std::string ownMemberNumber() = 0;
    // The appliance clock, whole seconds.
    virtual int64_t serverTime() = 0;
    virtual void sendToBrain(const std::string& service, const StringMap& values, int timeoutMs, bool loggable) = 0;
    virtual void setSessionValue(const std::string& key, const std::string& value) = 0;
};

class CFileTransferService : public FileTransferService2::AFileTransferService,
                             public message_dispatcher::AThreadedMessageProcessor {
public:
    static constexpr const char* kServiceName = "LocalFileTransfer";
    static constexpr const char* kActiveStateName = "FTS::hasActiveFileTransfers";
    static constexpr int kDeletedBatch = 500;
    static constexpr int kEventTimeoutMs = 5000;
    static constexpr int kAnswerTimeoutMs = 100;
    static constexpr int kConferenceEventTimeoutMs = 10000;

    // The client's form: the session's concrete router cluster, dispatcher
    // and member number. Throws std::invalid_argument without a session or
    // cluster, std::runtime_error when no listener results.
    CFileTransferService(const std::string& name, AMasterGatewaySessionClient* session,
                         std::shared_ptr<PlatformFactory> paths = std::make_shared<PlatformFactory>());
    // Over streams and a session link of the caller's (not owned; may be null).
    CFileTransferService(const std::string& name, std::unique_ptr<FileTransferService2::EngineStreams> streams,
                         message_dispatcher::CDispatcher* dispatcher, FileTransferSessionLink* link,
                         std::shared_ptr<PlatformFactory> paths = std::make_shared<PlatformFactory>());
    ~CFileTransferService() override;

    bool processMessage(const message_dispatcher::CDispatchedMessage& message) override;

    // ---- engine events, turned into "LocalFileTransfer" events -------------
    void onUploadTransferStarted(int32_t handle, const std::vector<std::string>& sources) override;
    void onUploadFileStarted(int32_t handle) override;
    bool onUploadOverwritePrompt(int32_t handle, const std::string& localPath, const std::string& remoteName,
                                 const std::string& remoteSize, const std::string& remoteDate) override;
    void onUploadFileEnded(int32_t handle, const std::string& reason, const StringMap& values,
                           const std::string& detail) override;
    void onUploadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors) override;
    void onDownloadTransferStarted(int32_t handle, const std::vector<std::string>& destinations,
                                   const std::vector<std::string>& sources) override;
    void onDownloadFileStarted(int32_t handle) override;
    bool onDownloadOverwritePrompt(int32_t handle, const std::string& localPath, const std::string& remoteName,
                                   const std::string& remoteSize, const std::string& remoteDate) override;
    void onDownloadFileEnded(int32_t handle, const std::string& reason, const StringMap& values,
                             const std::string& detail) override;
    void onDownloadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors) override;
    void onTempFileCreated(int32_t handle, const std::string& path) override;
    void onTempFileDeleted(int32_t handle, const std::string& path) override;
    void onDeleteOperationStarted(int32_t handle, const std::vector<std::string>& paths) override;
    void onFileDeleted(int32_t handle, const std::string& failureReason) override;
    void onDeleteOperationEnded(int32_t handle, const std::string& reason, bool hadErrors) override;
    void onDirectoryListingStarted(int32_t handle, const std::string& fileSystem, uint32_t count) override;
    void onDirectoryListingEntries(int32_t handle, const std::vector<std::string>& entries, uint32_t total,
                                   uint32_t soFar) override;
    void onDirectoryListingEnded(int32_t handle, const std::string& reason, const std::string& detail) override;

    // ---- what the events use (the caller holds the service lock, except for
    // updateActiveTransfersState, which takes it itself) ---------------------
    void updateActiveTransfersState();
    bool accumulateDeletedFile(int32_t handle, const std::string& path, int64_t size, const std::string& failure);
    void flushDeletedFiles(int32_t handle);
    void logFileStartedEvent(FileTransferSessionLink* link, int32_t eventId, const std::string& ckey,
                             const std::string& from, const std::string& to, const std::string& fileName,
                             const std::string& fileSize, bool anonymous);
    void logFileEndedEvent(FileTransferSessionLink* link, int32_t eventId, const std::string& ckey,
                           const std::string& from, const std::string& to, const std::string& fileName,
                           const std::string& bytes, const StringMap& values, const std::string& failure);

    // The figures of a "GotTransferProgress" answer from one snapshot.
    static void addProgressFigures(const FileTransferService2::RTransferInfo& info, StringMap& out);

    const std::string& serviceName() const { return name_; }
    // Set on the engine's threads, under a lock of its own.
    StateSimple<bool>& activeTransfersState() { return *active_; }
    // A copy of the context records (tests).
    std::map<int32_t, StringMap> transferContexts();
    // The pause after each deleted-file batch (a seam for tests).
    void setDeletedBatchPauseMs(int64_t ms) { batchPauseMs_ = ms; }

private:
    CFileTransferService(const std::string& name, std::unique_ptr<FileTransferService2::EngineStreams> streams,
                         message_dispatcher::CDispatcher* dispatcher, FileTransferSessionLink* link,
                         std::unique_ptr<FileTransferSessionLink> owned, std::shared_ptr<PlatformFactory> paths);
    void initialize();
    void answer(const message_dispatcher::CDispatchedMessage& request, const StringMap& values);
    void post(const StringMap& event);
    void sendConferenceEvent(FileTransferSessionLink* link, const std::string& ckey, int32_t eventId,
                             const StringMap& values);
    StringMap& recordOf(int32_t handle);
    StringMap baseEvent(const char* action, int32_t handle);
    static std::string infoText(const FileTransferService2::RTransferInfo& info);

    bool handleGetDirectoryListing(const message_dispatcher::CDispatchedMessage& m);
    bool handleMakeDirectory(const message_dispatcher::CDispatchedMessage& m);
    bool handleRename(const message_dispatcher::CDispatchedMessage& m);
    bool handleShareFilesAnonymously(const message_dispatcher::CDispatchedMessage& m);
    bool handleTransferStart(const message_dispatcher::CDispatchedMessage& m, const std::string& action);
    bool handleGetTransferProgress(const message_dispatcher::CDispatchedMessage& m);
    bool handleCancelAll();

    void transferStarted(int32_t handle, bool download, const std::vector<std::string>& first,
                         const std::vector<std::string>& second);
    void fileStarted(int32_t handle, bool download);
    bool overwritePrompt(int32_t handle, bool download, const std::string& localPath, const std::string& remoteName,
                         const std::string& remoteSize, const std::string& remoteDate);
    void fileEnded(int32_t handle, bool download, const std::string& reason, const StringMap& values,
                   const std::string& detail);
    void transferEnded(int32_t handle, bool download, const std::string& reason, bool hadErrors);
    void tempFile(int32_t handle, const char* action, const std::string& path);

    std::unique_ptr<FileTransferSessionLink> ownLink_;  // the client's form's wrapper
    std::string name_;
    FileTransferSessionLink* link_;  // under lock_
    CMutex lock_{true};
    std::map<int32_t, StringMap> contexts_;  // under lock_
    std::unique_ptr<StateSimple<bool>> active_;
    CMutex stateLock_{true};  // setting active_ and its observers
    int64_t batchPauseMs_ = 200;
};
