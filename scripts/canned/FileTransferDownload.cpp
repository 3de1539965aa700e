#include "scripts/canned/FileTransferDownload.h"

#include "filetransfer/TransferOperation.h"

namespace canned {

namespace {

using file_transfer::AnonymousDownloadOperation;
using file_transfer::TransferOperation;

class OperationDownload : public ResourceDownload, public sigslot::has_slots<> {
public:
    explicit OperationDownload(std::unique_ptr<AnonymousDownloadOperation> op)
        : operation(std::move(op))
    {
        // Overwrite prompts would wait for an answer nobody gives.
        operation->setFirstFlag(false);
        operation->setSecondFlag(false);
        operation->eventProgress.connect(this, [this](TransferOperation*) { progress.emit(this); });
        operation->eventFileEnded.connect(this, [this](TransferOperation* o, std::string error) {
            fileEnded.emit(this, o->getLocalFilename(), error);
        });
        operation->eventFinished.connect(this, [this](TransferOperation*) { ended.emit(this); });
    }
    ~OperationDownload() override
    {
        disconnect_all();
        operation.reset();
    }

    void start() override { operation->start(); }
    void cancel() override { operation->cancelTransfer(0); }
    void requestProgress() override { operation->getTransferProgress(); }
    int completionCode() const override
    {
        const int32_t result = operation->getResult();
        // Ended before it began: nothing runs any more.
        if (result == TransferOperation::kPending && operation->getState() == TransferOperation::kFinished)
            return kCancelled;
        return result;
    }
    std::string resultText() const override { return operation->getResultText(); }
    uint64_t transferRate() const override { return unsignedOf(operation->getTransferRate()); }
    uint64_t totalBytes() const override { return unsignedOf(operation->getTotalBytes()); }
    uint64_t transferredBytes() const override { return unsignedOf(operation->getTotalBytesTransferred()); }

private:
    static uint64_t unsignedOf(int64_t v) { return v < 0 ? 0 : static_cast<uint64_t>(v); }

    std::unique_ptr<AnonymousDownloadOperation> operation;
};

} // namespace

ResourceDownloadMaker fileTransferDownloadMaker(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                                                FileTransferServiceName serviceName)
{
    return [dispatcher, delegator, serviceName = std::move(serviceName)](
               const mrs::RAddress& server, const std::string& token,
               const std::string& directory) -> std::unique_ptr<ResourceDownload> {
        const std::optional<std::string> name = serviceName ? serviceName() : std::nullopt;
        if (!name || dispatcher == nullptr)
            return nullptr;
        file_transfer::OperationFactory factory(dispatcher, delegator, *name, server, std::string());
        return std::make_unique<OperationDownload>(factory.createAnonymousDownloadOperation(token, directory));
    };
}

} // namespace canned
