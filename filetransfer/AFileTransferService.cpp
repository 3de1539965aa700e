/*
 * Keeps the state behind file transfers: a listen thread started on a stream listener, the list of
 * transfer threads, and a registry of handles through which other threads query, cancel or answer
 * them. Access rests on two tables of secrets, anonymous shares and security tokens; a token's
 * paths are resolved when it is made and matched again by admitPath. Directory trees are walked
 * through descriptors into a flat list, from which path pairs are built. lock_ guards the tables
 * and threadLock_ a single thread's state; where both are held, lock_ is taken first. Constructors
 * start listening and shutdown ends it.
 */
#include "filetransfer/AFileTransferService.h"

#include <atomic>
#include <cinttypes>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <stdexcept>

#include "logging/blog.h"
#include "misc/util/CDir.h"
#include "misc/util/clocks.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "router/CStream.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "security/crypto.h"

#include <openssl/crypto.h>

namespace FileTransferService2 {

// Expiry times are counted on the monotonic clock, so a change of the wall clock neither prolongs
// nor ends a share or a token. The values mean nothing outside the running system and must not be
// stored or sent.
static int64_t nowSec() { return clocks::monotonicSec().value(); }

namespace {

// A secret's entry in its table. Every stored key is compared in full and
// in constant time, so the time a look-up takes says nothing about how
// much of a guess was right (an ordered search stops at the first byte
// that differs).
template <typename Table>
typename Table::iterator findSecret(Table& table, const std::string& secret)
{
    // The loop does not break at a hit, so the position of the entry does not show in the time
    // either. The lengths are compared first because CRYPTO_memcmp reads the same number of bytes
    // from both sides. An empty table gives end().
    auto found = table.end();
    for (auto it = table.begin(); it != table.end(); ++it) {
        if (it->first.size() == secret.size() &&
            CRYPTO_memcmp(it->first.data(), secret.data(), secret.size()) == 0)
            found = it;
    }
    return found;
}

// Passes each call on to a message router cluster. Only a reference is kept, so the cluster has to
// outlive this object and the service that owns it.
class ClusterStreams : public EngineStreams {
public:
    explicit ClusterStreams(mrs::CMessageRouterCluster& cluster) : cluster_(cluster) {}
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t handlerID) override
    {
        return cluster_.createStreamListener(handlerID);
    }
    std::shared_ptr<mrs::CStreamListener> createStreamListenerForNode(uint32_t nodeID) override
    {
        return cluster_.createStreamListenerForNode(nodeID, 0);
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& address, int timeoutMs) override
    {
        return cluster_.createStream(address, timeoutMs);
    }
    std::string getSessionValue(uint32_t nodeID, const std::string& key) override
    {
        return cluster_.getSessionValue(nodeID, key);
    }
    std::shared_ptr<mrs::CMailbox> createMailbox(uint32_t nodeID) override { return cluster_.createMailbox(nodeID); }

private:
    mrs::CMessageRouterCluster& cluster_;
};

// Serves the same interface from a single stream factory, where nodes play no part: node numbers
// are ignored, and createStreamListenerForNode is left to the base class. The factory is held by
// reference and has to outlive this object.
class RouterStreams : public EngineStreams {
public:
    explicit RouterStreams(mrs::IStreamFactory& router) : router_(router) {}
    std::shared_ptr<mrs::CStreamListener> createStreamListener(uint32_t handlerID) override
    {
        return router_.createStreamListener(handlerID);
    }
    std::shared_ptr<mrs::CStream> createStream(const mrs::RAddress& address, int timeoutMs) override
    {
        return router_.createStream(address, timeoutMs);
    }
    // There is no session to ask here, so a caller gets an empty string for any key and has to
    // cope with that.
    std::string getSessionValue(uint32_t, const std::string&) override { return std::string(); }
    std::shared_ptr<mrs::CMailbox> createMailbox(uint32_t) override
    {
        // Mailboxes are not part of IStreamFactory. They can be had only if the factory is in fact
        // a CMessageRouter; with any other factory the caller receives a null pointer.
        auto* router = dynamic_cast<mrs::CMessageRouter*>(&router_);
        return router ? router->createMailbox() : nullptr;
    }

private:
    mrs::IStreamFactory& router_;
};

std::string joinForLog(const std::vector<std::string>& paths) { return joinEscaped(paths, ';'); }

// Atomic because services may be constructed on several threads at once; each one draws its own
// instance number, starting at 1.
std::atomic<uint64_t> gNextInstance{1};

}  // namespace

std::unique_ptr<EngineStreams> clusterStreams(mrs::CMessageRouterCluster& cluster)
{
    return std::make_unique<ClusterStreams>(cluster);
}

std::unique_ptr<EngineStreams> routerStreams(mrs::IStreamFactory& router)
{
    return std::make_unique<RouterStreams>(router);
}

AFileTransferService::AFileTransferService(mrs::CMessageRouterCluster& cluster, std::shared_ptr<PlatformFactory> paths)
    : instance_(gNextInstance.fetch_add(1))
    , streams_(clusterStreams(cluster))
    , paths_(std::move(paths))
{
    startListening();
}

AFileTransferService::AFileTransferService(std::unique_ptr<EngineStreams> streams,
                                           std::shared_ptr<PlatformFactory> paths)
    : instance_(gNextInstance.fetch_add(1))
    , streams_(std::move(streams))
    , paths_(std::move(paths))
{
    startListening();
}

// Last step of both constructors. Without streams or without a listener it throws, so no service
// object comes into being that cannot listen. The listener and its address are set before the
// thread starts, so that they are in place when it first runs.
void AFileTransferService::startListening()
{
    listener_ = streams_ ? streams_->createStreamListener(0) : nullptr;
    if (!listener_)
        throw std::runtime_error("error creating stream listener for file transfer service");
    listenerAddress_ = listener_->getAddress();
    listenThread_ = std::make_unique<CListenThread>(this);
    listenThread_->start(kThreadStackSize);
}

