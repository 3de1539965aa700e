/*
 * Turns dispatched messages from the local router into calls on the transfer engine, and turns the
 * engine's callbacks into events posted on the same dispatcher. processMessage() filters and
 * routes a request. The handlers start or steer a transfer, answer the requester and store a
 * record in contexts_ under the transfer's handle. The engine's threads later call the on...
 * operations, which join that record with the engine's current figures, post an event, and erase
 * the record when the operation ends. Both sides meet under lock_, which also guards link_, the
 * optional way out to the session for conference events.
 */
#include "filetransfer/CFileTransferService.h"

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CPath.h"
#include "misc/util/clocks.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"

using FileTransferService2::RTransferInfo;
using message_dispatcher::CDispatchedMessage;

namespace {

// Records of transfers the other side started are told apart by this.
std::atomic<uint32_t> gRemoteInitCounter{0};

// fetch_add returns the number before the increment, so the first context in the process is
// "remote_init:1" and the next "remote_init:2". The counter is shared by all services in the
// process and is atomic because lock_ belongs to one service only.
std::string remoteInitContext() { return "remote_init:" + std::to_string(gRemoteInitCounter.fetch_add(1) + 1); }

// Reads through find() so that a missing key gives an empty string without being added, as
// operator[] would do; that also lets it work on const records. An absent key and an empty value
// therefore look the same to callers.
std::string valueOf(const StringMap& map, const std::string& key)
{
    const auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// Leading decimal digits; none read as 0.
int64_t decimal(const std::string& text) { return std::strtoll(text.c_str(), nullptr, 10); }

// Text that does not begin with a number gives 0. Started transfers have handles of at least 1, so
// 0 stands for no transfer; "12" gives 12.
int32_t handleOf(const std::string& text) { return static_cast<int32_t>(std::strtol(text.c_str(), nullptr, 10)); }

// An absent address in a message arrives as empty text and becomes a default RAddress, so the
// parsing constructor is never given an empty string.
mrs::RAddress addressOf(const std::string& text) { return text.empty() ? mrs::RAddress() : mrs::RAddress(text); }

// Adapts a gateway session to the narrow link interface that the service uses. The session is
// borrowed, not owned, so it must outlive the service that holds this link.
class MasterSessionLink : public FileTransferSessionLink {
public:
    explicit MasterSessionLink(AMasterGatewaySessionClient* session) : session_(session) {}
    std::string ownMemberNumber() override { return session_->getSessionNumber(); }
    int64_t serverTime() override { return session_->getServerTime(); }
    void sendToBrain(const std::string& service, const StringMap& values, int timeoutMs, bool loggable) override
    {
        try {
            session_->sendMessageToBrain(service, values, timeoutMs, loggable);
        } catch (const std::exception& e) {
            // A session that lost its brain: the event is lost, not the service.
            BLOG_PRINTF(BC_FT, BL_WARNING, "%s not sent -- %s\n", service.c_str(), e.what());
        }
    }
    // Unlike sendToBrain(), this lets an exception through; initialize() catches it when it
    // publishes the listener address.
    void setSessionValue(const std::string& key, const std::string& value) override
    {
        session_->setSessionValue(key, value);
    }

private:
    AMasterGatewaySessionClient* session_;
};

// Hands the session back so that the check can sit inside the constructor's argument expression,
// where the cluster pointer is dereferenced straight afterwards. A null session or a null cluster
// ends construction with std::invalid_argument.
AMasterGatewaySessionClient* requireSession(AMasterGatewaySessionClient* session)
{
    if (session == nullptr)
        throw std::invalid_argument("file-transfer service without a gateway session");
    if (session->getMessageRouterCluster() == nullptr)
        throw std::invalid_argument("file-transfer service without a router cluster");
    return session;
}

}  // namespace

// ---- construction ------------------------------------------------------------------

CFileTransferService::CFileTransferService(const std::string& name, AMasterGatewaySessionClient* session,
                                           std::shared_ptr<PlatformFactory> paths)
    : CFileTransferService(name,
                           FileTransferService2::clusterStreams(*requireSession(session)->getMessageRouterCluster()),
                           &session->getDispatcher(), nullptr, std::make_unique<MasterSessionLink>(session),
                           std::move(paths))
{
}

// For a caller that supplies its own streams and link. The link stays the caller's and must live
// as long as the service; it may be null, in which case no address is published and no conference
// event is sent.
CFileTransferService::CFileTransferService(const std::string& name,
                                           std::unique_ptr<FileTransferService2::EngineStreams> streams,
                                           message_dispatcher::CDispatcher* dispatcher, FileTransferSessionLink* link,
                                           std::shared_ptr<PlatformFactory> paths)
    : CFileTransferService(name, std::move(streams), dispatcher, link, nullptr, std::move(paths))
{
}

// The constructor that the others delegate to. An owned link takes precedence over the borrowed
// one. link_ is set from ownLink_ because owned has already been moved from, so ownLink_ must be
// declared before link_ in the class: members are initialised in declaration order, whatever the
// order written here.
CFileTransferService::CFileTransferService(const std::string& name,
                                           std::unique_ptr<FileTransferService2::EngineStreams> streams,
                                           message_dispatcher::CDispatcher* dispatcher, FileTransferSessionLink* link,
                                           std::unique_ptr<FileTransferSessionLink> owned,
                                           std::shared_ptr<PlatformFactory> paths)
    : AFileTransferService(std::move(streams), std::move(paths))
    , AThreadedMessageProcessor(dispatcher, kServiceName)
    , ownLink_(std::move(owned))
    , name_(name)
    , link_(ownLink_ ? ownLink_.get() : link)
{
    BLOG_TRACE(BC_FT, BL_DBG1);
    initialize();
}

// Enabling comes last, after the state object exists and the address has been offered to the
// session, so that message handling starts on a complete service. A failure to publish the address
// is logged and does not stop the service from being enabled.
void CFileTransferService::initialize()
{
    active_ = std::make_unique<StateSimple<bool>>(false, kActiveStateName);
    if (link_ != nullptr) {
        try {
            link_->setSessionValue("fts_address", getListenerAddress().toString());
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_FT, BL_WARNING, "fts_address not published -- %s\n", e.what());
        }
    }
    setEnabled(true);
}

