/*
 * Serves the connections on one thread in repeated cycles: wait on the sockets, move bytes for the
 * ready ones, run due timers and posted events, then step the connections that were triggered. A
 * trigger puts a connection on the pending list, which the cycle swaps with the current list
 * before walking it, so a request made during the walk is met in the next cycle. Posts, new
 * wake-up times and stop cut the wait short through the waiter. A connection that finishes is kept
 * until its output has drained, its writing has failed or its deadline has passed.
 */
#include "thin/laspio/SocketEventLoop.h"

#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "thin/laspio/Connection.h"

#include <algorithm>
#include <exception>

namespace laspio {

namespace {
// Posts and wake-ups come from any thread.
const sigslot::detail::NonDelegatingConnectionType kAnyThread{false, 0};
} // namespace

// ---- SELRunnableContext ----

void SELRunnableContext::post(Event* event)
{
    // This mutex is not recursive and stays locked during the emit, so a slot of the signal must
    // not post or schedule on the same context. The loop's own slot only pokes the waiter.
    std::lock_guard<std::mutex> lock(mutex_);
    // The event is queued before the signal: a loop woken first could find nothing to run and go
    // back to waiting.
    ev::RunnableContext::post(event);
    posted.emit();
}

void SELRunnableContext::wakeUpIn(unsigned ms)
{
    std::lock_guard<std::mutex> lock(mutex_);
    ev::RunnableContext::wakeUpIn(ms);
    wakeUpScheduled.emit();
}

// ---- SocketEventLoop ----

SocketEventLoop::SocketEventLoop()
    : context_(std::make_unique<SELRunnableContext>())
    , waiter_(std::make_unique<CMassSocketWaiter>())
{
    // Both lists get the room, since each cycle swaps their storage.
    currentSteps_.reserve(kReservedSteps);
    pendingSteps_.reserve(kReservedSteps);
    context_->posted.connect(this, &SocketEventLoop::wakeUp, kAnyThread);
    context_->wakeUpScheduled.connect(this, &SocketEventLoop::wakeUp, kAnyThread);
}

SocketEventLoop::~SocketEventLoop()
{
    // The order matters: removing connections needs the waiter, and the signals must be
    // disconnected before the waiter goes. The context goes last because timers owned by the
    // connections sit on its queue.
    removeAllConnections();
    disconnect_all();
    waiter_.reset();
    context_.reset();
}

void SocketEventLoop::wakeUp()
{
    if (waiter_)
        waiter_->wakeup();
}

void SocketEventLoop::addConnection(Connection* connection)
{
    if (!connection)
        return;
    // Set before the trigger below, which ignores a connection whose loop_ is not this loop.
    connection->loop_ = this;
    if (connection->getStream().getSocket() == nullptr) {
        BLOG_PRINTF(BC_LASPIO, BL_ERROR,
                    "Ignoring invalid connection %s given to addConnection() since the socket was NULL\n",
                    connection->getName().c_str());
        // After a refused add the caller may use the pointer only if deleteOnRemove is 0.
        if (connection->deleteOnRemove)
            delete connection;
        return;
    }
    connections_.insert(connection);
    BLOG_PRINTF(BC_LASPIO, BL_INFO, "Adding connection %s, total connections = %u\n", connection->getName().c_str(),
                static_cast<unsigned>(connections_.size()));
    // Grows in blocks so that triggers seldom reallocate: with room for 1000, the 1001st
    // connection asks for 1101.
    if (connections_.size() > pendingSteps_.capacity())
        pendingSteps_.reserve(connections_.size() + 100);
    trigger(connection);
}

void SocketEventLoop::stop()
{
    // The flag is set before the wake-up, so the woken loop finds it at the head of its next
    // round.
    stopFlag_.exchange(1);
    wakeUp();
}

// The step lists have no lock, so this belongs to the loop thread; other threads reach a
// connection by posting an event.
void SocketEventLoop::trigger(Connection* connection)
{
    if (connection->loop_ != this) {
        BLOG_PRINTF(BC_LASPIO, BL_WARNING,
                    "Trigger request ignored: connection %s does not belong to this event loop.\n",
                    connection->getName().c_str());
        return;
    }
    // Several triggers before the next walk merge into one step.
    if (connection->inStepList)
        return;
    pendingSteps_.push_back(connection);
    connection->inStepList = 1;
}

void SocketEventLoop::removeConnection(Connection* connection)
{
    BLOG_PRINTF(BC_LASPIO, BL_INFO, "Removing connection %s\n", connection->getName().c_str());
    // The waiter holds the connection as the socket's context, so the socket must leave it before
    // the connection is deleted.
    if (ASocket* socket = connection->getStream().getSocket())
        waiter_->removeSocket(socket);
    connection->registrations = 0;
    if (!connection->getStream().writeBufferEmpty())
        BLOG_PRINTF(BC_LASPIO, BL_WARNING, "Connection %s is being removed but there is data in the write buffer (%d)\n",
                    connection->getName().c_str(), static_cast<int>(connection->getStream().writeBufferSize()));
    connections_.erase(connection);
    // Entries are nulled, not erased: cycle walks the current list by index, and an erase would
    // shift the next connection into a place already passed.
    if (connection->inStepList) {
        auto p = std::find(pendingSteps_.begin(), pendingSteps_.end(), connection);
        if (p != pendingSteps_.end())
            *p = nullptr;
        auto c = std::find(currentSteps_.begin(), currentSteps_.end(), connection);
        if (c != currentSteps_.end())
            *c = nullptr;
    } else {
        // A removal during the walk may meet it in the current list too.
        auto c = std::find(currentSteps_.begin(), currentSteps_.end(), connection);
        if (c != currentSteps_.end())
            *c = nullptr;
    }
    // Comes last, and callers must not touch the connection afterwards.
    if (connection->deleteOnRemove)
        delete connection;
}

void SocketEventLoop::removeAllConnections()
{
    // Emptying the lists first leaves the removals nothing to search, and ends a walk in progress,
    // which checks the size on each round.
    pendingSteps_.clear();
    currentSteps_.clear();
    while (!connections_.empty())
        removeConnection(*connections_.begin());
}

void SocketEventLoop::updateWaiter(Connection* connection)
{
    Stream& stream = connection->getStream();
    ASocket* socket = stream.getSocket();
    if (!socket)
        return;
    const uint32_t before = connection->registrations;
    const bool readOpen = !stream.readClosed();
    // Back-pressure: a peer that does not take its answers gets no further input read until the
    // queue falls below the limit.
    const bool belowMax = stream.writeBufferSize() < connection->writeBufferSaneMax();
    if (readOpen && !belowMax && (before & Connection::RegisteredRead) && blogEnabled(BC_LASPIO, BL_DBG3))
        blogPrintf(BC_LASPIO, BL_DBG3, "write buffer is above sane max [%d] for connection %s -- removing\n",
                   static_cast<int>(connection->writeBufferSaneMax()), connection->getName().c_str());
    // A full read buffer takes nothing: waiting for read then would spin.
    const bool wantRead = readOpen && belowMax && stream.readAvailable() < ReadBuffer::kSize;
    // A socket with room is writable all the time, so waiting for write with nothing to send, or
    // with no quota left, would return at once again and again. When quota comes back, a trigger
    // has to bring the connection here again.
    const bool wantWrite = !stream.writeFailed() && !stream.writeBufferEmpty() && !connection->isQuotaExhausted();

    // Interests are added before any is dropped: a socket whose mask falls
    // to nothing leaves the waiter, and would come back without its context.
    const bool hasRead = (before & Connection::RegisteredRead) != 0;
    const bool hasWrite = (before & Connection::RegisteredWrite) != 0;
    if (wantRead && !hasRead) {
        waiter_->waitForRead(socket);
        connection->registrations |= Connection::RegisteredRead;
    }
    if (wantWrite && !hasWrite) {
        waiter_->waitForWrite(socket);
        connection->registrations |= Connection::RegisteredWrite;
    }
    if (!wantRead && hasRead) {
        waiter_->stopWaitingForRead(socket);
        connection->registrations &= ~uint32_t(Connection::RegisteredRead);
    }
    if (!wantWrite && hasWrite) {
        waiter_->stopWaitingForWrite(socket);
        connection->registrations &= ~uint32_t(Connection::RegisteredWrite);
    }
    // The context is set when the socket goes from no interest to some; handleReady finds the
    // connection through it.
    if (before == 0 && connection->registrations != 0)
        waiter_->setSocketContext(socket, connection);
}

int SocketEventLoop::computeWaitMs(size_t pendingSteps, int msUntilNextTimer)
{
    if (pendingSteps != 0) {
        BLOG_PRINTF(BC_LASPIO, BL_DBG2, "Not waiting since there are %d steps to process\n",
                    static_cast<int>(pendingSteps));
        return 0;
    }
    // A negative time counts as no timer at all: -1 gives the full 1800000 ms, 250 gives 250. The
    // long wait delays no new event, since posting one wakes the waiter.
    if (msUntilNextTimer < 0 || msUntilNextTimer >= kMaxWaitMs) {
        BLOG_PRINTF(BC_LASPIO, BL_DBG2, "Waiting 30 minutes since we have no other events coming soon.\n");
        return kMaxWaitMs;
    }
    const int wait = msUntilNextTimer == 0 ? 1 : msUntilNextTimer;
    BLOG_PRINTF(BC_LASPIO, BL_DBG2, "Waiting %d in order to catch next RunnableContext delayed event\n", wait);
    return wait;
}

void SocketEventLoop::run()
{
    loopThread_ = pthread_self();
    running_.store(true);
    BLOG_PRINTF(BC_LASPIO, BL_INFO, "SocketEventLoop started.\n");
    // The flag is 1 from construction and after each stop, so it is cleared here to let the loop
    // run, or run again.
    stopFlag_.exchange(0);
    try {
        for (;;) {
            if (stopFlag_.load()) {
                stopFlag_.exchange(1);
                removeAllConnections();
                BLOG_PRINTF(BC_LASPIO, BL_INFO, "SocketEventLoop ended.\n");
                running_.store(false);
                return;
            }
            cycle();
        }
    } catch (...) {
        // The waiter failed: leave nothing behind, so the owner may add a
        // new connection and run again.
        stopFlag_.exchange(1);
        // An exception escaping from this cleanup would replace the waiter's own; swallowing it
        // lets the rethrow below pass on the original failure.
        try {
            removeAllConnections();
        } catch (...) {
        }
        running_.store(false);
        throw;
    }
}

void SocketEventLoop::cycle()
{
    // With steps pending the wait is 0 but the sockets are still polled, so connections that keep
    // triggering themselves do not shut out the others.
    const int wait = computeWaitMs(pendingSteps_.size(), context_->msUntilNextTimer());
    CMassSocketWaiter::ReadySockets ready;
    if (waiter_->wait(ready, wait)) {
        BLOG_PRINTF(BC_LASPIO, BL_DBG2, "waiter returned with work to do\n");
        handleReady(ready);
    }
    // An event that throws ends only itself: the events queued behind it go
    // back to the queue, and are run now rather than after the next wait.
    for (bool done = false; !done;) {
        try {
            context_->processEvents(ev::RunnableQueue::kNoTimeout);
            done = true;
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_LASPIO, BL_FATAL, "exception was thrown within runnable context -- %s\n", e.what());
        } catch (...) {
            BLOG_PRINTF(BC_LASPIO, BL_FATAL, "unknown exception was thrown within runnable context\n");
        }
    }
    // The flags are cleared for the whole list before the first step. If A and B are listed and
    // A's step triggers B, B still runs in this walk and once more in the next cycle; with its
    // flag still set, that trigger would be lost.
    currentSteps_.swap(pendingSteps_);
    pendingSteps_.clear();
    for (Connection* c : currentSteps_)
        if (c)
            c->inStepList = 0;
    // Index walk: removals null entries, triggers go to the pending list.
    for (size_t i = 0; i < currentSteps_.size(); ++i) {
        Connection* c = currentSteps_[i];
        if (c)
            stepConnection(c);
    }
    currentSteps_.clear();
}

