// The transfer exchange: the sending thread and the receiving thread, over
// the request stream (commands) and a data stream the receiver offers.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <tuple>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/LineReader.h"
#include "filetransfer/PathBeneath.h"
#include "filetransfer/Relay.h"
#include "filetransfer/SendReceive.h"
#include "filetransfer/TransferEvents.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CGuid.h"
#include "misc/util/CMutex.h"
#include "misc/util/clocks.h"
#include "misc/util/file_functions.h"
#include "misc/util/md5.h"
#include "misc/util/string_utils.h"
#include "router/CByteStream.h"
#include "router/CMailbox.h"
#include "router/CStream.h"

namespace FileTransferService2 {

namespace {

// Both threads size their copy buffer with this, and a read asks for the smaller of it and the
// bytes still due. A file of 40000 bytes goes out as 16379, 16379 and 7242 bytes.
constexpr size_t kChunk = 16379;  // a stream payload's limit
// Added to the destination's own name, so "report.txt" is received as "report.txt.n$t" in the same
// folder. The move into place is therefore a rename within one directory.
constexpr const char* kPartialSuffix = ".n$t";

// Atomic because a setter may run while transfer threads start. Both main() methods read it once
// they run, and a value of 0 or less skips the sleep.
std::atomic<int> gStartPauseMs{250};
// Called by the receiving thread after it has checked the partial file's identity and set its
// times, right before the rename. It is read without a lock, so set it while no transfer runs. An
// empty function is skipped.
std::function<void()> gBeforeInstall;
// Called by the sending thread once a root's directory is open and before the root is walked;
// refused and missing roots do not reach it. Like the other hook it is read without a lock.
std::function<void()> gBeforeWalk;

// Gives the system's text with the number behind it, so 13 ends in " (13)". The result is used for
// log lines, entry errors and the reasons sent to the peer.
std::string errorText(int number) { return errnoText(number) + " (" + std::to_string(number) + ")"; }

// Lenient on purpose of its callers: "12ab" gives 12, text without leading digits gives 0, and a
// value out of range is held at the type's limit. The result can be negative or huge, so callers
// check it themselves: the sender clamps an offset, the receiver refuses a negative size.
int64_t toInt64(const std::string& text) { return text.empty() ? 0 : std::strtoll(text.c_str(), nullptr, 10); }

// An absent key and an empty value look the same to the caller, which is why the callers test for
// emptiness or for one exact value. The lookup adds nothing to the map.
std::string field(const StringMap& map, const char* key)
{
    auto it = map.find(key);
    return it == map.end() ? std::string() : it->second;
}

// Hash cache entries: the digest of one file as it was when hashed.
struct CachedHash {
    // Device and inode say which file was hashed, size and time say in what state. A file put at
    // the same path later, or one changed since, differs in at least one of them in the usual
    // case, and the digest is then computed anew.
    uint64_t device = 0;
    uint64_t inode = 0;
    int64_t size = 0;
    int64_t mtimeNs = 0;
    std::string digest;
};

// Shared by the sending threads and keyed by local path, with one entry per path that a newer
// digest overwrites. The lock covers a lookup or an insert but not the hashing between them, so
// two threads may hash the same file at once and store the same result.
struct HashCache {
    CMutex mutex{true};
    std::map<std::string, CachedHash> entries;
};

// The static is set up once, at the first call, even when several threads arrive together. The
// object lives on the heap and is not deleted, so a thread still running at process exit does not
// meet a destroyed mutex or map.
HashCache& hashCache()
{
    static HashCache* cache = new HashCache();
    return *cache;
}

// The seconds are widened before the multiplication, so the product is computed in 64 bits
// whatever the width of time_t. For example 5 s and 20 ns give 5000000020.
int64_t mtimeNs(const struct stat& st)
{
    return static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The sender passes the fstat result of the descriptor it is about to send from, so the cached
// digest is compared with the opened file and not with whatever the path names now.
bool sameFile(const CachedHash& cached, const struct stat& st)
{
    return cached.device == st.st_dev && cached.inode == st.st_ino && cached.size == st.st_size &&
           cached.mtimeNs == mtimeNs(st);
}

// Whether one of the path's names is exactly name.
bool hasComponent(const std::string& path, std::string_view name)
{
    // Whole pieces between slashes are compared: in "a/../b" the second piece equals "..", while
    // "a..b" is a single piece and does not match. The loop runs while start is at most the size,
    // so the empty piece after a trailing slash is looked at too; after that start is one past the
    // size and the loop ends.
    size_t start = 0;
    while (start <= path.size()) {
        size_t end = path.find('/', start);
        if (end == std::string::npos)
            end = path.size();
        if (path.compare(start, end - start, name) == 0)
            return true;
        start = end + 1;
    }
    return false;
}

// Turns "/a/b//" into "/a/b" but leaves "/" as it is, since one character is kept. The prefix
// comparisons and the searches for the last slash in this code depend on this form.
std::string stripTrailingSlashes(std::string path)
{
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

// A descriptor whose closing writes the resume trailer (when one is set).
class PartialFile {
public:
    PartialFile() = default;
    // Leaving the scope by break, continue or exception also closes the file and so writes the
    // trailer. Code that wants the bare data, to install the file, has to call clearTrailer()
    // first.
    ~PartialFile() { close(); }
    PartialFile(const PartialFile&) = delete;
    PartialFile& operator=(const PartialFile&) = delete;
    // Takes over the descriptor and remembers the trailer, which is not written until close().
    void adopt(UniqueFd fd, const std::string& trailer)
    {
        fd_ = std::move(fd);
        trailer_ = trailer;
    }
    bool isOpen() const { return fd_.valid(); }
    int get() const { return fd_.get(); }
    // Must come before the close of a file that is to be installed; otherwise the resume trailer
    // would become part of its contents.
    void clearTrailer() { trailer_.clear(); }
    // Can be called more than once: the first call gives up the descriptor, and later calls, the
    // destructor's included, return at once.
    void close()
    {
        if (!fd_.valid())
            return;
        if (!trailer_.empty()) {
            // The trailer has to be the last thing in the file, because a later resume looks for
            // it by counting back from the end. Its write error is not reported; a trailer that is
            // cut short does not compare equal then, and the file is received from the start.
            if (::lseek(fd_.get(), 0, SEEK_END) >= 0)
                writeAll(trailer_.data(), trailer_.size());
        }
        fd_.reset();
    }
    // 0, or the error number of a failed or short write.
    int writeAll(const char* data, size_t size)
    {
        // write() may take less than it is given, so the loop moves on by what was taken: of 16379
        // bytes a first call may store 10000 and the next the other 6379. An interrupted call is
        // repeated without moving. A size of 0 succeeds at once.
        while (size > 0) {
            const ssize_t n = ::write(fd_.get(), data, size);
            if (n < 0 && errno == EINTR)
                continue;
            // A result of 0 sets no errno, so it is reported as ENOSPC. The caller then gets a
            // nonzero error, and the loop does not spin on a write that makes no progress.
            if (n <= 0)
                return n < 0 ? errno : ENOSPC;
            data += n;
            size -= static_cast<size_t>(n);
        }
        return 0;
    }

private:
    UniqueFd fd_;
    std::string trailer_;
};

}  // namespace

// Returns the digest as hex text, or an empty string when the library fails, a read fails or the
// cancel flag is set. Callers take the empty string as "no digest": the sender does not cache it
// and the receiver does not count it as a match. Reading goes by explicit position from 0, so the
// descriptor's own offset stays where it was.
std::string md5OfDescriptor(int fd, const bool* cancel)
{
    // The library's digest (vectorised where the processor allows): both
    // ends of an offer digest the same file side by side.
    std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> context(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1)
        return std::string();
    // One mebibyte per read, held on the heap and not on the thread's stack.
    std::string buffer(1 << 20, '\0');
    off_t position = 0;
    while (true) {
        // The flag is a plain bool that another thread sets, so it is read through atomic_ref. The
        // const_cast is there because atomic_ref<bool> wants a non-const object; nothing is
        // written. The check comes once per block, which lets a stop request interrupt the hashing
        // of a large file.
        if (cancel != nullptr && std::atomic_ref<bool>(*const_cast<bool*>(cancel)).load())
            return std::string();
        const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), position);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return std::string();
        if (n == 0)
            break;
        EVP_DigestUpdate(context.get(), buffer.data(), static_cast<size_t>(n));
        position += n;
    }
    unsigned char digest[16];
    unsigned int length = 0;
    if (EVP_DigestFinal_ex(context.get(), digest, &length) != 1 || length != sizeof digest)
        return std::string();
    return md5HexOfDigest(digest);
}

// A size of 1000 and a time of 5 give "$!^NS_RESUME^!$|size:1000|mtime:5". A source whose size or
// whole-second time changed gives another tag, so an old partial file no longer matches. The text
// is also stored in partial files: changing its form makes those on disk impossible to resume.
std::string resumeTag(int64_t size, int64_t mtimeSeconds)
{
    return "$!^NS_RESUME^!$|size:" + std::to_string(size) + "|mtime:" + std::to_string(mtimeSeconds);
}

// Blanks fill the tag up to a fixed size, so the receiver can find it by counting back from the
// end of the partial file. A tag longer than that is returned uncut, and the receiver's
// comparison, which reads kResumeTrailerSize bytes, then cannot match.
std::string paddedTrailer(const std::string& tag)
{
    std::string padded = tag;
    if (padded.size() < kResumeTrailerSize)
        padded.append(kResumeTrailerSize - padded.size(), ' ');
    return padded;
}

// Affects threads that have yet to reach their pause; one already sleeping keeps the time it read.
void setTransferStartPause(int ms) { gStartPauseMs.store(ms); }
// Pass an empty function to switch the hook off again.
void setBeforeInstallSeam(std::function<void()> seam) { gBeforeInstall = std::move(seam); }
void setBeforeWalkSeam(std::function<void()> seam) { gBeforeWalk = std::move(seam); }
int transferStartPause() { return gStartPauseMs.load(); }

// Takes the cache's lock, since a sending thread may be inserting at the same moment.
size_t hashCacheSize()
{
    HashCache& cache = hashCache();
    CMutexLocker locker(cache.mutex);
    return cache.entries.size();
}

// ---- CSendFilesThread ------------------------------------------------------------
namespace {

// Where an entry's last name is looked at without a token: beneath its
// source root when it lies below it, the root itself beneath the root's
// directory (so that a root that is a link is seen as one). Not admitted
// for a path that is neither.
Admission sourcePlace(const std::string& sourceRoot, const std::string& fullPath, std::string& name)
{
    // With root "/srv/data" the path "/srv/data/x/y.txt" gives a.root "/srv/data/", a.relative "x"
    // and name "y.txt". The root itself gives a.root "/srv/" and name "data". The decision is made
    // on text alone; nothing on disk is touched here.
    Admission a;
    name.clear();
    const std::string root = stripTrailingSlashes(sourceRoot);
    const std::string path = stripTrailingSlashes(fullPath);
    if (path == root) {
        const size_t slash = root.rfind('/');
        // Two forms need care: a root without a slash, such as "data", is placed beneath "./", and
        // "/" is placed beneath itself with the name ".".
        a.root = slash == std::string::npos ? std::string("./") : root.substr(0, slash + 1);
        name = root == "/" ? std::string(".") : root.substr(slash == std::string::npos ? 0 : slash + 1);
    } else {
        // The slash at the end of the prefix keeps "/srv/database" from counting as below
        // "/srv/data". For the root "/" it is not doubled.
        const std::string prefix = root == "/" ? root : root + "/";
        if (path.compare(0, prefix.size(), prefix) != 0)
            return a;
        const std::string below = path.substr(prefix.size());
        const size_t slash = below.rfind('/');
        a.root = prefix;
        a.relative = slash == std::string::npos ? std::string() : below.substr(0, slash);
        name = slash == std::string::npos ? below : below.substr(slash + 1);
    }
    // An empty root leads to an empty name and so is not admitted.
    a.admitted = !name.empty();
    return a;
}

// What a token says of a requested root, decided before anything below it
// is looked at. An existing root must be admitted itself; one that does not
// exist is admitted when its parent is (it then makes no entry, as a
// vanished file does), the name looked for beneath that parent; elsewhere a
// missing root is refused like an existing one, so nothing tells them apart.
enum class RootCheck { kRefused, kMissing, kAdmitted };

RootCheck checkRoot(AFileTransferService& engine, const std::string& token, const std::string& root)
{
    // The root's own admission is asked first, and the parent is looked at when that fails. A name
    // that exists below an admitted parent but is not admitted itself still ends as kRefused.
    if (engine.admitPath(token, root).admitted)
        return RootCheck::kAdmitted;
    const std::string clean = stripTrailingSlashes(root);
    const size_t slash = clean.rfind('/');
    // A relative name without a slash, and a name directly below "/", have no parent that is asked
    // about here, so they are refused without a look at the disk.
    if (slash == std::string::npos || slash == 0)
        return RootCheck::kRefused;
    const Admission parent = engine.admitPath(token, clean.substr(0, slash));
    if (!parent.admitted)
        return RootCheck::kRefused;
    // O_PATH is enough for fstatat and needs no read permission on the directory.
    UniqueFd dir = openBeneath(parent, O_PATH | O_DIRECTORY);
    struct stat st{};
    // ENOENT below an admitted parent is the one outcome that counts as missing. The link is not
    // followed, so a dangling link exists and is refused. errno still belongs to fstatat here,
    // because that is the last call in the chain.
    const bool missing =
        dir.valid() && ::fstatat(dir.get(), clean.substr(slash + 1).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 &&
        errno == ENOENT;
    return missing ? RootCheck::kMissing : RootCheck::kRefused;
}

// One entry to send, held for the whole transfer: its name and its
// folder's entry (pathInWalk builds its path as it is sent), so that a
// folder's many entries cost what their names do, not their paths.
struct SourceEntry {
    size_t root = 0;  // the requested root's index in the files
    // Index of the parent folder within the same vector of kept entries, or kStart for the top of
    // a walk. If "docs" sits at 3, its "a.txt" holds 3 here. The vector must not be reordered or
    // thinned out after it is built, since pathInWalk follows these indexes.
    size_t folder = WalkedEntry::kStart;
    std::string name;
    bool slash = false;
    bool refused = false;  // a root the token refuses
    // A folder the walk named but did not walk (the walk's fault).
    int fault = 0;
};

// A refused root's remote path, from its text alone: it is never examined.
std::string refusedRemotePath(const std::string& root, const std::string& destination, const std::string& kind,
                              const std::string& style)
{
    // A "file" destination is itself the remote path. For "dir" the root's last name is added:
    // "/srv/x/" into "/tmp" gives "/tmp/x".
    if (kind != "dir")
        return destination;
    const bool dos = style == "dos";
    std::string remote = destination;
    if (remote.empty() || remote.back() != (dos ? '\\' : '/'))
        remote += '/';
    remote += pathBaseName(stripTrailingSlashes(root));
    // Turns the slash added above, and any other in the text, into a backslash, so "C:\in" and "x"
    // give "C:\in\x".
    if (dos)
        std::replace(remote.begin(), remote.end(), '/', '\\');
    return remote;
}

}  // namespace

// Speaks one fixed sequence of lines on the control stream: it reads the data address, sends
// count, bytes and sources, reads style, destination and kind, sends the remote paths, and then
// gives one command per kept entry. Each read here pairs with a send in
// CReceiveFilesThread::main(); a line added or dropped on one side puts the two out of step.
void CSendFilesThread::main()
{
    AThread::setCurrentThreadName("ft_sfs");
    BLOG_TRACE(BC_FT, BL_DBG1);
    AFileTransferService* engine = engine_;
    const int32_t handle = getHandle();
    // Declared outside the try block so that the catch block can tell whether it was made, which
    // decides how the end of the transfer is reported.
    std::optional<onUTSECaller_t> outcome;
    try {
        if (gStartPauseMs.load() > 0)
            AThread::sleep(0, gStartPauseMs.load());
        const bool* cancel = cancelFlag();
        std::unique_ptr<mrs::CByteStream> control = makeByteStream(stream_, true, true);
        control->setBufferSize(0);
        LineReader reader(*control);
        std::string line;
        // Writes without flushing, so lines that belong together can be sent together. A flush has
        // to follow before this side waits for an answer, or both ends may wait for each other;
        // sendMap does it by itself.
        auto sendLine = [&](const std::string& text, const bool* flag) {
            const std::string out = text + "\n";
            control->write(out.data(), out.size(), flag);
        };
        auto sendMap = [&](const StringMap& map) {
            sendLine(mapToEscapedString(map), cancel);
            control->flush(cancel);
        };

        // 1: the data stream's address.
        if (!reader.readLine(line, 256, cancel))
            throw std::runtime_error("the receiver sent no data-stream address");
        std::unique_ptr<mrs::CByteStream> data;
        // An empty line means that the receiver takes its bytes through a relay. No data stream is
        // made then, and the direct branch further down refuses to run without one.
        if (!line.empty()) {
            auto dataStream = engine->streams().createStream(mrs::RAddress(line), 20000);
            if (!dataStream || (dataStream->readClosed() && dataStream->writeClosed()))
                throw std::runtime_error("failed to create data-stream to receiver");
            data = makeByteStream(dataStream, true, true);
            data->setBufferSize(0);
        }

        // Under a token every root is checked before it is walked: the
        // counts, sizes and names sent cover only what the token admits.
        std::vector<SourceEntry> kept;
        // Runs parallel to files_, one flag per requested root. It is still needed after the walk,
        // for the single-file test and for the list of remote paths.
        std::vector<bool> refusedRoot(files_.size(), false);
        // A walk waits for a slot and goes from folder to folder; it ends
        // early for a stop request and for a requester that went away.
        const auto stopped = [&] { return stoppedOrPeerGone(*stream_); };
        bool walkStopped = false;
        // Counts what the walk found plus the missing roots, also kinds of entry that are not
        // sent, so it can be larger than kept. Refused roots work the other way round: they are
        // kept, to be answered with an error, but not counted.
        size_t fileCount = 0;
        uint64_t totalBytes = 0;
        for (size_t i = 0; i < files_.size(); ++i) {
            const std::string& file = files_[i];
            const RootCheck check =
                localToken_.empty() ? RootCheck::kAdmitted : checkRoot(*engine, localToken_, file);
            // The root is counted like a file that vanished but gets no entry, so the receiver
            // hears of it through the count and the list of sources.
            if (check == RootCheck::kMissing) {
                ++fileCount;
                continue;
            }
            std::string name;
            Admission top;
            if (check == RootCheck::kAdmitted)
                top = localToken_.empty() ? sourcePlace(file, file, name) : engine->admitEntry(localToken_, file, name);
            // Walked beneath the directory the token admits: a share
            // swapped for a link meanwhile is refused, never listed.
            UniqueFd dir = top.admitted ? openBeneath(top, O_PATH | O_DIRECTORY) : UniqueFd();
            // A shared file is sent only as the regular file it was: a folder
            // or a link exchanged in at its name is refused, never walked.
            struct stat own{};
            const bool ownKnown =
                top.fileOnly && dir.valid() && ::fstatat(dir.get(), name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0;
            // A refused root still gets an entry, so that the receiver is sent an error for it in
            // its turn. errno is that of openBeneath here: with an invalid dir the fstatat above
            // was not called and could not overwrite it.
            if (!top.admitted || (!dir.valid() && errno == EXDEV) ||
                (ownKnown && (!S_ISREG(own.st_mode) || !admitsFile(top, own)))) {
                refusedRoot[i] = true;
                kept.push_back({i, WalkedEntry::kStart, std::string(), false, true});
                continue;
            }
            if (gBeforeWalk)
                gBeforeWalk();
            std::vector<WalkedEntry> walked;
            // A share of one file is not walked; its single entry is built from the look above.
            // When that look failed the mode is 0, which the loop below drops, so the name is
            // counted but not offered.
            if (top.fileOnly) {
                walked.push_back({WalkedEntry::kStart, name, false, 0, ownKnown ? own.st_mode : 0,
                                  ownKnown ? static_cast<int64_t>(own.st_size) : 0});
            } else if (!AFileTransferService::walkBeneath(dir.get(), name, file, walked, stopped, true)) {
                walkStopped = true;
                break;
            }
            fileCount += walked.size();
            // Where each kept folder went in kept, for the entries below it.
            std::vector<size_t> keptAt(walked.size(), WalkedEntry::kStart);
            for (size_t e = 0; e < walked.size(); ++e) {
                WalkedEntry& one = walked[e];
                // Sockets, devices and FIFOs were counted above but are not kept. Links are kept,
                // so that the sending loop can refuse them with a reason.
                if (!S_ISDIR(one.mode) && !S_ISLNK(one.mode) && !S_ISREG(one.mode))
                    continue;
                if (S_ISREG(one.mode))
                    totalBytes += static_cast<uint64_t>(one.size);
                // Translates positions in walked into positions in kept, which differ once
                // something is dropped. With three entries already kept, a walk of docs, a FIFO
                // and docs/a puts docs at 3 and a at 4, and a's folder 0 becomes 3. This needs a
                // folder to come before its contents in the walk.
                keptAt[e] = kept.size();
                kept.push_back({i, one.folder == WalkedEntry::kStart ? WalkedEntry::kStart : keptAt[one.folder],
                                std::move(one.name), one.slash, false, one.fault});
            }
        }
        if (walkStopped) {
            // Cancelled, the engine stopping or the requester gone while the
            // walk waited or ran: nothing announced, the stream's end says it.
            BLOG_PRINTF(BC_FT, BL_NOTICE, "stopped while walking the files to send\n");
            outcome.emplace(engine, handle, files_);
            outcome->setResult("canceled");
            // The outcome ends with its "canceled" result before the streams go. control wraps
            // stream_, so it is released before stream_ is closed.
            outcome.reset();
            data.reset();
            control.reset();
            stream_->close();
            return;
        }

        setProgressTotals(static_cast<int32_t>(fileCount), static_cast<int64_t>(totalBytes));
        // The receiver reads these three lines in this order: number of entries, number of bytes,
        // requested roots.
        sendLine(std::to_string(fileCount), cancel);
        sendLine(std::to_string(totalBytes), cancel);
        sendLine(joinEscaped(files_, ';'), cancel);
        control->flush(cancel);
        outcome.emplace(engine, handle, files_);

        std::string style;
        std::string destination;
        std::string kind;
        reader.readLine(style, 4096, cancel);
        reader.readLine(destination, 4096, cancel);
        reader.readLine(kind, 4096, cancel);
        {
            CMutexLocker locker(threadLock_);
            info_.remoteDestination = destination;
        }

        bool go = true;
        // When the destination is not a folder, there must be exactly one root and it must not be
        // a folder. A refused root passes this test unexamined, so that the answer tells nothing
        // about it.
        if (kind != "dir") {
            struct stat st{};
            const bool single = files_.size() == 1 && (refusedRoot[0] || !(::stat(files_[0].c_str(), &st) == 0 &&
                                                                            S_ISDIR(st.st_mode)));
            if (!single) {
                // The failure is put on one entry made for this purpose. With go false no remote
                // paths and no commands follow, and the stream is closed after the loop that does
                // not run.
                onUFSECaller_t entry(*outcome);
                engine->onUploadFileStarted(handle);
                entry.setError(EX_TR("The destination path is a file but we're trying to send multiple files to it"));
                go = false;
            }
        }
        if (go) {
            // One remote path per requested root, in the order of files_, so that the receiver can
            // pair them with the sources it was sent before.
            std::vector<std::string> remotes;
            for (size_t i = 0; i < files_.size(); ++i)
                remotes.push_back(refusedRoot[i] ? refusedRemotePath(files_[i], destination, kind, style)
                                                 : calculateRemotePath(files_[i], files_[i], destination, kind, style));
            sendLine(joinEscaped(remotes, ';'), cancel);
            control->flush(cancel);
        }

        std::vector<char> buffer(kChunk);
        for (size_t index = 0; go && index < kept.size() && !cancelled() && control->isOpen(); ++index) {
            const SourceEntry& source = kept[index];
            const std::string& sourceRoot = files_[source.root];
            // The path is put together from the entry's chain of folders as it is needed; the
            // slashes at its end are cut for the lookups below.
            const std::string sourcePath = pathInWalk(sourceRoot, kept, index);
            const std::string localPath = stripTrailingSlashes(sourcePath);
            std::string remotePath = source.refused ? refusedRemotePath(sourceRoot, destination, kind, style)
                                                    : calculateRemotePath(sourceRoot, sourcePath, destination, kind,
                                                                          style);
            resetRateMeter();
            // The entry's last name is looked at beneath its admitted
            // directory, never followed.
            std::string name;
            Admission place;
            // sourcePlace compares text, and a path with ".." can match the root's prefix and
            // still lead out of it. Without a token such a path gets no place and is refused
            // below; with a token admitEntry decides.
            const bool climbs = localToken_.empty() && hasComponent(localPath, "..");
            if (!source.refused && !climbs)
                place = localToken_.empty() ? sourcePlace(sourceRoot, localPath, name)
                                            : engine->admitEntry(localToken_, localPath, name);
            UniqueFd dir = place.admitted ? openBeneath(place, O_PATH | O_DIRECTORY) : UniqueFd();
            // Must stay directly behind openBeneath, since a later call could change errno. EXDEV
            // is taken to mean that the way to the entry now leads out of its admitted directory.
            const bool swapped = place.admitted && !dir.valid() && errno == EXDEV;
            struct stat st{};
            const bool exists = dir.valid() && ::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // Folders, links and missing files are shown with size 0.
            setCurrentEntry(static_cast<int32_t>(index), localPath, remotePath,
                            exists && S_ISREG(st.st_mode) ? st.st_size : 0);
            onUFSECaller_t entry(*outcome);
            engine->onUploadFileStarted(handle);
            // Sends an error and waits for nothing, because the receiver notes such a command
            // without replying. A read added after it would take the answer meant for the next
            // entry.
            auto refuse = [&](const std::string& reason) {
                sendMap({{"cmd", "error"},
                         {"src_filename", localPath},
                         {"dest_filename", remotePath},
                         {"failureReason", reason}});
                entry.setError(reason);
            };

            // A refused root is named as the requester sent it, and nothing more.
            if (source.refused || climbs || (!localToken_.empty() && !place.admitted) || swapped ||
                (place.fileOnly && exists && (!S_ISREG(st.st_mode) || !admitsFile(place, st)))) {
                // This test comes before the ones on existence, links and folders, so a refused
                // path gets the same reason whatever stands there.
                refuse(EX_TR("Permission denied by administrator"));
                continue;
            }
            // The two limits of the walk have their own constants and are tested first; any other
            // fault above 0 is an error number and is shown as such.
            if (source.fault == AFileTransferService::kWalkTooDeep) {
                refuse(EX_TR("The folder is nested too deeply to be sent."));
                continue;
            }
            if (source.fault == AFileTransferService::kWalkTooLong) {
                refuse(EX_TR("The path is too long to be sent."));
                continue;
            }
            if (source.fault > 0) {
                refuse(errorText(source.fault));
                continue;
            }
            if (exists && S_ISLNK(st.st_mode)) {
                refuse(EX_TR("Transferring symbolic links is not currently supported"));
                continue;
            }
            if (exists && S_ISDIR(st.st_mode)) {
                // A directory entry always names the directory itself.
                if (remotePath.empty() || remotePath.back() != '/')
                    remotePath += style == "dos" ? "\\" : "/";
                // The receiver makes the folder that a path ending in "/" names, and for other
                // paths the parent. An empty cmd in its answer means success, so whatever is not
                // "error" counts as done.
                sendMap({{"cmd", "mkdir"}, {"path", remotePath}});
                if (!reader.readLine(line, 4096, cancel))
                    throw std::runtime_error("unexpected EOF while reading for reply 1");
                const StringMap answer = escapedStringToMap(line);
                if (field(answer, "cmd") != "error") {
                    entry.setFinished();
                    continue;
                }
                // Unlike the refusals above, a folder that the receiver could not make ends the
                // loop, and the entries behind it are not offered.
                entry.setError(field(answer, "failureReason"));
                break;
            }
            if (!exists) {
                refuse(EX_TR("The file does not exist."));
                continue;
            }
            // Keyed on the directory the descriptor holds, whatever the path said.
            CTransferringFileLock fileLock(CTransferringFileLock::key(*engine, dir.get(), name),
                                           CTransferringFileLock::kShared);
            // The lock is shared here and exclusive in WriterLock, so several transfers may send
            // one file at once while a transfer that is writing it keeps them out, and the other
            // way round. It is held to the end of this round of the loop.
            if (!fileLock.isAcquired()) {
                refuse(EX_TR("The file was already involved in another transfer."));
                continue;
            }
            // Beneath the directory it was found in, so a directory swapped
            // for a link since leads nowhere; never waiting on a FIFO.
            UniqueFd fd(::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
            // Saved at once, since fstat below may change errno. What opened but is not a regular
            // file has no errno of its own and is given EINVAL.
            int openError = errno;
            struct stat opened{};
            if (fd.valid() && (::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode))) {
                fd.reset();
                openError = EINVAL;
            }
            if (!fd.valid()) {
                refuse(openError == ELOOP ? EX_TR("Transferring symbolic links is not currently supported")
                                          : errorText(openError));
                continue;
            }
            // What was opened, not what the name showed a moment before.
            if (!admitsFile(place, opened)) {
                refuse(EX_TR("Permission denied by administrator"));
                continue;
            }
            ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
            // The size of the opened file is fixed here. The announcement, the resume tag, the
            // clamp on the offset and the number of bytes sent all use this one value, even when
            // the file changes meanwhile.
            const int64_t size = opened.st_size;
            // The answer is "need hash", "skip file", "skip identical file" or "do want file";
            // after a hash one more answer follows. Another command raises an exception further
            // down and ends the whole transfer.
            sendMap({{"cmd", "want file?"},
                     {"dest_filename", remotePath},
                     {"src_filename", localPath},
                     {"src_filesize", std::to_string(size)},
                     {"src_filedate", std::to_string(static_cast<int64_t>(opened.st_mtim.tv_sec))},
                     {"enable_resume", enableResume() ? "1" : "0"},
                     {"resume_tag", resumeTag(size, opened.st_mtim.tv_sec)},
                     {"preserveFileInfo", preserveFileInfo_ ? "1" : "0"}});
            if (!reader.readLine(line, 4096, cancel))
                throw std::runtime_error("unexpected EOF while reading for reply 2");
            StringMap answer = escapedStringToMap(line);
            // The receiver asks this when its own file has the announced size. The reply to the
            // hash replaces answer, so the code below handles an entry the same way with or
            // without this step.
            if (field(answer, "cmd") == "need hash") {
                std::string digest;
                HashCache& cache = hashCache();
                {
                    CMutexLocker locker(cache.mutex);
                    auto it = cache.entries.find(localPath);
                    if (it != cache.entries.end() && sameFile(it->second, opened)) {
                        digest = it->second.digest;
                        BLOG_PRINTF(BC_FT, BL_DBG1, "hashCache hit for '%s' -- '%s'\n", localPath.c_str(),
                                    digest.c_str());
                    }
                }
                // Runs without the cache's lock, so hashing a large file does not hold up other
                // senders. An empty digest, after a read error or a stop request, is sent but not
                // cached, and it cannot equal the receiver's digest, which must not be empty to
                // match.
                if (digest.empty()) {
                    BLOG_PRINTF(BC_FT, BL_DBG1, "hashCache miss for '%s'\n", localPath.c_str());
                    digest = md5OfDescriptor(fd.get(), cancel);
                    if (!digest.empty()) {
                        CMutexLocker locker(cache.mutex);
                        BLOG_PRINTF(BC_FT, BL_DBG1, "calculated hash for '%s' and adding to hashCache -- '%s'\n",
                                    localPath.c_str(), digest.c_str());
                        // The values come from the fstat taken before the hashing. A file written
                        // to meanwhile has a later time afterwards, so the stored entry does not
                        // match it at the next lookup.
                        cache.entries[localPath] = CachedHash{static_cast<uint64_t>(opened.st_dev),
                                                              static_cast<uint64_t>(opened.st_ino), opened.st_size,
                                                              mtimeNs(opened), digest};
                    }
                }
                sendMap({{"hash", digest}});
                if (!reader.readLine(line, 4096, cancel))
                    throw std::runtime_error("unexpected EOF while reading for reply 3");
                answer = escapedStringToMap(line);
            }
            if (cancelled())
                break;
            const std::string cmd = field(answer, "cmd");
            if (cmd == "skip file") {
                // The receiver sends error "1" with a failure and leaves it out when the file was
                // declined; the two become an error and a skip on the entry.
                if (field(answer, "error") == "1")
                    entry.setError(field(answer, "failureReason"));
                else
                    entry.setSkipped(field(answer, "failureReason"));
                continue;
            }
            if (cmd == "skip identical file") {
                entry.setFinished();
                continue;
            }
            if (cmd != "do want file")
                throw std::runtime_error("unhandled cmd in reply 1: " + cmd);
            // The codes as used here: 1 overwrites this file, 2 overwrites and stops further
            // questions, 4 declines this file and the later ones without asking, 5 ends the
            // transfer, and other values decline this one file. The last answer is kept in
            // lastUploadAnswer, which is how 2 and 4 carry over to later entries.
            if (field(answer, "exists") == "1" && !overwriteWithoutPrompting() && lastUploadAnswer != 2) {
                int32_t choice = 4;
                if (lastUploadAnswer != 4) {
                    choice = engine->waitForUploadOverwriteAnswer(this, handle, localPath,
                                                                  field(answer, "dest_filename"),
                                                                  field(answer, "dest_filesize"),
                                                                  field(answer, "dest_filedate"));
                    lastUploadAnswer = choice;
                }
                // No command is sent for this choice; the loop ends and the closing of the stream
                // tells the receiver.
                if (choice == 5) {
                    entry.setCancelled();
                    break;
                }
                if (choice != 1 && choice != 2) {
                    // The receiver has announced that it wants the file and waits for a command,
                    // so the refusal has to be sent before the next entry starts.
                    sendMap({{"cmd", "skip file"}, {"failureReason", EX_TR("Not overwriting file")}});
                    entry.setSkipped(EX_TR("Not overwriting file"));
                    continue;
                }
            }
            // An offset beyond the file is the receiver's fault: nothing is
            // sent past the size this side announced.
            const int64_t offset = std::clamp<int64_t>(toInt64(field(answer, "quav_to")), 0, size);
            // With size 1000, an answer of 400 leaves 600 bytes to send, 1500 becomes 1000 and
            // leaves none, and a missing value starts at 0. The bytes the receiver already has
            // count as done but not towards the rate.
            addDoneWithoutRate(offset);
            addTransferredBytes(0);
            const bool viaRelay = field(answer, "use_content_relay") == "1";
            std::unique_ptr<mrs::CByteStream> relay;
            if (viaRelay) {
                // The receiver now asks the relay for a permit and answers with an address, a
                // token and a correlation id, or with a failure message.
                sendMap({{"cmd", "need relay info"}});
                if (!reader.readLine(line, 4096, cancel))
                    throw std::runtime_error("unexpected EOF while reading for relay info");
                const StringMap relayInfo = escapedStringToMap(line);
                const std::string failure = field(relayInfo, "failure_message");
                if (!failure.empty()) {
                    // The reason is put on the entry before the exception ends the transfer; the
                    // catch block logs it but does not hand it on.
                    entry.setError(failure);
                    throw std::runtime_error("Failed to get relay info: " + failure);
                }
                if (!field(relayInfo, "correlation_id").empty())
                    entry.values["correlation_id"] = field(relayInfo, "correlation_id");
                const mrs::RAddress sendAddress(field(relayInfo, "send_address"));
                std::shared_ptr<mrs::CStream> relayStream;
                // An address without a router or handler is not connected to. The stream stays
                // null and the test below ends the transfer.
                if (sendAddress.routerID != 0 && sendAddress.handlerID != 0)
                    relayStream = engine->streams().createStream(sendAddress, 20000);
                if (!relayStream || (relayStream->readClosed() && relayStream->writeClosed()))
                    throw std::runtime_error("failed to create data-stream connection t relay");
                // Plain bytes, and never in a log line: the token opens it.
                relay = std::make_unique<mrs::CByteStream>(relayStream, false);
                relay->setBufferSize(0);
                // The token goes out as the first line on the relay stream, ahead of any file
                // bytes.
                const std::string tokenLine = field(relayInfo, "token") + "\n";
                relay->write(tokenLine.data(), tokenLine.size(), cancel);
            } else {
                // The receiver gave an empty data address but then did not ask for the relay.
                // There is no stream to send on, so the transfer ends.
                if (!data)
                    throw std::runtime_error(
                        "remote end requested to use data-stream which it didn't ask to have created");
                sendMap({{"cmd", "begin file"}});
            }
            mrs::CByteStream& out = viaRelay ? *relay : *data;

            // Exactly the announced size: a file that grew is cut there, one
            // that shrank ends as an error.
            int64_t remaining = size - offset;
            // Reading goes by explicit position, so the hashing before and the descriptor's own
            // offset have no influence on where the data starts.
            off_t position = offset;
            int readError = 0;
            bool writeFailed = false;
            bool stopped = false;
            while (remaining > 0) {
                const size_t want = static_cast<size_t>(std::min<int64_t>(remaining, kChunk));
                const ssize_t n = ::pread(fd.get(), buffer.data(), want, position);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0) {
                    // A read of 0 while bytes are still due means that the file became shorter.
                    // ENODATA serves as the mark for this case and selects its own message further
                    // down.
                    readError = n < 0 ? errno : ENODATA;
                    break;
                }
                if (!out.write(buffer.data(), static_cast<size_t>(n), cancel)) {
                    // A write also fails when a stop request interrupts it. The flag tells the two
                    // apart: a stop is reported as a cancellation, the other case as a broken
                    // connection.
                    if (cancelled())
                        stopped = true;
                    else
                        writeFailed = true;
                    break;
                }
                position += n;
                remaining -= n;
                addTransferredBytes(static_cast<uint64_t>(n));
                if (cancelled()) {
                    stopped = true;
                    break;
                }
            }
            if (stopped) {
                BLOG_PRINTF(BC_FT, BL_NOTICE, viaRelay ? "isCancelled()==true while sending data to relay\n"
                                                       : "isCancelled()==true while sending data to receiver\n");
                // Given the (set) cancel flag, each payload is tried once
                // with a bound of 1 s: a peer that stopped reading cannot
                // hold this thread.
                sendLine(!viaRelay && keepPartial() ? "cancelled-keep-partial" : "cancelled", cancel);
                control->flush(cancel);
                // The receiver reads the status only once the data ends.
                out.close();
                // The status line goes first and the data stream is closed after it, so the
                // receiver, once its read of data ends, finds the reason waiting. Keeping the
                // partial file is offered on the direct way but not through a relay.
                entry.setCancelled();
                break;
            }
            if (writeFailed && !viaRelay) {
                BLOG_PRINTF(BC_FT, BL_ERROR, "unexpected EOF while writing to receiver\n");
                // A receiver that cannot write to its disk sends a status with an errno and leaves
                // its loop, which shows here as a failed write. Its answer is therefore read
                // before the entry gets its error.
                line.clear();
                reader.readLine(line, 4096, cancel);
                // The receiver's reason when it gave one.
                const StringMap status = escapedStringToMap(line);
                // The reason is looked for in this order: the receiver's message, its error number
                // turned into text, the raw line. If none is there, the general sentence stands
                // alone.
                std::string why = field(status, "failure_message");
                if (why.empty() && !field(status, "errno").empty())
                    why = errorText(static_cast<int>(toInt64(field(status, "errno"))));
                if (why.empty())
                    why = line;
                entry.setError(why.empty() ? EX_TR("The remote end interrupted the transfer.")
                                           : EX_TR("The remote end interrupted the transfer. (%1$s)", why));
                break;
            }
            if (writeFailed) {
                BLOG_PRINTF(BC_FT, BL_ERROR,
                            "unexpected EOF while writing to relay -- bailing loop to receive status from other end\n");
                // A relay that broke off does not end the transfer. The receiver answers
                // "interrupted" with a status, unless it has already sent one, and both sides go
                // on with the next entry.
                relay->close();
                sendLine("interrupted", cancel);
            } else if (readError == 0) {
                // Data and control are separate streams, so the file's last bytes are pushed out
                // before the line that declares them complete.
                out.flush(cancel);
                sendLine("finished", cancel);
            } else {
                // The receiver waits for the rest of the announced bytes:
                // only the data's end lets it read the status.
                out.close();
                // On the direct way the one data stream serves all files, and it has just been
                // closed. Without it no further entry can be sent, which the test at the end of
                // the loop checks.
                if (!viaRelay)
                    data.reset();
                const std::string text = readError == ENODATA
                                             ? std::string("The file became shorter while it was sent.")
                                             : errorText(readError);
                // Two lines: the word "error", then the text, which the receiver reads as a
                // separate line and puts on its entry.
                sendLine("error", cancel);
                sendLine(text + " ", cancel);
            }
            if (relay) {
                relay->close();
                relay.reset();
            }
            fd.reset();
            control->flush(cancel);
            line.clear();
            // One status line is read per file that came this far. After an "error" the receiver
            // leaves its loop without sending one, so the line stays empty and the local reason
            // below is used.
            reader.readLine(line, 4096, cancel);
            const StringMap status = escapedStringToMap(line);
            if (!field(status, "is_tag").empty())
                entry.values["is_tag"] = field(status, "is_tag");
            // A "good" from the receiver does not count when reading failed here, since the file
            // was then not sent whole.
            if (field(status, "status") == "good" && readError == 0) {
                entry.setFinished();
            } else {
                BLOG_PRINTF(BC_FT, BL_ERROR, "other side reported failure: %s\n", line.c_str());
                std::string reason = field(status, "failure_message");
                if (readError != 0)
                    reason = readError == ENODATA ? EX_TR("The file became shorter while it was sent.")
                                                  : errorText(readError);
                entry.setError(reason.empty() ? EX_TR("The remote end reported that an error occurred.") : reason);
                // After a read error the receiver has left its loop as well, so nothing more can
                // be offered. A failure it merely reported leaves both sides in step, and the next
                // entry follows.
                if (readError != 0 || (!viaRelay && !data))
                    break;
            }
        }
        outcome.reset();
        data.reset();
        control.reset();
        stream_->close();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception -- %s\n", e.what());
        // An outcome that was made is ended by its reset; without one the engine is told directly.
        // The end of the transfer is thus reported in either case and not twice.
        const bool had = outcome.has_value();
        outcome.reset();
        if (!had && engine != nullptr)
            engine->onUploadTransferEnded(handle, "finished", true);
        stream_->close();
    }
}

// ---- CReceiveFilesThread ---------------------------------------------------------
namespace {

// The path comes from the sender, so control bytes are escaped before it is logged; a line break
// in a name then cannot start a log line of its own.
void logReplacedFolder(const std::string& path)
{
    BLOG_PRINTF(BC_FT, BL_WARNING, "refusing '%s': a folder on its path was replaced since this transfer used it\n",
                escapeControlBytes(path).c_str());
}

// The receiver's confinement: every path it writes lies beneath the
// destination it announced (a "file" destination: that file only).
struct Confinement {
    std::string root;  // a directory, no trailing "/"
    std::string onlyName;  // a "file" destination's name, else empty
    // Stays invalid when the root could not be opened or the token does not admit it. place() then
    // refuses whatever it is given, so no separate check is needed before it.
    UniqueFd rootFd;
    // Each folder below the root this transfer made or went through, by its
    // parent folder and its name, as it was then: one renamed to that name
    // since is another folder, and nothing is made or written below it.
    std::map<std::tuple<uint64_t, uint64_t, std::string>, DirectoryId> folders;

