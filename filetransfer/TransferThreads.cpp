/*
 * Gives the transfer threads their shared stop, progress, rate and teardown handling, and runs the
 * loop that turns accepted streams into request threads. A registered thread's constructor fills
 * info_ and then registers with the engine; its destructor stops, waits, unregisters and joins
 * while its own members still exist. Progress calls build on one another: totals first, then the
 * current entry, then the bytes done. These numbers and the rate meter are changed under
 * threadLock_. A stop goes through requestStop, which sets both the cancel flag and AThread's stop
 * flag.
 */
#include "filetransfer/TransferThreads.h"

#include <atomic>
#include <string_view>

#include "filetransfer/AFileTransferService.h"
#include "filetransfer/PathBeneath.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "router/CByteStream.h"
#include "router/CMailbox.h"
#include "router/CStream.h"
#include "router/CZlibByteStream.h"

namespace FileTransferService2 {

// Whole seconds of a monotonic clock, so a change of the wall clock cannot disturb the rate meter.
static int64_t nowSec() { return clocks::monotonicSec().value(); }

// ---- ATransferThread -------------------------------------------------------------
ATransferThread::ATransferThread(AFileTransferService* engine, const StringMap& info, bool enableResume,
                                 bool overwriteWithoutPrompting, bool compress)
    : engine_(engine)
    , enableResume_(enableResume)
    , overwriteWithoutPrompting_(overwriteWithoutPrompting)
    , compress_(compress)
{
    info_.info = info;
}

// When this runs, a derived class's members are already destroyed, so this join comes too late for
// a body that uses them. That is why the registered classes call finishRegistered from their own
// destructors.
ATransferThread::~ATransferThread()
{
    requestStop();
    stopAndWait();
}

// The flags are set before the wake-up, so a walk that wakes and asks cancelled() already sees the
// stop.
void ATransferThread::requestStop()
{
    std::atomic_ref<bool>(cancel_).store(true);
    setStop(true);
    // A walk of this thread may be waiting for a slot.
    WalkSlot::stopRequested();
}

bool ATransferThread::cancelled() const
{
    // atomic_ref needs a non-const object, hence the cast; the flag is only read here. It is a
    // plain bool so that cancelFlag() can hand out a pointer to it.
    return std::atomic_ref<bool>(const_cast<bool&>(cancel_)).load();
}

bool ATransferThread::stoppedOrPeerGone(mrs::CStream& stream) const
{
    if (cancelled() || stream.readClosed())
        return true;
    const std::shared_ptr<mrs::CMailbox> box = stream.getMailbox();
    // A stream without a mailbox counts as a gone peer.
    if (!box)
        return true;
    // Counted by the mailbox as frames come in: asked before every folder,
    // it must not cost what is queued (a flood of frames behind the end).
    return box->queuedStreamEnds(stream.getPeerAddress()) > 0;
}

// Counts the bytes first, then adds a rate sample if at least one second has passed since the
// mark. The sample is the average since the mark, not the rate of this call alone.
void ATransferThread::addTransferredBytes(uint64_t count)
{
    CMutexLocker locker(threadLock_);
    info_.currentFileDone += static_cast<int64_t>(count);
    info_.totalDone += static_cast<int64_t>(count);
    bytesSinceMark_ += count;
    const int64_t now = nowSec();
    // Within the mark's own second the bytes are counted but give no sample; this also keeps the
    // division below from dividing by zero.
    if (now <= mark_)
        return;
    const int64_t elapsed = now - mark_;
    rateSamples_ = std::min(rateSamples_ + 1, kRateRing);
    rateRing_[ringPosition_] = bytesSinceMark_ / static_cast<uint64_t>(elapsed);
    ringPosition_ = (ringPosition_ + 1) % kRateRing;
    // The window restarts after ten seconds or more. With the mark at 100 and 3000 bytes by 103,
    // the sample is 3000 / 3 = 1000; at 110 one more sample is taken, then the mark moves to 110
    // and the count returns to 0.
    if (elapsed > 9) {
        mark_ = now;
        bytesSinceMark_ = 0;
    }
}

// Zeroes totalDone, so it must come before any bytes of the transfer are counted, a resume offset
// included.
void ATransferThread::setProgressTotals(int32_t fileCount, int64_t totalBytes, int32_t firstIndex)
{
    CMutexLocker locker(threadLock_);
    info_.fileCount = fileCount;
    info_.totalBytes = totalBytes;
    info_.currentFileIndex = firstIndex;
    info_.totalDone = 0;
}

void ATransferThread::setCurrentEntry(int32_t index, const std::string& local, const std::string& remote, int64_t size)
{
    CMutexLocker locker(threadLock_);
    info_.currentFileIndex = index;
    info_.currentFile = local;
    info_.currentDestination = remote;
    info_.currentFileSize = size;
    info_.currentFileDone = 0;
}

// Keeps resumed bytes out of the speed. For a 1000-byte file resumed at 400, the file ends with
// 1000 done while the meter has seen only 600.
void ATransferThread::addDoneWithoutRate(int64_t count)
{
    CMutexLocker locker(threadLock_);
    info_.currentFileDone += count;
    info_.totalDone += count;
}

void ATransferThread::nextProgressIndex()
{
    // The names and size of the former entry stay until setCurrentEntry replaces them.
    CMutexLocker locker(threadLock_);
    ++info_.currentFileIndex;
    info_.currentFileDone = 0;
}

void ATransferThread::resetRateMeter()
{
    CMutexLocker locker(threadLock_);
    bytesSinceMark_ = 0;
    mark_ = nowSec();
}

// The plain mean of the samples held: 1000, 2000 and 3000 give 2000. Until the ring is full, the
// samples occupy its first n slots, so summing from 0 is right; once full, their order does not
// matter to a mean.
int32_t ATransferThread::currentRate()
{
    CMutexLocker locker(threadLock_);
    const int32_t n = std::min(rateSamples_, kRateRing);
    if (n == 0)
        return 0;
    uint64_t sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += rateRing_[i];
    return static_cast<int32_t>(sum / static_cast<uint64_t>(n));
}

void ATransferThread::registerSelf()
{
    if (engine_ != nullptr)
        engine_->registerTransferThread(this);
}

void ATransferThread::finishRegistered(const char* className, int waitMs)
{
    requestStop();
    // The timed wait only decides whether a warning is logged. The wait without limit is the last
    // step below.
    if (!wait(waitMs))
        BLOG_PRINTF(BC_FT, BL_WARNING, "~%s -- thread still running after %d ms, waiting on\n", className, waitMs);
    // This runs inside destructors, where an escaping exception would end the process, so a failed
    // unregistration is logged and the join still follows. A handle below 0 means there is nothing
    // to unregister.
    try {
        if (engine_ != nullptr && handle_.load() >= 0)
            engine_->unregisterTransferThread(handle_.load());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "%s -- exception -- %s\n", (std::string("~") + className).c_str(), e.what());
    }
    stopAndWait();
}

