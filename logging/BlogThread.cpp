/*
 * Log calls append copies of their lines to an incoming queue, and the writer thread swaps that
 * queue with an empty one and writes the batch to the asynchronous outlets without holding
 * queueLock_. The same cycle handles configuration reloads, save copies and size checks before it
 * writes. queueLock_ guards the incoming side and the size-check flag, while the draining queue
 * belongs to the writer. Outlets are looked up when an entry is written, not when it is queued, so
 * a reload in between applies to the waiting batch.
 */
#include "logging/BlogThread.h"

#include "logging/BlogCore.h"
#include "logging/BlogPlatform.h"
#include "logging/BlogRegistry.h"
#include "logging/BlogConfig.h"
#include "misc/util/clocks.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <exception>
#include <thread>

namespace {
constexpr int kSliceMs = 250;

// Copies a log file; the copy is created 0600 and never written through a link.
void copyLogFile(const std::string& from, const std::string& to)
{
    const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (in < 0)
        return;
    const int out = open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (out >= 0) {
        char buffer[65536];
        ssize_t n;
        while ((n = read(in, buffer, sizeof(buffer))) > 0) {
            ssize_t done = 0;
            // write may take fewer bytes than asked, so the rest is offered again; an error ends
            // the copy with what has been written so far.
            while (done < n) {
                const ssize_t w = ::write(out, buffer + done, static_cast<size_t>(n - done));
                if (w <= 0)
                    break;
                done += w;
            }
            if (done < n)
                break;
        }
        close(out);
    }
    close(in);
}

// Puts the number in front of the extension: directory "/save", log "/var/log/app.log" and number
// 2 give "/save/app.blogsave2.log". A name without a dot gets the number at its end.
std::string saveCopyName(std::string dir, const std::string& logPath, int n)
{
    if (dir.empty() || dir.back() != '/')
        dir += '/';
    std::string base = logPath;
    while (base.size() > 1 && base.back() == '/')
        base.pop_back();
    base = base.substr(base.rfind('/') + 1);
    const size_t dot = base.rfind('.');
    const std::string stem = dot == std::string::npos ? base : base.substr(0, dot);
    const std::string ext = dot == std::string::npos ? std::string() : base.substr(dot);
    return dir + stem + ".blogsave" + std::to_string(n) + ext;
}
} // namespace

CBlogThread::CBlogThread(size_t queueBound, size_t byteBound) : queueBound_(queueBound), byteBound_(byteBound) {}

CBlogThread::~CBlogThread()
{
    shutdown();
    std::lock_guard<std::mutex> lock(queueLock_);
    queues_[0].clear();
    queues_[1].clear();
}

void CBlogThread::shutdown()
{
    {
        // The flag is set under the lock so that the writer cannot test it, miss the notification
        // and then go to sleep.
        std::lock_guard<std::mutex> lock(queueLock_);
        setStop(true);
        wakeup_.notify_all();
    }
    wait(-1);
}

void CBlogThread::main()
{
    blogplatform::setCurrentThreadName("blgt");
    while (!stopRequested())
        runCycle();
}

int32_t CBlogThread::enqueue(int category, int level, const BlogMessage& message)
{
    std::lock_guard<std::mutex> lock(queueLock_);
    // Messages at BL_FATAL or below are queued even when the queue is full, since their callers
    // may wait for them. Others are refused once either bound is exceeded.
    if (level > BL_FATAL && (incoming_->size() > queueBound_ || incomingBytes_ > byteBound_)) {
        // A run of refused messages leaves a single notice; a new one is queued only after a real
        // entry or a swap has come between.
        if (!incoming_->empty() && incoming_->back().dropMarker)
            return 0;
        // The notice takes the refused message's prefix (time, thread, category, level).
        const size_t noticeLength = strlen(kDropNotice);
        const size_t length = static_cast<size_t>(message.prefixLength) + noticeLength;
        char buffer[512];
        BlogMessage marker(buffer, sizeof(buffer));
        // The marker's text starts right after the prefix, without the usual gap, so line() points
        // at the start of the small buffer.
        marker.textStart = message.prefixLength;
        memcpy(buffer, message.line(), static_cast<size_t>(message.prefixLength));
        memcpy(buffer + message.prefixLength, kDropNotice, noticeLength);
        marker.prefixLength = message.prefixLength;
        marker.textLength = static_cast<int32_t>(noticeLength);
        (void)length;
        incoming_->push_back(LogQueueEntry{category, level, BlogMessage::copyForQueue(marker), true, 0});
        return 0;
    }
    LogQueueEntry entry{category, level, BlogMessage::copyForQueue(message), false, ++queuedCount_};
    incomingBytes_ += static_cast<size_t>(entry.message.size);
    // The writer waits only while the incoming queue is empty, so only the
    // first entry of a batch needs to wake it.
    const bool wasEmpty = incoming_->empty();
    incoming_->push_back(std::move(entry));
    if (wasEmpty)
        wakeup_.notify_one();
    return queuedCount_;
}

