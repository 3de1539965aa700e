// The log writer thread "blgt": writes the asynchronous outlets from a
// bounded queue and runs the library's housekeeping.
#pragma once

#include "logging/BlogMessage.h"
#include "misc/util/AThread.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <mutex>
#include <string>

struct LogQueueEntry {
    int32_t category;
    int32_t level;
    BlogMessage message;
    bool dropMarker;
    int32_t sequence; // 0 for a drop marker
};

class CBlogThread : public AThread {
public:
    static constexpr size_t kQueueBound = 65536;
    // Queued copies are sized to their lines; this caps their total as well.
    static constexpr size_t kQueueByteBound = 16u << 20;
    static constexpr const char* kDropNotice = "***messages were dropped due to blocked/slow blog thread***\n";

    explicit CBlogThread(size_t queueBound = kQueueBound, size_t byteBound = kQueueByteBound);
    ~CBlogThread(); // stops, joins, discards what is still queued
    CBlogThread(const CBlogThread&) = delete;
    CBlogThread& operator=(const CBlogThread&) = delete;

    // Sets the stop flag and joins the thread; what is still queued stays.
    void shutdown();
    // Returns the entry's sequence number, 0 when it was dropped.
    int32_t enqueue(int category, int level, const BlogMessage& message);
    // Sequence number of the last entry written (drop markers do not count).
    int32_t writtenCount() const { return writtenCount_.load(std::memory_order_acquire); }
    // Waits at most about 260 ms for the entry to be written.
    void waitWritten(int32_t sequence);
    void requestSizeCheck();
    bool takeQueued(int timeoutMs);
    void runCycle();
    bool stopRequested() const { return isStopping(); }
    size_t queuedEntries();

    void main() override;

private:
    void writeBatch();
    void makeSaveCopies();

    std::mutex queueLock_;
    std::deque<LogQueueEntry> queues_[2];
    std::deque<LogQueueEntry>* draining_ = &queues_[0];
    std::deque<LogQueueEntry>* incoming_ = &queues_[1];
    size_t incomingBytes_ = 0;
    std::condition_variable wakeup_;
    bool sizeCheckRequested_ = false;
    int32_t queuedCount_ = 0;
    std::atomic<int32_t> writtenCount_{0};
    std::map<std::string, int32_t> saveCounters_;
    size_t queueBound_;
    size_t byteBound_;
};