    // After kFailed errno says why the folder could not be opened; after kReplaced errno means
    // nothing. out is valid after kOpened alone.
    enum class Step { kOpened, kFailed, kReplaced };

    // Opens the folder name beneath dirFd (oflags gets O_DIRECTORY and
    // O_NOFOLLOW): the folder kept for that place, or kept from now on.
    // made: this transfer's own mkdirat has just made it there, so the one
    // kept for the place (gone, or it could not have been made) gives way.
    Step openFolder(int dirFd, const std::string& name, int oflags, UniqueFd& out, bool made = false)
    {
        struct stat in{};
        struct stat st{};
        // The parent's identity is part of the record's key, so without it nothing is opened and
        // the step fails.
        out = ::fstat(dirFd, &in) == 0 ? openBeneathFd(dirFd, name, oflags | O_DIRECTORY | O_NOFOLLOW) : UniqueFd();
        if (!out.valid() || ::fstat(out.get(), &st) != 0) {
            // Releasing the descriptor closes it, which may change errno; callers read errno after
            // kFailed, so it is saved and put back.
            const int error = errno;
            out.reset();
            errno = error;
            return Step::kFailed;
        }
        const DirectoryId id{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        // The key is the parent's device and inode with the name, not the path text, so a folder
        // reached through another spelling has the same record.
        const auto where = std::make_tuple(static_cast<uint64_t>(in.st_dev), static_cast<uint64_t>(in.st_ino), name);
        if (made) {
            // Say "a" was recorded as inode 10, someone removed it, and this transfer has made it
            // again as inode 12. The record becomes 12; comparing with the old one would call the
            // transfer's own folder a replaced one.
            folders.insert_or_assign(where, id);
            return Step::kOpened;
        }
        // emplace leaves an existing record as it was. The first visit stores the folder's
        // identity, and a later one must find the same, or the descriptor is given up.
        const auto kept = folders.emplace(where, id);
        if (!kept.second && !(kept.first->second == id)) {
            out.reset();
            return Step::kReplaced;
        }
        return Step::kOpened;
    }

    // The directory and the name below it, both beneath the root; false
    // when path leaves it, or a folder on its way is not the one this
    // transfer made or went through there.
    bool place(const std::string& path, UniqueFd& parent, std::string& name, std::string& relative)
    {
        // The path is the sender's text and is not trusted: each test below turns away one form
        // before anything is opened. On success parent is the open folder and name the single
        // component to use with the *at calls.
        if (!rootFd.valid() || refusedForNul(path, "put files"))
            return false;
        const std::string clean = stripTrailingSlashes(path);
        const std::string prefix = root == "/" ? root : root + "/";
        // The second test is for the root "/": the path "/" equals the prefix and leaves no name
        // to write to.
        if (clean.compare(0, prefix.size(), prefix) != 0 || clean.size() == prefix.size())
            return false;
        relative = clean.substr(prefix.size());
        if (relative.find("//") != std::string::npos || hasComponent(relative, ".."))
            return false;
        // One spelling per file: "x" and "./x" would share a partial file.
        if (hasComponent(relative, "."))
            return false;
        // For a "file" destination one name is valid, so other names and subfolders beside it are
        // refused.
        if (!onlyName.empty() && relative != onlyName)
            return false;
        const size_t slash = relative.rfind('/');
        name = slash == std::string::npos ? relative : relative.substr(slash + 1);
        // A duplicate, because parent is replaced at each step below and closed by the caller,
        // while rootFd has to last for the whole transfer.
        parent = UniqueFd(::fcntl(rootFd.get(), F_DUPFD_CLOEXEC, 0));
        // One folder at a time, each checked beneath the one before.
        for (size_t start = 0; parent.valid() && slash != std::string::npos && start <= slash;) {
            // For "a/b/f" slash is 3: the first round opens "a", the second opens "b" and sets
            // start to 4, which ends the loop with "f" as the name. The last folder is opened for
            // reading, those before it with O_PATH.
            const size_t end = relative.find('/', start);
            UniqueFd next;
            const Step step =
                openFolder(parent.get(), relative.substr(start, end - start), end == slash ? O_RDONLY : O_PATH, next);
            if (step == Step::kReplaced)
                logReplacedFolder(path);
            // After a failed or replaced step next is empty, so parent becomes invalid, the loop
            // stops and the method returns false.
            parent = std::move(next);
            start = end + 1;
        }
        return parent.valid();
    }
};

// The relay's permit for one file, asked through a mailbox on the relay's
// node. Only an answer from the relay's own node and router counts: no
// other router may send the sender's bytes elsewhere.
void askRelayPermit(EngineStreams& streams, const mrs::RAddress& relay, const mrs::RAddress& listener,
                    const std::string& correlationId, int64_t size, const bool* cancel, RelayPermit& permit)
{
    // Puts a mailbox on the relay's node, sends the request with the address the relay should
    // deliver to, and waits for the answer. Technical failures are thrown; a refusal by the relay
    // returns normally with permit.granted false, which the caller has to check.
    std::shared_ptr<mrs::CMailbox> mailbox = streams.createMailbox(relay.nodeID);
    if (!mailbox)
        throw std::runtime_error("failed to create mailbox for sending request to create permit to relay");
    const mrs::RAddress own = mailbox->allocateAddress();
    if (mailbox->write(relay, relayPermitRequest(own, correlationId, listener, size), 10000) <= 0)
        throw std::runtime_error("failed to send request to create permit to relay");
    // One deadline for the whole wait, on a clock that does not jump. Answers that are ignored do
    // not prolong it.
    const int64_t deadline = clocks::monotonicMs() + 20000;
    while (true) {
        const int64_t left = deadline - clocks::monotonicMs();
        if (left <= 0 || (cancel != nullptr && std::atomic_ref<bool>(*const_cast<bool*>(cancel)).load()))
            throw std::runtime_error("failed to receive response for permit from relay");
        mrs::RMailboxMessage message;
        // The wait is cut into slices of at most 250 ms so that the stop flag is looked at in
        // between; with 100 ms left the slice is 100 ms.
        if (!mailbox->read(message, static_cast<int>(std::min<int64_t>(left, 250))))
            continue;
        if (message.origin.nodeID != relay.nodeID || message.origin.routerID != relay.routerID) {
            BLOG_PRINTF(BC_FT, BL_WARNING, "ignoring a permit answer from %s, not from the relay %s\n",
                        message.origin.toString().c_str(), relay.toString().c_str());
            continue;
        }
        if (!parseRelayPermitAnswer(message.payload, permit))
            throw std::runtime_error("unexpected service name for response for permit");
        return;
    }
}

// One writer for a destination: its name and its partial file's name are
// both held, whichever of the two a writer was given.
class WriterLock {
public:
    // The second lock is tried when the first was obtained. A writer of "a" holds "a" and "a.n$t",
    // so another one told to write "a.n$t" fails on its first lock. When the second fails,
    // isAcquired() is false and the destructor gives the first one back.
    WriterLock(const std::string& destinationKey, const std::string& partialKey)
        : destination_(destinationKey, CTransferringFileLock::kExclusive)
    {
        if (destination_.isAcquired())
            partial_.emplace(partialKey, CTransferringFileLock::kExclusive);
    }
    bool isAcquired() const { return partial_ && partial_->isAcquired(); }

private:
    CTransferringFileLock destination_;
    std::optional<CTransferringFileLock> partial_;
};

// handlerID is not compared, so streams from different handlers of one router match.
bool sameRouter(const mrs::RAddress& a, const mrs::RAddress& b)
{
    return a.nodeID == b.nodeID && a.routerID == b.routerID;
}

// The first open stream on the listener from one of the given routers;
// a stream from anywhere else is refused and the wait goes on. None when
// the wait ends (20 s, the stop flag, or the control stream's end).
std::shared_ptr<mrs::CStream> acceptFrom(mrs::CStreamListener& listener, const std::vector<mrs::RAddress>& expected,
                                         mrs::CStream& control, const std::function<bool()>& stopped)
{
    // expected must hold at least one address, since the warning below names the first. The wait
    // is limited by this one deadline, however many strangers connect.
    const int64_t deadline = clocks::monotonicMs() + 20000;
    while (clocks::monotonicMs() < deadline && !stopped()) {
        // In slices, so that a request the server refused (its stream
        // ends) is not waited on for the whole time. The end is looked for
        // in the control stream's queue, never read off it: the sender's
        // opening lines may already wait behind the accept.
        std::shared_ptr<mrs::CStream> accepted = listener.accept(250);
        // accept gives null when a slice passes without a connection; a stream already closed both
        // ways is treated the same, and the wait goes on.
        if (accepted && !(accepted->readClosed() && accepted->writeClosed())) {
            const mrs::RAddress from = accepted->getPeerAddress();
            if (std::any_of(expected.begin(), expected.end(),
                            [&](const mrs::RAddress& a) { return sameRouter(a, from); }))
                return accepted;
            BLOG_PRINTF(BC_FT, BL_WARNING, "refusing a data stream from %s, not from %s\n", from.toString().c_str(),
                        expected.front().toString().c_str());
            accepted->close();
        }
        if (control.endQueued())
            break;
    }
    return nullptr;
}

}  // namespace

// The counterpart of CSendFilesThread::main(): it offers the data stream or asks for none, reads
// the announcement, names its destination and then answers commands until the sender's stream
// ends. A file is written to its partial file first and renamed into place after its size and
// identity were checked.
void CReceiveFilesThread::main()
{
    AThread::setCurrentThreadName("ft_rfs");
    BLOG_TRACE(BC_FT, BL_DBG1);
    AFileTransferService* engine = engine_;
    const int32_t handle = getHandle();
    std::optional<onDTSECaller_t> outcome;
    try {
        if (gStartPauseMs.load() > 0)
            AThread::sleep(0, gStartPauseMs.load());
        const bool* cancel = cancelFlag();
        std::unique_ptr<mrs::CByteStream> control = makeByteStream(stream_, true, true);
        control->setBufferSize(0);
        LineReader reader(*control);
        std::string line;
        auto sendLine = [&](const std::string& text, const bool* flag) {
            const std::string out = text + "\n";
            control->write(out.data(), out.size(), flag);
        };
        auto sendMap = [&](const StringMap& map, const bool* flag) {
            sendLine(mapToEscapedString(map), flag);
            control->flush(flag);
        };
        // A relay is configured when both router and handler are set. This one value decides the
        // data address sent, the answer to each offer and which replies of the sender are
        // accepted.
        const bool relayInUse = relay_.routerID != 0 && relay_.handlerID != 0;

        std::unique_ptr<mrs::CByteStream> data;
        if (!relayInUse) {
            auto listener = engine->streams().createStreamListenerForNode(stream_->getPeerAddress().nodeID);
            if (!listener)
                throw std::runtime_error("failed to create stream listener");
            // The listener exists before its address is sent, so the sender's connection finds it.
            // acceptFrom then waits for that connection.
            sendLine(listener->getAddress().toString(), cancel);
            control->flush(cancel);
            // The bytes come only from the router this exchange runs with.
            std::shared_ptr<mrs::CStream> accepted =
                acceptFrom(*listener, {stream_->getPeerAddress()}, *stream_, [&] { return cancelled(); });
            if (!accepted)
                throw std::runtime_error("failed to accept data-stream connection from sender");
            data = makeByteStream(accepted, true, true);
        } else {
            // The sender reads one address line in either case; an empty one tells it not to
            // connect.
            sendLine("", cancel);
            control->flush(cancel);
        }

        if (!reader.readLine(line, 4096, cancel))
            throw std::runtime_error("unexpected EOF while reading the number of files to expect");
        // The number of files and of bytes feed the progress display. They set no limit: the loop
        // below runs until the stream ends, and each file's size comes with its own offer.
        const auto expectedFiles = static_cast<int32_t>(std::strtol(line.c_str(), nullptr, 10));
        if (!reader.readLine(line, 4096, cancel))
            throw std::runtime_error("unexpected EOF while reading the number of bytes to expect");
        setProgressTotals(expectedFiles, toInt64(line), -1);
        // This line carries the full list of source paths, hence the much larger limit than for
        // the numbers before it.
        if (!reader.readLine(line, 512000, cancel))
            throw std::runtime_error("unexpected EOF while reading the files to expect");
        const std::vector<std::string> sources = splitEscaped(line, ';');

        const std::string destination = info_.localDestination;
        struct stat destStat{};
        // stat follows links, so a link to a folder counts as a folder. A destination that does
        // not exist is announced as "file".
        const bool destIsDir = ::stat(destination.c_str(), &destStat) == 0 && S_ISDIR(destStat.st_mode);
        // The sender reads these as style, destination and kind, in this order, and builds the
        // remote paths from them.
        sendLine("unix", cancel);
        sendLine(destination, cancel);
        sendLine(destIsDir ? "dir" : "file", cancel);
        control->flush(cancel);

        if (!reader.readLine(line, 512000, cancel))
            throw std::runtime_error("unexpected EOF while reading the files to expect");
        outcome.emplace(engine, handle, splitEscaped(line, ';'), sources);

        Confinement confine;
        if (destIsDir) {
            confine.root = stripTrailingSlashes(destination);
        } else {
            const std::string clean = stripTrailingSlashes(destination);
            const size_t slash = clean.rfind('/');
            // "/tmp/x" gives root "/tmp" and name "x", "/x" gives root "/", and a bare "x" gives
            // root ".". The name is filled in below and makes place() refuse others.
            confine.root = slash == std::string::npos ? "." : (slash == 0 ? "/" : clean.substr(0, slash));
            confine.onlyName = slash == std::string::npos ? clean : clean.substr(slash + 1);
        }
        // A token that does not admit the destination does not break off the exchange. Each offer
        // is answered with a refusal, so the sender stays in step and gets a reason per entry.
        bool tokenAdmits = true;
        if (localToken_.empty()) {
            confine.rootFd = UniqueFd(::open(confine.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        } else {
            // Checked, then opened beneath the share as it was resolved: a
            // share swapped for a link since is no destination at all.
            const Admission admission = engine->admitPath(localToken_, destIsDir ? destination : confine.root);
            tokenAdmits = admission.admitted;
            if (tokenAdmits)
                confine.rootFd = openBeneath(admission, O_RDONLY | O_DIRECTORY);
        }

        std::vector<char> buffer(kChunk);
        bool endTransfer = false;
        while (!endTransfer && !cancelled() && control->isOpen()) {
            // The end of the stream is the normal way out: the sender closes it after its last
            // entry.
            if (!reader.readLine(line, 8192, cancel))
                break;
            const StringMap command = escapedStringToMap(line);
            const std::string cmd = field(command, "cmd");
            resetRateMeter();
            // The index moves on with each command, errors and folders included; the "want file?"
            // branch reads it back when it fills in the current entry.
            nextProgressIndex();
            // The sender expects no reply to this command, so the reason is noted and the next
            // line is read.
            if (cmd == "error") {
                onDFSECaller_t entry(*outcome);
                engine->onDownloadFileStarted(handle);
                entry.setError(field(command, "failureReason"));
                continue;
            }
            if (cmd == "mkdir") {
                onDFSECaller_t entry(*outcome);
                engine->onDownloadFileStarted(handle);
                const std::string path = field(command, "path");
                // The directory a path ending in "/" names, else its parent.
                std::string directory = path;
                // "/tmp/a/" stands for "/tmp/a", and "/tmp/a/f" stands for "/tmp/a" too, since the
                // part behind the last slash is dropped.
                if (directory.empty() || directory.back() != '/') {
                    const size_t slash = directory.rfind('/');
                    directory = slash == std::string::npos ? std::string() : directory.substr(0, slash + 1);
                }
                directory = stripTrailingSlashes(directory);
                const auto fail = [&](const std::string& reason) {
                    sendMap({{"cmd", "error"}, {"error", "1"}, {"failureReason", reason}}, cancel);
                    entry.setError(reason);
                };
                if (!tokenAdmits) {
                    fail("permission denied by administrator");
                    continue;
                }
                int result = 0;
                // The destination folder itself exists already, so it is confirmed without a call
                // to place(), which accepts only names below the root.
                if (directory != confine.root) {
                    UniqueFd parent;
                    std::string name;
                    std::string relative;
                    // A "file" destination takes no folders at all.
                    if (!confine.onlyName.empty() || !confine.place(directory, parent, name, relative)) {
                        fail("permission denied by administrator");
                        continue;
                    }
                    // The mode is narrowed by the process's umask. An existing name is not yet an
                    // error: openFolder below finds out whether it is a folder and the expected
                    // one.
                    result = ::mkdirat(parent.get(), name.c_str(), 0777) == 0 ? 0 : errno;
                    if (result == 0 || result == EEXIST) {
                        // Made or found, it is the folder of this name from now on;
                        // one found where this transfer made another is compared.
                        UniqueFd made;
                        const Confinement::Step step =
                            confine.openFolder(parent.get(), name, O_PATH, made, result == 0);
                        if (step == Confinement::Step::kReplaced) {
                            logReplacedFolder(path);
                            fail("permission denied by administrator");
                            continue;
                        }
                        // ELOOP and ENOTDIR mean that the name is a link or something else that is
                        // not a folder; both are reported as ENOTDIR.
                        if (step == Confinement::Step::kFailed)
                            result = errno == ELOOP || errno == ENOTDIR || errno == 0 ? ENOTDIR : errno;
                        else
                            result = 0;
                    }
                }
                if (result == 0) {
                    // The sender looks for "error" in cmd, so an empty one is the confirmation.
                    sendMap({{"cmd", ""}}, cancel);
                    entry.setFinished();
                } else {
                    fail(errorText(result));
                }
                continue;
            }
            if (cmd != "want file?")
                throw std::runtime_error("unexpected cmd (probably the stream is out of sync)");

            // ---- "want file?" ----
            const std::string dest = field(command, "dest_filename");
            // The four values below come from the sender. A missing or malformed size or time
            // reads as 0, and a negative size is refused further down.
            const bool preserve = field(command, "preserveFileInfo") == "1";
            const int64_t sourceTime = toInt64(field(command, "src_filedate"));
            const int64_t sourceSize = toInt64(field(command, "src_filesize"));
            setCurrentEntry(transferInfo().currentFileIndex, dest, field(command, "src_filename"), sourceSize);
            onDFSECaller_t entry(*outcome);
            engine->onDownloadFileStarted(handle);
            // The sender takes this as its final answer for the file and goes on to the next
            // command; nothing more may be sent for this entry.
            const auto skipWithError = [&](const std::string& reason) {
                sendMap({{"cmd", "skip file"}, {"error", "1"}, {"failureReason", reason}}, cancel);
                entry.setError(reason);
            };
            if (!tokenAdmits) {
                skipWithError(EX_TR("Permission denied by administrator"));
                continue;
            }
            UniqueFd parent;
            std::string name;
            std::string relative;
            if (sourceSize < 0 || !confine.place(dest, parent, name, relative)) {
                skipWithError(EX_TR("Permission denied by administrator"));
                continue;
            }
            // Keyed on the directory the descriptor holds, whatever the path
            // said (a link to it, a bind mount of it), for the name and for
            // its partial file, which a second writer could name itself.
            const std::string partialName = name + kPartialSuffix;
            const std::string lockKey = CTransferringFileLock::key(*engine, parent.get(), name);
            const std::string partialKey = CTransferringFileLock::key(*engine, parent.get(), partialName);
            const std::string partialPath = stripTrailingSlashes(dest) + kPartialSuffix;
            // Both sides must allow a resume. The trailer is prepared either way, so a partial
            // file left by this transfer can serve a later one that allows it.
            const bool resumeWanted = field(command, "enable_resume") == "1" && enableResume();
            const std::string trailer = paddedTrailer(field(command, "resume_tag"));

            // A partial file is this writer's only while it is a regular
            // file of the effective user with no other name: one a local
            // user made there, or a second name of a file elsewhere, is
            // neither resumed, written nor removed, and the entry fails
            // (a declined overwrite leaves it).
            const auto ownPartial = [](const struct stat& st) {
                return S_ISREG(st.st_mode) && st.st_uid == ::geteuid() && st.st_nlink == 1;
            };

            // The writer's lock comes before any look at the name: a second
            // writer's look must not see, or touch, a first writer's file
            // as it is moved into place.
            WriterLock fileLock(lockKey, partialKey);
            if (!fileLock.isAcquired()) {
                skipWithError(EX_TR("The file was already involved in another transfer."));
                continue;
            }
            struct stat existing{};
            const bool destExists = ::fstatat(parent.get(), name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0;
            // Making a name and renaming it needs write and search permission on the folder.
            // AT_EACCESS asks with the effective ids, which the later openat uses too; without it
            // the real ids would be checked.
            if (!destExists) {
                // Whether the name can be made is asked of its folder; the
                // name itself is never made and removed to find out.
                if (::faccessat(parent.get(), ".", W_OK | X_OK, AT_EACCESS) != 0) {
                    skipWithError(errorText(errno));
                    continue;
                }
            } else {
                if (!S_ISREG(existing.st_mode)) {
                    skipWithError(EX_TR("The destination is not a regular file."));
                    continue;
                }
                // Opened for writing as well, although it is just read here: a rename would
                // replace even a file without write permission, and this refuses such a file
                // first. O_NONBLOCK keeps a FIFO put at the name meanwhile from holding up the
                // thread.
                UniqueFd current(::openat(parent.get(), name.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                if (!current.valid()) {
                    skipWithError(errorText(errno));
                    continue;
                }
                // Files of different size cannot be equal, so the hash is asked for when the sizes
                // agree. The request goes out before the local hashing, so both ends work at the
                // same time.
                if (existing.st_size == sourceSize) {
                    sendMap({{"cmd", "need hash"}}, cancel);
                    const std::string local = md5OfDescriptor(current.get(), cancel);
                    BLOG_PRINTF(BC_FT, BL_DBG1, "calculated local hash: %s\n", local.c_str());
                    if (!reader.readLine(line, 8192, cancel))
                        break;
                    const std::string remote = field(escapedStringToMap(line), "hash");
                    // An empty local digest means that hashing failed or was stopped; it must not
                    // match an empty one from the sender.
                    if (!local.empty() && remote == local) {
                        BLOG_PRINTF(BC_FT, BL_DBG1, "skipping file because hashes match: '%s' == '%s'\n",
                                    local.c_str(), remote.c_str());
                        sendMap({{"cmd", "skip identical file"}}, cancel);
                        entry.setFinished();
                        continue;
                    }
                }
                // A stop request during the hashing shows here, before the user could be asked a
                // question.
                if (cancelled())
                    break;
                // The answers have the same meaning as in the sending thread: 2 overwrites from
                // now on, 4 declines from now on, 5 ends the transfer, 1 overwrites this file, and
                // the rest declines it.
                if (!overwriteWithoutPrompting() && lastDownloadAnswer != 2) {
                    int32_t choice = 4;
                    if (lastDownloadAnswer != 4) {
                        choice = engine->waitForDownloadOverwriteAnswer(this, handle, dest,
                                                                        field(command, "src_filename"),
                                                                        field(command, "src_filesize"),
                                                                        field(command, "src_filedate"));
                        lastDownloadAnswer = choice;
                    }
                    if (choice == 5) {
                        entry.setCancelled();
                        break;
                    }
                    if (choice != 1 && choice != 2) {
                        // Without the "error" field the sender records the file as skipped and not
                        // as failed.
                        sendMap({{"cmd", "skip file"}, {"failureReason", EX_TR("Not overwriting file")}}, cancel);
                        // Only a partial file of this writer's own goes; any
                        // other is left to whoever made it.
                        struct stat left{};
                        if (::fstatat(parent.get(), partialName.c_str(), &left, AT_SYMLINK_NOFOLLOW) == 0 &&
                            ownPartial(left) && ::unlinkat(parent.get(), partialName.c_str(), 0) == 0)
                            engine->onTempFileDeleted(handle, partialPath);
                        entry.setSkipped(EX_TR("Not overwriting file"));
                        continue;
                    }
                }
            }
            // Resume only an own partial file whose trailer is this tag,
            // through the descriptor that read the trailer.
            int64_t offset = 0;
            // Holds the descriptor that was checked and cut, to be written to later. Opening the
            // name a second time could reach another file.
            UniqueFd resumed;
            struct stat partialStat{};
            const bool partialExists =
                ::fstatat(parent.get(), partialName.c_str(), &partialStat, AT_SYMLINK_NOFOLLOW) == 0;
            bool foreignPartial = partialExists && !ownPartial(partialStat);
            if (resumeWanted && partialExists && !foreignPartial) {
                UniqueFd partial(
                    ::openat(parent.get(), partialName.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
                struct stat st{};
                // The name was looked at before it was opened and may have changed in between, so
                // ownership is tested again on the open descriptor.
                if (partial.valid() && ::fstat(partial.get(), &st) == 0 && !ownPartial(st)) {
                    foreignPartial = true;
                } else if (partial.valid() && ::fstat(partial.get(), &st) == 0) {
                    const int64_t p = st.st_size;
                    std::string tail(kResumeTrailerSize, '\0');
                    // The data must not exceed the source, and the trailer must equal the offered
                    // tag. The cut comes last, so a file that fails an earlier test is left
                    // unchanged. A partial file of 20000 bytes resumes at 12064. The smallest
                    // accepted size, 8449, gives 513, so a resumed offset is not mistaken for the
                    // 0 that means a fresh start.
                    if (p - static_cast<int64_t>(kResumeTrailerSize) <= sourceSize && p > 8448 &&
                        ::pread(partial.get(), tail.data(), tail.size(), p - static_cast<int64_t>(kResumeTrailerSize)) ==
                            static_cast<ssize_t>(tail.size()) &&
                        tail == trailer && ::ftruncate(partial.get(), p - 7936) == 0) {
                        offset = p - 7936;
                        resumed = std::move(partial);
                        BLOG_PRINTF(BC_FT, BL_NOTICE, "resuming previous transfer using temp file: '%s' at position '%u'\n",
                                    partialPath.c_str(), static_cast<unsigned>(offset));
                    }
                }
            }
            if (foreignPartial) {
                BLOG_PRINTF(BC_FT, BL_WARNING, "not taking '%s': its partial file is not this writer's\n",
                            escapeControlBytes(dest).c_str());
                skipWithError(errorText(EEXIST));
                continue;
            }
            // An own partial file that cannot be resumed is removed, because the new one is made
            // with O_EXCL and would fail on an existing name. The foreign ones were turned away
            // just above and do not get here.
            if (offset == 0 && partialExists) {
                if (::unlinkat(parent.get(), partialName.c_str(), 0) == 0)
                    engine->onTempFileDeleted(handle, partialPath);
            }
            StringMap reply{{"cmd", "do want file"},
                            {"use_content_relay", relayInUse ? "1" : "0"},
                            {"quav_to", std::to_string(offset)}};
            addDoneWithoutRate(offset);
            // Lets the sending side ask its own user about the overwrite. The details are those of
            // the file as seen after the lock was taken.
            if (!overwriteWithoutPrompting() && destExists) {
                reply["exists"] = "1";
                reply["dest_filename"] = dest;
                reply["dest_filesize"] = std::to_string(existing.st_size);
                reply["dest_filedate"] = std::to_string(static_cast<int64_t>(existing.st_mtim.tv_sec));
            }
            sendMap(reply, cancel);
            // done counts from the start of the file and not from this transfer, so it can be
            // compared with sourceSize after a resume as well.
            int64_t done = offset;
            addTransferredBytes(0);

            if (!reader.readLine(line, 4096, cancel))
                throw std::runtime_error("unexpected EOF while reading for reply 1");
            const StringMap answer = escapedStringToMap(line);
            const std::string answerCmd = field(answer, "cmd");
            // The sender's user may have declined the overwrite after this side agreed to it.
            if (answerCmd == "skip file") {
                if (cancelled())
                    entry.setCancelled();
                else if (field(answer, "error") == "1")
                    entry.setError(field(answer, "failureReason"));
                else
                    entry.setSkipped(field(answer, "failureReason"));
                continue;
            }
            if (answerCmd != "begin file" && answerCmd != "need relay info") {
                if (cancelled()) {
                    entry.setCancelled();
                } else {
                    BLOG_PRINTF(BC_FT, BL_WARNING, "unexpected protocol data -- '%s'\n", line.c_str());
                    entry.setError("protocol corruption");
                }
                continue;
            }
            // This side has chosen the way the bytes take, and the sender cannot change it. A
            // reply that fits the other way ends the transfer.
            if (answerCmd == "need relay info" && !relayInUse)
                throw std::runtime_error("sender is attempting to use content relay");
            if (answerCmd == "begin file" && relayInUse)
                throw std::runtime_error("sender is attempting to bypass content relay");
            if (!relayInUse && !data)
                throw std::runtime_error("remote end requested to use data-stream which we didn't ask to have created");

            PartialFile partial;
            // Set when the partial file could not be made: the entry fails
            // once its bytes have come (they are dropped), the next follows.
            std::string refusal;
            {
                // A resumed file is written past its cut; otherwise the name
                // is made here or not at all: whatever stands there now was
                // put there by someone else since the look above.
                UniqueFd fd;
                // The file's offset is still at 0, since the trailer was read by position.
                // O_APPEND makes the new bytes land behind the cut all the same.
                if (resumed.valid()) {
                    fd = std::move(resumed);
                    ::fcntl(fd.get(), F_SETFL, (::fcntl(fd.get(), F_GETFL) | O_APPEND) & ~O_NONBLOCK);
                } else {
                    // Mode 0600 keeps other users from reading the file while it is incomplete.
                    fd = UniqueFd(::openat(parent.get(), partialName.c_str(),
                                           O_RDWR | O_CREAT | O_EXCL | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600));
                }
                struct stat st{};
                int error = fd.valid() ? 0 : errno;
                if (fd.valid() && (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)))
                    error = EINVAL;
                if (error != 0) {
                    BLOG_PRINTF(BC_FT, BL_ERROR, "error opening temp file: %s -- %s -- %d\n", partialPath.c_str(),
                                errnoText(error).c_str(), error);
                    // On the relay way the sender is still waiting for its relay details, so the
                    // failure can be told at once. On the direct way it is already sending, and
                    // the bytes have to be taken off the stream before the next file can follow.
                    if (relayInUse) {
                        sendMap({{"cmd", "relay info"}, {"failure_message", errorText(error)}}, cancel);
                        entry.setError(errorText(error));
                        break;
                    }
                    refusal = errorText(error);
                } else {
                    partial.adopt(std::move(fd), trailer);
                }
            }
            if (partial.isOpen())
                engine->onTempFileCreated(handle, partialPath);
            // Only a partial file this writer holds is removed by its name.
            const auto removePartial = [&] {
                // A second call does nothing, since the first closed the file. The lambda is used
                // by the guard below as well as by the branches on the sender's status line.
                if (!partial.isOpen())
                    return;
                partial.close();
                if (::unlinkat(parent.get(), partialName.c_str(), 0) == 0)
                    engine->onTempFileDeleted(handle, partialPath);
            };

            bool ended = false;
            bool relayError = false;
            if (relayInUse) {
                // Whatever way the relay part is left, the partial file goes
                // unless the relay's end chunk disarmed this.
                struct Guard {
                    // The guard sits in an inner block, so it runs while parent and partial, which
                    // the function refers to, still exist. Breaks and exceptions between here and
                    // the end of the relay part are covered by it.
                    std::function<void()> remove;
                    ~Guard()
                    {
                        if (remove)
                            remove();
                    }
                } guard{removePartial};
                auto relayListener = engine->streams().createStreamListenerForNode(stream_->getPeerAddress().nodeID);
                if (!relayListener)
                    throw std::runtime_error("failed to create stream listener for relay");
                // Sent to the relay with the file's name behind it, to the sender in the relay
                // details, and kept on the entry, so the three records of one file can be matched.
                const std::string correlationId = field(info_.info, "correlation_id_prefix") +
                                                  CGuid::generate().asString();
                entry.values["correlation_id"] = correlationId;
                RelayPermit permit;
                askRelayPermit(engine->streams(), relay_, relayListener->getAddress(),
                               correlationId + "/" + pathBaseName(dest), sourceSize, cancel, permit);
                if (!permit.granted) {
                    entry.setError(unpack_ex_tr(currentTranslator(), permit.failureMessage));
                    entry.setCancelled();
                    break;
                }
                // Sent after the permit was granted and while the listener is already open, so the
                // relay can connect as soon as the sender starts.
                sendMap({{"cmd", "relay info"},
                         {"send_address", permit.sendAddress},
                         {"token", permit.token},
                         {"correlation_id", correlationId}},
                        cancel);
                // Only the relay's router may deliver the chunks.
                std::shared_ptr<mrs::CStream> accepted =
                    acceptFrom(*relayListener, {relay_, mrs::RAddress(permit.sendAddress)}, *stream_,
                               [&] { return cancelled(); });
                if (!accepted)
                    throw std::runtime_error("failed to accept data-stream connection from relay");
                // Plain bytes, kept out of the log lines.
                mrs::CByteStream chunks(accepted, false);
                RelayChunkReader chunkReader(
                    [&](char* to, size_t n) {
                        try {
                            return chunks.read(to, n, cancel);
                        } catch (const std::exception& e) {
                            BLOG_PRINTF(BC_FT, BL_ERROR, "exception reading relayed data stream: %s\n", e.what());
                            // A read that throws is passed on as the end of the stream, so the
                            // reader returns a result and the switch below chooses the answer to
                            // the sender.
                            return 0;
                        }
                    },
                    sourceSize - done, kChunk);
                // The three functions store a chunk, ask for a stop request and count what
                // arrived. The reader was told how many bytes are still due, so surplus bytes come
                // back as TooMuch.
                const RelayChunkReader::Result got = chunkReader.run(
                    [&](const char* bytes, size_t n) { return partial.writeAll(bytes, n); },
                    [&] { return cancelled(); },
                    [&](size_t n) {
                        done += static_cast<int64_t>(n);
                        addTransferredBytes(n);
                    });
                using End = RelayChunkReader::End;
                if (got.end == End::Finished || got.end == End::RelayFailed || got.end == End::TooMuch) {
                    if (!got.isTag.empty())
                        entry.values["is_tag"] = got.isTag;
                }
                // If 50000 bytes were announced, the file resumed at 12064 and the relay delivered
                // 30000, done is 42064 and a clean end is still a failure. The switch then falls
                // through to the error case, and the guard removes the partial file.
                std::string sizeFault;
                if (got.end == End::TooMuch)
                    sizeFault = EX_TR("The relay delivered more bytes than the file holds.");
                else if (got.end == End::Finished && done != sourceSize)
                    sizeFault = EX_TR("The relay delivered fewer bytes than the file holds.");
                switch (got.end) {
                case End::Finished:
                    if (sizeFault.empty()) {
                        // Disarms the guard: the partial file has to survive this block to be
                        // renamed below.
                        guard.remove = nullptr;
                        break;
                    }
                    [[fallthrough]];
                case End::TooMuch:
                case End::RelayFailed: {
                    // Answered now; the sender's end line is read below.
                    const std::string reason = sizeFault.empty() ? got.failureMessage : sizeFault;
                    entry.setError(reason);
                    sendMap({{"status", "error"}, {"failure_message", reason}, {"is_tag", got.isTag}}, cancel);
                    // The sender gets its status here. The flag keeps the "finished" and
                    // "interrupted" branches from sending a second one, which the sender would
                    // take for the answer to its next command.
                    relayError = true;
                    chunks.close();
                    break;
                }
                case End::Stopped:
                    entry.setError("the file transfer process has been cancelled");
                    entry.setCancelled();
                    // ended leaves the command loop without reading the sender's status line; it
                    // is set wherever the exchange cannot be continued.
                    ended = true;
                    break;
                case End::NoLength:
                    entry.setError("failed to read chunk length");
                    entry.setCancelled();
                    ended = true;
                    break;
                case End::Dropped:
                    BLOG_PRINTF(BC_FT, BL_ERROR, "stream ended unexpectedly or thread cancelled\n");
                    if (cancelled()) {
                        sendMap({{"status", "cancelled"}}, cancel);
                        entry.setCancelled();
                    } else {
                        // A relay that went away is a failure, not a cancellation.
                        const std::string reason = EX_TR("The relay stream ended unexpectedly.");
                        sendMap({{"status", "error"}, {"failure_message", reason}}, cancel);
                        entry.setError(reason);
                    }
                    ended = true;
                    break;
                case End::WriteFailed:
                    BLOG_PRINTF(BC_FT, BL_ERROR, "error writing to file -- %s -- %d\n",
                                errnoText(got.writeError).c_str(), got.writeError);
                    // An error number and not a text: the sender turns it into words itself.
                    sendMap({{"status", "error"}, {"errno", std::to_string(got.writeError)}}, cancel);
                    entry.setError(errorText(got.writeError));
                    ended = true;
                    break;
                case End::Unexpected:
                    entry.setError("received unexpected chunk type");
                    ended = true;
                    break;
                case End::NoLine:
                    throw std::runtime_error("error reading relay error message");
                }
            } else {
                while (done < sourceSize) {
                    // Never asks for more than this file's share, because the next file follows on
                    // the same stream.
                    const size_t want = static_cast<size_t>(std::min<int64_t>(sourceSize - done, kChunk));
                    int n = 0;
                    try {
                        n = data->read(buffer.data(), want, cancel, true);
                    } catch (const std::exception& e) {
                        BLOG_PRINTF(BC_FT, BL_ERROR, "exception reading data stream: %s\n", e.what());
                        n = 0;
                    }
                    // Without a stop request ended stays false: the sender's status line, read
                    // below, tells whether it cancelled or failed.
                    if (n <= 0) {
                        BLOG_PRINTF(BC_FT, BL_ERROR, "stream ended unexpectedly\n");
                        if (cancelled()) {
                            sendMap({{"status", "cancelled"}}, cancel);
                            // Closing writes the trailer, which makes the file fit for a later
                            // resume; otherwise the file is removed.
                            if (keepPartial())
                                partial.close();
                            else
                                removePartial();
                            entry.setCancelled();
                            ended = true;
                        }
                        break;
                    }
                    // Bytes are counted even when the partial file could not be made. They are
                    // read and dropped so that the stream stands at the start of the next file.
                    done += n;
                    const int error =
                        refusal.empty() ? partial.writeAll(buffer.data(), static_cast<size_t>(n)) : 0;
                    if (error != 0) {
                        BLOG_PRINTF(BC_FT, BL_ERROR, "error writing to file -- %s -- %d\n", errnoText(error).c_str(),
                                    error);
                        sendMap({{"status", "error"}, {"errno", std::to_string(error)}}, cancel);
                        entry.setError(errorText(error));
                        ended = true;
                        break;
                    }
                    addTransferredBytes(static_cast<uint64_t>(n));
                }
            }
            if (ended)
                break;

            // One status word follows the data of a file. A missing one is fatal unless this side
            // was stopped, since the file's state would be unknown.
            if (!reader.readLine(line, 256, cancel)) {
                if (cancelled()) {
                    entry.setError("the file transfer process has been cancelled");
                    entry.setCancelled();
                    break;
                }
                throw std::runtime_error("error reading transfer status");
            }
            if (cancelled()) {
                entry.setError("the file transfer process has been cancelled");
                entry.setCancelled();
                break;
            }
            if (line == "cancelled" || line == "canceled") {
                BLOG_PRINTF(BC_FT, BL_NOTICE, "other side cancelled\n");
                removePartial();
                entry.setCancelled();
                break;
            }
            if (line == "cancelled-keep-partial" || line == "canceled-keep-partial") {
                BLOG_PRINTF(BC_FT, BL_NOTICE, "other side cancelled (keep-partial)\n");
                // The trailer is still set, so closing the file makes it ready to be resumed.
                partial.close();
                entry.setCancelled();
                break;
            }
            if (line == "interrupted") {
                // Only the relay sends it: the partial file goes and the
                // entry fails; the next command follows.
                partial.clearTrailer();
                removePartial();
                // After a relay error the guard has already removed the file, so the call above
                // did nothing, and the status was sent then.
                if (relayError)
                    continue;
                sendMap({{"status", "error"}, {"failure_message", EX_TR("The transfer was interrupted.")}}, cancel);
                entry.setError(EX_TR("The transfer was interrupted."));
                continue;
            }
            if (line == "finished") {
                if (relayError)
                    continue;
                if (!refusal.empty()) {
                    // The file's bytes were taken and dropped; now the sender is waiting for a
                    // status, so the reason goes out and the next file can follow.
                    sendMap({{"status", "error"}, {"failure_message", refusal}}, cancel);
                    entry.setError(refusal);
                    continue;
                }
                if (done < sourceSize) {
                    // Never moved into place short: the partial file keeps
                    // its trailer for a later resume.
                    partial.close();
                    const std::string reason = EX_TR("The file ended before its announced size.");
                    sendMap({{"status", "error"}, {"failure_message", reason}}, cancel);
                    entry.setError(reason);
                    break;
                }
                // From here on the file counts as complete, and no close on the ways out below may
                // add the trailer to it.
                partial.clearTrailer();
                // Only the file this writer wrote is moved into place: one
                // put at its partial file's name since (renamed there by
                // whoever may rename in the folder) is not.
                // The descriptor is held across the rename: what the rename
                // moved is this writer's file only if it stands at the
                // destination's name afterwards.
                struct stat written{};
                struct stat atName{};
                // If the descriptor cannot be examined, isWritten is false for any file and
                // nothing is installed. Device and inode are a sound comparison here because an
                // inode is not reused while a descriptor holds it.
                const bool known = ::fstat(partial.get(), &written) == 0;
                const auto isWritten = [&](const struct stat& st) {
                    return known && written.st_dev == st.st_dev && written.st_ino == st.st_ino;
                };
                const auto replaced = [&] {
                    const std::string reason = EX_TR("The partial file was replaced while it was received.");
                    BLOG_PRINTF(BC_FT, BL_WARNING, "not installing '%s': its partial file was replaced\n",
                                escapeControlBytes(dest).c_str());
                    entry.setError(reason);
                    sendMap({{"status", "error"}, {"failure_message", reason}}, cancel);
                };
                if (!(::fstatat(parent.get(), partialName.c_str(), &atName, AT_SYMLINK_NOFOLLOW) == 0 &&
                      isWritten(atName))) {
                    // The file found at the partial name is another one and is left alone; the one
                    // written here just loses its descriptor.
                    partial.close();
                    replaced();
                    continue;
                }
                // times[0] is the access time, times[1] the modification time, both in whole
                // seconds because the offer has no finer value. This comes after the last write,
                // which would change the time again, and before the rename, so the file appears
                // with its final time.
                if (preserve) {
                    struct timespec times[2];
                    times[0].tv_sec = sourceTime;
                    times[0].tv_nsec = 0;
                    times[1] = times[0];
                    ::futimens(partial.get(), times);
                }
                if (gBeforeInstall)
                    gBeforeInstall();
                // Renamed over the destination: it is never removed first.
                if (::renameat(parent.get(), partialName.c_str(), parent.get(), name.c_str()) != 0) {
                    // Saved first, since closing the file may change errno.
                    const int error = errno;
                    partial.close();
                    entry.setError(errorText(error));
                    sendMap({{"status", "rename error"}}, cancel);
                    break;
                }
                struct stat installed{};
                // The rename works on a name, and that name could have been given to another file
                // after the check above. Looking at the destination afterwards shows which file
                // was really moved.
                const bool ours =
                    ::fstatat(parent.get(), name.c_str(), &installed, AT_SYMLINK_NOFOLLOW) == 0 && isWritten(installed);
                partial.close();
                if (!ours) {
                    replaced();
                    continue;
                }
                // The rename took the partial name away, so for the engine the temporary file is
                // gone.
                engine->onTempFileDeleted(handle, partialPath);
                StringMap good{{"status", "good"}};
                // The tag the relay gave with its end is passed on, and the sender stores it with
                // its own entry.
                if (!field(entry.values, "is_tag").empty())
                    good["is_tag"] = field(entry.values, "is_tag");
                sendMap(good, cancel);
                entry.setFinished();
                continue;
            }
            if (line == "error") {
                // A second line with the reason follows. The sender closed the data stream before
                // it sent these lines, so no further file can come and the loop ends.
                std::string text;
                if (!reader.readLine(text, 256, cancel))
                    throw std::runtime_error("error reading strerr");
                entry.setError(text);
                partial.clearTrailer();
                removePartial();
                break;
            }
            throw std::runtime_error("internal error -- expected 'finished','cancelled' or 'error' but got something "
                                     "different -- stream probably out of sync");
        }
        // The outcome ends first, then the streams; control wraps stream_ and is released before
        // stream_ is closed.
        outcome.reset();
        data.reset();
        control.reset();
        stream_->close();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception -- %s\n", e.what());
        // As in the sending thread: a reset ends an existing outcome, and without one the engine
        // is told here, so the end is reported once.
        const bool had = outcome.has_value();
        outcome.reset();
        if (!had && engine != nullptr)
            engine->onDownloadTransferEnded(handle, "finished", true);
        stream_->close();
    }
}

}  // namespace FileTransferService2