AFileTransferService::~AFileTransferService()
{
    shutdown();
}

// ---- event operations --------------------------------------------------------
void AFileTransferService::onUploadTransferStarted(int32_t, const std::vector<std::string>&) {}
void AFileTransferService::onUploadFileStarted(int32_t) {}
// Returning false says that nobody was asked. waitForOverwriteAnswer then returns 2 at once
// instead of waiting. An override that returns true must see to it that answerOverwritePrompt is
// called later for the same handle.
bool AFileTransferService::onUploadOverwritePrompt(int32_t, const std::string&, const std::string&,
                                                   const std::string&, const std::string&)
{
    return false;
}
void AFileTransferService::onUploadFileEnded(int32_t, const std::string&, const StringMap&, const std::string&) {}
void AFileTransferService::onUploadTransferEnded(int32_t, const std::string&, bool) {}
void AFileTransferService::onDownloadTransferStarted(int32_t, const std::vector<std::string>&,
                                                     const std::vector<std::string>&)
{
}
void AFileTransferService::onDownloadFileStarted(int32_t) {}
bool AFileTransferService::onDownloadOverwritePrompt(int32_t, const std::string&, const std::string&,
                                                     const std::string&, const std::string&)
{
    return false;
}
void AFileTransferService::onDownloadFileEnded(int32_t, const std::string&, const StringMap&, const std::string&) {}
void AFileTransferService::onDownloadTransferEnded(int32_t, const std::string&, bool) {}
void AFileTransferService::onTempFileCreated(int32_t, const std::string&) {}
void AFileTransferService::onTempFileDeleted(int32_t, const std::string&) {}
void AFileTransferService::onDeleteOperationStarted(int32_t, const std::vector<std::string>&) {}
void AFileTransferService::onFileDeleted(int32_t, const std::string&) {}
void AFileTransferService::onDeleteOperationEnded(int32_t, const std::string&, bool) {}
void AFileTransferService::onDirectoryListingStarted(int32_t, const std::string&, uint32_t) {}
void AFileTransferService::onDirectoryListingEntries(int32_t, const std::vector<std::string>&, uint32_t, uint32_t) {}
void AFileTransferService::onDirectoryListingEnded(int32_t, const std::string&, const std::string&) {}

std::vector<std::pair<std::string, CPath>> AFileTransferService::specialFolders()
{
    return CDir("", 0, "/").getSpecialFolders();
}

void AFileTransferService::transferThreadCreated(ATransferThread*) {}

// ---- anonymous shares --------------------------------------------------------------
namespace {

// The paths a share keeps: one holding a NUL is refused.
std::vector<std::string> pathsToShare(const std::vector<std::string>& files)
{
    std::vector<std::string> kept;
    for (const auto& file : files)
        if (!refusedForNul(file, "share"))
            kept.push_back(file);
    return kept;
}

}  // namespace

// Makes up a token and files the paths under it. A lifetime of 0 is stored as expiry 0, which
// means the share never runs out. Otherwise, with the clock at 1000 and a lifetime of 60, expiry
// is 1060; the share is still found at 1060 and counts as expired from 1061 on. The paths are kept
// as given, without being resolved.
std::string AFileTransferService::shareFilesAnonymously(const std::vector<std::string>& files,
                                                        uint32_t lifetimeSeconds)
{
    BLOG_TRACE(BC_FT, BL_DBG1);
    CMutexLocker locker(lock_);
    purgeExpiredAnonymousShares();
    const std::string token = makeRandomPart();
    AnonymousShare& share = anonymousShares_[token];
    share.paths = pathsToShare(files);
    share.expiry = lifetimeSeconds != 0 ? nowSec() + static_cast<int64_t>(lifetimeSeconds) : 0;
    return token;
}

std::string AFileTransferService::shareFilesAnonymouslyWithToken(const std::vector<std::string>& files,
                                                                 const std::string& token, uint32_t lifetimeSeconds)
{
    BLOG_TRACE(BC_FT, BL_DBG1);
    // The token itself never reaches a log line.
    if (blogEnabled(BC_FT, BL_DBG1)) {
        blogPrintf(BC_FT, BL_DBG1, "sharing anonymous with token [***] for %us\n", lifetimeSeconds);
        for (const auto& file : files)
            blogPrintf(BC_FT, BL_DBG1, "\t%s\n", file.c_str());
    }
    CMutexLocker locker(lock_);
    purgeExpiredAnonymousShares();
    // operator[] creates the entry or finds the present one, so sharing again under a token in use
    // replaces both its paths and its expiry rather than adding to them.
    AnonymousShare& share = anonymousShares_[token];
    share.paths = pathsToShare(files);
    share.expiry = lifetimeSeconds != 0 ? nowSec() + static_cast<int64_t>(lifetimeSeconds) : 0;
    return token;
}

// Drops the shares whose time has passed and leaves those with expiry 0. Both share methods call
// this while they already hold lock_, so lock_ has to be a mutex that its owner can take again.
void AFileTransferService::purgeExpiredAnonymousShares()
{
    // One pass: a rescan from the first entry after every removal made a
    // purge of n expired shares cost n passes over the table.
    CMutexLocker locker(lock_);
    const int64_t now = nowSec();
    for (auto it = anonymousShares_.begin(); it != anonymousShares_.end();)
        it = it->second.expiry > 0 && it->second.expiry < now ? anonymousShares_.erase(it) : std::next(it);
}

