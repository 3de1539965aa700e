// Requesting-side transfer operations: one object follows one transfer of
// this process's "LocalFileTransfer" service through its events, keeps its
// numbers and outcome, tells its users through six signals and sends the
// follow-up requests (cancel, progress, prompt answers). All of an
// operation's calls and callbacks run on the thread of its call delegator.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "misc/util/CallDelegator.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "router/RAddress.h"

namespace message_dispatcher {
class CDispatcher;
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

namespace file_transfer {

// "filexferops:" and the next value of a process-wide counter (first 1).
std::string newOperationContext();

class OperationBase {
public:
    enum State { kCreated = 0, kRunning = 1, kFinished = 3 };

    OperationBase(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator, std::string serviceName,
                  const mrs::RAddress& serverAddress, std::string downloadToken);
    virtual ~OperationBase() = default;
    OperationBase(const OperationBase&) = delete;
    OperationBase& operator=(const OperationBase&) = delete;

    message_dispatcher::CDispatcher* getDispatcher() const { return dispatcher_; }
    CallDelegator* getCallDelegator() const { return delegator_; }
    const std::string& getServiceName() const { return serviceName_; }
    const mrs::RAddress& getServerAddress() const { return serverAddress_; }
    const std::string& getDownloadToken() const { return downloadToken_; }
    int32_t getState() const { return state_; }
    int64_t getCreated() const { return created_; }
    std::string getCkey() const { return ckey_; }
    std::string getTheirGsnumber() const { return theirGsnumber_; }
    std::string getCorrelationIdPrefix() const { return correlationIdPrefix_; }

protected:
    message_dispatcher::CDispatcher* dispatcher_;
    CallDelegator* delegator_;
    std::string serviceName_;
    mrs::RAddress serverAddress_;
    std::string downloadToken_;
    int32_t state_ = kCreated;
    int64_t created_;
    std::string ckey_;
    std::string theirGsnumber_;
    std::string correlationIdPrefix_;
};

struct OverwritePromptParameters {
    std::string remoteFilename;
    int64_t remoteFileSize = 0;
    int64_t remoteFileDate = 0;
    std::string localFilename;
    int64_t localFileSize = 0;
    int64_t localFileDate = 0;
};

class TransferOperation : public OperationBase {
public:
    enum Kind { kUpload = 1, kDownload = 2, kDeletion = 3 };
    enum Result { kPending = 0, kAllFinished = 1, kCancelled = 2, kFinishedWithErrors = 3, kFailed = 4 };
    enum FileResult { kFileRunning = 0, kFileFinished = 1, kFileSkipped = 2, kFileCancelled = 3, kFileError = 4 };

    ~TransferOperation() override;

    virtual void start() = 0;

    sigslot::signal<TransferOperation*> eventStarted;
    sigslot::signal<TransferOperation*> eventFileStarted;
    sigslot::signal<TransferOperation*> eventProgress;
    sigslot::signal<TransferOperation*, const OverwritePromptParameters&> eventOverwritePrompt;
    sigslot::signal<TransferOperation*, std::string> eventFileEnded;
    sigslot::signal<TransferOperation*> eventFinished;

    // Setters: only before the start (state 0).
    void setFirstFlag(bool wantOverwritePrompts);
    void setSecondFlag(bool on);
    void setTransferHandle(const std::string& handle);
    void setIdentity(const std::string& ckey, const std::string& theirGsnumber, const std::string& correlationPrefix);
    void setInfo(const StringMap& info);
    void registerForEvents(const std::string& context);
    void unregisterEvents();

    // Bit 0 of flags: keep the partial file.
    void cancelTransfer(unsigned flags);
    void getTransferProgress();
    // 1 yes, 2 yes to all, 3 no, 4 no to all, 5 cancel.
    void answerOverwritePrompt(unsigned code);
    bool sendRequest(const StringMap& request);
    bool sendRequestAndWait(const StringMap& request, StringMap& answer);

    // The event callback (on the call delegator's thread).
    bool onFileTransferEvent(const message_dispatcher::CDispatchedMessage& message);

    const StringMap& getInfo() const { return info_; }
    int32_t getResult() const { return result_; }
    std::string getResultText() const { return resultText_; }
    int64_t getTotalBytes() const { return totalBytes_; }
    int64_t getTotalBytesTransferred() const { return totalBytesTransferred_; }
    int64_t getTransferRate() const { return transferRate_; }
    std::string getLocalFilename() const { return currentLocalPath_; }
    std::string getRemoteFilename() const { return currentRemotePath_; }
    const std::string& getPath() const { return path_; }
    const std::vector<std::string>& getPaths() const { return paths_; }
    int32_t getKind() const { return kind_; }
    bool getFirstFlag() const { return firstFlag_; }
    bool getSecondFlag() const { return secondFlag_; }
    const std::string& getTransferHandle() const { return handle_; }
    bool getHadFileError() const { return hadFileError_; }
    const std::string& getLastFileError() const { return lastFileError_; }
    int64_t getFileCount() const { return fileCount_; }
    int64_t getOverallProgress() const { return overallProgress_; }
    int64_t getCurrentFileProgress() const { return currentFileProgress_; }
    const std::string& getCorrelationId() const { return correlationId_; }
    const std::string& getTag() const { return tag_; }
    int64_t getCurrentFileSize() const { return currentFileSize_; }
    int64_t getCurrentFileIndex() const { return currentFileIndex_; }
    int32_t getFileResult() const { return fileResult_; }
    int64_t getStartedAt() const { return startedAt_; }
    int64_t getEndedAt() const { return endedAt_; }
    bool hasBegun() const { return began_; }
    bool isFileOpen() const { return fileOpen_; }

protected:
    TransferOperation(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                      const std::string& serviceName, const mrs::RAddress& serverAddress,
                      const std::string& downloadToken, std::vector<std::string> paths, std::string path, int32_t kind);