CFileTransferService::~CFileTransferService()
{
    BLOG_TRACE(BC_FT, BL_DBG1);
    // The order matters. Messages are turned off first so that no new transfer is requested, then
    // shutdown() stops the engine's threads while this class's overrides, contexts_ and link_
    // still exist. Left to the base destructor, those threads could call into members already
    // destroyed. lock_ is not held across shutdown(), because a thread that is ending takes it in
    // its own callbacks.
    setEnabled(false);
    shutdown();
    {
        CMutexLocker hold(lock_);
        link_ = nullptr;
    }
    active_.reset();
    contexts_.clear();
}

// Returns a copy made under the lock, so the caller can walk it freely while transfers start and
// end; it does not follow later changes.
std::map<int32_t, StringMap> CFileTransferService::transferContexts()
{
    CMutexLocker hold(lock_);
    return contexts_;
}

// ---- messages ------------------------------------------------------------------------

bool CFileTransferService::processMessage(const CDispatchedMessage& message)
{
    // True means the message was taken by this service, even when the request itself failed and
    // the reply says so. False means it was refused, meant for another service, unknown or ended
    // by an exception. The catch keeps an error in one request from reaching the dispatcher's
    // thread.
    try {
        if (!message.isFromLocalRouter()) {
            // describe() masks every key that holds a token.
            BLOG_PRINTF(BC_FT, BL_WARNING, "DISCARDING NONLOCAL MESSAGE: %s\n", message.describe().c_str());
            return false;
        }
        // Several services can listen on one dispatcher under the same service name; ftsName tells
        // them apart. A message for another one is passed over without a log line because it is
        // ordinary traffic.
        if (message.getValue("ftsName") != name_)
            return false;
        // Replies go to the address named in the message, so a message that names one must pass
        // the sender check for it before any action runs. A message without the field skips the
        // check, and its handler decides what to do without a reply address.
        const std::string& response = message.getValue("responseAddress");
        if (!response.empty() && !message.checkFromAddress("processMessage", mrs::RAddress(response)))
            return false;
        const std::string& action = message.getValue("action");
        if (action == "GetDirectoryListing")
            return handleGetDirectoryListing(message);
        if (action == "DirectoryListingEntriesAcknowledged") {
            acknowledgeListingEntries(handleOf(message.getValue("transferHandle")));
            return true;
        }
        if (action == "MakeDirectory")
            return handleMakeDirectory(message);
        if (action == "Rename")
            return handleRename(message);
        if (action == "ShareFilesAnonymously")
            return handleShareFilesAnonymously(message);
        if (action == "DownloadAnonymousFiles" || action == "DownloadFiles" || action == "UploadFiles" ||
            action == "DeleteFiles")
            return handleTransferStart(message, action);
        if (action == "AnswerOverwritePrompt") {
            const std::string& text = message.getValue("answer");
            // Maps the answer to the engine's code: "yes" is 1, "yesToAll" 2, "no" 3 and "noToAll"
            // 4. Any other text, including an empty one, becomes 5. The match is exact and
            // case-sensitive, so "Yes" also gives 5.
            const int32_t code = text == "yes" ? 1 : text == "yesToAll" ? 2 : text == "no" ? 3 : text == "noToAll" ? 4 : 5;
            answerOverwritePrompt(handleOf(message.getValue("transferHandle")), code);
            return true;
        }
        if (action == "GetTransferProgress")
            return handleGetTransferProgress(message);
        if (action == "CancelTransfer") {
            // Partial files are kept only on an explicit "1"; a missing field means they are not.
            cancelTransfer(handleOf(message.getValue("transferHandle")), message.getValue("keepPartial") == "1");
            return true;
        }
        if (action == "CancelAllTransfers")
            return handleCancelAll();
        return false;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception in ProcessMessage: %s\n", e.what());
        return false;
    }
}

void CFileTransferService::answer(const CDispatchedMessage& request, const StringMap& values)
{
    // The last argument leaves the payload open to logging, so a reply that carries a token must
    // not go through here. handleShareFilesAnonymously() sends its reply itself for that reason.
    sendMessage(addressOf(request.getValue("responseAddress")), kServiceName, values, kAnswerTimeoutMs, true);
}

// Callers hold lock_ while posting, so events are handed to the dispatcher in the order in which
// the threads got the lock. Posting after releasing it could put a transfer's end before its last
// file event.
void CFileTransferService::post(const StringMap& event) { asyncDispatch(kServiceName, event, kEventTimeoutMs, true); }

bool CFileTransferService::handleGetDirectoryListing(const CDispatchedMessage& m)
{
    // The lock is held from before the start until the answer is sent. The listing thread's
    // callbacks take the same lock, so its first event cannot be posted before the record holds
    // the caller's context or before the answer that tells the caller the handle has gone out.
    CMutexLocker hold(lock_);
    const std::string& path = m.getValue("path");
    std::string error;
    const int32_t h =
        startGetDirectoryListing(path, addressOf(m.getValue("serverAddress")), m.getValue("securityToken"), error);
    StringMap reply{{"action", "TransferActionResponse"}, {"ftsName", name_}};
    // A handle of 0 means that nothing was started. No record is made then, since no end event
    // would come to erase it; the engine's error text, when there is one, is put in front of the
    // general message.
    if (h <= 0) {
        reply["success"] = "0";
        reply["failureReason"] = error.empty() ? EX_TR("Unable to get directory listing for %1$s", path)
                                               : EX_TR("%1$s. Unable to get directory listing for %2$s", error, path);
    } else {
        reply["success"] = "1";
        reply["transferHandle"] = std::to_string(h);
        // The record has no "direction", which keeps a listing out of the active-transfer state;
        // see updateActiveTransfersState().
        StringMap& record = contexts_[h];
        record["requestAction"] = std::string(kServiceName) + ".GetDirectoryListing";
        record["context"] = m.getValue("context");
    }
    answer(m, reply);
    return true;
}