size_t AFileTransferService::anonymousShareCount()
{
    CMutexLocker locker(lock_);
    return anonymousShares_.size();
}

// ---- shutdown ------------------------------------------------------------------
void AFileTransferService::shutdown()
{
    // A null listenThread_ means that shutdown has already run, so the destructor may follow an
    // explicit call without doing the work twice.
    if (!listenThread_)
        return;
    listenThread_->setStop(true);
    std::vector<std::unique_ptr<ATransferThread>> threads;
    try {
        {
            CMutexLocker locker(lock_);
            for (auto& thread : threads_) {
                // A transfer ended by shutdown does not keep its partial file, whatever an earlier
                // cancelTransfer asked for. The broadcast wakes a thread that waits for an
                // overwrite answer or an acknowledgement, so it sees the stop without sitting out
                // its timed wait.
                thread->keepPartial_.store(false);
                thread->requestStop();
                CMutexLocker threadLocker(thread->threadLock_);
                thread->wakeUp_.broadcast();
            }
        }
        listenThread_.reset();
        // The list is taken out under the lock; the threads are destroyed
        // without it, since a stopping body may still call into the engine.
        {
            CMutexLocker locker(lock_);
            threads.swap(threads_);
        }
        // Signalled a second time because a thread may have joined the list between the first pass
        // and the end of the listen thread.
        for (auto& thread : threads) {
            thread->keepPartial_.store(false);
            thread->requestStop();
            {
                // The inner block matters: threadLock_ belongs to the thread object and has to be
                // released before reset() destroys that object.
                CMutexLocker threadLocker(thread->threadLock_);
                thread->wakeUp_.broadcast();
            }
            thread.reset();
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "%s -- exception -- %s\n", "shutdown", e.what());
    }
    // Repeated for the case that an exception cut the sequence above short. After a normal run
    // these members are already empty and the calls do nothing.
    listenThread_.reset();
    threads.clear();
    CMutexLocker locker(lock_);
    threads_.clear();
}

// ---- registry --------------------------------------------------------------------
int32_t AFileTransferService::registerTransferThread(ATransferThread* thread)
{
    CMutexLocker locker(lock_);
    const int32_t handle = nextHandle_++;
    registry_[handle] = thread;
    thread->handle_.store(handle);
    return handle;
}

// Besides removing the entry, this tells the thread to stop and to drop its partial file. It is
// all done under lock_, so a method that found the thread in the registry has finished with the
// pointer before the entry disappears. An unknown handle is ignored, so a second call does no
// harm.
void AFileTransferService::unregisterTransferThread(int32_t handle)
{
    CMutexLocker locker(lock_);
    auto it = registry_.find(handle);
    if (it == registry_.end())
        return;
    ATransferThread* thread = it->second;
    thread->requestStop();
    thread->keepPartial_.store(false);
    {
        CMutexLocker threadLocker(thread->threadLock_);
        thread->wakeUp_.broadcast();
    }
    registry_.erase(it);
}

// Copies the state and adds the current rate, both under threadLock_, so the two belong to the
// same moment. For an unknown handle it returns false and leaves out as it was.
bool AFileTransferService::getTransferInfo(int32_t handle, RTransferInfo& out)
{
    CMutexLocker locker(lock_);
    auto it = registry_.find(handle);
    if (it == registry_.end())
        return false;
    CMutexLocker threadLocker(it->second->threadLock_);
    out = it->second->info_;
    out.transferRate = it->second->currentRate();
    return true;
}

// Only asks for the stop and returns without waiting for the thread to end. keepPartial replaces
// whatever was set before. The broadcast lets a thread blocked in a prompt or a listing notice the
// request promptly.
void AFileTransferService::cancelTransfer(int32_t handle, bool keepPartial)
{
    CMutexLocker locker(lock_);
    auto it = registry_.find(handle);
    if (it == registry_.end())
        return;
    it->second->requestStop();
    it->second->keepPartial_.store(keepPartial);
    CMutexLocker threadLocker(it->second->threadLock_);
    it->second->wakeUp_.broadcast();
}

// Blocks the calling thread until an answer is there or it is told to stop. 0 stands for no answer
// yet, so a caller that gets 0 back knows the wait ended through a stop. It has to run on an
// AThread, as the stop flag is read from the current thread.
int32_t AFileTransferService::waitForOverwriteAnswer(ATransferThread* thread, bool prompted)
{
    if (!prompted)
        return 2;
    AThread* self = AThread::currentThread();
    CMutexLocker threadLocker(thread->threadLock_);
    while (true) {
        if (thread->overwriteAnswer_ != 0)
            return thread->overwriteAnswer_;
        if (self->isStopping())
            return thread->overwriteAnswer_;
        // The wait is timed so that a stop request that comes without a broadcast is still noticed
        // at the next turn of the loop.
        thread->wakeUp_.wait(thread->threadLock_, 500);
    }
}

int32_t AFileTransferService::waitForUploadOverwriteAnswer(ATransferThread* thread, int32_t handle,
                                                           const std::string& localPath,
                                                           const std::string& remoteName,
                                                           const std::string& remoteSize,
                                                           const std::string& remoteDate)
{
    {
        // The old answer is cleared before the prompt goes out, not after. Otherwise a quick
        // answer, given while the prompt operation is still running, would be wiped and the wait
        // would go on. The lock is released again before the prompt, so that answerOverwritePrompt
        // can take it.
        CMutexLocker threadLocker(thread->threadLock_);
        thread->overwriteAnswer_ = 0;
    }
    return waitForOverwriteAnswer(thread, onUploadOverwritePrompt(handle, localPath, remoteName, remoteSize, remoteDate));
}