    void markBegun();
    void markFileStarted();
    void markFileEnded(bool quiet, const std::string& text);
    void complete(int32_t code, const std::string& text);
    // The code and text of an end event's reason.
    void transferRule(const std::string& reason, bool hadErrors, const char* what, int32_t& code, std::string& text);

    std::vector<std::string> paths_;
    std::string path_;
    int32_t kind_;
    StringMap info_;
    bool firstFlag_ = false;
    bool secondFlag_ = false;
    std::string handle_;
    int32_t result_ = kPending;
    std::string resultText_;
    bool hadFileError_ = false;
    std::string lastFileError_;
    std::string currentLocalPath_;
    std::string currentRemotePath_;
    int64_t fileCount_ = 0;
    int64_t overallProgress_ = 0;
    int64_t currentFileProgress_ = 0;
    int64_t totalBytes_ = 0;
    int64_t totalBytesTransferred_ = 0;
    std::string correlationId_;
    std::string tag_;
    int64_t currentFileSize_ = 0;
    int64_t currentFileIndex_ = 0;
    int32_t fileResult_ = kFileRunning;
    int64_t transferRate_ = 0;
    int64_t startedAt_ = 0;
    int64_t endedAt_ = 0;
    bool began_ = false;
    bool fileOpen_ = false;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};

// A download from another side's anonymous share, started by this side.
class AnonymousDownloadOperation : public TransferOperation {
public:
    AnonymousDownloadOperation(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                               const std::string& serviceName, const mrs::RAddress& serverAddress,
                               const std::string& downloadToken, const std::string& saveTo);
    // Registers for the events, asks the service (waiting up to 10 s) and
    // is running, or ends with code 4 and the service's reason.
    void start() override;
};

// A transfer another party started, made from its Started event.
class TransferOperationRemote : public TransferOperation {
public:
    TransferOperationRemote(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator, const std::string& serviceName,
                            const mrs::RAddress& serverAddress, const std::string& downloadToken, std::vector<std::string> paths,
                            std::string path, int32_t kind)
        : TransferOperation(dispatcher, delegator, serviceName, serverAddress, downloadToken, std::move(paths),
                            std::move(path), kind)
    {
    }
    // None for an event that is no Started event.
    static std::unique_ptr<TransferOperationRemote> create(message_dispatcher::CDispatcher* dispatcher,
                                                           CallDelegator* delegator,
                                                           const message_dispatcher::CDispatchedMessage& started);
    void start() override {}
};

// A type users test for; nothing here makes one.
class DeleteOperation : public TransferOperation {
public:
    DeleteOperation(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator, const std::string& serviceName,
                    const mrs::RAddress& serverAddress, const std::string& downloadToken, std::vector<std::string> paths,
                    std::string path, int32_t kind)
        : TransferOperation(dispatcher, delegator, serviceName, serverAddress, downloadToken, std::move(paths),
                            std::move(path), kind)
    {
    }
    void start() override {}
};

class OperationFactory {
public:
    OperationFactory(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator, std::string serviceName,
                     const mrs::RAddress& serverAddress, std::string text);
    virtual ~OperationFactory() = default;
    // Owned by the caller, not started.
    std::unique_ptr<AnonymousDownloadOperation> createAnonymousDownloadOperation(const std::string& downloadToken,
                                                                                 const std::string& path);

private:
    message_dispatcher::CDispatcher* dispatcher_;
    CallDelegator* delegator_;
    std::string serviceName_;
    mrs::RAddress serverAddress_;
    std::string text_;
};

// Offers each transfer others start (in one conference, or any with an
// empty key) as a remote operation; a slot that keeps it sets the flag and
// owns it, otherwise it is deleted at once.
class TransferOperationRemoteWatcher {
public:
    TransferOperationRemoteWatcher(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                                   std::string serviceName);
    virtual ~TransferOperationRemoteWatcher();
    void storeTextAndUpdate(const std::string& ckey);
    bool onTransferStarted(const message_dispatcher::CDispatchedMessage& started);

    sigslot::signal<TransferOperationRemote*, bool*> eventRemoteOperation;

private:
    message_dispatcher::CDispatcher* dispatcher_;
    CallDelegator* delegator_;
    std::string serviceName_;
    std::string ckey_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};

}  // namespace file_transfer
