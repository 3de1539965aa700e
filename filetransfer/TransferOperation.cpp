#include "filetransfer/TransferOperation.h"

#include <algorithm>
#include <atomic>
#include <charconv>
#include <sstream>
#include <string_view>
#include <system_error>
#include <type_traits>

#include "filetransfer/CFileTransferService.h"
#include "filetransfer/FileTransferDispatch.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"

namespace file_transfer {
namespace {

std::atomic<uint32_t> gOperationCounter{0};

// Decimal text through a stream: a text that does not begin with a number gives 0.
// Plain digits (after a minus for a signed type) are read without building a
// stream, with the same result: the digits up to the first other character,
// 0 when they overflow. Anything else (spaces, "+", a minus for an unsigned
// type) takes the stream.
template <class T>
T number(const std::string& text)
{
    const char* begin = text.data();
    const char* end = begin + text.size();
    const bool minus = std::is_signed_v<T> && begin != end && *begin == '-';
    const char* digits = minus ? begin + 1 : begin;
    if (digits != end && *digits >= '0' && *digits <= '9') {
        T value{};
        const auto [ptr, error] = std::from_chars(begin, end, value);
        (void)ptr;
        return error == std::errc() ? value : T{};
    }
    std::istringstream in(text);
    T value{};
    if (!(in >> value))
        return T{};
    return value;
}

int64_t unsignedNumber(const std::string& text)
{
    if (text.empty() || text[0] == '-')
        return 0;
    return static_cast<int64_t>(number<uint64_t>(text));
}

int64_t signedNumber(const std::string& text) { return number<int64_t>(text); }

// The values of "deletedFile0" .. "deletedFile<count-1>" by index, found in
// one pass over the keys (a batch holds hundreds); null where one is missing.
// No more than the message has values, whatever the count says.
std::vector<const std::string*> deletedFileEntries(const StringMap& values, int32_t count)
{
    static const std::string prefix = "deletedFile";
    const size_t wanted = count > 0 ? static_cast<size_t>(count) : 0;
    std::vector<const std::string*> out(std::min(wanted, values.size()), nullptr);
    for (auto it = values.lower_bound(prefix);
         it != values.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        // Only the decimal form that the index's own text has.
        const std::string_view digits = std::string_view(it->first).substr(prefix.size());
        if (digits.empty() || (digits.size() > 1 && digits[0] == '0'))
            continue;
        size_t index = 0;
        const auto [ptr, error] = std::from_chars(digits.data(), digits.data() + digits.size(), index);
        if (error != std::errc() || ptr != digits.data() + digits.size() || index >= out.size())
            continue;
        out[index] = &it->second;
    }
    return out;
}

std::string translated(const std::string& text) { return unpack_ex_tr(currentTranslator(), text); }

}  // namespace

std::string newOperationContext() { return "filexferops:" + std::to_string(gOperationCounter.fetch_add(1) + 1); }

// ---- OperationBase -------------------------------------------------------------------

OperationBase::OperationBase(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                             std::string serviceName, const mrs::RAddress& serverAddress, std::string downloadToken)
    : dispatcher_(dispatcher)
    , delegator_(delegator)
    , serviceName_(std::move(serviceName))
    , serverAddress_(serverAddress)
    , downloadToken_(std::move(downloadToken))
    , created_(clocks::realtimeSec().value())
{
}

// ---- TransferOperation -----------------------------------------------------------------

TransferOperation::TransferOperation(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                                     const std::string& serviceName, const mrs::RAddress& serverAddress,
                                     const std::string& downloadToken, std::vector<std::string> paths,
                                     std::string path, int32_t kind)
    : OperationBase(dispatcher, delegator, serviceName, serverAddress, downloadToken)
    , paths_(std::move(paths))
    , path_(std::move(path))
    , kind_(kind)
    , registrar_(std::make_unique<message_dispatcher::CRecipientRegistrar>(dispatcher))
{
}

TransferOperation::~TransferOperation()
{
    // No callback may reach the operation once it starts going.
    registrar_.reset();
    eventStarted.disconnect_all();
    eventFileStarted.disconnect_all();
    eventProgress.disconnect_all();
    eventOverwritePrompt.disconnect_all();
    eventFileEnded.disconnect_all();
    eventFinished.disconnect_all();
}

void TransferOperation::setFirstFlag(bool wantOverwritePrompts)
{
    if (state_ == kCreated)
        firstFlag_ = wantOverwritePrompts;
}

void TransferOperation::setSecondFlag(bool on)
{
    if (state_ == kCreated)
        secondFlag_ = on;
}

void TransferOperation::setTransferHandle(const std::string& handle)
{
    if (state_ == kCreated)
        handle_ = handle;
}

void TransferOperation::setIdentity(const std::string& ckey, const std::string& theirGsnumber,
                                    const std::string& correlationPrefix)
{
    if (state_ != kCreated)
        return;
    ckey_ = ckey;
    theirGsnumber_ = theirGsnumber;
    correlationIdPrefix_ = correlationPrefix;
}

void TransferOperation::setInfo(const StringMap& info)
{
    if (state_ == kCreated && &info != &info_)
        info_ = info;
}

void TransferOperation::registerForEvents(const std::string& context)
{
    if (state_ != kCreated)
        return;
    unregisterEvents();
    registrar_->registerRecipient(
        message_dispatcher::CRecipientRegistrar::kDefaultTag,
        [this](const message_dispatcher::CDispatchedMessage& m) { return onFileTransferEvent(m); },
        CFileTransferService::kServiceName, {{"ftsName", serviceName_}, {"context", context}}, 0, delegator_);
}

void TransferOperation::unregisterEvents() { registrar_->unregisterAllRecipients(); }

bool TransferOperation::sendRequest(const StringMap& request)
{
    return dispatcher_ != nullptr && dispatchToFileTransferService(*dispatcher_, request);
}

bool TransferOperation::sendRequestAndWait(const StringMap& request, StringMap& answer)
{
    return dispatcher_ != nullptr && dispatchToFileTransferServiceAndWait(*dispatcher_, request, answer);
}

void TransferOperation::cancelTransfer(unsigned flags)
{
    if (state_ == kCreated) {
        state_ = kFinished;
        return;
    }
    if (state_ != kRunning)
        return;
    StringMap request{{"action", "CancelTransfer"}, {"ftsName", serviceName_}, {"transferHandle", handle_}};
    if (flags & 1u)
        request["keepPartial"] = "1";
    // A failed dispatch is logged; the operation ends here all the same.
    sendRequest(request);
    fileResult_ = kFileCancelled;
    complete(kCancelled, TR(currentTranslator(), "Canceled"));
}

void TransferOperation::getTransferProgress()
{
    if (state_ == kRunning)
        sendRequest({{"action", "GetTransferProgress"}, {"ftsName", serviceName_}, {"transferHandle", handle_}});
}

void TransferOperation::answerOverwritePrompt(unsigned code)
{
    if (state_ != kRunning)
        return;
    static const char* const answers[] = {"yes", "yesToAll", "no", "noToAll", "cancel"};
    StringMap request{{"action", "AnswerOverwritePrompt"}, {"ftsName", serviceName_}, {"transferHandle", handle_}};
    if (code >= 1 && code <= 5)
        request["answer"] = answers[code - 1];
    sendRequest(request);
}

void TransferOperation::markBegun()
{
    if (began_)
        return;
    began_ = true;
    startedAt_ = clocks::monotonicSec().value();
    eventStarted.emit(this);
}

void TransferOperation::markFileStarted()
{
    if (fileOpen_)
        return;
    fileOpen_ = true;
    eventFileStarted.emit(this);
}

void TransferOperation::markFileEnded(bool quiet, const std::string& text)
{
    if (!fileOpen_)
        return;
    fileOpen_ = false;
    std::string shown;
    if (!quiet) {
        hadFileError_ = true;
        lastFileError_ = text;
        shown = text;
    }
    eventFileEnded.emit(this, shown);
}

void TransferOperation::complete(int32_t code, const std::string& text)
{
    if (!began_)
        markBegun();
    if (fileOpen_)
        markFileEnded(false, text.empty() ? std::string("unknown") : text);
    result_ = code;
    resultText_ = code == kAllFinished ? std::string() : text;
    endedAt_ = clocks::monotonicSec().value();
    state_ = kFinished;
    eventFinished.emit(this);
}

void TransferOperation::transferRule(const std::string& reason, bool hadErrors, const char* what, int32_t& code,
                                     std::string& text)
{
    text.clear();
    if (reason == "finished") {
        code = hadFileError_ || hadErrors ? kFinishedWithErrors : kAllFinished;
    } else if (reason == "cancelled" || reason == "canceled") {
        code = kCancelled;
    } else {
        code = kFailed;
        text = "internal error";
        BLOG_PRINTF(BC_FT, BL_ERROR, "unhandled reason code [%s] when %s ended\n", reason.c_str(), what);
    }
}

bool TransferOperation::onFileTransferEvent(const message_dispatcher::CDispatchedMessage& message)
{
    if (state_ != kRunning)
        return true;
    correlationId_.clear();
    tag_.clear();
    const std::string& action = message.getValue("action");
    auto value = [&](const char* key) -> const std::string& { return message.getValue(key); };
    if (action == "DownloadTransferStarted" || action == "UploadTransferStarted" ||
        action == "DeleteOperationStarted") {
        fileCount_ = unsignedNumber(value("fileCount"));
        markBegun();
    } else if (action == "DownloadTransferEnded" || action == "UploadTransferEnded" ||
               action == "DeleteOperationEnded") {
        int32_t code = kPending;
        std::string text;
        transferRule(value("reason"), value("hadErrors") == "1",
                     action == "DeleteOperationEnded" ? "delete operation" : "transfer", code, text);
        complete(code, text);
    } else if (action == "DownloadFileStarted" || action == "UploadFileStarted") {
        currentFileIndex_ = unsignedNumber(value("fileIndex"));
        currentLocalPath_ = value("localFilename");
        currentRemotePath_ = value("remoteFilename");
        currentFileSize_ = signedNumber(value("fileSize"));
        fileResult_ = kFileRunning;
        markFileStarted();
    } else if (action == "DownloadFileEnded" || action == "UploadFileEnded") {
        const StringMap& values = message.getValues();
        if (values.count("correlation_id"))
            correlationId_ = values.at("correlation_id");
        if (values.count("is_tag"))
            tag_ = values.at("is_tag");
        const std::string& reason = value("reason");
        if (reason == "finished") {
            fileResult_ = kFileFinished;
        } else if (reason == "cancelled" || reason == "canceled") {
            fileResult_ = kFileCancelled;
        } else if (reason == "error") {
            fileResult_ = kFileError;
        } else if (reason == "skipped") {
            fileResult_ = kFileSkipped;
        } else {
            fileResult_ = kFileError;
            BLOG_PRINTF(BC_FT, BL_ERROR, "unhandled file result [%s]\n", reason.c_str());
        }
        markFileEnded(fileResult_ == kFileFinished, translated(value("failureReason")));
    } else if (action == "DeletedFiles") {
        currentFileIndex_ = unsignedNumber(value("firstFileIndex"));
        // A message of V values holds at most V entries: a larger count
        // names files it does not carry, and is cut to that.
        const std::vector<const std::string*> entries =
            deletedFileEntries(message.getValues(), number<int32_t>(value("deletedFileCount")));
        // Only three fields of each entry count: pick them, reusing the
        // strings, rather than build a map per deleted file.
        static constexpr std::string_view kFields[] = {"path", "fileSize", "failureReason"};
        std::string field[3];
        for (size_t at = 0; at < entries.size() && state_ == kRunning; ++at) {
            escapedMapValues(entries[at] ? std::string_view(*entries[at]) : std::string_view(), kFields, field, 3);
            currentRemotePath_ = currentLocalPath_ = field[0];
            currentFileSize_ = signedNumber(field[1]);
            const std::string& failure = field[2];
            fileResult_ = failure.empty() ? kFileFinished : kFileError;
            markFileStarted();
            markFileEnded(fileResult_ == kFileFinished, failure.empty() ? failure : translated(failure));
            ++currentFileIndex_;
        }
    } else if (action == "GotTransferProgress") {
        totalBytes_ = signedNumber(value("totalBytes"));
        totalBytesTransferred_ = signedNumber(value("totalBytesTransferred"));
        overallProgress_ = unsignedNumber(value("overallProgress"));
        currentFileProgress_ = unsignedNumber(value("currentFileProgress"));
        currentFileIndex_ = unsignedNumber(value("currentFileIndex"));
        transferRate_ = unsignedNumber(value("transferRate"));
        eventProgress.emit(this);
    } else if (action == "DownloadOverwritePrompt" || action == "UploadOverwritePrompt") {
        if (eventOverwritePrompt.connection_count() == 0) {
            BLOG_PRINTF(BC_FT, BL_WARNING,
                        "Overwrite prompts were requested, but there is no slot connected to the TransferOperation "
                        "object's eventOverwritePrompt signal -- not overwriting\n");
            answerOverwritePrompt(3);
        } else {
            OverwritePromptParameters p;
            p.remoteFilename = value("remoteFilename");
            p.remoteFileSize = signedNumber(value("remoteFileSize"));
            p.remoteFileDate = stringToLong(value("remoteFileDate"));
            p.localFilename = value("localFilename");
            p.localFileSize = signedNumber(value("localFileSize"));
            p.localFileDate = stringToLong(value("localFileDate"));
            eventOverwritePrompt.emit(this, p);
        }
    } else {
        return false;
    }
    return true;
}

// ---- AnonymousDownloadOperation ------------------------------------------------------------

AnonymousDownloadOperation::AnonymousDownloadOperation(message_dispatcher::CDispatcher* dispatcher,
                                                       CallDelegator* delegator, const std::string& serviceName,
                                                       const mrs::RAddress& serverAddress,
                                                       const std::string& downloadToken, const std::string& saveTo)
    : TransferOperation(dispatcher, delegator, serviceName, serverAddress, downloadToken, {}, saveTo, kDownload)
{
}

void AnonymousDownloadOperation::start()
{
    if (state_ != kCreated)
        return;
    const std::string context = newOperationContext();
    registerForEvents(context);
    const StringMap request{{"action", "DownloadAnonymousFiles"},
                            {"ftsName", serviceName_},
                            {"path", path_},
                            {"serverAddress", serverAddress_.toString()},
                            {"downloadToken", downloadToken_},
                            {"wantOverwritePrompts", firstFlag_ ? "1" : "0"},
                            {"info", mapToEscapedString(info_)},
                            {"context", context},
                            {"impersonate", "0"},
                            {"ckey", ckey_},
                            {"their_gsnumber", theirGsnumber_},
                            {"correlation_id_prefix", correlationIdPrefix_}};
    StringMap answer;
    sendRequestAndWait(request, answer);
    const auto success = answer.find("success");
    if (success != answer.end() && success->second == "1") {
        BLOG_PRINTF(BC_FT, BL_DBG1, "AnonymousDownloadOperation started successfully\n");
        const auto handle = answer.find("transferHandle");
        handle_ = handle == answer.end() ? std::string() : handle->second;
        state_ = kRunning;
        return;
    }
    const auto reason = answer.find("failureReason");
    const std::string text = reason == answer.end() ? std::string() : reason->second;
    BLOG_PRINTF(BC_FT, BL_ERROR, "AnonymousDownloadOperation failed to start: %s\n", text.c_str());
    complete(kFailed, text);
}

// ---- TransferOperationRemote -------------------------------------------------------------

std::unique_ptr<TransferOperationRemote> TransferOperationRemote::create(
    message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
    const message_dispatcher::CDispatchedMessage& started)
{
    const std::string& action = started.getValue("action");
    std::vector<std::string> paths;
    std::string path;
    int32_t kind = 0;
    if (action == "DownloadTransferStarted") {
        paths = splitEscaped(started.getValue("remoteFullPaths"), ';');
        path = started.getValue("localFullPath");
        kind = kDownload;
    } else if (action == "UploadTransferStarted") {
        paths = splitEscaped(started.getValue("localFullPaths"), ';');
        path = started.getValue("remoteFullPath");
        kind = kUpload;
    } else if (action == "DeleteOperationStarted") {
        paths = splitEscaped(started.getValue("paths"), ';');
        kind = kDeletion;
    } else {
        return nullptr;
    }
    auto operation = std::make_unique<TransferOperationRemote>(dispatcher, delegator, started.getValue("ftsName"),
                                                               mrs::RAddress(), std::string(), std::move(paths),
                                                               std::move(path), kind);
    operation->setTransferHandle(started.getValue("transferHandle"));
    const StringMap info = escapedStringToMap(started.getValue("info"));
    operation->setInfo(info);
    const auto find = [&](const char* key) {
        const auto it = info.find(key);
        return it == info.end() ? std::string() : it->second;
    };
    operation->setIdentity(started.getValue("ckey"), find("initiating_gsnumber"), find("correlation_id_prefix"));
    operation->registerForEvents(started.getValue("context"));
    operation->state_ = kRunning;
    operation->onFileTransferEvent(started);
    return operation;
}

// ---- OperationFactory ------------------------------------------------------------------

OperationFactory::OperationFactory(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                                   std::string serviceName, const mrs::RAddress& serverAddress, std::string text)
    : dispatcher_(dispatcher)
    , delegator_(delegator)
    , serviceName_(std::move(serviceName))
    , serverAddress_(serverAddress)
    , text_(std::move(text))
{
}

std::unique_ptr<AnonymousDownloadOperation> OperationFactory::createAnonymousDownloadOperation(
    const std::string& downloadToken, const std::string& path)
{
    return std::make_unique<AnonymousDownloadOperation>(dispatcher_, delegator_, serviceName_, serverAddress_,
                                                        downloadToken, path);
}

// ---- TransferOperationRemoteWatcher --------------------------------------------------------

TransferOperationRemoteWatcher::TransferOperationRemoteWatcher(message_dispatcher::CDispatcher* dispatcher,
                                                               CallDelegator* delegator, std::string serviceName)
    : dispatcher_(dispatcher)
    , delegator_(delegator)
    , serviceName_(std::move(serviceName))
    , registrar_(std::make_unique<message_dispatcher::CRecipientRegistrar>(dispatcher))
{
}

TransferOperationRemoteWatcher::~TransferOperationRemoteWatcher()
{
    registrar_.reset();
    eventRemoteOperation.disconnect_all();
}

void TransferOperationRemoteWatcher::storeTextAndUpdate(const std::string& ckey)
{
    ckey_ = ckey;
    registrar_->unregisterAllRecipients();
    StringMap criteria{{"ftsName", serviceName_}};
    if (!ckey_.empty())
        criteria["ckey"] = ckey_;
    for (const char* action : {"DownloadTransferStarted", "UploadTransferStarted", "DeleteOperationStarted"}) {
        criteria["action"] = action;
        registrar_->registerRecipient(
            message_dispatcher::CRecipientRegistrar::kDefaultTag,
            [this](const message_dispatcher::CDispatchedMessage& m) { return onTransferStarted(m); },
            CFileTransferService::kServiceName, criteria, 0, delegator_);
    }
}

bool TransferOperationRemoteWatcher::onTransferStarted(const message_dispatcher::CDispatchedMessage& started)
{
    std::unique_ptr<TransferOperationRemote> operation = TransferOperationRemote::create(dispatcher_, delegator_, started);
    if (!operation)
        return true;
    bool taken = false;
    eventRemoteOperation.emit(operation.get(), &taken);
    if (taken)
        (void)operation.release();  // the slot that took it owns it now
    return true;
}

}  // namespace file_transfer
