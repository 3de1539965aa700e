// The listing and deletion exchanges: the requester's listing reader, the
// deletion requester and the deletion responder.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/LineReader.h"
#include "filetransfer/PathBeneath.h"
#include "filetransfer/SendReceive.h"
#include "filetransfer/TransferEvents.h"
#include "filetransfer/TransferThreads.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/escaped_map.h"
#include "misc/util/string_utils.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

namespace FileTransferService2 {

namespace {

constexpr size_t kListingLineMax = 65536;
constexpr size_t kBatchEntries = 49;
constexpr uint32_t kBatchMarkStep = 50;
constexpr int kBatchesAhead = 5;
constexpr size_t kOpeningLineMax = 4096;
constexpr size_t kDeletionLineMax = 8192;
const char kRefused[] = "permission denied by administrator";
const char kUnhandled[] = "internal error -- unhandled file type";
const char kTooDeep[] = "the folder is nested too deeply to be deleted";
const char kTooLong[] = "the path is too long to be deleted";

void startPause()
{
    if (transferStartPause() > 0)
        AThread::sleep(0, transferStartPause());
}

}  // namespace

// ---- listing ---------------------------------------------------------------------
void CGetDirectoryListingThread::main()
{
    AThread::setCurrentThreadName("ft_glt");
    const int32_t handle = getHandle();
    std::optional<onDLSECaller_t> outcome;
    try {
        const bool* cancel = cancelFlag();
        mrs::CZlibByteStream bytes(stream_, true, false);
        LineReader lines(bytes);
        std::string line;
        lines.readLine(line, kListingLineMax, cancel);
        if (line == "failed") {
            std::string reason;
            lines.readLine(reason, kListingLineMax, cancel);
            if (reason.empty())
                reason = TR(currentTranslator(), "Unable to get directory listing for %s", path_);
            outcome.emplace(engine_, handle, std::string(), 0);
            outcome->setError(reason);
            return;
        }
        if (line != "begin") {
            // Nothing usable came (or the server speaks something else):
            // the caller is told, so that it does not wait for ever.
            outcome.emplace(engine_, handle, std::string(), 0);
            if (cancelled())
                outcome->setCancelled();
            else
                outcome->setError(TR(currentTranslator(), "Unable to get directory listing for %s", path_));
            return;
        }
        std::string countLine;
        lines.readLine(countLine, kListingLineMax, cancel);
        unsigned long long announced = std::strtoull(countLine.c_str(), nullptr, 10);
        std::string errorText;
        if (announced > 0xffffffffULL) {
            announced = 0xffffffffULL;
            errorText = TR(currentTranslator(), "Unable to get entire directory listing for %s", path_);
        }
        const uint32_t count = static_cast<uint32_t>(announced);
        std::string kind;
        lines.readLine(kind, kListingLineMax, cancel);
        outcome.emplace(engine_, handle, kind, count);
        if (!errorText.empty())
            outcome->setError(errorText);
        if (cancelled()) {
            outcome->setCancelled();
            return;
        }
        uint32_t mark = kBatchMarkStep;
        int batchNumber = 0;
        std::vector<std::string> batch;
        while (true) {
            std::string entry;
            bool ok = false;
            try {
                ok = lines.readLine(entry, kListingLineMax, cancel);
            } catch (const std::exception&) {
                // What came before the corrupt or failed read is passed on.
                if (!batch.empty())
                    engine_->deliverListingEntries(this, handle, batchNumber + 1 > kBatchesAhead, batch, count, mark);
                throw;
            }
            BLOG_PRINTF(BC_FT, BL_DBG1, "received: %s\n", entry.c_str());
            batch.push_back(std::move(entry));
            if (batch.size() == kBatchEntries || !ok) {
                ++batchNumber;
                engine_->deliverListingEntries(this, handle, batchNumber > kBatchesAhead, batch, count, mark);
                batch.clear();
                if (cancelled()) {
                    outcome->setCancelled();
                    return;
                }
                mark += kBatchMarkStep;
                if (!ok)
                    return;
            } else if (cancelled()) {
                outcome->setCancelled();
                return;
            }
        }
    } catch (const std::exception& e) {
        // A failed transport or corrupt compressed data is no complete listing.
        if (outcome)
            outcome->setError(TR(currentTranslator(), "Unable to get entire directory listing for %s", path_));
        else {
            outcome.emplace(engine_, handle, std::string(), 0);
            outcome->setError(TR(currentTranslator(), "Unable to get directory listing for %s", path_));
        }
        outcome.reset();
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception in GetDirectoryListing thread -- %s\n", e.what());
    }
}

// ---- deletion, requesting side ------------------------------------------------------
void CDeleteFilesRequesterThread::main()
{
    AThread::setCurrentThreadName("ft_dfsreq");
    BLOG_TRACE(BC_FT, BL_DBG1);
    const int32_t handle = getHandle();
    std::optional<onDOSECaller_t> outcome;
    try {
        startPause();
        const bool* cancel = cancelFlag();
        mrs::CZlibByteStream bytes(stream_, true, true);
        bytes.setBufferSize(0);
        LineReader lines(bytes);
        std::string line;
        const char* missing = nullptr;
        long files = 0;
        int64_t totalBytes = 0;
        if (!lines.readLine(line, kOpeningLineMax, cancel)) {
            missing = "unexpected EOF while reading the number of files to expect";
        } else {
            files = std::strtol(line.c_str(), nullptr, 10);
            if (!lines.readLine(line, kOpeningLineMax, cancel))
                missing = "unexpected EOF while reading the number of bytes to expect";
            else
                totalBytes = std::strtoll(line.c_str(), nullptr, 10);
        }
        setProgressTotals(static_cast<int32_t>(files), totalBytes, -1);
        outcome.emplace(engine_, handle, paths_);
        if (missing != nullptr) {
            // The caller is told the deletion ended, not left waiting.
            outcome->setHadErrors();
            if (cancelled())
                outcome->setResult("cancelled");
            outcome.reset();
            BLOG_PRINTF(BC_FT, BL_ERROR, "exception -- %s\n", missing);
            stream_->close();
            return;
        }
        BLOG_PRINTF(BC_FT, BL_DBG1, "deleting %ld entries, %lld bytes\n", files, static_cast<long long>(totalBytes));
        bool stopped = cancelled();
        bool sawLast = false;
        while (!stopped && bytes.isOpen()) {
            if (!lines.readLine(line, kDeletionLineMax, cancel))
                break;
            const StringMap answer = escapedStringToMap(line);
            const auto status = answer.find("status");
            const std::string word = status == answer.end() ? std::string() : status->second;
            if (word == "deleted") {
                const auto size = answer.find("fileSize");
                const int64_t fileSize = size == answer.end() ? 0 : std::strtoll(size->second.c_str(), nullptr, 10);
                const auto path = answer.find("path");
                nextProgressIndex();
                setCurrentEntry(transferInfo().currentFileIndex, std::string(),
                                path == answer.end() ? std::string() : path->second, fileSize);
                addTransferredBytes(static_cast<uint64_t>(fileSize > 0 ? fileSize : 0));
                const auto reason = answer.find("failureReason");
                const std::string failure = reason == answer.end() ? std::string() : reason->second;
                if (!failure.empty())
                    outcome->setHadErrors();
                engine_->onFileDeleted(handle, failure);
                stopped = cancelled();
            } else if (word == "finished") {
                sawLast = true;
                break;
            } else if (word == "cancelled" || word == "canceled") {
                outcome->setResult("cancelled");
                sawLast = true;
                break;
            } else {
                throw std::runtime_error("unexpected cmd -- [" + line + "]");
            }
        }
        if (!sawLast && (stopped || cancelled())) {
            outcome->setResult("cancelled");
            bytes.close();
        } else if (!sawLast) {
            // An answer cut off before its last line: not every entry was reported.
            outcome->setHadErrors();
        }
        outcome.reset();
    } catch (const std::exception& e) {
        // Corrupt data before the opening lines still ends the deletion once.
        if (!outcome) {
            try {
                outcome.emplace(engine_, handle, paths_);
                outcome->setHadErrors();
            } catch (const std::exception&) {
            }
        }
        outcome.reset();
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception -- %s\n", e.what());
    }
    stream_->close();
}

// ---- deletion, serving side ---------------------------------------------------------
namespace {

// The folders an expansion read, each as its name in the folder it lies in
// (an index in the same list, kTop for the admitted parent of the requested
// path) and its identity as read: the removal works in these only. Renaming
// a folder needs no right to the folder, so whoever may rename in its
// parent can put another one (root's) at its name after the expansion.
struct ExpandedFolder {
    static constexpr size_t kTop = SIZE_MAX;
    size_t parent = kTop;
    std::string name;
    DirectoryId id;
};
using ExpandedFolders = std::vector<ExpandedFolder>;

// One entry to delete: its name in the folder it lies in (an index in its
// request's ExpandedFolders, kTop for the requested path itself, which lies
// in the admitted parent). Its path is built when it is removed and
// reported, so that what a deletion keeps grows with its entries, not with
// the length of their paths.
struct DeletionEntry {
    static constexpr size_t kNone = SIZE_MAX;
    size_t request = 0;
    size_t folder = ExpandedFolder::kTop;
    std::string name;
    // A folder below the requested path: its path ends with "/".
    bool slash = false;
    // A folder the expansion read: its own index in ExpandedFolders.
    size_t self = kNone;
    int64_t size = 0;
    bool refused = false;
    // A singly shared file: removed only while it is that regular file.
    bool fileOnly = false;
    DirectoryId fileId{};
    bool fileIdKnown = false;
    // A folder the expansion named but did not expand, never removed: the
    // walk's fault (AFileTransferService::kWalkTooDeep, kWalkTooLong or the
    // error number of a folder that could not be opened).
    int fault = 0;
};

DeletionEntry requestedEntry(size_t request, const std::string& name, int64_t size, bool refused)
{
    DeletionEntry entry;
    entry.request = request;
    entry.name = name;
    entry.size = size;
    entry.refused = refused;
    return entry;
}

DirectoryId idOf(const struct stat& st)
{
    return DirectoryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
}

// The path of an expanded folder: the requested path for the top, then
// each name below it with a "/".
std::string folderPath(const std::string& requested, const ExpandedFolders& folders, size_t folder)
{
    std::vector<size_t> chain;
    for (size_t i = folder; folders[i].parent != ExpandedFolder::kTop; i = folders[i].parent)
        chain.push_back(i);
    std::string path = requested;
    for (auto it = chain.rbegin(); it != chain.rend(); ++it) {
        if (path.empty() || path.back() != '/')
            path += '/';
        path += folders[*it].name;
        path += '/';
    }
    return path;
}

// An entry's path, as the requester named what it asked to delete; the path
// of the entry's folder is given when the caller knows it.
std::string entryPath(const std::string& requested, const ExpandedFolders& folders, const DeletionEntry& entry,
                      const std::string* inFolder = nullptr)
{
    if (entry.folder == ExpandedFolder::kTop)
        return requested;
    std::string path = inFolder != nullptr ? *inFolder : folderPath(requested, folders, entry.folder);
    if (path.empty() || path.back() != '/')
        path += '/';
    path += entry.name;
    if (entry.slash)
        path += '/';
    return path;
}

// Every entry at and below a requested name, directories after their
// contents; links are never followed. A folder kMaxWalkDepth levels down,
// one whose entries' paths could pass kMaxWalkedPath, and one that cannot
// be opened are each one entry that fails: each level holds a stack frame
// and a descriptor. Each folder read goes into folders. stopped() is asked
// before each folder is opened; once it holds, halted is set and nothing
// more is expanded.
struct Expansion {
    size_t request;
    std::vector<DeletionEntry>& out;
    ExpandedFolders& folders;
    const std::function<bool()>& stopped;
    WalkSlot& slot;
    // The path of the entry being expanded, grown and cut as it goes.
    std::string path;
    bool halted = false;

