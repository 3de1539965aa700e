// The request thread: reads one request off an accepted stream, checks its
// token and paths, and answers it or runs a transfer thread on the stream.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/RDirectoryEntry.h"
#include "filetransfer/TransferEvents.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"
#include "router/CByteStream.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"
#include "router/PayloadLogText.h"

namespace FileTransferService2 {

namespace {

constexpr int kRequestWaitMs = 10000;
constexpr int kReadSliceMs = 250;
constexpr int kWriteSliceMs = 1000;
// Entry lines go to the byte stream in chunks of about this size.
constexpr size_t kListingChunk = 32768;

const char kDenied[] = "permission denied by administrator";
const char kWriteFailed[] = "error writing listing entry to remote side.. perhaps they cancelled\n";

// The last name of a path and its parent (ending with "/"); a trailing
// separator is ignored. False for "/" and for a path without a separator.
bool splitLastName(const std::string& path, std::string& parent, std::string& name)
{
    std::string p = path;
    while (p.size() > 1 && p.back() == '/')
        p.pop_back();
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return false;
    parent = p.substr(0, slash + 1);
    name = p.substr(slash + 1);
    return !name.empty();
}

bool isSpecialName(const std::string& name) { return name.empty() || name == "." || name == ".."; }

// A share of a token as it was resolved: the admission of its root and the
// name beneath it ("." for a shared directory).
Admission resolvedShare(const std::string& shared, const SharedRoot& kept, std::string& name)
{
    Admission admission;
    admission.admitted = true;
    admission.pinned = true;
    admission.rootId = kept.id;
    const size_t slash = shared.rfind('/');
    admission.root = kept.directory ? shared : shared.substr(0, slash + 1);
    name = kept.directory ? std::string(".") : shared.substr(slash + 1);
    admission.fileOnly = !kept.directory;
    admission.fileIdKnown = admission.fileOnly;
    admission.fileId = kept.file;
    return admission;
}

}  // namespace

CHandleRequestThread::CHandleRequestThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream)
    : ATransferThread(engine, StringMap(), false, false, true)
    , stream_(std::move(stream))
{
}

CHandleRequestThread::~CHandleRequestThread()
{
    requestStop();
    if (!wait(13000))
        BLOG_PRINTF(BC_FT, BL_WARNING, "~CHandleRequestThread -- thread still running after 13000 ms, waiting on\n");
    stopAndWait();
    stream_.reset();
}

void CHandleRequestThread::main()
{
    AThread::setCurrentThreadName("ft_hrqst");
    BLOG_TRACE(BC_FT, BL_DBG1);
    try {
        // Read in slices, so that a stop request is seen within one.
        std::string payload;
        const int64_t deadline = clocks::monotonicMs() + kRequestWaitMs;
        while (true) {
            const int n = stream_->read(payload, kReadSliceMs);
            if (n > 0)
                break;
            if (n < 0 || cancelled() || clocks::monotonicMs() >= deadline)
                return;
        }
        handleRequest(payload);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception caught -- thread ending -- %s\n", e.what());
    }
    // Released when the body ends, not when the listen thread reaps the
    // thread: the requester then sees the end at once.
    stream_.reset();
}

bool CHandleRequestThread::reply(const std::string& payload)
{
    while (!cancelled()) {
        const int n = stream_->write(payload.data(), payload.size(), kWriteSliceMs);
        if (n > 0 || (n == 0 && payload.empty()))
            return true;
        if (n < 0)
            return false;
    }
    return false;
}

void CHandleRequestThread::runTransfer(ATransferThread* raw)
{
    std::unique_ptr<ATransferThread> thread(raw);
    engine_->transferThreadCreated(thread.get());
    thread->start(kThreadStackSize);
    // Waited for without limit, but a stop of this thread (the engine's
    // shutdown) is passed on: the transfer thread is in no list of its own.
    while (!thread->wait(250))
        if (cancelled())
            thread->requestStop();
    thread.reset();
}