std::unique_ptr<mrs::CByteStream> ATransferThread::makeByteStream(const std::shared_ptr<mrs::CStream>& stream,
                                                                  bool inflate, bool deflate)
{
    // inflate and deflate matter only for the compressing stream; the plain one ignores them.
    if (compress_)
        return std::make_unique<mrs::CZlibByteStream>(stream, inflate, deflate);
    return std::make_unique<mrs::CByteStream>(stream, false);
}

// ---- CListenThread ---------------------------------------------------------------
CListenThread::~CListenThread()
{
    setStop(true);
    if (!wait(10000))
        BLOG_PRINTF(BC_FT, BL_WARNING, "~CListenThread -- thread still running after 10000 ms, waiting on\n");
    stopAndWait();
}

void CListenThread::main()
{
    AThread::setCurrentThreadName("ft_lt");
    // The try surrounds the whole loop, so one exception from accepting or from creating a request
    // thread ends listening altogether.
    try {
        std::shared_ptr<mrs::CStreamListener> listener = engine_->getListener();
        while (!isStopping()) {
            // Accept returns after its timeout even when nobody connects, so finished threads are
            // also reaped while the service is idle.
            engine_->reapFinishedThreads();
            std::shared_ptr<mrs::CStream> stream = listener->accept(isStopping() ? 0 : 5000);
            if (isStopping())
                break;
            // No stream means the accept timed out. A stream closed in only one direction still
            // gets its request thread.
            if (!stream || (stream->readClosed() && stream->writeClosed()))
                continue;
            auto thread = std::make_unique<CHandleRequestThread>(engine_, stream);
            if (!engine_->addRequestThread(std::move(thread))) {
                BLOG_PRINTF(BC_FT, BL_WARNING, "too many requests at once (%zu) -- closing the stream\n",
                            AFileTransferService::kMaxRequestThreads);
                // The stream is shared, so it can still be closed here after the thread object was
                // moved away.
                stream->close();
            }
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_FT, BL_ERROR, "exception caught -- thread ending -- %s\n", e.what());
    }
}