    void push(size_t folder, const char* name, bool slash, int64_t size, int fault = 0)
    {
        DeletionEntry entry;
        entry.request = request;
        entry.folder = folder;
        entry.name = name;
        entry.slash = slash;
        entry.size = size;
        entry.fault = fault;
        out.push_back(std::move(entry));
    }

    // The entry name in dirFd, lying in folder (kTop: the requested one).
    void level(int dirFd, size_t folder, const char* name, int depth)
    {
        if (halted)
            return;
        const bool slash = folder != ExpandedFolder::kTop;
        struct stat st {};
        if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            return push(folder, name, slash, 0);
        if (!S_ISDIR(st.st_mode))
            return push(folder, name, slash, static_cast<int64_t>(st.st_size));
        if (depth >= AFileTransferService::kMaxWalkDepth)
            return push(folder, name, slash, 0, AFileTransferService::kWalkTooDeep);
        if (!AFileTransferService::walksBelow(path))
            return push(folder, name, slash, 0, AFileTransferService::kWalkTooLong);
        if (stopped && stopped()) {
            halted = true;
            return;
        }
        // The level's descriptor counts against the walks' bound from
        // before its open until after its close.
        slot.enter();
        struct Leave {
            WalkSlot& slot;
            ~Leave() { slot.leave(); }
        } leave{slot};
        const int fd = ::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (fd < 0)
            return push(folder, name, slash, 0, errno != 0 ? errno : EIO);
        // The folder as opened, whose names are read below.
        struct stat own {};
        if (::fstat(fd, &own) != 0) {
            const int error = errno != 0 ? errno : EIO;
            ::close(fd);
            return push(folder, name, slash, 0, error);
        }
        DIR* dir = ::fdopendir(fd);
        if (dir == nullptr) {
            const int error = errno != 0 ? errno : EIO;
            ::close(fd);
            return push(folder, name, slash, 0, error);
        }
        const size_t self = folders.size();
        folders.push_back({folder, name, idOf(own)});
        const size_t ownLength = path.size();
        if (path.empty() || path.back() != '/')
            path += '/';
        const size_t below = path.size();
        while (dirent* d = ::readdir(dir)) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
                continue;
            path.resize(below);
            path += d->d_name;
            struct stat cst {};
            if (::fstatat(fd, d->d_name, &cst, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(cst.st_mode)) {
                path += '/';
                level(fd, self, d->d_name, depth + 1);
            } else {
                push(self, d->d_name, false, static_cast<int64_t>(cst.st_size));
            }
            if (halted)
                break;
        }
        ::closedir(dir);
        path.resize(ownLength);
        if (halted)
            return;
        push(folder, name, slash, static_cast<int64_t>(st.st_size));
        out.back().self = self;
    }
};

// False when stopped() held while it waited for a walk slot (having
// expanded nothing) or before one of the folders it walks. apart: the
// expansion runs apart (runWalkApart), given up at the stop while the
// kernel may hold it; out and folders then get nothing of it.
bool expandBeneath(int dirFd, size_t request, const std::string& name, const std::string& path,
                   std::vector<DeletionEntry>& out, ExpandedFolders& folders, const std::function<bool()>& stopped,
                   bool apart = false)
{
    if (!apart) {
        WalkSlot slot(stopped);
        if (!slot.held())
            return false;
        Expansion expansion{request, out, folders, stopped, slot, path};
        expansion.level(dirFd, ExpandedFolder::kTop, name.c_str(), 0);
        return !expansion.halted;
    }
    // What the expansion uses is its own: it may outlive this call.
    struct Found {
        UniqueFd dir;
        std::vector<DeletionEntry> entries;
        ExpandedFolders folders;
    };
    auto found = std::make_shared<Found>();
    found->dir = UniqueFd(dirFd >= 0 ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1);
    const WalkEnd end =
        runWalkApart(stopped, [found, request, name, path](WalkSlot& slot, const std::function<bool()>& stop) {
            Expansion expansion{request, found->entries, found->folders, stop, slot, path};
            expansion.level(found->dir.get(), ExpandedFolder::kTop, name.c_str(), 0);
            return !expansion.halted;
        });
    if (end == WalkEnd::kGivenUp)
        return false;
    out.insert(out.end(), std::make_move_iterator(found->entries.begin()),
               std::make_move_iterator(found->entries.end()));
    folders = std::move(found->folders);
    return end == WalkEnd::kWhole;
}

// Opens an expanded folder beneath dirFd one folder at a time, each the
// folder the expansion read there; invalid with errno EXDEV where one is
// another folder now, or the error of the open that failed.
UniqueFd reopenExpanded(int dirFd, size_t folder, const ExpandedFolders& folders)
{
    std::vector<size_t> chain;
    for (size_t i = folder; i != ExpandedFolder::kTop; i = folders[i].parent)
        chain.push_back(i);
    UniqueFd current(::fcntl(dirFd, F_DUPFD_CLOEXEC, 0));
    for (auto it = chain.rbegin(); it != chain.rend() && current.valid(); ++it) {
        const bool last = it + 1 == chain.rend();
        UniqueFd next = openBeneathFd(current.get(), folders[*it].name,
                                      last ? (O_RDONLY | O_DIRECTORY) : (O_PATH | O_DIRECTORY));
        if (!next.valid())
            return next;
        struct stat st {};
        if (::fstat(next.get(), &st) != 0 || !(idOf(st) == folders[*it].id)) {
            errno = EXDEV;
            return UniqueFd();
        }
        current = std::move(next);
    }
    return current;
}

// 0, a system error code, or -1 for what is no file, link or directory;
// -2 for what is no regular file where only one is taken, and for another
// folder where the expansion read one (read: its identity then).
int removeBeneath(int dirFd, const DeletionEntry& entry, const std::string& path, const DirectoryId* read)
{
    const std::string& name = entry.name;
    struct stat st {};
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return -1;
    if (entry.fileOnly) {
        // Never AT_REMOVEDIR: a folder exchanged in since fails on its own.
        if (!S_ISREG(st.st_mode) ||
            (entry.fileIdKnown &&
             !(DirectoryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)} == entry.fileId)))
            return -2;
        return ::unlinkat(dirFd, name.c_str(), 0) == 0 ? 0 : (errno != 0 ? errno : -1);
    }
    if (read != nullptr && !(S_ISDIR(st.st_mode) && idOf(st) == *read)) {
        BLOG_PRINTF(BC_FT, BL_WARNING, "not deleting '%s': the folder was replaced since the deletion found it\n",
                    escapeControlBytes(path).c_str());
        return -2;
    }
    int flags = 0;
    if (S_ISDIR(st.st_mode))
        flags = AT_REMOVEDIR;
    else if (!(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode) || S_ISSOCK(st.st_mode) || S_ISFIFO(st.st_mode) ||
               S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode)))
        return -1;
    if (::unlinkat(dirFd, name.c_str(), flags) != 0)
        return errno != 0 ? errno : -1;
    return 0;
}

}  // namespace

