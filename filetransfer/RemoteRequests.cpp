// The requesting side: starters that open a stream to another engine, send
// one request and start the local thread that talks the rest; "mkdir" and
// "rename", which wait for their short answer.
#include <stdexcept>
#include <string>
#include <vector>

#include "filetransfer/AFileTransferService.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "router/CStream.h"

namespace FileTransferService2 {

namespace {

constexpr int kConnectMs = 10000;
constexpr int kSendMs = 10000;
constexpr int kAnswerMs = 10000;
// The serving side's own answer to a refused "mkdir" or "rename".
const char kDenied[] = "permission denied by administrator";

// Paths and names are never sent or used with a NUL in them: the kernel
// would read them cut short there.
bool refusedForNul(const std::vector<std::string>& texts, const char* where)
{
    bool refused = false;
    for (const auto& text : texts)
        refused = FileTransferService2::refusedForNul(text, where) || refused;
    return refused;
}

}  // namespace

mrs::RAddress AFileTransferService::relayAddress(uint32_t nodeID)
{
    const mrs::RAddress relay(streams_->getSessionValue(nodeID, "ft_relay_address"));
    if (relay.routerID == 0 || relay.handlerID == 0)
        return mrs::RAddress();
    return relay;
}

std::shared_ptr<mrs::CStream> AFileTransferService::openRequest(const mrs::RAddress& address,
                                                                const StringMap& request, bool& connected)
{
    connected = false;
    std::shared_ptr<mrs::CStream> stream = streams_->createStream(address, kConnectMs);
    if (!stream || (stream->readClosed() && stream->writeClosed()))
        return nullptr;
    connected = true;
    const std::string payload = mapToEscapedString(request);
    // A request that does not fit one payload fails like a failed send (the
    // stream's write would throw out of the caller's handler).
    if (payload.size() > static_cast<size_t>(mrs::kStreamMaxPayload)) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "request of %zu bytes does not fit one stream payload (%d)\n", payload.size(),
                    mrs::kStreamMaxPayload);
        stream->close();
        return nullptr;
    }
    int written = -1;
    try {
        written = stream->write(payload.data(), payload.size(), kSendMs);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "error sending request -- %s\n", e.what());
    }
    if (written < 1) {
        stream->close();
        return nullptr;
    }
    return stream;
}

int32_t AFileTransferService::launch(std::unique_ptr<ATransferThread> thread)
{
    CMutexLocker locker(lock_);
    const int32_t handle = thread->getHandle();
    transferThreadCreated(thread.get());
    ATransferThread* raw = thread.get();
    threads_.push_back(std::move(thread));
    raw->start(kThreadStackSize);
    return handle;
}

int32_t AFileTransferService::startGetDirectoryListing(const std::string& path, const mrs::RAddress& address,
                                                       const std::string& token, std::string& error)
{
    if (refusedForNul({path}, "get directory listing")) {
        error = TR(currentTranslator(), "Permission denied by administrator");
        return 0;
    }
    bool connected = false;
    auto stream = openRequest(address, {{"request", "get directory listing"}, {"token", token}, {"path", path}},
                              connected);
    if (!stream) {
        error = TR(currentTranslator(), connected ? "error sending request" : "error connecting");
        return 0;
    }
    CMutexLocker locker(lock_);
    return launch(std::make_unique<CGetDirectoryListingThread>(this, stream, path, StringMap()));
}

int32_t AFileTransferService::startDeleteFiles(const std::vector<std::string>& paths, const mrs::RAddress& address,
                                               const std::string& token, const StringMap& info)
{
    if (refusedForNul(paths, "delete files"))
        return 0;
    bool connected = false;
    auto stream = openRequest(address,
                              {{"request", "delete files"},
                               {"paths", joinEscaped(paths, ';')},
                               {"token", token},
                               {"info", mapToEscapedString(info)}},
                              connected);
    if (!stream)
        return 0;
    CMutexLocker locker(lock_);
    return launch(std::make_unique<CDeleteFilesRequesterThread>(this, stream, paths, info));
}

