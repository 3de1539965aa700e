#include "misc/util/sigslot.h"

#include "logging/blog.h"
#include "misc/util/stack_trace.h"

#include <condition_variable>
#include <cstdlib>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace sigslot {

std::atomic<bool> threadCheckArmed{false};

constinit const detail::NonDelegatingConnectionType defaultConnectionType{true, detail::kNoEmitThread};

namespace detail {

namespace {

// The library's one lock: taken twice per slot call, so it is a small
// inlined futex lock rather than a call into the platform mutex.
class GraphLock {
public:
    void lock()
    {
        int c = 0;
        if (!state_.compare_exchange_strong(c, 1, std::memory_order_acquire, std::memory_order_relaxed))
            lockContended(c);
    }
    void unlock()
    {
        if (state_.fetch_sub(1, std::memory_order_release) != 1) {
            state_.store(0, std::memory_order_release);
            state_.notify_one();
        }
    }

private:
    // 0 free, 1 held, 2 held with waiters.
    void lockContended(int c)
    {
        if (c != 2)
            c = state_.exchange(2, std::memory_order_acquire);
        while (c != 0) {
            state_.wait(2, std::memory_order_relaxed);
            c = state_.exchange(2, std::memory_order_acquire);
        }
    }
    std::atomic<int> state_{0};
};

constinit GraphLock graphLock;
using Lock = std::unique_lock<GraphLock>;
using Guard = std::lock_guard<GraphLock>;

using Trash = std::vector<std::unique_ptr<connection_base>>;

// Woken whenever a call into a receiver or an emission ends while somebody
// waits for that (graphLock).
std::condition_variable_any gCallsDone;
int gWaiters = 0;

// One per emission in progress on this thread, innermost first. dest is the
// receiver being called; sig is cleared when the signal goes away under it.
struct EmitFrame {
    signal_base* sig;
    has_slots* dest;
    EmitFrame* prev;
};
thread_local EmitFrame* tlsTop = nullptr;

thread_local int64_t tlsTid = 0;
void forgetTidInChild() { tlsTid = 0; }
const int gForkHook = pthread_atfork(nullptr, nullptr, forgetTidInChild);

void waitLocked(Lock& lock, const std::function<bool()>& done)
{
    ++gWaiters;
    gCallsDone.wait(lock, done);
    --gWaiters;
}

} // namespace

int64_t currentTid()
{
    (void)gForkHook;
    if (tlsTid == 0)
        tlsTid = static_cast<int64_t>(syscall(SYS_gettid));
    return tlsTid;
}

void check_emit_thread(std::atomic<int64_t>& emitThread)
{
    const int64_t me = currentTid();
    int64_t recorded = emitThread.load(std::memory_order_relaxed);
    if (recorded == me)
        return;
    if (recorded == kNoEmitThread) {
        if (emitThread.compare_exchange_strong(recorded, me, std::memory_order_relaxed))
            return;
        if (recorded == me)
            return;
    }
    if (!threadCheckArmed.load(std::memory_order_relaxed))
        return;
    logStackTrace(__FILE__, __LINE__);
    if (blogEnabled(BC_UTIL, BL_ERROR)) {
        blogpp_ostream os(BC_UTIL, BL_ERROR);
        os << "signal was emitted originally in thread t" << static_cast<unsigned>(recorded & 0xffff)
           << " but was just emitted in thread t" << static_cast<unsigned>(me & 0xffff);
    }
    std::abort();
}

// ---- receivers ----

has_slots::~has_slots() { disconnect_all(); }

void has_slots::signal_connect(signal_base* sender) { senders_.insert(sender); }

void has_slots::signal_disconnect(signal_base* sender) { senders_.erase(sender); }

void has_slots::keep_slot_object(std::unique_ptr<has_slots> slotObject)
{
    Guard lock(graphLock);
    ownedSlotObjects_.push_back(std::move(slotObject));
}

void has_slots::disconnect_all()
{
    Trash trash;
    std::vector<std::unique_ptr<has_slots>> owned;
    {
        Lock lock(graphLock);
        std::set<signal_base*> senders;
        senders.swap(senders_);
        for (signal_base* sender : senders)
            sender->remove_receiver_locked(this, trash);
        // Calls into this receiver further up this thread's own stack cannot
        // be waited for; they must not touch it once they return.
        for (EmitFrame* f = tlsTop; f; f = f->prev) {
            if (f->dest == this) {
                f->dest = nullptr;
                --inFlight_;
            }
        }
        if (inFlight_ > 0)
            waitLocked(lock, [this] { return inFlight_ == 0; });
        owned.swap(ownedSlotObjects_);
    }
    trash.clear();
    owned.clear();
}

// ---- signals ----

signal_base::~signal_base()
{
    Trash trash;
    {
        Lock lock(graphLock);
        disconnect_all_locked(trash);
        // A slot of this very signal that destroys it: its emission stops
        // without touching the list again.
        int own = 0;
        for (EmitFrame* f = tlsTop; f; f = f->prev) {
            if (f->sig == this) {
                f->sig = nullptr;
                ++own;
            }
        }
        emitDepth_ -= own;
        if (emitDepth_ > 0)
            waitLocked(lock, [this] { return emitDepth_ == 0; });
        // Slots that ran meanwhile may have connected more receivers.
        emitDepth_ = 0;
        disconnect_all_locked(trash);
    }
}

void signal_base::end_call_locked(has_slots*& dest)
{
    if (dest) {
        if (--dest->inFlight_ == 0 && gWaiters > 0)
            gCallsDone.notify_all();
        dest = nullptr;
    }
}

void signal_base::add_connection(connection_base* c, has_slots* receiver)
{
    std::unique_ptr<connection_base> owned(c);
    Guard lock(graphLock);
    connections_.push_back(std::move(owned));
    if (receiver)
        receiver->signal_connect(this);
}

bool signal_base::remove_receiver_locked(has_slots* receiver, Trash& trash)
{
    bool matched = false;
    for (auto it = connections_.begin(); it != connections_.end();) {
        if ((*it)->getdest() != receiver) {
            ++it;
            continue;
        }
        matched = true;
        if (emitDepth_ > 0) {
            (*it)->pending = true;
            ++it;
        } else {
            trash.push_back(std::move(*it));
            it = connections_.erase(it);
        }
    }
    return matched;
}

void signal_base::slot_disconnect(has_slots* receiver)
{
    Trash trash;
    Guard lock(graphLock);
    remove_receiver_locked(receiver, trash);
}

void signal_base::slot_duplicate(const has_slots* oldReceiver, has_slots* newReceiver)
{
    Guard lock(graphLock);
    bool added = false;
    const size_t n = connections_.size();
    auto it = connections_.begin();
    for (size_t i = 0; i < n; ++i, ++it) {
        if ((*it)->pending || (*it)->getdest() != oldReceiver)
            continue;
        if (connection_base* copy = (*it)->duplicate(newReceiver)) {
            connections_.emplace_back(copy);
            added = true;
        }
    }
    if (added)
        newReceiver->signal_connect(this);
}

void signal_base::disconnect(has_slots* receiver)
{
    Trash trash;
    Guard lock(graphLock);
    if (remove_receiver_locked(receiver, trash))
        receiver->signal_disconnect(this);
}

void signal_base::disconnect_all()
{
    Trash trash;
    Guard lock(graphLock);
    disconnect_all_locked(trash);
}

void signal_base::disconnect_all_locked(Trash& trash)
{
    if (emitDepth_ > 0) {
        for (auto& c : connections_) {
            if (c->pending)
                continue;
            if (has_slots* dest = c->getdest())
                dest->signal_disconnect(this);
            c->pending = true;
        }
        return;
    }
    for (auto& c : connections_) {
        if (!c->pending) {
            if (has_slots* dest = c->getdest())
                dest->signal_disconnect(this);
        }
        trash.push_back(std::move(c));
    }
    connections_.clear();
}

size_t signal_base::connection_count() const
{
    Guard lock(graphLock);
    return connections_.size();
}

int signal_base::emit_depth() const
{
    Guard lock(graphLock);
    return emitDepth_;
}

void signal_base::emit_packed(void* packedArgs)
{
    if (blockCount_.load(std::memory_order_relaxed) > 0)
        return;
    Trash trash;
    Lock lock(graphLock);
    if (connections_.empty())
        return;
    EmitFrame frame{this, nullptr, tlsTop};
    tlsTop = &frame;
    ++emitDepth_;
    bool metPending = false;
    // The list is walked in place: nothing is unlinked while an emission
    // is in progress, and connections appended meanwhile are reached.
    for (auto it = connections_.begin(); it != connections_.end(); ++it) {
        connection_base* c = it->get();
        if (c->pending) {
            metPending = true;
            continue;
        }
        frame.dest = c->getdest();
        if (frame.dest)
            ++frame.dest->inFlight_;
        lock.unlock();
        try {
            c->call(packedArgs);
        } catch (...) {
            lock.lock();
            end_call_locked(frame.dest);
            tlsTop = frame.prev;
            if (frame.sig && --emitDepth_ == 0 && gWaiters > 0)
                gCallsDone.notify_all();
            throw;
        }
        lock.lock();
        end_call_locked(frame.dest);
        if (!frame.sig) {
            tlsTop = frame.prev;
            return;
        }
    }
    tlsTop = frame.prev;
    if (--emitDepth_ == 0) {
        if (metPending) {
            for (auto it = connections_.begin(); it != connections_.end();) {
                if ((*it)->pending) {
                    trash.push_back(std::move(*it));
                    it = connections_.erase(it);
                } else {
                    ++it;
                }
            }
        }
        if (gWaiters > 0)
            gCallsDone.notify_all();
    }
    lock.unlock();
}

} // namespace detail
} // namespace sigslot