std::vector<std::string> expandForDeletion(int dirFd, const std::string& name, const std::string& path,
                                           const std::function<bool()>& stopped, bool& whole)
{
    std::vector<DeletionEntry> entries;
    ExpandedFolders folders;
    whole = expandBeneath(dirFd, 0, name, path, entries, folders, stopped);
    std::vector<std::string> paths;
    paths.reserve(entries.size());
    for (const auto& entry : entries)
        paths.push_back(entryPath(path, folders, entry));
    return paths;
}

void CDeleteFilesResponderThread::main()
{
    AThread::setCurrentThreadName("ft_dfsresp");
    BLOG_TRACE(BC_FT, BL_DBG1);
    const int32_t handle = getHandle();
    std::optional<onDOSECaller_t> outcome;
    try {
        startPause();
        const bool* cancel = cancelFlag();
        mrs::CZlibByteStream bytes(stream_, true, true);
        bytes.setBufferSize(0);

        // Each requested path is admitted by its parent directory, so that
        // a link named in the request is removed as a link; a singly shared
        // file is admitted by itself. Everything is then found and removed
        // beneath the admitted parent's descriptor.
        std::vector<UniqueFd> parents;
        std::vector<DeletionEntry> entries;
        std::vector<ExpandedFolders> folders(paths_.size());
        for (size_t i = 0; i < paths_.size(); ++i) {
            const std::string& requested = paths_[i];
            parents.emplace_back();
            std::string name;
            const Admission admission = engine_->admitEntry(token_, requested, name);
            // A share's own root is never deleted.
            if (!admission.admitted || name == ".") {
                BLOG_PRINTF(BC_FT, BL_WARNING, "path denied by admin '%s' for 'delete files'\n", requested.c_str());
                entries.push_back(requestedEntry(i, name, 0, true));
                continue;
            }
            parents.back() = openBeneath(admission, O_RDONLY | O_DIRECTORY);
            if (!parents.back().valid()) {
                // A share swapped for something else since it was resolved.
                entries.push_back(requestedEntry(i, name, 0, errno == EXDEV));
                continue;
            }
            if (admission.fileOnly) {
                // A shared file is itself only: a folder or a link exchanged
                // in at its name is refused, never expanded.
                struct stat st {};
                const bool known = ::fstatat(parents.back().get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
                DeletionEntry own = requestedEntry(i, name, known ? static_cast<int64_t>(st.st_size) : 0,
                                                   known && (!S_ISREG(st.st_mode) || !admitsFile(admission, st)));
                own.fileId = admission.fileId;
                own.fileIdKnown = admission.fileIdKnown;
                if (own.refused)
                    own.size = 0;
                own.fileOnly = true;
                entries.push_back(own);
                continue;
            }
            // A stop or the requester's end while it waits ends the deletion as cancelled.
            if (!expandBeneath(parents.back().get(), i, name, requested, entries, folders[i],
                               [&] { return stoppedOrPeerGone(*stream_); }, true)) {
                requestStop();
                break;
            }
        }

        int64_t totalBytes = 0;
        for (const auto& entry : entries)
            totalBytes += entry.size;
        const std::string opening = std::to_string(entries.size()) + "\n" + std::to_string(totalBytes) + "\n";
        bytes.write(opening.data(), opening.size(), cancel);
        bytes.flush(cancel);
        setProgressTotals(static_cast<int32_t>(entries.size()), totalBytes);
        outcome.emplace(engine_, handle, paths_);

        bool peerGone = false;
        size_t cachedRequest = SIZE_MAX;
        size_t cachedFolder = ExpandedFolder::kTop;
        UniqueFd cachedFd;
        bool cachedReplaced = false;
        // The path of the last entry's folder, built once for its entries.
        size_t pathRequest = SIZE_MAX;
        size_t pathFolder = ExpandedFolder::kTop;
        std::string pathOfFolder;
        for (const auto& entry : entries) {
            if (cancelled())
                break;
            if (!bytes.isOpen()) {
                peerGone = true;
                break;
            }
            const ExpandedFolders& read = folders[entry.request];
            const std::string& requested = paths_[entry.request];
            if (entry.folder != ExpandedFolder::kTop && (pathRequest != entry.request || pathFolder != entry.folder)) {
                pathOfFolder = folderPath(requested, read, entry.folder);
                pathRequest = entry.request;
                pathFolder = entry.folder;
            }
            const std::string path = entryPath(requested, read, entry, &pathOfFolder);
            int result = 0;
            std::string failure;
            if (entry.refused) {
                failure = kRefused;
            } else if (entry.fault == AFileTransferService::kWalkTooDeep) {
                failure = kTooDeep;
            } else if (entry.fault == AFileTransferService::kWalkTooLong) {
                failure = kTooLong;
            } else if (entry.fault > 0) {
                failure = errnoText(entry.fault);
            } else {
                int dirFd = parents[entry.request].get();
                if (entry.folder != ExpandedFolder::kTop) {
                    if (cachedRequest != entry.request || cachedFolder != entry.folder) {
                        UniqueFd reopened = reopenExpanded(dirFd, entry.folder, read);
                        const int error = errno;
                        // Another folder (or a link) in place of one the
                        // expansion read: nothing in it is removed.
                        cachedReplaced = !reopened.valid() && (error == EXDEV || error == ELOOP || error == ENOTDIR);
                        cachedFd = std::move(reopened);
                        cachedRequest = entry.request;
                        cachedFolder = entry.folder;
                        if (cachedReplaced)
                            BLOG_PRINTF(BC_FT, BL_WARNING,
                                        "not deleting '%s': a folder on its path was replaced since the deletion "
                                        "found it\n",
                                        escapeControlBytes(path).c_str());
                    }
                    dirFd = cachedFd.get();
                }
                // A folder the expansion read is removed only while it is that folder.
                if (entry.folder != ExpandedFolder::kTop && cachedReplaced)
                    result = -2;
                else
                    result = removeBeneath(dirFd, entry, path,
                                           entry.self == DeletionEntry::kNone ? nullptr : &read[entry.self].id);
                if (result == -2)
                    failure = kRefused;
                else if (result == -1)
                    failure = kUnhandled;
                else if (result != 0)
                    failure = errnoText(result);
            }
            if (!failure.empty())
                outcome->setHadErrors();
            setCurrentEntry(static_cast<int32_t>(&entry - entries.data()), path, std::string(), entry.size);
            addTransferredBytes(static_cast<uint64_t>(entry.size));
            StringMap line{{"status", "deleted"}, {"path", path}, {"fileSize", std::to_string(entry.size)}};
            if (!failure.empty())
                line["failureReason"] = failure;
            const std::string text = mapToEscapedString(line) + "\n";
            if (!bytes.write(text.data(), text.size(), cancel) && !cancelled()) {
                peerGone = true;
                break;
            }
        }
        if (peerGone || !bytes.isOpen()) {
            // The requester went away: the deletion did not run to its end.
            outcome->setResult("cancelled");
        } else {
            const bool stop = cancelled();
            if (stop)
                outcome->setResult("cancelled");
            const std::string last = mapToEscapedString({{"status", stop ? "cancelled" : "finished"}}) + "\n";
            // With the stop flag set each payload is tried once, bounded.
            bytes.write(last.data(), last.size(), cancel);
            bytes.flush(cancel);
        }
        outcome.reset();
    } catch (const std::exception& e) {
        outcome.reset();
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception -- %s\n", e.what());
    }
    stream_->close();
}

}  // namespace FileTransferService2