bool CFileTransferService::handleMakeDirectory(const CDispatchedMessage& m)
{
    const std::string& path = m.getValue("path");
    std::string error;
    // The remote request runs without lock_, so running transfers can go on posting events while
    // this one waits for the other side. There is no transfer handle and no record: the outcome is
    // known when the call returns.
    const bool ok =
        makeRemoteDirectory(path, addressOf(m.getValue("serverAddress")), m.getValue("superSecurityToken"), error);
    StringMap reply{{"action", "DirectoryMade"}, {"ftsName", name_}, {"success", ok ? "1" : "0"}};
    if (!ok) {
        if (!error.empty()) {
            reply["failureReason"] = EX_TR("%1$s.  Failed to create directory: %2$s", error, path);
            BLOG_PRINTF(BC_FT, BL_ERROR, "%s. Failed to create directory: %s\n", error.c_str(), path.c_str());
        } else {
            reply["failureReason"] = EX_TR("Failed to create directory: %1$s", path);
            BLOG_PRINTF(BC_FT, BL_ERROR, "Failed to create directory %s\n", path.c_str());
        }
    }
    {
        // lock_ is taken only now, for link_, which the destructor clears under the same lock.
        CMutexLocker hold(lock_);
        if (link_ != nullptr) {
            StringMap values{{"from_gsnumber", link_->ownMemberNumber()},
                             {"to_gsnumber", m.getValue("their_gsnumber")},
                             {"path", path}};
            if (!valueOf(reply, "failureReason").empty())
                values["failure_reason"] = reply["failureReason"];
            // The event is sent for a failure too, then with failure_reason added. Both member
            // numbers and the path must be present; a request without their_gsnumber, for example,
            // is answered normally but leaves no conference event.
            if (!values["from_gsnumber"].empty() && !values["to_gsnumber"].empty() && !path.empty())
                sendConferenceEvent(link_, m.getValue("ckey"), 430, values);
        }
    }
    answer(m, reply);
    return true;
}

bool CFileTransferService::handleRename(const CDispatchedMessage& m)
{
    const std::string& path = m.getValue("path");
    std::string error;
    std::string newPath;
    // As with directory creation, the remote call is made before lock_ is taken. newPath is filled
    // in by the engine and is used only for the conference event; the requester's reply does not
    // carry it.
    const bool ok = renameRemote(path, m.getValue("newName"), addressOf(m.getValue("serverAddress")),
                                 m.getValue("superSecurityToken"), error, newPath);
    StringMap reply{{"action", "Renamed"}, {"ftsName", name_}, {"success", ok ? "1" : "0"}};
    if (!ok) {
        if (!error.empty()) {
            reply["failureReason"] = EX_TR("%1$s.  Failed to rename: %2$s", error, path);
            BLOG_PRINTF(BC_FT, BL_ERROR, "%s. Failed to rename: %s\n", error.c_str(), path.c_str());
        } else {
            reply["failureReason"] = EX_TR("Failed to rename: %1$s", path);
            BLOG_PRINTF(BC_FT, BL_ERROR, "Failed to rename: %s\n", path.c_str());
        }
    }
    {
        CMutexLocker hold(lock_);
        if (link_ != nullptr) {
            StringMap values{{"from_gsnumber", link_->ownMemberNumber()},
                             {"to_gsnumber", m.getValue("their_gsnumber")},
                             {"old_path", path},
                             {"new_path", newPath}};
            // newPath is required as well, so a rename that ends without one is answered but not
            // recorded as an event.
            if (!values["from_gsnumber"].empty() && !values["to_gsnumber"].empty() && !path.empty() &&
                !newPath.empty())
                sendConferenceEvent(link_, m.getValue("ckey"), 420, values);
        }
    }
    answer(m, reply);
    return true;
}

bool CFileTransferService::handleShareFilesAnonymously(const CDispatchedMessage& m)
{
    BLOG_TRACE(BC_FT, BL_DBG1);
    // Stream extraction of an unsigned number: anything else reads as 0 (no expiry).
    const std::string& expire = m.getValue("expire");
    // "60" and "60s" both give 60. "-5" and " 60" give 0 because the first character must be a
    // digit, and 4294967296 gives 0 because it does not fit in 32 bits. strtoull saturates on
    // longer numbers, so those also land above the limit and give 0.
    uint32_t lifetime = 0;
    if (!expire.empty() && std::isdigit(static_cast<unsigned char>(expire[0]))) {
        const unsigned long long v = std::strtoull(expire.c_str(), nullptr, 10);
        lifetime = v > 0xffffffffULL ? 0 : static_cast<uint32_t>(v);
    }
    const std::vector<std::string> paths = splitEscaped(m.getValue("paths"), ';');
    // With a downloadToken in the request the share is made under that token; without one the
    // engine creates it. Either way the reply returns the token that the share call gave back.
    const std::string& wanted = m.getValue("downloadToken");
    const std::string token = wanted.empty() ? shareFilesAnonymously(paths, lifetime)
                                             : shareFilesAnonymouslyWithToken(paths, wanted, lifetime);
    // The answer carries the token: its payload is never logged.
    sendMessage(addressOf(m.getValue("responseAddress")), kServiceName,
                {{"action", "FilesSharedAnonymously"}, {"ftsName", name_}, {"downloadToken", token}},
                kAnswerTimeoutMs, false);
    return true;
}