void CBlogThread::waitWritten(int32_t sequence)
{
    // Gives up after 26 rounds of 10 ms, so a blocked outlet delays the caller but cannot hold it
    // for good.
    for (int i = 0; i < 26 && writtenCount() < sequence; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

void CBlogThread::requestSizeCheck()
{
    std::lock_guard<std::mutex> lock(queueLock_);
    sizeCheckRequested_ = true;
    wakeup_.notify_one();
}

size_t CBlogThread::queuedEntries()
{
    std::lock_guard<std::mutex> lock(queueLock_);
    return incoming_->size();
}

// Returns true when draining_ holds a new batch. The caller must have emptied draining_ before,
// because the swap hands that queue to the log calls as the new incoming one.
bool CBlogThread::takeQueued(int timeoutMs)
{
    std::unique_lock<std::mutex> lock(queueLock_);
    auto swapQueues = [this] {
        std::swap(incoming_, draining_);
        incomingBytes_ = 0;
        return true;
    };
    for (;;) {
        if (stopRequested())
            return incoming_->empty() ? false : swapQueues();
        if (!incoming_->empty())
            return swapQueues();
        // Housekeeping requests end the wait without a batch, so that runCycle gets to them even
        // when nothing is logged.
        if (blogSaveRequested.load() != 0 || sizeCheckRequested_)
            return false;
        // The signal handler sets its flag without waking anyone, so one wait lasts 250 ms at most
        // and a save request is noticed soon after.
        const int slice = timeoutMs < kSliceMs ? timeoutMs : kSliceMs;
        if (wakeup_.wait_for(lock, std::chrono::milliseconds(slice)) == std::cv_status::timeout || stopRequested())
            return incoming_->empty() ? false : swapQueues();
    }
}

void CBlogThread::runCycle()
{
    // A short pause lets a burst gather into one batch; new entries do not cut it short.
    clocks::sleep(clocks::Sec(0), 1);
    const bool got = takeQueued(10001);
    blogCheckConfigReload();
    // The flag is cleared before the copies are made, so a signal that arrives during the copying
    // counts for the next cycle.
    if (blogSaveRequested.exchange(0) != 0)
        makeSaveCopies();
    bool sizeCheck = false;
    {
        std::lock_guard<std::mutex> lock(queueLock_);
        sizeCheck = sizeCheckRequested_;
        sizeCheckRequested_ = false;
    }
    if (sizeCheck) {
        // Rolling replaces an outlet's stream, so it runs with the configuration locked for
        // writing and no batch in progress.
        BlogConfigWriteLock lock;
        for (ALogOutlet* outlet : blogOwnedOutlets())
            outlet->checkSizeLimit();
    }
    if (got) {
        std::shared_lock<std::shared_mutex> lock(blogConfigLock());
        writeBatch();
    }
}

void CBlogThread::writeBatch()
{
    // Anything an outlet logs while being written is dropped, not queued again.
    BlogNestingGuard nesting;
    while (!draining_->empty()) {
        LogQueueEntry& entry = draining_->front();
        if (const OutletList* list = blogSlotList(blogOutletTable(), entry.category, entry.level)) {
            for (ALogOutlet* outlet : list->outlets) {
                if (!outlet->asynchronous)
                    continue;
                try {
                    outlet->write(entry.level, entry.message);
                    if (entry.level <= BL_NOTICE)
                        outlet->flush();
                } catch (const std::exception&) {
                    break;
                }
            }
        }
        // Only real entries advance the count a FATAL_ERROR caller waits on.
        if (entry.sequence != 0)
            writtenCount_.store(entry.sequence, std::memory_order_release);
        // The entry leaves the queue only after the last use of the reference to it.
        draining_->pop_front();
    }
}

void CBlogThread::makeSaveCopies()
{
    struct Target {
        std::string directory;
        int32_t retain;
    };
    // Keyed by path, so two outlets on the same file lead to one copy. The copying itself happens
    // after the lock is released, as large files would otherwise hold up configuration changes.
    std::map<std::string, Target> targets;
    {
        std::shared_lock<std::shared_mutex> lock(blogConfigLock());
        for (ALogOutlet* outlet : blogOwnedOutlets()) {
            auto* pathOutlet = dynamic_cast<CPathLogOutlet*>(outlet);
            if (pathOutlet && !pathOutlet->saveToDirectory.empty() && !pathOutlet->path.empty()) {
                pathOutlet->flush();
                targets[pathOutlet->path] = Target{pathOutlet->saveToDirectory, pathOutlet->saveToRetainCount};
            }
        }
    }
    for (const auto& [logPath, target] : targets) {
        int32_t& count = saveCounters_[logPath];
        const int32_t k = count++;
        const int32_t retain = target.retain < 1 ? 1 : target.retain;
        // The numbers go round: with a retain count of 3 the copies are 1, 2, 3 and then 1 again,
        // which overwrites the oldest. A count below 1 is taken as 1.
        copyLogFile(logPath, saveCopyName(target.directory, logPath, k % retain + 1));
    }
}