// ---- the registered threads (their bodies: ListingDeletion.cpp, SendReceive.cpp) --
CGetDirectoryListingThread::CGetDirectoryListingThread(AFileTransferService* engine,
                                                       std::shared_ptr<mrs::CStream> stream, const std::string& path,
                                                       const StringMap& info)
    : ATransferThread(engine, info, false, false, true)
    , stream_(std::move(stream))
    , path_(path)
{
    // Set before registerSelf, because from then on the engine can reach this thread and its
    // info_.
    info_.direction = 1;
    registerSelf();
}

CGetDirectoryListingThread::~CGetDirectoryListingThread()
{
    finishRegistered("CGetDirectoryListingThread", 13000);
}


CDeleteFilesRequesterThread::CDeleteFilesRequesterThread(AFileTransferService* engine,
                                                         std::shared_ptr<mrs::CStream> stream,
                                                         std::vector<std::string> paths, const StringMap& info)
    : ATransferThread(engine, info, false, false, true)
    , stream_(std::move(stream))
    , paths_(std::move(paths))
{
    info_.direction = 3;
    registerSelf();
}

CDeleteFilesRequesterThread::~CDeleteFilesRequesterThread()
{
    finishRegistered("CDeleteFilesRequesterThread", 7000);
}


CDeleteFilesResponderThread::CDeleteFilesResponderThread(AFileTransferService* engine,
                                                         std::shared_ptr<mrs::CStream> stream,
                                                         std::vector<std::string> paths, const std::string& token,
                                                         const StringMap& info)
    : ATransferThread(engine, info, false, false, true)
    , stream_(std::move(stream))
    , paths_(std::move(paths))
    , token_(token)
{
    info_.direction = 2;
    registerSelf();
}

CDeleteFilesResponderThread::~CDeleteFilesResponderThread()
{
    finishRegistered("CDeleteFilesResponderThread", 7000);
}


CSendFilesThread::CSendFilesThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                                   std::vector<std::string> files, const std::string& destination,
                                   const StringMap& info, bool enableResume, bool overwriteWithoutPrompting,
                                   bool preserveFileInfo, const std::string& localToken, bool compress)
    : ATransferThread(engine, info, enableResume, overwriteWithoutPrompting, compress)
    , stream_(std::move(stream))
    , files_(std::move(files))
    , localToken_(localToken)
    , preserveFileInfo_(preserveFileInfo)
{
    info_.direction = 0;
    // The destination is kept only in info_, not in a member of its own, and has to be there
    // before registration.
    info_.remoteDestination = destination;
    registerSelf();
}

CSendFilesThread::~CSendFilesThread()
{
    finishRegistered("CSendFilesThread", 23000);
}


CReceiveFilesThread::CReceiveFilesThread(AFileTransferService* engine, std::shared_ptr<mrs::CStream> stream,
                                         const mrs::RAddress& relay, const std::string& saveToPath,
                                         const StringMap& info, bool enableResume, bool overwriteWithoutPrompting,
                                         const std::string& localToken, bool compress)
    : ATransferThread(engine, info, enableResume, overwriteWithoutPrompting, compress)
    , stream_(std::move(stream))
    , relay_(relay)
    , localToken_(localToken)
{
    info_.direction = 1;
    // As with a send's destination, info_ holds this thread's only copy of the save-to path.
    info_.localDestination = saveToPath;
    registerSelf();
}

CReceiveFilesThread::~CReceiveFilesThread()
{
    finishRegistered("CReceiveFilesThread", 23000);
}


}  // namespace FileTransferService2
