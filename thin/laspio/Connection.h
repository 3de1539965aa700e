// One connection of the socket event loop with its queue of protocol
// handlers, and the handler base: each step enforces the handler's input
// inactivity timeout, hands its pending output to the stream and lets it
// process its input. Loop thread only.
#pragma once

#include "config/Properties.h"
#include "misc/util/sigslot.h"
#include "thin/laspio/SELTimer.h"
#include "thin/laspio/Stream.h"

#include <cstdint>
#include <deque>
#include <list>
#include <memory>
#include <string>
#include <utility>

namespace laspio {

class SocketEventLoop;
class ProtocolHandler;
// Declared ahead because Connection holds a unique_ptr to it before its definition further down.
class ProtocolHandlerQueue;

// The event loop compares a step's result only with StepCloseConnection, on which it calls finish.
// The other values do not make it step the connection again.
enum StepResult : uint32_t {
    StepAgain = 0,
    StepWait = 1,
    StepHandlerFinished = 2,
    StepCloseConnection = 3,
};

class Connection : public sigslot::has_slots<Connection> {
public:
    // Starting value of saneMax_, a soft limit on queued output. The loop waits for read only
    // while less than this is queued: with 102400 bytes waiting it stops, with 102399 it may read
    // again. Queueing more is not refused.
    static constexpr uint32_t kWriteBufferSaneMax = 102400;
    static constexpr int64_t kDrainLimitSec = 10;
    enum Registration : uint32_t { RegisteredRead = 1, RegisteredWrite = 2 };

    // Takes ownership of the stream.
    explicit Connection(Stream* stream);
    // The loop knows a connection by its address, in its set, its step lists and the waiter's
    // context, so a copy would be a stranger to it.
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;
    ~Connection() override;

    void setName(const std::string& suffix);
    const std::string& getName() const { return name_; }
    // Takes ownership of the handler.
    void pushProtocolHandler(ProtocolHandler* handler);
    Properties& getProperties() { return properties_; }
    virtual StepResult step();
    void trigger();
    // The loop ignores the count returned here and learns of a closed read side from the stream.
    int readFromStream();
    int writeWithQuota();
    bool isQuotaExhausted() const;
    void finish();
    bool drainDeadlinePassed() const;
    // Once this is true the loop no longer calls step(). It waits only for the queued output to
    // drain, for a write failure or for the drain deadline.
    bool isFinishing() const { return finishTimeSec_ != 0; }

    Stream& getStream() { return *stream_; }
    SocketEventLoop* getEventLoop() const { return loop_; }
    BandwidthTracker& bandwidth() { return *tracker_; }
    uint32_t writeBufferSaneMax() const { return saneMax_; }
    int64_t finishTime() const { return finishTimeSec_; }
    bool hasQuotaTimer() const { return quotaTimer_ != nullptr; }
    ::Timer* finishTimer() const { return finishTimer_.get(); }

    // Managed by the loop.
    SocketEventLoop* loop_ = nullptr;
    // 1 while the connection stands in the loop's pending list, which keeps it from being queued
    // twice. The loop clears it before walking the list, so a trigger during the walk counts
    // again.
    uint8_t inStepList = 0;
    // Nonzero makes the loop delete the connection on removal, and also when addConnection refuses
    // it. Set it to 0 before adding if the connection is owned elsewhere.
    uint8_t deleteOnRemove = 1;
    // Registration bits as last told to the waiter, 3 meaning both. updateWaiter works from the
    // difference, so a change made on the waiter directly would put the two out of step.
    uint32_t registrations = 0;

private:
    void onQuotaTimer();
    void onDrainTimeout();

    // Members are destroyed in reverse order, so by declaration order the stream outlives the
    // handlers and timers below.
    std::unique_ptr<Stream> stream_;
    std::unique_ptr<BandwidthTracker> tracker_;
    std::unique_ptr<SELTimer<Connection>> quotaTimer_;
    uint32_t saneMax_ = kWriteBufferSaneMax;
    int64_t drainLimitSec_ = kDrainLimitSec;
    std::unique_ptr<::Timer> finishTimer_;
    std::unique_ptr<ProtocolHandlerQueue> handlers_;
    Properties properties_;
    // 0 doubles as "not finishing", so a real finish time must be nonzero.
    int64_t finishTimeSec_ = 0;
    std::string name_;
};

class ProtocolHandler : public sigslot::has_slots<ProtocolHandler> {
public:
    enum WriteKind : uint32_t { WriteRaw = 0, WriteLine = 1, WriteLengthPrefixed = 2 };

    explicit ProtocolHandler(int64_t readTimeoutMs);
    ProtocolHandler(const ProtocolHandler&) = delete;
    ProtocolHandler& operator=(const ProtocolHandler&) = delete;
    ~ProtocolHandler() override;

    virtual StepResult process(Stream& stream) = 0;
    virtual void onStart(Stream&) {}
    virtual void onTimeout() {}
    virtual StepResult step(Stream& stream);

    Connection* getConnection() const { return connection_; }
    void setConnection(Connection* connection) { connection_ = connection; }
    SocketEventLoop* getEventLoop() const;
    void trigger();
    // A stopped repeating 1000 ms timer on the loop's queue whose firing
    // triggers this handler's connection; null without a loop.
    std::unique_ptr<SELTimer<ProtocolHandler>> createTimer();
    void markFinished();
    void finishConnection();
    void setStreamReadTimeout(int64_t ms);
    void armReadTimeout(int64_t ms);
    std::string describe() const;
    void queueWrite(const std::string& text);
    void queuePending(WriteKind kind, const SharedString& text);

    int64_t readTimeout() const { return readTimeoutMs_; }
    StepResult finishState() const { return finishState_; }
    bool isBusy() const { return busy_ != 0; }
    ::Timer* readTimeoutTimer() const { return readTimer_.get(); }

private:
    void onReadTimeout();
    void movePendingWrites(Stream& stream);

    Connection* connection_ = nullptr;
    std::unique_ptr<SELTimer<ProtocolHandler>> readTimer_;
    uint8_t timedOut_ = 0;
    int64_t readTimeoutMs_;
    uint8_t busy_ = 0;
    uint8_t firstStep_ = 1;
    StepResult finishState_ = StepWait;
    std::list<std::pair<uint32_t, SharedString>> pending_;
};

// Runs its handlers one after the other: the front one until it finishes.
class ProtocolHandlerQueue : public ProtocolHandler {
public:
    ProtocolHandlerQueue();
    ~ProtocolHandlerQueue() override;

    // Only satisfies the pure virtual: the queue overrides step itself, and StepWait neither
    // finishes a handler nor closes the connection.
    StepResult process(Stream&) override { return StepWait; }
    StepResult step(Stream& stream) override;
    virtual void push(ProtocolHandler* handler);
    void clear();
    size_t size() const { return handlers_.size(); }

private:
    // Raw pointers: erasing an entry does not delete its handler, so whatever takes one out must
    // also settle its lifetime.
    std::deque<ProtocolHandler*> handlers_;
};

} // namespace laspio