void CHandleRequestThread::handleRequest(const std::string& payload)
{
    if (blogEnabled(BC_FT, BL_DBG1))
        blogPrintf(BC_FT, BL_DBG1, "read request: %s\n", mrs::maskSecretValues(payload).c_str());
    StringMap request;
    escapedStringToMap(payload, request);
    const std::string kind = request["request"];
    const std::string& token = request["token"];
    if (kind == "get anonymous file") {
        handleAnonymousFile(request);
    } else if (kind == "get files") {
        if (!engine_->verifySecurityToken(token, true, false, false))
            return;
        const StringMap info = escapedStringToMap(request["info"]);
        runTransfer(new CSendFilesThread(engine_, stream_, splitEscaped(request["filenames"], ';'), std::string(),
                                         info, true, false, request["preserveFileInfo"] == "1", token, true));
        stream_->close();
    } else if (kind == "put files") {
        if (!engine_->verifySecurityToken(token, false, true, false))
            return;
        const StringMap info = escapedStringToMap(request["info"]);
        const mrs::RAddress relay(
            engine_->streams().getSessionValue(stream_->getPeerAddress().nodeID, "ft_relay_address"));
        const bool relayInUse = relay.routerID != 0 && relay.handlerID != 0;
        runTransfer(new CReceiveFilesThread(engine_, stream_, relay, request["saveToPath"], info, !relayInUse, false,
                                            token, true));
        stream_->close();
    } else if (kind == "delete files") {
        if (!engine_->verifySecurityToken(token, false, false, true))
            return;
        const StringMap info = escapedStringToMap(request["info"]);
        runTransfer(
            new CDeleteFilesResponderThread(engine_, stream_, splitEscaped(request["paths"], ';'), token, info));
        stream_->close();
    } else if (kind == "get directory listing") {
        {
            mrs::CZlibByteStream listing(stream_, false, true);
            if (!engine_->verifySecurityToken(token, false, false, false)) {
                BLOG_PRINTF(BC_FT, BL_WARNING, "failed to verify security token for 'get directory listing'\n");
                listing.write("failed\n", 7, cancelFlag());
                listing.flush(cancelFlag());
                return;
            }
            handleGetDirectoryListing(request["path"], listing, token);
            listing.flush(cancelFlag());
        }
        stream_->close();
    } else if (kind == "mkdir") {
        handleMkdir(request);
    } else if (kind == "rename") {
        handleRename(request);
    } else {
        stream_->close();
    }
}

void CHandleRequestThread::handleAnonymousFile(const StringMap& request)
{
    const auto find = [&](const char* key) {
        auto it = request.find(key);
        return it == request.end() ? std::string() : it->second;
    };
    AnonymousShare share;
    bool expired = false;
    // The token never reaches a log line.
    if (!engine_->lookUpAnonymousShare(find("token"), share, expired)) {
        if (expired)
            BLOG_PRINTF(BC_FT, BL_ERROR, "anonymous download token is expired: '***'\n");
        else
            BLOG_PRINTF(BC_FT, BL_ERROR, "invalid anonymous download token: '***'\n");
        return;
    }
    const StringMap info = escapedStringToMap(find("info"));
    runTransfer(new CSendFilesThread(engine_, stream_, share.paths, std::string(), info, true, false, false,
                                     std::string(), true));
    stream_->close();
}

void CHandleRequestThread::handleMkdir(const StringMap& request)
{
    const std::string token = request.count("token") ? request.at("token") : std::string();
    const std::string path = request.count("path") ? request.at("path") : std::string();
    auto refuse = [&] {
        reply("failed");
        reply(kDenied);
    };
    if (!engine_->verifySecurityToken(token, false, true, false) || refusedForNul(path, "mkdir"))
        return refuse();
    // A new directory does not resolve yet: its parent is admitted, and the
    // one name is made in it.
    std::string parent;
    std::string name;
    if (path.empty() || path[0] != '/' || !splitLastName(path, parent, name) || isSpecialName(name))
        return refuse();
    const Admission admission = engine_->admitPath(token, parent);
    if (!admission.admitted)
        return refuse();
    UniqueFd dir = openBeneath(admission, O_RDONLY | O_DIRECTORY);
    // The share was swapped for something else since it was resolved.
    if (!dir.valid() && errno == EXDEV)
        return refuse();
    int rc = dir.valid() ? ::mkdirat(dir.get(), name.c_str(), 0777) : -1;
    const int error = rc == 0 ? 0 : errno;
    if (rc == 0) {
        reply("success");
    } else {
        reply("failed");
        reply(errnoText(error));
    }
    stream_->close();
}

