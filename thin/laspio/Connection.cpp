/*
 * Runs a stream through a queue of protocol handlers and paces what goes out. Connection::step
 * passes the stream to the queue, which steps its front handler and moves on when that one
 * finishes. Handlers put their writes in a pending list, which their step moves to the stream;
 * writeWithQuota then flushes the stream within the bandwidth limit. Timers and finish requests
 * mostly set state and trigger the loop, leaving the work to the next step. The connection owns
 * its stream, and the queue owns the handlers pushed to it.
 */
#include "thin/laspio/Connection.h"

#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "thin/laspio/SocketEventLoop.h"

#include <sstream>

namespace laspio {

namespace {
constexpr uint64_t kUnlimitedFlush = 4294967295u;
}

// ---- Connection ----

Connection::Connection(Stream* stream)
    : stream_(stream)
    , tracker_(std::make_unique<BandwidthTracker>())
    , handlers_(std::make_unique<ProtocolHandlerQueue>())
{
    setName(std::string());
}

// Slots go first so that no timer can call into a half-destroyed connection. The handlers are
// deleted while the stream and the name still exist, since they hold a pointer back to this
// object.
Connection::~Connection()
{
    disconnect_all();
    handlers_->clear();
    handlers_.reset();
    finishTimer_.reset();
    quotaTimer_.reset();
    tracker_.reset();
    stream_.reset();
}

void Connection::setName(const std::string& suffix)
{
    std::ostringstream out;
    out << "[" << static_cast<const void*>(this);
    if (!suffix.empty())
        out << ":" << suffix;
    out << "]";
    std::string name = out.str();
    // Setting the same suffix again changes nothing and logs nothing.
    if (name == name_)
        return;
    std::string old = std::move(name_);
    name_ = std::move(name);
    if (!old.empty())
        BLOG_PRINTF(BC_LASPIO, BL_INFO, "Connection %s is now renamed %s\n", old.c_str(), name_.c_str());
    else
        BLOG_PRINTF(BC_LASPIO, BL_INFO, "New connection is named %s\n", name_.c_str());
}

void Connection::pushProtocolHandler(ProtocolHandler* handler)
{
    handlers_->push(handler);
    // Has to follow push, which stores the queue's own connection pointer in the handler; this
    // replaces it with the real one.
    handler->setConnection(this);
}

StepResult Connection::step() { return handlers_->step(*stream_); }

void Connection::trigger()
{
    if (loop_)
        loop_->trigger(this);
}

int Connection::readFromStream() { return stream_->fillReadBuffer(); }

bool Connection::isQuotaExhausted() const { return tracker_->isLimited() && tracker_->remaining() == 0; }

// Returns what the flush returned, or 0 when the quota is used up. Only a positive count is
// charged to the tracker.
int Connection::writeWithQuota()
{
    if (!tracker_->isLimited())
        return stream_->flushWriteBuffer(kUnlimitedFlush);
    const uint64_t allowed = tracker_->remaining();
    if (blogEnabled(BC_LASPIO, BL_DBG3))
        blogPrintf(BC_LASPIO, BL_DBG3, "Bandwidth tracker allows %lu bytes to be written from the quota.\n",
                   static_cast<unsigned long>(allowed));
    if (allowed == 0)
        return 0;
    const int n = stream_->flushWriteBuffer(allowed);
    if (n > 0) {
        tracker_->consume(static_cast<uint64_t>(n));
        if (!quotaTimer_ && loop_) {
            quotaTimer_ = std::make_unique<SELTimer<Connection>>(loop_->getContext().queue(), this);
            quotaTimer_->name = "BWQuota-" + name_;
            quotaTimer_->singleShot = true;
            quotaTimer_->fired.connect(this, &Connection::onQuotaTimer);
        }
        // A running timer is left alone, so the refill comes one second after the first charged
        // write and steady traffic cannot keep pushing it back.
        if (quotaTimer_ && !quotaTimer_->isRunning())
            quotaTimer_->restart(1000);
    }
    return n;
}

void Connection::onQuotaTimer() { tracker_->refill(); }

void Connection::finish()
{
    // A nonzero time also serves as the mark that finishing has begun, so a second call does not
    // extend the deadline. That is why a clock reading of 0 is stored as 1.
    if (finishTimeSec_ != 0)
        return;
    const long now = clocks::monotonicSec().value();
    finishTimeSec_ = now > 0 ? now : 1;
    if (!loop_)
        return;
    finishTimer_ = loop_->getContext().createTimer();
    finishTimer_->name = "Finish Connection " + name_;
    finishTimer_->singleShot = true;
    finishTimer_->fired.connect(this, &Connection::onDrainTimeout);
    finishTimer_->restart(static_cast<int>(drainLimitSec_ * 1000));
}

// Has meaning once finish has stored the start time: with a start of 100 and a limit of 5 it turns
// true at 105.
bool Connection::drainDeadlinePassed() const
{
    return clocks::monotonicSec().value() >= finishTimeSec_ + drainLimitSec_;
}

void Connection::onDrainTimeout()
{
    if (blogEnabled(BC_LASPIO, BL_INFO))
        blogpp_ostream(BC_LASPIO, BL_INFO) << "Connection " << name_
                                           << " failed to drain write buffer before closing stream";
    // Closes the stream with whatever it still holds, then wakes the loop to deal with the
    // connection.
    stream_->close();
    trigger();
}

// ---- ProtocolHandler ----

ProtocolHandler::ProtocolHandler(int64_t readTimeoutMs)
    : readTimeoutMs_(readTimeoutMs)
{
}

ProtocolHandler::~ProtocolHandler()
{
    disconnect_all();
    pending_.clear();
    readTimer_.reset();
}

SocketEventLoop* ProtocolHandler::getEventLoop() const { return connection_ ? connection_->getEventLoop() : nullptr; }

void ProtocolHandler::trigger()
{
    if (connection_)
        connection_->trigger();
}

// Gives null until the handler has a connection with a loop, so callers must check.
std::unique_ptr<SELTimer<ProtocolHandler>> ProtocolHandler::createTimer()
{
    SocketEventLoop* loop = getEventLoop();
    if (!loop)
        return nullptr;
    return std::make_unique<SELTimer<ProtocolHandler>>(loop->getContext().queue(), this);
}

// Only records the state. The next step moves the pending writes first and then reports it, so
// text queued before this call still reaches the stream.
void ProtocolHandler::markFinished()
{
    if (blogEnabled(BC_LASPIO, BL_DBG1)) {
        if (connection_)
            blogpp_ostream(BC_LASPIO, BL_DBG1) << "Marking protocol handler for connection " << connection_->getName()
                                               << " as finished.";
        else
            blogpp_ostream(BC_LASPIO, BL_DBG1) << "Marking protocol handler as finished.";
    }
    finishState_ = StepHandlerFinished;
    trigger();
}

// Unlike markFinished, this makes the queue return the close to its caller, and the handlers
// waiting behind this one do not get their turn.
void ProtocolHandler::finishConnection()
{
    if (blogEnabled(BC_LASPIO, BL_DBG1)) {
        if (connection_)
            blogpp_ostream(BC_LASPIO, BL_DBG1) << "Marking connection " << connection_->getName() << " as finished.";
        else
            blogpp_ostream(BC_LASPIO, BL_DBG1) << "Marking NULL connection as finished.";
    }
    finishState_ = StepCloseConnection;
    trigger();
}

void ProtocolHandler::setStreamReadTimeout(int64_t ms)
{
    if (blogEnabled(BC_LASPIO, BL_DBG1)) {
        if (connection_)
            blogPrintf(BC_LASPIO, BL_DBG1, "Setting the stream read timeout for connection %s to %d\n",
                       connection_->getName().c_str(), static_cast<int>(ms));
        else
            blogPrintf(BC_LASPIO, BL_DBG1, "Setting the stream timeout to %d\n", static_cast<int>(ms));
    }
    readTimeoutMs_ = ms;
    armReadTimeout(ms);
}

void ProtocolHandler::armReadTimeout(int64_t ms)
{
    // Created on first use because the constructor runs before the handler has a connection to
    // take a loop from.
    if (!readTimer_) {
        readTimer_ = createTimer();
        if (!readTimer_)
            return;
        readTimer_->name = "StreamReadTimeout-" + describe();
        readTimer_->singleShot = true;
        readTimer_->fired.connect(this, &ProtocolHandler::onReadTimeout);
    }
    if (ms <= 0) {
        // No limit.
        readTimer_->stop();
        return;
    }
    // A longer limit is cut to the largest int. The timer then fires early, and step finds time
    // left and arms it again for the rest.
    readTimer_->restart(ms > INT32_MAX ? INT32_MAX : static_cast<int>(ms));
}

void ProtocolHandler::onReadTimeout()
{
    // The stream is not at hand here, so step decides whether this is a real timeout.
    timedOut_ = 1;
    trigger();
}

std::string ProtocolHandler::describe() const
{
    if (connection_)
        return connection_->getName();
    return std::to_string(reinterpret_cast<uintptr_t>(this));
}

void ProtocolHandler::queueWrite(const std::string& text)
{
    queuePending(WriteRaw, std::make_shared<const std::string>(text));
}

void ProtocolHandler::queuePending(WriteKind kind, const SharedString& text)
{
    pending_.emplace_back(kind, text);
    // While the handler is being stepped its step moves the writes itself.
    if (!busy_)
        trigger();
}

StepResult ProtocolHandler::step(Stream& stream)
{
    // The first step arms the timer with the limit from the constructor. Without a loop there is
    // still no timer, and this is tried again on the next step.
    if (!readTimer_) {
        setStreamReadTimeout(readTimeoutMs_);
    } else if (timedOut_) {
        // Reads do not restart the timer; the last read time is checked when it fires. With a
        // limit of 60000 and a read 20000 ms ago, it is armed again for 40000.
        const int64_t since = clocks::monotonicMs() - stream.getLastReadTime();
        if (readTimeoutMs_ > 0 && since >= readTimeoutMs_) {
            if (connection_)
                BLOG_PRINTF(BC_LASPIO, BL_NOTICE, "Timeout reached for handler, closing connection %s.\n",
                            connection_->getName().c_str());
            else
                BLOG_PRINTF(BC_LASPIO, BL_NOTICE, "Timeout reached for handler, closing connection.\n");
            onTimeout();
            stream.close();
            return StepCloseConnection;
        }
        // If the limit was set to 0 in the meantime, this comes out at zero or below and stops the
        // timer.
        armReadTimeout(stream.getLastReadTime() + readTimeoutMs_ - clocks::monotonicMs());
        timedOut_ = 0;
    }
    // Comes before the finish check so that a finishing handler's last writes are not lost.
    movePendingWrites(stream);
    if (finishState_ == StepHandlerFinished || finishState_ == StepCloseConnection)
        return finishState_;
    busy_ = 1;
    if (firstStep_) {
        firstStep_ = 0;
        onStart(stream);
    }
    // A finish requested inside process does not alter this result; the check above sees it on the
    // next step.
    const StepResult result = process(stream);
    busy_ = 0;
    // What process queued leaves now rather than one cycle later, in the
    // same order.
    movePendingWrites(stream);
    return result;
}

void ProtocolHandler::movePendingWrites(Stream& stream)
{
    // Goes in queueing order, which keeps raw, line and length-prefixed texts in sequence on the
    // wire.
    for (auto& [kind, text] : pending_) {
        switch (kind) {
        case WriteRaw: stream.queueShared(text); break;
        case WriteLine: stream.queueLine(text); break;
        case WriteLengthPrefixed: stream.queueLengthPrefixed(text); break;
        default: break;
        }
    }
    pending_.clear();
}

// ---- ProtocolHandlerQueue ----

ProtocolHandlerQueue::ProtocolHandlerQueue()
    : ProtocolHandler(0)
{
}

ProtocolHandlerQueue::~ProtocolHandlerQueue() { clear(); }

void ProtocolHandlerQueue::push(ProtocolHandler* handler)
{
    handler->setConnection(getConnection());
    handlers_.push_back(handler);
}

void ProtocolHandlerQueue::clear()
{
    while (!handlers_.empty()) {
        ProtocolHandler* h = handlers_.front();
        // Taken off the queue before it is deleted, so the queue holds no dangling pointer while
        // the destructor runs.
        handlers_.pop_front();
        delete h;
    }
}

StepResult ProtocolHandlerQueue::step(Stream& stream)
{
    for (;;) {
        // Once the last handler has finished, the connection is to close.
        if (handlers_.empty())
            return StepCloseConnection;
        ProtocolHandler* front = handlers_.front();
        StepResult r;
        do {
            r = front->step(stream);
        } while (r == StepAgain);
        // The next handler is stepped in the same call, so input already buffered does not wait
        // for another event. The finished handler's writes are in the stream by now, and deleting
        // it loses none of them.
        if (r == StepHandlerFinished) {
            handlers_.pop_front();
            delete front;
            continue;
        }
        return r;
    }
}

} // namespace laspio