// One path for the four requests that start a transfer. They differ in which fields they read and
// which engine call they make, but share the record, the reply and the locking, so a change to any
// of those applies to all four.
bool CFileTransferService::handleTransferStart(const CDispatchedMessage& m, const std::string& action)
{
    const bool anonymous = action == "DownloadAnonymousFiles";
    const bool download = action == "DownloadFiles";
    const bool upload = action == "UploadFiles";
    const bool remove = action == "DeleteFiles";
    std::optional<BlogTrace> trace;
    static int traceCounters[3] = {0, 0, 0};
    if (download)
        trace.emplace(&traceCounters[0], "DownloadFiles", BC_FT, BL_DBG1);
    else if (upload)
        trace.emplace(&traceCounters[1], "UploadFiles", BC_FT, BL_DBG1);
    else if (remove)
        trace.emplace(&traceCounters[2], "DeleteFiles", BC_FT, BL_DBG1);

    // The list names files on the sending side of an upload and on the remote side of a download
    // or delete. An anonymous download has no list: the download token stands for what was shared.
    const char* listKey = upload ? "localFullPaths" : (anonymous ? nullptr : "remoteFullPaths");
    const std::vector<std::string> list = listKey ? splitEscaped(m.getValue(listKey), ';') : std::vector<std::string>();
    // The conference key travels inside the transfer's info under "__ckey". transferStarted() and
    // onDeleteOperationStarted() read it back from there when they meet a transfer that has no
    // record, so the name must stay the same in all three places.
    StringMap info = escapedStringToMap(m.getValue("info"));
    if (!m.getValue("ckey").empty())
        info["__ckey"] = m.getValue("ckey");
    if (!remove)
        info["correlation_id_prefix"] = m.getValue("correlation_id_prefix");

    // Taken before the engine call and kept until the record is stored, so that the new thread's
    // first callback waits and then finds its context. Without it, transferStarted() could find no
    // record and treat the transfer as one begun by the other side.
    CMutexLocker hold(lock_);
    const bool preserve = m.getValue("preserveFileInfo") == "1";
    // Prompts have to be asked for with "1"; a missing field means overwriting without asking. The
    // same text is stored in the record below, where overwritePrompt() tests it again, so the two
    // checks must agree.
    const bool overwriteWithoutAsking = m.getValue("wantOverwritePrompts") != "1";
    const bool resume = m.getValue("enableResume") == "1";
    // Read for its meaning; a process here runs as its own user only.
    const bool impersonate = m.getValue("impersonate").empty() || m.getValue("impersonate") == "1";
    (void)impersonate;
    const mrs::RAddress server = addressOf(m.getValue("serverAddress"));
    int32_t h = 0;
    const char* direction = "download";
    const char* failure = "Failed to download file";
    const char* logText = "Failed to download file\n";
    if (anonymous) {
        // The final true asks for compression, which this request offers no field to turn off. The
        // direction stays "download", so anonymous downloads count as active transfers like
        // ordinary ones.
        h = startAnonymousDownload(m.getValue("path"), server, m.getValue("downloadToken"), StringMap(info), resume,
                                   overwriteWithoutAsking, true);
    } else if (download) {
        h = startDownloadFiles(list, m.getValue("localFullPath"), server, m.getValue("superSecurityToken"),
                               m.getValue("localSuperInsecurityToken"), StringMap(info), resume, overwriteWithoutAsking,
                               preserve);
    } else if (upload) {
        direction = "upload";
        failure = "Failed to upload file";
        logText = "Failed to upload file\n";
        h = startUploadFiles(list, m.getValue("remoteFullPath"), server, m.getValue("superSecurityToken"),
                             m.getValue("localSuperInsecurityToken"), StringMap(info), resume, overwriteWithoutAsking,
                             preserve);
    } else {
        direction = "delete";
        failure = "Failed to delete file";
        logText = "Failed to delete files\n";
        h = startDeleteFiles(list, server, m.getValue("superSecurityToken"), StringMap(info));
    }
    StringMap reply{{"action", "TransferActionResponse"}, {"ftsName", name_}};
    // Nothing was started, so only the reply is made and no record is left behind.
    if (h < 1) {
        reply["success"] = "0";
        reply["failureReason"] = EX_TR(failure);
        BLOG_PRINTF(BC_FT, BL_WARNING, "%s", logText);
    } else {
        reply["success"] = "1";
        reply["transferHandle"] = std::to_string(h);
        StringMap& record = contexts_[h];
        record["context"] = m.getValue("context");
        record["ckey"] = m.getValue("ckey");
        record["their_gsnumber"] = m.getValue("their_gsnumber");
        record["direction"] = direction;
        // Kept in its escaped form, exactly as received. transferStarted() puts it in the started
        // event in place of the engine's own list, so the caller sees the paths it asked for.
        if (listKey)
            record[listKey] = m.getValue(listKey);
        record["requestAction"] = std::string(kServiceName) + "." + action;
        if (!remove)
            record["wantOverwritePrompts"] = m.getValue("wantOverwritePrompts");
    }
    // An anonymous download's answer is sent without the lock. The record is already stored, so
    // callbacks that run at this point find their context, but for this action the first event may
    // be posted before the answer goes out.
    if (anonymous)
        hold.unlock();
    answer(m, reply);
    return true;
}

bool CFileTransferService::handleGetTransferProgress(const CDispatchedMessage& m)
{
    CMutexLocker hold(lock_);
    const std::string& text = m.getValue("transferHandle");
    const int32_t h = handleOf(text);
    StringMap reply{{"action", "GotTransferProgress"}, {"ftsName", name_}, {"transferHandle", text}};
    // Looked up with find(), not recordOf(), so that asking about an unknown handle does not
    // create a record. Such a request gets a reply holding only the handle, or nothing when it
    // gave no response address. A record whose transfer the engine no longer knows adds only the
    // direction.
    const auto it = contexts_.find(h);
    if (it == contexts_.end()) {
        if (m.getValue("responseAddress").empty())
            return true;
    } else {
        reply["direction"] = valueOf(it->second, "direction");
        RTransferInfo info;
        if (getTransferInfo(h, info)) {
            reply["info"] = mapToEscapedString(info.info);
            reply["context"] = valueOf(it->second, "context");
            reply["ckey"] = valueOf(it->second, "ckey");
            addProgressFigures(info, reply);
        }
    }
    // Without a response address the figures are posted as an event on the local dispatcher
    // instead.
    if (!m.getValue("responseAddress").empty())
        answer(m, reply);
    else
        post(reply);
    return true;
}