void CHandleRequestThread::handleRename(const StringMap& request)
{
    const auto find = [&](const char* key) {
        auto it = request.find(key);
        return it == request.end() ? std::string() : it->second;
    };
    const std::string token = find("token");
    const std::string path = find("path");
    const std::string newName = find("newName");
    auto refuse = [&] {
        reply("failed");
        reply(kDenied);
    };
    if (!engine_->verifySecurityToken(token, false, true, false) || refusedForNul(newName, "rename") ||
        !engine_->isPathAllowedByToken(token, path))
        return refuse();
    if (newName.find('/') != std::string::npos) {
        reply("failed");
        reply(EX_TR("New Name Make Not Contain %s", "/"));
        return;
    }
    std::string parent;
    std::string oldName;
    if (isSpecialName(newName) || path.empty() || path[0] != '/' || !splitLastName(path, parent, oldName) ||
        isSpecialName(oldName))
        return refuse();
    // The name lives in its parent, which must itself lie in a share: a
    // shared root is never renamed away.
    const Admission admission = engine_->admitPath(token, parent);
    if (!admission.admitted)
        return refuse();
    const std::string newPath = parent + newName;
    UniqueFd dir = openBeneath(admission, O_RDONLY | O_DIRECTORY);
    if (!dir.valid() && errno == EXDEV)
        return refuse();
    // A name a transfer holds (a file being sent, a writer's destination or
    // its partial file) is neither renamed away nor renamed onto: a writer
    // would install whatever was put at its partial file's name.
    int error = errno;
    if (dir.valid()) {
        const CTransferringFileLock from(CTransferringFileLock::key(*engine_, dir.get(), oldName),
                                         CTransferringFileLock::kExclusive);
        const CTransferringFileLock to(CTransferringFileLock::key(*engine_, dir.get(), newName),
                                       CTransferringFileLock::kExclusive);
        if (!from.isAcquired() || !to.isAcquired()) {
            reply("failed");
            reply(EX_TR("The file was already involved in another transfer."));
            return;
        }
        error = ::renameat2(dir.get(), oldName.c_str(), dir.get(), newName.c_str(), RENAME_NOREPLACE) == 0 ? 0 : errno;
    }
    if (error == 0) {
        reply("success");
        reply(newPath);
    } else if (error == EEXIST) {
        reply("failed");
        reply(EX_TR("File or directory already exists with the new name"));
        return;
    } else {
        reply("failed");
        reply(errnoText(error));
    }
    stream_->close();
}

// ---- the listing -------------------------------------------------------------------
namespace {

class ListingWriter {
public:
    ListingWriter(mrs::CByteStream& stream, const bool* cancel) : stream_(stream), cancel_(cancel) {}
    // Header lines: their results are not checked.
    void header(const std::string& text) { stream_.write(text.data(), text.size(), cancel_); }
    void entry(const RDirectoryEntry& entry)
    {
        chunk_ += entry.toText();
        chunk_ += '\n';
        if (chunk_.size() >= kListingChunk)
            flushChunk();
    }
    void flushChunk()
    {
        if (chunk_.empty())
            return;
        const bool ok = stream_.write(chunk_.data(), chunk_.size(), cancel_);
        chunk_.clear();
        if (!ok)
            throw std::runtime_error(kWriteFailed);
    }
    void begin(uint32_t count, const RDirectoryEntry& dot)
    {
        header("begin\n");
        header(std::to_string(count) + "\n");
        header("unix\n");
        entry(dot);
    }

private:
    mrs::CByteStream& stream_;
    const bool* cancel_;
    std::string chunk_;
};

}  // namespace