int32_t AFileTransferService::startUploadFiles(const std::vector<std::string>& files, const std::string& destination,
                                               const mrs::RAddress& address, const std::string& token,
                                               const std::string& localToken, const StringMap& info,
                                               bool enableResume, bool overwriteWithoutPrompting,
                                               bool preserveFileInfo)
{
    std::vector<std::string> texts = files;
    texts.push_back(destination);
    if (refusedForNul(texts, "put files"))
        return 0;
    bool connected = false;
    auto stream = openRequest(address,
                              {{"request", "put files"},
                               {"saveToPath", destination},
                               {"token", token},
                               {"info", mapToEscapedString(info)}},
                              connected);
    if (!stream)
        return 0;
    CMutexLocker locker(lock_);
    return launch(std::make_unique<CSendFilesThread>(this, stream, files, destination, info, enableResume,
                                                     overwriteWithoutPrompting, preserveFileInfo, localToken, true));
}

int32_t AFileTransferService::startAnonymousDownload(const std::string& destination, const mrs::RAddress& address,
                                                     const std::string& downloadToken, const StringMap& info,
                                                     bool enableResume, bool overwriteWithoutPrompting, bool compress)
{
    if (refusedForNul({destination}, "get anonymous file"))
        return 0;
    bool connected = false;
    auto stream = openRequest(
        address, {{"request", "get anonymous file"}, {"token", downloadToken}, {"info", mapToEscapedString(info)}},
        connected);
    if (!stream)
        return 0;
    const mrs::RAddress relay = relayAddress(address.nodeID);
    const bool relayInUse = relay.routerID != 0;
    CMutexLocker locker(lock_);
    return launch(std::make_unique<CReceiveFilesThread>(this, stream, relay, destination, info,
                                                        enableResume && !relayInUse, overwriteWithoutPrompting,
                                                        std::string(), compress));
}

int32_t AFileTransferService::startDownloadFiles(const std::vector<std::string>& files,
                                                 const std::string& destination, const mrs::RAddress& address,
                                                 const std::string& token, const std::string& localToken,
                                                 const StringMap& info, bool enableResume,
                                                 bool overwriteWithoutPrompting, bool preserveFileInfo)
{
    std::vector<std::string> texts = files;
    texts.push_back(destination);
    if (refusedForNul(texts, "get files"))
        return 0;
    bool connected = false;
    auto stream = openRequest(address,
                              {{"request", "get files"},
                               {"filenames", joinEscaped(files, ';')},
                               {"token", token},
                               {"info", mapToEscapedString(info)},
                               {"preserveFileInfo", preserveFileInfo ? "1" : "0"}},
                              connected);
    if (!stream)
        return 0;
    const mrs::RAddress relay = relayAddress(address.nodeID);
    const bool relayInUse = relay.routerID != 0;
    CMutexLocker locker(lock_);
    return launch(std::make_unique<CReceiveFilesThread>(this, stream, relay, destination, info,
                                                        enableResume && !relayInUse, overwriteWithoutPrompting,
                                                        localToken, true));
}

bool AFileTransferService::makeRemoteDirectory(const std::string& path, const mrs::RAddress& address,
                                               const std::string& token, std::string& error)
{
    if (refusedForNul({path}, "mkdir")) {
        error = kDenied;
        return false;
    }
    error.clear();
    bool connected = false;
    auto stream = openRequest(address, {{"request", "mkdir"}, {"token", token}, {"path", path}}, connected);
    if (!stream)
        return false;
    std::string answer;
    if (stream->readBlocking(answer, kAnswerMs) <= 0)
        return false;
    if (answer == "success")
        return true;
    if (answer == "failed")
        stream->readBlocking(error, kAnswerMs);
    return false;
}

bool AFileTransferService::renameRemote(const std::string& path, const std::string& newName,
                                        const mrs::RAddress& address, const std::string& token, std::string& error,
                                        std::string& newPath)
{
    if (refusedForNul({path, newName}, "rename")) {
        error = kDenied;
        newPath.clear();
        return false;
    }
    error.clear();
    newPath.clear();
    bool connected = false;
    auto stream = openRequest(address, {{"request", "rename"}, {"token", token}, {"path", path}, {"newName", newName}},
                              connected);
    if (!stream)
        return false;
    std::string answer;
    if (stream->readBlocking(answer, kAnswerMs) <= 0)
        return false;
    if (answer == "success") {
        if (stream->readBlocking(newPath, kAnswerMs) <= 0)
            newPath.clear();
        return true;
    }
    if (answer == "failed" && stream->readBlocking(error, kAnswerMs) <= 0)
        error.clear();
    return false;
}

}  // namespace FileTransferService2