void SocketEventLoop::handleReady(CMassSocketWaiter::ReadySockets& ready)
{
    while (ready.next()) {
        auto* c = static_cast<Connection*>(ready.context());
        // The pointer is only compared with the set here and is dereferenced after it is found, so
        // a context whose connection has gone is skipped.
        if (!c || connections_.count(c) == 0)
            continue;
        const int events = ready.events();
        if (events & CMassSocketWaiter::EventRead) {
            BLOG_PRINTF(BC_LASPIO, BL_DBG3, "reading on connection %s\n", c->getName().c_str());
            c->readFromStream();
            if (!(events & CMassSocketWaiter::EventWrite)) {
                // Triggered whatever the read returned: new input needs a step, and so does a
                // closed read side, which stepConnection answers with finish.
                trigger(c);
                continue;
            }
        }
        if (!(events & (CMassSocketWaiter::EventRead | CMassSocketWaiter::EventWrite))) {
            updateWaiter(c);
            continue;
        }
        BLOG_PRINTF(BC_LASPIO, BL_DBG3, "writing on connection %s\n", c->getName().c_str());
        Stream& s = c->getStream();
        const bool wasEmpty = s.writeBufferEmpty();
        c->writeWithQuota();
        // A drained buffer calls for a step because handlers may have more to send, and because a
        // finishing connection is removed only in a step. If 5000 of 8000 bytes went out and
        // nothing was read, only the waiter interests are refreshed.
        if (s.writeFailed() || (!wasEmpty && s.writeBufferEmpty()) || (events & CMassSocketWaiter::EventRead))
            trigger(c);
        else
            updateWaiter(c);
    }
}