// Percentages are whole numbers rounded down: index 3 of 8 files gives 300 / 8 = 37, and 512 of
// 2048 bytes gives 51200 / 2048 = 25. Testing both operands first gives 0 for an empty file or a
// transfer with no files yet, and avoids dividing by zero.
void CFileTransferService::addProgressFigures(const RTransferInfo& info, StringMap& out)
{
    const int32_t overall =
        info.currentFileIndex > 0 && info.fileCount > 0 ? info.currentFileIndex * 100 / info.fileCount : 0;
    const int64_t current =
        info.currentFileDone > 0 && info.currentFileSize > 0 ? info.currentFileDone * 100 / info.currentFileSize : 0;
    out["fileCount"] = std::to_string(info.fileCount);
    out["overallProgress"] = std::to_string(overall);
    out["currentFileProgress"] = std::to_string(current);
    out["currentFileIndex"] = std::to_string(info.currentFileIndex);
    out["transferRate"] = std::to_string(info.transferRate);
    out["totalBytes"] = std::to_string(info.totalBytes);
    out["totalBytesTransferred"] = std::to_string(info.totalDone);
}

bool CFileTransferService::handleCancelAll()
{
    CMutexLocker hold(lock_);
    // Walks a copy, so that a callback erasing its record during cancelTransfer() cannot
    // invalidate the iterator. Listings and deletions have records too, so they are cancelled
    // along with uploads and downloads; partial files are not kept.
    const std::map<int32_t, StringMap> copy = contexts_;
    for (const auto& [handle, record] : copy)
        cancelTransfer(handle, false);
    return true;
}

// ---- conference events and the deleted-file batches ---------------------------------------

void CFileTransferService::sendConferenceEvent(FileTransferSessionLink* link, const std::string& ckey,
                                               int32_t eventId, const StringMap& values)
{
    // Without a conference key there is no conference to log to, so the event is dropped silently.
    // The values are packed into one escaped string, which keeps their keys from clashing with the
    // message's own, such as "action". The caller holds lock_ so that link stays valid.
    if (link == nullptr || ckey.empty())
        return;
    link->sendToBrain("Logging",
                      {{"action", "LogConferenceEventByCKey"},
                       {"ckey", ckey},
                       {"eventID", std::to_string(eventId)},
                       {"server_timestamp", std::to_string(link->serverTime())},
                       {"values", mapToEscapedString(values)}},
                      kConferenceEventTimeoutMs, true);
}

void CFileTransferService::logFileStartedEvent(FileTransferSessionLink* link, int32_t eventId, const std::string& ckey,
                                               const std::string& from, const std::string& to,
                                               const std::string& fileName, const std::string& fileSize,
                                               bool anonymous)
{
    // from is the side that sends the file and to the side that receives it, whichever of them is
    // this one. An event with any identifying field missing is dropped; a missing size does not
    // stop it.
    if (link == nullptr || ckey.empty() || from.empty() || to.empty() || fileName.empty())
        return;
    StringMap values{{"from_gsnumber", from}, {"to_gsnumber", to}, {"filename", fileName}, {"filesize", fileSize}};
    if (eventId == 402)
        values["anonymous"] = anonymous ? "1" : "0";
    sendConferenceEvent(link, ckey, eventId, values);
}

void CFileTransferService::logFileEndedEvent(FileTransferSessionLink* link, int32_t eventId, const std::string& ckey,
                                             const std::string& from, const std::string& to,
                                             const std::string& fileName, const std::string& bytes,
                                             const StringMap& values, const std::string& failure)
{
    // A failure text is required, so a file that ended well is never logged here. An empty one
    // drops the event, as does a missing member number, name or byte count.
    if (link == nullptr || ckey.empty() || from.empty() || to.empty() || fileName.empty() || bytes.empty() ||
        failure.empty())
        return;
    // The caller's values go in first and the fixed fields overwrite them, so an extra value named
    // "filename", for instance, cannot replace the real one.
    StringMap all = values;
    all["from_gsnumber"] = from;
    all["to_gsnumber"] = to;
    all["filename"] = fileName;
    all["bytes_transferred"] = bytes;
    all["failure_reason"] = failure;
    sendConferenceEvent(link, ckey, eventId, all);
}

// Creates an empty record when the handle has none, so callers first check that the engine still
// knows the transfer; otherwise a late callback would leave a record that no end event erases.
// Call it with lock_ held. The reference stays valid while other records come and go, because
// std::map does not move its entries.
StringMap& CFileTransferService::recordOf(int32_t handle) { return contexts_[handle]; }

bool CFileTransferService::accumulateDeletedFile(int32_t handle, const std::string& path, int64_t size,
                                                 const std::string& failure)
{
    StringMap& record = recordOf(handle);
    // The count doubles as the next slot. With a stored count of 2, this file goes under
    // "deletedFile2" and the count becomes 3; a new record has no count and starts at slot 0.
    const int64_t n = decimal(valueOf(record, "accumulatedDeletedFiles"));
    StringMap entry{{"path", path}, {"fileSize", std::to_string(size)}};
    if (!failure.empty())
        entry["failureReason"] = failure;
    record["deletedFile" + std::to_string(n)] = mapToEscapedString(entry);
    record["accumulatedDeletedFiles"] = std::to_string(n + 1);
    // The conference event goes out for each file at once; only the DeletedFiles event to the
    // dispatcher waits for a batch.
    if (link_ != nullptr) {
        const std::string own = link_->ownMemberNumber();
        const std::string their = valueOf(record, "their_gsnumber");
        if (!own.empty() && !their.empty() && !path.empty()) {
            StringMap values{{"from_gsnumber", own},
                             {"to_gsnumber", their},
                             {"filename", path},
                             {"filesize", std::to_string(size)}};
            if (!failure.empty())
                values["failure_reason"] = failure;
            sendConferenceEvent(link_, valueOf(record, "ckey"), 410, values);
        }
    }
    // True tells the caller that the batch is full and has to be flushed; this method does not
    // flush by itself.
    return n + 1 >= kDeletedBatch;
}

