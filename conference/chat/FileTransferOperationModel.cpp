#include "conference/chat/FileTransferOperationModel.h"

#include <string>

#include "filetransfer/FileTransferOperationFormatter.h"
#include "filetransfer/TransferOperation.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CRecipientRegistrar.h"
#include "session/ServerContextBase.h"

namespace {

// Only the main thread constructs models.
int modelCount = 0;

}  // namespace

FileTransferOperationModel::FileTransferOperationModel(ServerContextBase* serverContext)
    : serverContext_(serverContext)
    , formatter_(std::make_unique<FileTransferOperationFormatter>())
{
    const std::string name = "ft-progress-timer:" + std::to_string(++modelCount);
    timer_ = std::make_unique<message_dispatcher::Timer>(&serverContext_->getGatewaySessionClient()->getDispatcher(),
                                                         name);
    timer_->fired.connect(this, &FileTransferOperationModel::onProgressTimer);
    timer_->setSingleShot(false);
}

FileTransferOperationModel::~FileTransferOperationModel()
{
    this->disconnect_all();
    for (auto& operation : operations_) {
        operation->cancelTransfer(0);
        operation.reset();
    }
    timer_.reset();
    formatter_.reset();
}

void FileTransferOperationModel::addOperation(std::unique_ptr<file_transfer::TransferOperation> owned,
                                              bool initiatedHere)
{
    file_transfer::TransferOperation* operation = owned.get();
    if (initiatedHere) {
        StringMap info = operation->getInfo();
        info["initiating_gsnumber"] = serverContext_->getGatewaySessionClient()->getSessionNumber();
        operation->setInfo(info);
    }
    operationAdded.emit(operation);
    operations_.push_back(std::move(owned));
    operation->eventStarted.connect(this, &FileTransferOperationModel::onOperationStarted);
    operation->eventProgress.connect(this, &FileTransferOperationModel::onOperationChanged);
    operation->eventFinished.connect(this, &FileTransferOperationModel::onOperationEnded);
    if (dynamic_cast<file_transfer::DeleteOperation*>(operation) == nullptr) {
        operation->eventFileStarted.connect(this, &FileTransferOperationModel::onOperationChanged);
        operation->eventFileEnded.connect(this, &FileTransferOperationModel::onOperationFileEnded);
    }
    operationsInserted.emit(this, getCount() - 1, 1);
    if (operation->getState() == file_transfer::OperationBase::kRunning)
        onOperationStarted(operation);
}

bool FileTransferOperationModel::indexOf(const file_transfer::TransferOperation* operation, int* index) const
{
    for (size_t i = 0; i < operations_.size(); ++i) {
        if (operations_[i].get() == operation) {
            if (index != nullptr)
                *index = static_cast<int>(i);
            return true;
        }
    }
    if (index != nullptr)
        *index = -1;
    return false;
}

bool FileTransferOperationModel::hasRunningOperation() const
{
    for (const auto& operation : operations_)
        if (operation->getState() == file_transfer::OperationBase::kRunning)
            return true;
    return false;
}

void FileTransferOperationModel::emitChanged(const file_transfer::TransferOperation* operation)
{
    int index = -1;
    if (indexOf(operation, &index))
        operationChanged.emit(this, index);
}

void FileTransferOperationModel::onOperationStarted(file_transfer::TransferOperation* operation)
{
    emitChanged(operation);
    if (!timer_->isRunning())
        timer_->start(kProgressIntervalMs);
}

void FileTransferOperationModel::onOperationChanged(file_transfer::TransferOperation* operation)
{
    emitChanged(operation);
}

void FileTransferOperationModel::onOperationFileEnded(file_transfer::TransferOperation* operation,
                                                      std::string /*error*/)
{
    emitChanged(operation);
}

void FileTransferOperationModel::onOperationEnded(file_transfer::TransferOperation* operation)
{
    emitChanged(operation);
    if (!hasRunningOperation())
        timer_->stop();
}

void FileTransferOperationModel::onProgressTimer(message_dispatcher::Timer* /*timer*/)
{
    for (size_t i = 0; i < operations_.size(); ++i) {
        if (operations_[i]->getState() != file_transfer::OperationBase::kRunning)
            continue;
        operationChanged.emit(this, static_cast<int>(i));
        operations_[i]->getTransferProgress();
    }
}