void CHandleRequestThread::handleGetDirectoryListing(const std::string& path, mrs::CByteStream& stream,
                                                     const std::string& token)
{
    ListingWriter out(stream, cancelFlag());
    RDirectoryEntry::NameCache names;
    SecurityToken record;
    if (!engine_->findToken(token, record) || record.paths.empty()) {
        out.begin(0, RDirectoryEntry::virtualTop("."));
        out.flushChunk();
        return;
    }
    auto fail = [&](const std::string& reason) {
        out.header("failed\n");
        if (!reason.empty())
            out.header(reason);
    };

    // Lists an open directory: "." and ".." first, the count announced being
    // the number of entry lines that follow.
    auto listDirectory = [&](const std::string& listed, UniqueFd fd, bool includeParent) {
        BLOG_PRINTF(BC_FT, BL_DBG1, "opendir: '%s' (%zu)\n", listed.c_str(), listed.size());
        struct stat self;
        const bool selfKnown = ::fstat(fd.get(), &self) == 0;
        const RDirectoryEntry dot =
            RDirectoryEntry::fromStatus(listed, ".", RDirectoryEntry::kChoose, selfKnown ? &self : nullptr, false,
                                        std::string(), names);
        bool haveParent = false;
        RDirectoryEntry parent;
        if (includeParent) {
            bool top = listed == "/";
            for (const auto& shared : record.paths)
                if (!token.empty() && shared == listed)
                    top = true;
            if (top) {
                parent = RDirectoryEntry::virtualTop("..");
            } else {
                const size_t pos = listed.size() >= 2 ? listed.rfind('/', listed.size() - 2) : std::string::npos;
                BLOG_PRINTF(BC_FT, BL_DBG1, "path: '%s' nextToLastSlashPos: %ld\n", listed.c_str(),
                            pos == std::string::npos ? -1L : static_cast<long>(pos));
                if (pos == std::string::npos)
                    throw std::runtime_error(std::string("sendDirectoryListingEntries") +
                                             " -- error -- no next-to-last slash found in string: " + listed);
                struct stat up;
                const bool upKnown = ::fstatat(fd.get(), "..", &up, AT_SYMLINK_NOFOLLOW) == 0;
                parent = RDirectoryEntry::fromStatus(listed.substr(0, pos + 1), "..", RDirectoryEntry::kChoose,
                                                     upKnown ? &up : nullptr, false, std::string(), names);
            }
            haveParent = true;
        }
        // Two passes, so that nothing but one chunk is held however large
        // the directory: the names are counted, then read again and sent
        // as they come. Entries made between the passes are left out; the
        // ones removed between them leave the answer short of its count.
        const int dirFd = fd.release();
        std::unique_ptr<DIR, int (*)(DIR*)> dir(::fdopendir(dirFd), &::closedir);
        if (!dir)
            ::close(dirFd);
        const auto nextName = [&](std::string& name) {
            while (!cancelled()) {
                struct dirent* d = ::readdir(dir.get());
                if (d == nullptr)
                    return false;
                name = d->d_name;
                if (name != "." && name != "..")
                    return true;
            }
            return false;
        };
        uint32_t count = 0;
        std::string name;
        if (dir) {
            while (nextName(name))
                ++count;
            ::rewinddir(dir.get());
        }
        out.begin(1 + (haveParent ? 1 : 0) + count, dot);
        if (haveParent)
            out.entry(parent);
        for (uint32_t sent = 0; dir && sent < count && nextName(name); ++sent)
            out.entry(RDirectoryEntry::fromDirectoryEntry(::dirfd(dir.get()), listed, name, names));
        out.flushChunk();
    };

    if (!path.empty()) {
        // Nothing is resolved for a path that is not absolute.
        if (path[0] != '/') {
            BLOG_PRINTF(BC_FT, BL_ERROR, "path is not absolute '%s' for 'get directory listing'\n", path.c_str());
            return fail(std::string());
        }
        const auto denied = [&] {
            BLOG_PRINTF(BC_FT, BL_WARNING, "path denied by admin '%s' for 'get directory listing'\n", path.c_str());
            return fail("Permission denied by administrator\n");
        };
        const Admission admission = engine_->admitPath(token, path);
        if (!admission.admitted)
            return denied();
        std::string listed = admission.root + admission.relative;
        if (listed.back() != '/')
            listed += '/';
        // Whether it exists is asked beneath the share, never of the text.
        UniqueFd fd = openBeneath(admission, O_RDONLY | O_DIRECTORY);
        if (!fd.valid()) {
            const int error = errno;
            if (error == EXDEV)
                return denied();
            if (error == ENOENT) {
                BLOG_PRINTF(BC_FT, BL_WARNING, "path does not exist '%s' for 'get directory listing'\n",
                            path.c_str());
                return fail("Path does not exist\n");
            }
            BLOG_PRINTF(BC_FT, BL_ERROR, "opendir failed for path '%s' (%d)\n", listed.c_str(), error);
            return fail(error != 0 ? std::string(std::strerror(error)) : std::string());
        }
        const bool includeParent = !(record.paths.size() == 1 && record.paths[0] == listed);
        listDirectory(listed, std::move(fd), includeParent);
        return;
    }

    if (record.paths.size() == 1 && !record.paths[0].empty() && !record.roots.empty() && record.roots[0].directory) {
        // The holder lands directly in the single shared directory.
        const std::string& shared = record.paths[0];
        std::string name;
        UniqueFd fd = openBeneath(resolvedShare(shared, record.roots[0], name), O_RDONLY | O_DIRECTORY);
        if (!fd.valid() && errno == EXDEV) {
            BLOG_PRINTF(BC_FT, BL_WARNING, "path denied by admin '%s' for 'get directory listing'\n", shared.c_str());
            return fail("Permission denied by administrator\n");
        }
        if (!fd.valid()) {
            BLOG_PRINTF(BC_FT, BL_ERROR, "opendir failed for path '%s' (%d)\n", shared.c_str(), errno);
            // Whatever stands at its name now (a link a local user put
            // there) shows no status: the share is not there.
            out.begin(1, RDirectoryEntry::fromStatus(shared, ".", RDirectoryEntry::kChoose, nullptr, false,
                                                     std::string(), names));
            out.flushChunk();
            return;
        }
        listDirectory(shared, std::move(fd), false);
        return;
    }

    std::vector<RDirectoryEntry> roots;
    for (size_t i = 0; i < record.paths.size() && i < record.roots.size(); ++i) {
        const std::string& shared = record.paths[i];
        if (shared.empty()) {
            for (const auto& [key, folder] : engine_->specialFolders()) {
                uint32_t type = RDirectoryEntry::kChoose;
                std::string name = key;
                if (key == "Documents-E1C2198B-5C8A-4EC8-BC54-FD744726A5C7") {
                    type = RDirectoryEntry::kDocuments;
                    name = EX_TR("Documents");
                } else if (key == "Desktop-460BD67C-D079-4D4D-AF1B-4494F1C22CD6") {
                    type = RDirectoryEntry::kDesktop;
                    name = EX_TR("Desktop");
                } else if (key == "Home-EFA1E183-FB31-4130-AB4A-BABFDFFB5C34") {
                    type = RDirectoryEntry::kHome;
                    name = EX_TR("Home");
                }
                if (type != RDirectoryEntry::kChoose)
                    name += " [" + folder.getPath() + "]";
                roots.push_back(RDirectoryEntry::fromPath(folder, name, type));
            }
        } else {
            // Looked at beneath the share as it was resolved: a link
            // swapped in since is never followed or read.
            std::string name;
            const Admission share = resolvedShare(shared, record.roots[i], name);
            UniqueFd dir = openAdmittedRoot(share);
            struct stat st;
            // A shared file shows its status only while it is that regular
            // file, not a folder exchanged in at its name.
            const bool known = dir.valid() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                               (!share.fileOnly || (S_ISREG(st.st_mode) && admitsFile(share, st)));
            RDirectoryEntry entry = RDirectoryEntry::fromStatus(shared, shared, RDirectoryEntry::kChoose,
                                                                known ? &st : nullptr, false, std::string(), names);
            entry.isHidden = CPath(shared, 0, "/").isHidden();
            roots.push_back(entry);
        }
    }
    out.begin(static_cast<uint32_t>(1 + roots.size()), RDirectoryEntry::virtualTop("."));
    for (const auto& entry : roots)
        out.entry(entry);
    out.flushChunk();
}

}  // namespace FileTransferService2