// Sends the files gathered so far as one event; the caller holds lock_. The count goes back to 0,
// so the next batch reuses the slots from deletedFile0. Old entries beyond the new count may
// remain in the record but are not read, since the loop stops at the count.
void CFileTransferService::flushDeletedFiles(int32_t handle)
{
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    StringMap& record = recordOf(handle);
    const int64_t n = decimal(valueOf(record, "accumulatedDeletedFiles"));
    record["accumulatedDeletedFiles"] = "0";
    if (n <= 0)
        return;
    // Position of this batch within the whole operation. The first batch starts at 0; if it held 3
    // files the stored value becomes 3, and the next event reports firstFileIndex 3 while its own
    // keys start again at deletedFile0. Its deletedFile1 is then index 4 overall.
    const int64_t first = decimal(valueOf(record, "firstDeletedFileIndex"));
    StringMap event = baseEvent("DeletedFiles", handle);
    event["info"] = mapToEscapedString(info.info);
    event["context"] = valueOf(record, "context");
    event["ckey"] = valueOf(record, "ckey");
    event["fileCount"] = std::to_string(info.fileCount);
    event["firstFileIndex"] = std::to_string(first);
    event["deletedFileCount"] = std::to_string(n);
    for (int64_t i = 0; i < n; ++i) {
        const std::string key = "deletedFile" + std::to_string(i);
        event[key] = valueOf(record, key);
    }
    record["firstDeletedFileIndex"] = std::to_string(first + n);
    post(event);
    // Still holding the lock: a large deletion must not flood the dispatcher.
    if (batchPauseMs_ > 0)
        clocks::sleep(clocks::Sec(0), batchPauseMs_);
}

void CFileTransferService::updateActiveTransfersState()
{
    // Worked out afresh from the records instead of being counted up and down, so a missed or
    // repeated callback cannot leave a counter wrong. Only records whose direction is download or
    // upload count; deletions and listings do not make the service active.
    bool active = false;
    {
        CMutexLocker hold(lock_);
        for (const auto& [handle, record] : contexts_) {
            const std::string direction = valueOf(record, "direction");
            if (direction == "download" || direction == "upload") {
                active = true;
                break;
            }
        }
        if (!active_)
            return;
    }
    // Outside the service lock; transfers end on several threads at once.
    CMutexLocker hold(stateLock_);
    // Sets the state only on a change: when one of two running downloads ends, the value stays
    // true and setValue() is not called. Comparing and setting happen under one lock so that two
    // ending threads cannot interleave between them.
    if (active_->value() != active)
        active_->setValue(active);
}

// ---- engine events -----------------------------------------------------------------------

StringMap CFileTransferService::baseEvent(const char* action, int32_t handle)
{
    return {{"action", action}, {"ftsName", name_}, {"transferHandle", std::to_string(handle)}};
}

std::string CFileTransferService::infoText(const RTransferInfo& info) { return mapToEscapedString(info.info); }

// What first and second hold depends on the direction: an upload passes its sources and an empty
// list, a download its destinations and then its sources.
void CFileTransferService::transferStarted(int32_t handle, bool download, const std::vector<std::string>& first,
                                           const std::vector<std::string>& second)
{
    {
        CMutexLocker hold(lock_);
        RTransferInfo info;
        const bool known = getTransferInfo(handle, info);
        auto it = contexts_.find(handle);
        // A transfer requested through this service already has its record. A missing one means
        // the other side began it, so one is made here from the key carried in the info, with a
        // generated context and requestAction "none". When the engine does not know the handle,
        // info is empty and so is the key.
        if (it == contexts_.end()) {
            it = contexts_
                     .emplace(handle, StringMap{{"ckey", valueOf(info.info, "__ckey")},
                                                {"context", remoteInitContext()},
                                                {"requestAction", "none"}})
                     .first;
        }
        StringMap& record = it->second;
        // Set before the state update below, which recognises a running transfer by this field.
        record["direction"] = download ? "download" : "upload";
        if (known) {
            StringMap event = baseEvent(download ? "DownloadTransferStarted" : "UploadTransferStarted", handle);
            event["requestAction"] = valueOf(record, "requestAction");
            event["info"] = infoText(info);
            event["context"] = valueOf(record, "context");
            event["ckey"] = valueOf(record, "ckey");
            event["fileCount"] = std::to_string(info.fileCount);
            if (download) {
                // first: the destinations, second: the sources.
                event["remoteFullPaths"] =
                    record.count("remoteFullPaths") ? record["remoteFullPaths"] : joinEscaped(second, ';');
                event["localFullPaths"] = joinEscaped(first, ';');
                event["localFullPath"] = info.localDestination;
            } else {
                event["localFullPaths"] =
                    record.count("localFullPaths") ? record["localFullPaths"] : joinEscaped(first, ';');
                event["remoteFullPath"] = info.remoteDestination;
            }
            post(event);
        }
    }
    updateActiveTransfersState();
}

void CFileTransferService::fileStarted(int32_t handle, bool download)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    StringMap& record = recordOf(handle);
    StringMap event = baseEvent(download ? "DownloadFileStarted" : "UploadFileStarted", handle);
    event["info"] = infoText(info);
    event["context"] = valueOf(record, "context");
    event["ckey"] = valueOf(record, "ckey");
    event["fileCount"] = std::to_string(info.fileCount);
    event["fileIndex"] = std::to_string(info.currentFileIndex);
    event["localFilename"] = info.currentFile;
    event["remoteFilename"] = info.currentDestination;
    event["fileSize"] = std::to_string(info.currentFileSize);
    post(event);
    if (link_ == nullptr)
        return;
    const std::string own = link_->ownMemberNumber();
    const std::string their = valueOf(record, "their_gsnumber");
    // Sender first: an upload runs from this member to the other, a download the other way round.
    // An upload is named by its destination. A download is named by its remote name, except for a
    // file offer, which is logged under its local name and marked anonymous.
    if (!download) {
        logFileStartedEvent(link_, 401, valueOf(record, "ckey"), own, their, info.currentDestination,
                            event["fileSize"], false);
    } else {
        const bool offered = valueOf(info.info, "cause") == "file offer";
        logFileStartedEvent(link_, 402, valueOf(record, "ckey"), their, own,
                            offered ? info.currentFile : info.currentDestination, event["fileSize"], offered);
    }
}