int32_t AFileTransferService::waitForDownloadOverwriteAnswer(ATransferThread* thread, int32_t handle,
                                                             const std::string& localPath,
                                                             const std::string& remoteName,
                                                             const std::string& remoteSize,
                                                             const std::string& remoteDate)
{
    {
        // Cleared ahead of the prompt for the same reason as in the upload case: an answer to an
        // earlier file must not count for this one, and an early answer to this one must not be
        // lost.
        CMutexLocker threadLocker(thread->threadLock_);
        thread->overwriteAnswer_ = 0;
    }
    return waitForOverwriteAnswer(thread,
                                  onDownloadOverwritePrompt(handle, localPath, remoteName, remoteSize, remoteDate));
}

// Stores the answer and wakes the waiting transfer. An answer of 0 reads as none, so it leaves the
// transfer waiting. If the handle is no longer registered, the answer is dropped.
void AFileTransferService::answerOverwritePrompt(int32_t handle, int32_t answer)
{
    CMutexLocker locker(lock_);
    auto it = registry_.find(handle);
    if (it == registry_.end())
        return;
    CMutexLocker threadLocker(it->second->threadLock_);
    it->second->overwriteAnswer_ = answer;
    it->second->wakeUp_.broadcast();
}

// Hands over one batch of a listing and, if wait is set, blocks until nothing is left to
// acknowledge. Batches sent without waiting add to the count as well: after three of those, a
// fourth with wait set brings it to 4 and needs four acknowledgements before it returns. A stop of
// the current thread also ends the wait.
void AFileTransferService::deliverListingEntries(ATransferThread* thread, int32_t handle, bool wait,
                                                 const std::vector<std::string>& entries, uint32_t total,
                                                 uint32_t soFar)
{
    thread->pendingAcks_.fetch_add(1);
    onDirectoryListingEntries(handle, entries, total, soFar);
    if (!wait)
        return;
    AThread* self = AThread::currentThread();
    CMutexLocker threadLocker(thread->threadLock_);
    while (thread->pendingAcks_.load() > 0 && !self->isStopping())
        thread->wakeUp_.wait(thread->threadLock_, 500);
}

void AFileTransferService::acknowledgeListingEntries(int32_t handle)
{
    CMutexLocker locker(lock_);
    auto it = registry_.find(handle);
    if (it == registry_.end())
        return;
    CMutexLocker threadLocker(it->second->threadLock_);
    // Lowered while threadLock_ is held, because the waiter checks the count under the same lock.
    // Without it, the broadcast could fall between its check and its wait and be missed until the
    // wait timed out.
    it->second->pendingAcks_.fetch_sub(1);
    it->second->wakeUp_.broadcast();
}

size_t AFileTransferService::threadListSize()
{
    CMutexLocker locker(lock_);
    return threads_.size();
}

size_t AFileTransferService::registrySize()
{
    CMutexLocker locker(lock_);
    return registry_.size();
}