void SocketEventLoop::stepConnection(Connection* c)
{
    BLOG_PRINTF(BC_LASPIO, BL_DBG3, "iterating on connection %s\n", c->getName().c_str());
    Stream& s = c->getStream();
    if (!c->isFinishing()) {
        try {
            const StepResult r = c->step();
            // Output the step produced is written at once when the socket
            // takes it, saving a registration and a wait per answer.
            if (!s.writeBufferEmpty() && !(c->registrations & Connection::RegisteredWrite) && !s.writeFailed()
                && !c->isQuotaExhausted())
                c->writeWithQuota();
            updateWaiter(c);
            // Tested after the step, so input received before the peer closed is still offered to
            // the handlers once.
            if (r == StepCloseConnection || s.readClosed())
                c->finish();
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_LASPIO, BL_FATAL, "exception was thrown within connection or protocol handler -- %s\n",
                        e.what());
            c->finish();
        } catch (...) {
            BLOG_PRINTF(BC_LASPIO, BL_FATAL, "unknown exception was thrown within connection or protocol handler\n");
            c->finish();
        }
        // A connection that has just begun finishing falls through, so with no output left it is
        // removed in this same step.
        if (!c->isFinishing()) {
            // Bytes already in the read buffer do not make the socket readable again, so leftover
            // input needs its own trigger. Above the output limit it waits, and the write that
            // drains the buffer triggers the step.
            if (!s.readBufferEmpty() && s.writeBufferSize() < c->writeBufferSaneMax())
                trigger(c);
            return;
        }
    }
    // The deadline is checked only in a step, so a peer that takes nothing is dropped when
    // something triggers the connection, not by the passing of time alone.
    if (s.writeFailed() || s.writeBufferEmpty() || c->drainDeadlinePassed()) {
        removeConnection(c);
        return;
    }
    try {
        updateWaiter(c);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_LASPIO, BL_FATAL, "exception was thrown within connection or protocol handler -- %s\n",
                    e.what());
        removeConnection(c);
    }
}

} // namespace laspio
