// Follows the transfers that belong to the chat's file offers: owns each
// operation, tells observers which one changed and asks for progress once a
// second while any of them runs.
#pragma once

#include <memory>
#include <vector>

#include "misc/util/sigslot.h"

class FileTransferOperationFormatter;
class ServerContextBase;
namespace file_transfer {
class TransferOperation;
}
namespace message_dispatcher {
class Timer;
}

class FileTransferOperationModel : public sigslot::has_slots<FileTransferOperationModel> {
public:
    static constexpr int kProgressIntervalMs = 1000;

    explicit FileTransferOperationModel(ServerContextBase* serverContext);
    // Cancels (keeping nothing partial) and deletes every operation.
    ~FileTransferOperationModel() override;
    FileTransferOperationModel(const FileTransferOperationModel&) = delete;
    FileTransferOperationModel& operator=(const FileTransferOperationModel&) = delete;

    // Takes ownership; initiatedHere records this client as the initiator.
    void addOperation(std::unique_ptr<file_transfer::TransferOperation> operation, bool initiatedHere);
    bool indexOf(const file_transfer::TransferOperation* operation, int* index = nullptr) const;
    bool hasRunningOperation() const;

    int getCount() const { return static_cast<int>(operations_.size()); }
    file_transfer::TransferOperation* getAt(int index) const { return operations_.at(static_cast<size_t>(index)).get(); }
    const message_dispatcher::Timer& progressTimer() const { return *timer_; }

    sigslot::signal<file_transfer::TransferOperation*> operationAdded;
    sigslot::signal<FileTransferOperationModel*, int, int> operationsInserted;
    sigslot::signal<FileTransferOperationModel*, int> operationChanged;

    void onOperationStarted(file_transfer::TransferOperation* operation);
    void onOperationChanged(file_transfer::TransferOperation* operation);
    void onOperationFileEnded(file_transfer::TransferOperation* operation, std::string error);
    void onOperationEnded(file_transfer::TransferOperation* operation);
    void onProgressTimer(message_dispatcher::Timer* timer);

private:
    void emitChanged(const file_transfer::TransferOperation* operation);

    ServerContextBase* serverContext_;
    std::vector<std::unique_ptr<file_transfer::TransferOperation>> operations_;
    std::unique_ptr<FileTransferOperationFormatter> formatter_;
    std::unique_ptr<message_dispatcher::Timer> timer_;
};