// Moves the threads that no longer run out of the list and destroys them. Not running is taken to
// mean finished, so a thread has to be running by the time another thread can see it in threads_.
void AFileTransferService::reapFinishedThreads()
{
    std::vector<std::unique_ptr<ATransferThread>> finished;
    {
        CMutexLocker locker(lock_);
        for (auto it = threads_.begin(); it != threads_.end();) {
            if (!(*it)->isRunning()) {
                finished.push_back(std::move(*it));
                it = threads_.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Destroyed outside the lock: their destructors unregister through it.
    finished.clear();
}

// Starts a request thread unless kMaxRequestThreads of them are running already. Other kinds of
// transfer thread and request threads that have ended do not count. Ownership passes in either
// way: on false the thread is destroyed without having been started.
bool AFileTransferService::addRequestThread(std::unique_ptr<CHandleRequestThread> thread)
{
    CMutexLocker locker(lock_);
    size_t requests = 0;
    for (const auto& t : threads_)
        if (dynamic_cast<CHandleRequestThread*>(t.get()) != nullptr && t->isRunning())
            ++requests;
    if (requests >= kMaxRequestThreads)
        return false;
    // Started and listed under the one lock, so that reapFinishedThreads cannot come upon it
    // before it runs and the count above stays right for the next caller.
    thread->start(kThreadStackSize);
    threads_.push_back(std::move(thread));
    return true;
}

void AFileTransferService::addThread(std::unique_ptr<ATransferThread> thread)
{
    CMutexLocker locker(lock_);
    threads_.push_back(std::move(thread));
}

// Copies the share into out, so the caller can work with it after the lock is gone. False with
// expired set means the token was known but its time had passed; this is reported only until the
// next purge removes the entry, after which the token is simply unknown.
bool AFileTransferService::lookUpAnonymousShare(const std::string& token, AnonymousShare& out, bool& expired)
{
    CMutexLocker locker(lock_);
    expired = false;
    auto it = findSecret(anonymousShares_, token);
    if (it == anonymousShares_.end())
        return false;
    if (it->second.expiry >= 1 && it->second.expiry < nowSec()) {
        expired = true;
        return false;
    }
    out = it->second;
    return true;
}

namespace {

// What a shared path is, looked at with no link in it: a directory keeps
// its own identity, anything else its directory's.
bool resolveSharedRoot(const std::string& real, SharedRoot& out)
{
    UniqueFd fd = openWithoutLinks(real, O_PATH);
    struct stat st {};
    if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
        return false;
    out.directory = S_ISDIR(st.st_mode);
    // The text and the kind have to agree: a directory's path ends in a slash, any other path does
    // not. admitPath builds on this when it compares prefixes. real must not be empty, as its last
    // character is read.
    if (out.directory != (real.back() == '/'))
        return false;
    if (!out.directory) {
        // The file's identity has to be taken here, because st is filled again for the directory
        // below. For "/srv/a.txt" the last slash is at index 4, so the directory opened next is
        // "/srv/" and its identity ends up in id.
        out.file = DirectoryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
        fd = openWithoutLinks(real.substr(0, real.rfind('/') + 1), O_PATH | O_DIRECTORY);
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0)
            return false;
    }
    out.id = DirectoryId{static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino)};
    return true;
}

}  // namespace

namespace {

// Whether path (its links followed) names a directory, asked of what the
// kernel already knows of it: an inode's type never changes, and a file
// system that does not answer (a FUSE server, a network mount gone) must
// not hold an admission.
bool namesDirectory(const std::string& path)
{
    struct statx known {};
    if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, STATX_TYPE, &known) == 0)
        return S_ISDIR(known.stx_mode);
    // ENOSYS comes from a kernel without statx, and some sandboxes answer a blocked system call
    // with EPERM. Only in these cases is the ordinary stat tried; any other error means that the
    // path names no directory that can be reached.
    if (errno != ENOSYS && errno != EPERM)
        return false;
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// ---- tokens ------------------------------------------------------------------------
std::string AFileTransferService::makeRandomPart()
{
    uint64_t value = 0;
    crypto::rand::getEngine().fill(&value, sizeof value);
    char text[32];
    std::snprintf(text, sizeof text, "%020" PRIu64, value);
    return text;
}

// Creates a record of rights and resolved paths and returns the token that stands for it. An empty
// string means refusal: a lifetime below 1, or no paths for a token that grants neither download
// nor upload. A path that cannot be used is left out without failing the call, so a token may
// cover fewer paths than were asked for.
std::string AFileTransferService::createSecurityToken(bool download, bool upload, bool remove,
                                                      const std::vector<std::string>& paths,
                                                      int64_t lifetimeSeconds)
{
    BLOG_TRACE(BC_FT, BL_DBG1);
    if (lifetimeSeconds < 1)
        return std::string();
    std::string prefix;
    // The prefix spells out the rights, for instance "dl:" for download and delete. It is part of
    // the key, but verifySecurityToken decides by the flags in the record and never reads it.
    if (download || upload) {
        if (download)
            prefix += 'd';
        if (upload)
            prefix += 'u';
        if (remove)
            prefix += 'l';
        prefix += ':';
    } else {
        if (paths.empty())
            return std::string();
        if (remove)
            prefix = "l:";
    }
    const std::string token = prefix + makeRandomPart();
    SecurityToken record;
    record.expiry = nowSec() + lifetimeSeconds;
    record.download = download;
    record.upload = upload;
    record.remove = remove;
    for (const auto& path : paths) {
        if (refusedForNul(path, "share"))
            continue;
        SharedRoot root;
        // An empty path shares everything. It is stored as the empty text, which admitPath
        // recognizes, together with the identity of "/".
        if (path.empty()) {
            if (!resolveSharedRoot("/", root))
                continue;
            record.paths.push_back(path);
            record.roots.push_back(root);
            continue;
        }
        CPath p(path, CPath::kFollowLinks, "/");
        if (!p.exists())
            continue;
        if (!p.isAbsolute()) {
            BLOG_PRINTF(BC_FT, BL_WARNING, "ignoring path to be shared because it is not absolute: '%s'\n",
                        path.c_str());
            continue;
        }
        const std::string real = p.getRealPath(p.isDir());
        if (!real.empty() && resolveSharedRoot(real, root)) {
            // paths and roots are filled in step: entry i of one belongs to entry i of the other,
            // and admitPath reads them by the same index.
            record.paths.push_back(real);
            record.roots.push_back(root);
        }
    }
    // Taken only now, so that the file system look-ups above do not hold up other users of the
    // tables. Expired tokens are cleared out here and nowhere else in this code.
    CMutexLocker locker(lock_);
    const int64_t now = nowSec();
    for (auto it = tokens_.begin(); it != tokens_.end();)
        it = it->second.expiry <= now ? tokens_.erase(it) : std::next(it);
    // The token itself never reaches a log line.
    BLOG_PRINTF(BC_FT, BL_DBG1, "generated FT security token [***] (%d, %d, %d, [%s], %d)\n", download ? 1 : 0,
                upload ? 1 : 0, remove ? 1 : 0, joinForLog(paths).c_str(), static_cast<int>(lifetimeSeconds));
    tokens_[token] = std::move(record);
    return token;
}

// Checks the token's life and its rights, not any path; admitPath does that. All rights asked for
// must be granted, and with none asked for any live token passes.
bool AFileTransferService::verifySecurityToken(const std::string& token, bool needDownload, bool needUpload,
                                               bool needDelete)
{
    CMutexLocker locker(lock_);
    auto it = findSecret(tokens_, token);
    if (it == tokens_.end()) {
        BLOG_PRINTF(BC_FT, BL_DBG1, "token not found -- [***]\n");
        return false;
    }
    // A token ends at its expiry, not after it: made at 1000 for 60 seconds, it is good up to 1059
    // and refused at 1060. An anonymous share with the same numbers would still be found at 1060.
    if (nowSec() >= it->second.expiry) {
        BLOG_PRINTF(BC_FT, BL_DBG1, "token too old -- [***]\n");
        return false;
    }
    if ((needDownload && !it->second.download) || (needUpload && !it->second.upload))
        return false;
    if (needDelete)
        return it->second.remove;
    return true;
}

// Returns a copy of the record without looking at its expiry or rights; a caller who needs a live
// token has to check these itself.
bool AFileTransferService::findToken(const std::string& token, SecurityToken& out)
{
    CMutexLocker locker(lock_);
    auto it = findSecret(tokens_, token);
    if (it == tokens_.end())
        return false;
    out = it->second;
    return true;
}

// Decides whether a path lies within what the token shares and says how to open it: a root
// directory plus a name relative to it. The path is resolved through its links first, so a link
// inside a share that leads out of it is judged by its target. The first share that fits decides.
// An Admission returned without being filled in is the refusal.
Admission AFileTransferService::admitPath(const std::string& token, const std::string& path)
{
    Admission admission;
    if (refusedForNul(path, "admission"))
        return admission;
    // Resolved before the lock is taken: a file system that is slow to
    // answer holds this request alone.
    const std::string real =
        path.empty() ? std::string() : CPath(path, CPath::kFollowLinks, "/").getRealPath(namesDirectory(path));
    CMutexLocker locker(lock_);
    auto it = findSecret(tokens_, token);
    if (it == tokens_.end() || nowSec() >= it->second.expiry)
        return admission;
    const SecurityToken& record = it->second;
    for (size_t i = 0; i < record.paths.size() && i < record.roots.size(); ++i) {
        const std::string& shared = record.paths[i];
        const SharedRoot& kept = record.roots[i];
        // Used beneath the directory the share was resolved to, whatever
        // its text names by then.
        const auto pinned = [&] {
            // The identity stored here is that of the root directory. For a shared file it is
            // therefore the directory that holds it, while the file's own identity goes into
            // fileId.
            admission.pinned = true;
            admission.rootId = kept.id;
            return admission;
        };
        if (shared.empty()) {
            if (!makeAdmission("/", real, admission)) {
                // Everything is admitted, also what does not resolve: the
                // given text is then opened beneath "/" and fails there on
                // its own (never "/" itself in its place).
                std::string given = path;
                // All leading slashes are cut, so that the rest is relative to the root: "//tmp/x"
                // becomes "tmp/x".
                while (!given.empty() && given[0] == '/')
                    given.erase(0, 1);
                admission.admitted = true;
                admission.root = "/";
                admission.relative = given;
            }
            return pinned();
        }
        if (kept.directory) {
            // The shared text ends in a slash, which makes the comparison stop at a whole name:
            // "/srv/a/" covers "/srv/a/x" but not "/srv/ab". The shared directory itself fits only
            // if its resolved text carries the slash too.
            if (!real.empty() && real.compare(0, shared.size(), shared) == 0) {
                makeAdmission(shared, real, admission);
                return pinned();
            }
        } else if (!real.empty() && real == shared) {
            // A shared file: its directory is the root, the name below it.
            const size_t slash = shared.rfind('/');
            // For the share "/srv/a.txt" the root becomes "/srv/" and the relative name "a.txt".
            // fileOnly marks that nothing else in that directory is admitted, and fileId tells
            // which file the name stood for when it was shared.
            admission.admitted = true;
            admission.root = shared.substr(0, slash + 1);
            admission.relative = shared.substr(slash + 1);
            admission.fileOnly = true;
            admission.fileIdKnown = true;
            admission.fileId = kept.file;
            return pinned();
        }
    }
    return admission;
}

// Admits a directory entry rather than what it leads to: the parent is resolved, the last name is
// not, so a link is treated as the link itself. The result gives the parent directory in the
// Admission and the entry in name. On refusal name is empty.
Admission AFileTransferService::admitEntry(const std::string& token, const std::string& path, std::string& name)
{
    name.clear();
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/')
        trimmed.pop_back();
    if (trimmed.empty() || trimmed[0] != '/' || refusedForNul(trimmed, "admission"))
        return Admission();
    const size_t slash = trimmed.rfind('/');
    const std::string last = trimmed.substr(slash + 1);
    // These names stand for a directory seen from inside, not for an entry in its parent, so no
    // parent and name could be given for them.
    if (last == "." || last == "..")
        return Admission();
    if (!last.empty()) {
        // The normal case: for "/srv/a/b" the path "/srv/a" has to be admitted, and name becomes
        // "b". For "/x" the slash is at index 0 and the parent is "/" itself.
        Admission parent = admitPath(token, slash == 0 ? std::string("/") : trimmed.substr(0, slash));
        // Nothing lies below a shared file, whatever stands at its name.
        if (parent.admitted && parent.fileOnly)
            return Admission();
        if (parent.admitted) {
            name = last;
            return parent;
        }
    }
    // Reached when the parent is not shared but the path itself may be, or when the path is "/".
    // The resolved text has to equal the given one, so a path that goes through a link anywhere is
    // refused here.
    Admission self = admitPath(token, trimmed);
    std::string real = self.root + self.relative;
    while (real.size() > 1 && real.back() == '/')
        real.pop_back();
    if (!self.admitted || real != trimmed)
        return Admission();
    // Splits the last name off the relative part: "x/y" gives name "y" beneath "x", and a plain
    // "a.txt" gives that name with an empty relative part. If nothing is left, the path is the
    // root of the share, which is named "." within itself.
    const size_t split = self.relative.rfind('/');
    name = split == std::string::npos ? self.relative : self.relative.substr(split + 1);
    self.relative = split == std::string::npos ? std::string() : self.relative.substr(0, split);
    if (name.empty())
        name = ".";
    return self;
}

bool AFileTransferService::isPathAllowedByToken(const std::string& token, const std::string& path)
{
    return admitPath(token, path).admitted;
}

void AFileTransferService::collectFiles(const std::string& root, const std::string& path,
                                        std::vector<std::pair<std::string, std::string>>& out, bool directoriesLast)
{
    // The last name is looked at in its directory without following it.
    std::string clean = path;
    while (clean.size() > 1 && clean.back() == '/')
        clean.pop_back();
    // "/a/b/" is trimmed to "/a/b" and gives directory "/a/" with name "b"; a bare "b" gives "."
    // and "b"; "/" has no parent and is looked at as "." within itself.
    const size_t slash = clean.rfind('/');
    const std::string directory = slash == std::string::npos ? "." : clean.substr(0, slash + 1);
    const std::string name = clean == "/" ? "." : clean.substr(slash == std::string::npos ? 0 : slash + 1);
    UniqueFd dir(::open(clean == "/" ? "/" : directory.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    collectBeneath(dir.get(), name, root, path, out, directoriesLast);
}

// Tells whether a folder at this path can be walked: the path, a slash if it lacks one, and the
// longest possible name must fit the bound. With a NAME_MAX of 255, "/a" and "/a/" both come to
// 258.
bool AFileTransferService::walksBelow(const std::string& path)
{
    const size_t separator = path.empty() || path.back() != '/' ? 1 : 0;
    return path.size() + separator + NAME_MAX <= kMaxWalkedPath;
}

namespace {

// A level of a walk, entered for as long as it lives.
struct WalkLevel {
    explicit WalkLevel(WalkSlot& slot) : slot(slot) { slot.enter(); }
    ~WalkLevel() { slot.leave(); }
    // A copy would leave the slot a second time for a single enter and upset its count.
    WalkLevel(const WalkLevel&) = delete;
    WalkLevel& operator=(const WalkLevel&) = delete;
    WalkSlot& slot;
};

// One text for the path of where the walk is, grown and cut as it goes;
// each entry keeps only its own name.
struct Walk {
    std::vector<WalkedEntry>& out;
    const std::function<bool()>& stopped;
    WalkSlot& slot;
    std::string path;
    // Once set, each level breaks out of its loop, so the whole recursion unwinds. The entries
    // found until then stay in out.
    bool stop = false;

    // The entry `name` in dirFd, its status st, its path the walk's.
    void level(int dirFd, size_t folder, const char* name, bool slash, const struct stat& st, int depth)
    {
        WalkedEntry entry{folder, name, slash, 0, st.st_mode, static_cast<int64_t>(st.st_size)};
        // Links end up here too, as the status was taken without following them; so does an entry
        // whose status could not be read, with mode 0 and size 0.
        if (!S_ISDIR(st.st_mode)) {
            out.push_back(std::move(entry));
            return;
        }
        // A tree as deep, or with names as long, as a local user cares to
        // make it must neither end the process nor fill its memory: at the
        // bounds a folder is named, never walked.
        if (depth >= AFileTransferService::kMaxWalkDepth) {
            entry.fault = AFileTransferService::kWalkTooDeep;
            out.push_back(std::move(entry));
            return;
        }
        if (!AFileTransferService::walksBelow(path)) {
            entry.fault = AFileTransferService::kWalkTooLong;
            out.push_back(std::move(entry));
            return;
        }
        // Asked once per folder, before it is opened. The folder at which the walk stops is not
        // recorded. An empty function means that the walk cannot be stopped.
        if (stopped && stopped()) {
            stop = true;
            return;
        }
        // The level's descriptor counts against the walks' bound from
        // before its open until after its close.
        const WalkLevel inLevel(slot);
        // O_NOFOLLOW makes the open fail if the folder has been replaced by a link since its
        // status was read. The level above has to stay declared ahead of fd and dir, since objects
        // are destroyed in reverse order.
        UniqueFd fd(::openat(dirFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::unique_ptr<DIR, int (*)(DIR*)> dir(fd.valid() ? ::fdopendir(fd.get()) : nullptr, &::closedir);
        // The fault must not be 0, since 0 marks a folder that was walked; EIO fills in when errno
        // says nothing.
        if (!dir) {
            // Not left out: whoever reads the walk learns it is not whole.
            entry.fault = errno != 0 ? errno : EIO;
            out.push_back(std::move(entry));
            return;
        }
        // On success fdopendir has taken over the descriptor and closedir will close it, so fd has
        // to let go of it. Before this point fd still owns it and closes it on failure.
        fd.release();
        // The index of this folder in out; its children store it as their folder. It has to be
        // read before the push, and it means that a folder always stands ahead of what lies below
        // it.
        const size_t self = out.size();
        out.push_back(std::move(entry));
        const size_t own = path.size();
        if (path.empty() || path.back() != '/')
            path += '/';
        // Two lengths are kept: with "/a", own is 2 and below is 3. Each child is written after
        // cutting back to 3, and the caller gets the path back at 2.
        const size_t below = path.size();
        while (struct dirent* d = ::readdir(dir.get())) {
            if (std::strcmp(d->d_name, ".") == 0 || std::strcmp(d->d_name, "..") == 0)
                continue;
            struct stat cst {};
            // An entry that vanished or cannot be examined is still listed, with a zeroed status;
            // it then counts as no directory and is not entered.
            if (::fstatat(::dirfd(dir.get()), d->d_name, &cst, AT_SYMLINK_NOFOLLOW) != 0)
                cst = {};
            const bool isDir = S_ISDIR(cst.st_mode);
            path.resize(below);
            path += d->d_name;
            if (isDir)
                path += '/';
            level(::dirfd(dir.get()), self, d->d_name, isDir, cst, depth + 1);
            if (stop)
                break;
        }
        path.resize(own);
    }
};

}  // namespace

namespace {

// Runs one walk with a slot that is already held. Without a valid descriptor or a readable start,
// the list still receives one entry, with mode 0. Returns false only if the walk was stopped.
bool walkHeld(int dirFd, const std::string& name, const std::string& path, std::vector<WalkedEntry>& out,
              const std::function<bool()>& stopped, WalkSlot& slot)
{
    struct stat st {};
    if (dirFd < 0 || ::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        st = {};
    Walk walk{out, stopped, slot, path};
    walk.level(dirFd, WalkedEntry::kStart, name.c_str(), false, st, 0);
    return !walk.stop;
}

}  // namespace

// Folders are entered at depths 0 up to kMaxWalkDepth - 1, so at most kMaxWalkDepth levels are
// open at once. The slot has to offer two more than that; whoever raises the depth must raise
// kLevelsPerWalk with it.
static_assert(AFileTransferService::kMaxWalkDepth + 2 <= WalkSlot::kLevelsPerWalk);

// Walks a tree either on the calling thread or apart from it, and returns true only for a walk
// that ran to its end. In the first case entries are added to out; in the second out is replaced
// as a whole.
bool AFileTransferService::walkBeneath(int dirFd, const std::string& name, const std::string& path,
                                       std::vector<WalkedEntry>& out, const std::function<bool()>& stopped, bool apart)
{
    if (!apart) {
        WalkSlot slot(stopped);
        if (!slot.held())
            return false;
        return walkHeld(dirFd, name, path, out, stopped, slot);
    }
    // What the walk uses is its own: it may outlive this call.
    auto dir = std::make_shared<UniqueFd>(dirFd >= 0 ? ::fcntl(dirFd, F_DUPFD_CLOEXEC, 0) : -1);
    auto found = std::make_shared<std::vector<WalkedEntry>>();
    const WalkEnd end = runWalkApart(stopped, [dir, name, path, found](WalkSlot& slot, const std::function<bool()>& stop) {
        return walkHeld(dir->get(), name, path, *found, stop, slot);
    });
    // A walk that was given up may still be writing to found, so the list must not be touched here
    // and out stays as it was. With other ends the walk is over and its entries are handed on,
    // even if incomplete.
    if (end == WalkEnd::kGivenUp)
        return false;
    out = std::move(*found);
    return end == WalkEnd::kWhole;
}

// Turns a walk into pairs of root and path, added to out. If faults is given, it receives one
// number for each pair, in the same order, 0 meaning no fault.
void AFileTransferService::collectBeneath(int dirFd, const std::string& name, const std::string& root,
                                          const std::string& path,
                                          std::vector<std::pair<std::string, std::string>>& out, bool directoriesLast,
                                          std::vector<int>* faults)
{
    std::vector<WalkedEntry> walked;
    walkBeneath(dirFd, name, path, walked);
    const auto emit = [&](size_t i) {
        out.emplace_back(root, pathInWalk(path, walked, i));
        if (faults != nullptr)
            faults->push_back(walked[i].fault);
    };
    if (!directoriesLast) {
        for (size_t i = 0; i < walked.size(); ++i)
            emit(i);
        return;
    }
    // A walked folder after everything below it: the folders open at each
    // entry are the chain down to its own.
    std::vector<size_t> open;
    // Rebuilds the tree from the folder indices. For 0 a, 1 a/x, 2 a/b, 3 a/b/y, 4 a/z, with a and
    // a/b being folders, the order is 1, 3, 2, 4, 0: entry 4 belongs to folder 0, so folder 2 is
    // finished and goes out first. A caller that deletes in this order meets each folder after its
    // contents.
    for (size_t i = 0; i < walked.size(); ++i) {
        while (!open.empty() && open.back() != walked[i].folder) {
            emit(open.back());
            open.pop_back();
        }
        // A folder with a fault was not walked and has nothing below it in the list, so it is put
        // out at once.
        if (S_ISDIR(walked[i].mode) && walked[i].fault == 0)
            open.push_back(i);
        else
            emit(i);
    }
    // The folders still open form a chain from the start downwards, so they are put out deepest
    // first.
    for (auto it = open.rbegin(); it != open.rend(); ++it)
        emit(*it);
}

// Works out where a source file goes on the other side. A directory keeps its own name there: with
// the root "/home/u/docs/", the source "/home/u/docs/a/b.txt" and the destination "/dst", the
// result is "/dst/docs/a/b.txt".
std::string calculateRemotePath(const std::string& sourceRoot, const std::string& sourcePath,
                                const std::string& destination, const std::string& destinationKind,
                                const std::string& remoteFileSystem)
{
    const bool dos = remoteFileSystem == "dos";
    const std::string separator = dos ? "\\" : "/";
    CPath root(sourceRoot, 0, "/");
    auto joined = [&](const std::string& tail) {
        std::string result = destination;
        if (!result.empty() && result.compare(result.size() - separator.size(), separator.size(), separator) != 0)
            result += separator;
        return result + tail;
    };
    std::string result;
    if (root.isDir()) {
        size_t start = 1;
        if (sourceRoot.size() >= 2) {
            // The search starts one before the last character, so a closing slash is passed over.
            // For "/home/u/docs/" it finds the slash at index 7, and the tail starts at 8, with
            // "docs". The root "/" is too short for this and keeps start 1, which cuts just the
            // leading slash.
            const size_t pos = sourceRoot.rfind('/', sourceRoot.size() - 2);
            if (pos == std::string::npos)
                throw std::runtime_error(std::string("calculateRemotePath") +
                                         " -- next-to-last slash not found in path '" + sourceRoot + "'");
            start = pos + 1;
        }
        // std::min keeps substr from throwing when the source path is shorter than the start; the
        // tail is then empty.
        result = joined(sourcePath.substr(std::min(start, sourcePath.size())));
    } else if (destinationKind != "dir") {
        // For a single file whose destination is not a directory, the destination already is the
        // full target name. Otherwise the file's own name is added to it.
        result = destination;
    } else {
        result = joined(root.getName());
    }
    // Covers the whole result, so forward slashes in the destination are turned as well.
    if (dos)
        for (char& c : result)
            if (c == '/')
                c = '\\';
    return result;
}

}  // namespace FileTransferService2