bool CFileTransferService::overwritePrompt(int32_t handle, bool download, const std::string& localPath,
                                           const std::string& remoteName, const std::string& remoteSize,
                                           const std::string& remoteDate)
{
    // True means that a prompt was posted, whose answer comes back as an AnswerOverwritePrompt
    // message. False means that nobody was asked: the local file does not exist, the transfer is
    // gone, or prompts were not requested. A transfer begun by the other side is never prompted
    // for, because the record made for it has no wantOverwritePrompts.
    CMutexLocker hold(lock_);
    const CPath local(localPath, CPath::kFollowLinks, "/");
    if (!local.exists())
        return false;
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return false;
    const auto it = contexts_.find(handle);
    if (it == contexts_.end() || valueOf(it->second, "wantOverwritePrompts") != "1")
        return false;
    StringMap event = baseEvent(download ? "DownloadOverwritePrompt" : "UploadOverwritePrompt", handle);
    event["info"] = infoText(info);
    event["ckey"] = valueOf(it->second, "ckey");
    event["context"] = valueOf(it->second, "context");
    event["localFilename"] = localPath;
    event["localFileSize"] = std::to_string(local.getSize());
    event["localFileDate"] = std::to_string(static_cast<int64_t>(local.getModificationTime()));
    event["remoteFilename"] = remoteName;
    event["remoteFileSize"] = remoteSize;
    event["remoteFileDate"] = remoteDate;
    post(event);
    return true;
}

void CFileTransferService::fileEnded(int32_t handle, bool download, const std::string& reason, const StringMap& values,
                                     const std::string& detail)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    StringMap& record = recordOf(handle);
    // The engine's extra values form the base, and the service's own fields are written over them,
    // so an extra value cannot change the action, handle or reason. The untouched values are
    // passed to the conference event further down.
    StringMap event = values;
    const StringMap base = baseEvent(download ? "DownloadFileEnded" : "UploadFileEnded", handle);
    for (const auto& [k, v] : base)
        event[k] = v;
    event["info"] = infoText(info);
    event["context"] = valueOf(record, "context");
    event["ckey"] = valueOf(record, "ckey");
    event["reason"] = reason;
    if (reason == "error" || reason == "skipped")
        event["failureReason"] = detail;
    event["localFilename"] = info.currentFile;
    event["remoteFilename"] = info.currentDestination;
    event["bytesTransferred"] = std::to_string(info.currentFileDone);
    post(event);
    if (link_ == nullptr)
        return;
    // The dispatcher has been told of every outcome by now; from here on only failures go to the
    // conference log. Cancelled and skipped files get a text of their own, because
    // logFileEndedEvent() drops an event without one. Both spellings of cancelled are accepted,
    // and any other reason returns.
    std::string failure;
    if (reason == "error")
        failure = detail;
    else if (reason == "cancelled" || reason == "canceled")
        failure = download ? EX_TR("Download canceled.") : EX_TR("Upload canceled.");
    else if (reason == "skipped")
        failure = download ? EX_TR("Download skipped.") : EX_TR("Upload skipped.");
    else
        return;
    const std::string own = link_->ownMemberNumber();
    const std::string their = valueOf(record, "their_gsnumber");
    // The sender is named first, as for the started events. A download is logged under its local
    // name and an upload under its destination.
    if (download)
        logFileEndedEvent(link_, 404, valueOf(record, "ckey"), their, own, info.currentFile,
                          event["bytesTransferred"], values, failure);
    else
        logFileEndedEvent(link_, 403, valueOf(record, "ckey"), own, their, info.currentDestination,
                          event["bytesTransferred"], values, failure);
}

void CFileTransferService::transferEnded(int32_t handle, bool download, const std::string& reason, bool hadErrors)
{
    {
        CMutexLocker hold(lock_);
        RTransferInfo info;
        // The event is built while the record still exists, since its context and key come from
        // there.
        if (getTransferInfo(handle, info)) {
            const StringMap& record = recordOf(handle);
            StringMap event = baseEvent(download ? "DownloadTransferEnded" : "UploadTransferEnded", handle);
            event["info"] = infoText(info);
            event["context"] = valueOf(record, "context");
            event["ckey"] = valueOf(record, "ckey");
            if (hadErrors)
                event["hadErrors"] = "1";
            event["reason"] = reason;
            if (download)
                event["localFullPath"] = info.localDestination;
            else
                event["remoteFullPath"] = info.remoteDestination;
            post(event);
        }
        // Erased even when the engine no longer knows the transfer. A record left behind would
        // keep its direction, and the service would go on counting as active. The state update has
        // to follow the erasure for the same reason.
        contexts_.erase(handle);
    }
    updateActiveTransfersState();
}

// Shared by the created and deleted callbacks, which differ only in the action name. The event
// carries the context but no conference key.
void CFileTransferService::tempFile(int32_t handle, const char* action, const std::string& path)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    StringMap event = baseEvent(action, handle);
    event["filename"] = path;
    event["info"] = infoText(info);
    event["context"] = valueOf(recordOf(handle), "context");
    post(event);
}

void CFileTransferService::onUploadTransferStarted(int32_t handle, const std::vector<std::string>& sources)
{
    transferStarted(handle, false, sources, {});
}

void CFileTransferService::onUploadFileStarted(int32_t handle) { fileStarted(handle, false); }

bool CFileTransferService::onUploadOverwritePrompt(int32_t handle, const std::string& localPath,
                                                   const std::string& remoteName, const std::string& remoteSize,
                                                   const std::string& remoteDate)
{
    return overwritePrompt(handle, false, localPath, remoteName, remoteSize, remoteDate);
}

void CFileTransferService::onUploadFileEnded(int32_t handle, const std::string& reason, const StringMap& values,
                                             const std::string& detail)
{
    fileEnded(handle, false, reason, values, detail);
}

void CFileTransferService::onUploadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors)
{
    transferEnded(handle, false, reason, hadErrors);
}

void CFileTransferService::onDownloadTransferStarted(int32_t handle, const std::vector<std::string>& destinations,
                                                     const std::vector<std::string>& sources)
{
    // Destinations come first here, the opposite of what the name order of source and destination
    // suggests; transferStarted() relies on it for downloads.
    transferStarted(handle, true, destinations, sources);
}

void CFileTransferService::onDownloadFileStarted(int32_t handle) { fileStarted(handle, true); }

bool CFileTransferService::onDownloadOverwritePrompt(int32_t handle, const std::string& localPath,
                                                     const std::string& remoteName, const std::string& remoteSize,
                                                     const std::string& remoteDate)
{
    return overwritePrompt(handle, true, localPath, remoteName, remoteSize, remoteDate);
}

void CFileTransferService::onDownloadFileEnded(int32_t handle, const std::string& reason, const StringMap& values,
                                               const std::string& detail)
{
    fileEnded(handle, true, reason, values, detail);
}

void CFileTransferService::onDownloadTransferEnded(int32_t handle, const std::string& reason, bool hadErrors)
{
    transferEnded(handle, true, reason, hadErrors);
}

void CFileTransferService::onTempFileCreated(int32_t handle, const std::string& path)
{
    tempFile(handle, "TempFileCreated", path);
}

void CFileTransferService::onTempFileDeleted(int32_t handle, const std::string& path)
{
    tempFile(handle, "TempFileDeleted", path);
}

void CFileTransferService::onDeleteOperationStarted(int32_t handle, const std::vector<std::string>& paths)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    const bool known = getTransferInfo(handle, info);
    auto it = contexts_.find(handle);
    // As in transferStarted(), a missing record means that the other side asked for the deletion.
    // The direction can be set right here because there is only one, and no state update follows
    // since deletions do not count as active transfers.
    if (it == contexts_.end()) {
        it = contexts_
                 .emplace(handle, StringMap{{"ckey", valueOf(info.info, "__ckey")},
                                            {"context", remoteInitContext()},
                                            {"requestAction", "none"},
                                            {"direction", "delete"}})
                 .first;
    }
    if (!known)
        return;
    StringMap event = baseEvent("DeleteOperationStarted", handle);
    event["requestAction"] = valueOf(it->second, "requestAction");
    event["info"] = infoText(info);
    event["context"] = valueOf(it->second, "context");
    event["ckey"] = valueOf(it->second, "ckey");
    event["fileCount"] = std::to_string(info.fileCount);
    event["paths"] = joinEscaped(paths, ';');
    post(event);
}

void CFileTransferService::onFileDeleted(int32_t handle, const std::string& failureReason)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    // The engine's current file at the time of the callback is the one just deleted or refused; an
    // empty failureReason marks success. Events go out only when a batch is full, and the rest is
    // sent by onDeleteOperationEnded().
    if (accumulateDeletedFile(handle, info.currentDestination, info.currentFileSize, failureReason))
        flushDeletedFiles(handle);
}

void CFileTransferService::onDeleteOperationEnded(int32_t handle, const std::string& reason, bool hadErrors)
{
    CMutexLocker hold(lock_);
    // Sends the last, partly filled batch before the end event, so a listener has seen each
    // reported file by the time the operation ends. It must also come before the erase below,
    // which discards the gathered entries.
    flushDeletedFiles(handle);
    RTransferInfo info;
    if (getTransferInfo(handle, info)) {
        const StringMap& record = recordOf(handle);
        StringMap event = baseEvent("DeleteOperationEnded", handle);
        event["info"] = infoText(info);
        event["context"] = valueOf(record, "context");
        event["ckey"] = valueOf(record, "ckey");
        event["reason"] = reason;
        if (hadErrors)
            event["hadErrors"] = "1";
        post(event);
    }
    contexts_.erase(handle);
}

void CFileTransferService::onDirectoryListingStarted(int32_t handle, const std::string& fileSystem, uint32_t count)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    // The record was stored by handleGetDirectoryListing() before it released the lock, so the
    // requester's context and action are already there.
    const StringMap& record = recordOf(handle);
    StringMap event = baseEvent("DirectoryListingStarted", handle);
    event["requestAction"] = valueOf(record, "requestAction");
    event["context"] = valueOf(record, "context");
    event["fileCountTotal"] = std::to_string(count);
    event["fileSystem"] = fileSystem;
    post(event);
}

void CFileTransferService::onDirectoryListingEntries(int32_t handle, const std::vector<std::string>& entries,
                                                     uint32_t total, uint32_t soFar)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (!getTransferInfo(handle, info))
        return;
    // One event for each group of entries, joined with ';' and escaped so that a name containing
    // that character can be split again. The listener's DirectoryListingEntriesAcknowledged
    // message is passed on to the engine for this handle.
    StringMap event = baseEvent("DirectoryListingEntries", handle);
    event["context"] = valueOf(recordOf(handle), "context");
    event["fileCountTotal"] = std::to_string(total);
    event["fileCount"] = std::to_string(soFar);
    event["entries"] = joinEscaped(entries, ';');
    post(event);
}

void CFileTransferService::onDirectoryListingEnded(int32_t handle, const std::string& reason,
                                                   const std::string& detail)
{
    CMutexLocker hold(lock_);
    RTransferInfo info;
    if (getTransferInfo(handle, info)) {
        StringMap event = baseEvent("DirectoryListingEnded", handle);
        event["context"] = valueOf(recordOf(handle), "context");
        event["reason"] = reason;
        // The detail is passed on only for an error; with any other reason the event has no
        // failureReason.
        if (reason == "error")
            event["failureReason"] = detail;
        post(event);
    }
    // Erased whether or not an event could be posted. No state update is needed, because a
    // listing's record never has a direction.
    contexts_.erase(handle);
}
