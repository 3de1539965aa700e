/*
 * Pins down how sigslot signals call their receivers, and how OwnedObject trees announce and
 * destroy their members through such a signal. Many tests let slots append to a shared log and
 * compare it whole, so the order and number of calls count as well. The cases move from direct
 * calls on one thread, through slots that change or delete what is being emitted, to several
 * threads and to delegating connections, whose calls can wait in a loop until exec runs. A
 * connection count may include ended connections that no emission has swept yet, which is why some
 * tests emit once more before they count.
 */
#include "misc/util/sigslot.h"

#include "misc/util/OwnedObject.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// Writes each call as "tag:value", so several receivers can share one log and still be told apart.
// The log is borrowed and must outlive the calls.
struct Recorder : sigslot::has_slots<Recorder> {
    explicit Recorder(std::vector<std::string>* log, std::string tag = "r")
        : log(log)
        , tag(std::move(tag))
    {
    }
    void onText(const std::string& s) { log->push_back(tag + ":" + s); }
    void onInt(int v) { log->push_back(tag + ":" + std::to_string(v)); }
    std::vector<std::string>* log;
    std::string tag;
};

TEST(Sigslot, DirectConnectionsRunInOrderAndDuplicatesCount)
{
    std::vector<std::string> log;
    sigslot::signal<const std::string&> sig;
    sig.emit("nobody");
    EXPECT_EQ(sig.emit_depth(), 0);

    Recorder a(&log, "a"), b(&log, "b");
    sig.connect(&a, &Recorder::onText);
    sig.connect(&b, &Recorder::onText);
    // The second connection of a is not merged with the first: it takes its own place after b,
    // which gives a, b, a.
    sig.connect(&a, &Recorder::onText);
    sig.emit("x");
    EXPECT_EQ(log, (std::vector<std::string>{"a:x", "b:x", "a:x"}));

    // One disconnect removes both connections of a.
    log.clear();
    sig.disconnect(&a);
    sig.emit("y");
    EXPECT_EQ(log, (std::vector<std::string>{"b:y"}));
    EXPECT_EQ(sig.connection_count(), 1u);
}

TEST(Sigslot, DestroyedReceiverIsNeverCalledAndWeldedSurvives)
{
    std::vector<std::string> log;
    sigslot::signal<int> sig;
    // A welded slot has no receiver whose end could remove it, so it is the one connection counted
    // at the end.
    sig.weld([&](int v) { log.push_back("weld:" + std::to_string(v)); });
    {
        Recorder r(&log);
        sig.connect(&r, &Recorder::onInt);
        sig.emit(1);
    }
    // This emission passes the ended connection of r without a call and sweeps it, so the count
    // below is 1 and not 2.
    sig.emit(2);
    EXPECT_EQ(log, (std::vector<std::string>{"weld:1", "r:1", "weld:2"}));
    EXPECT_EQ(sig.connection_count(), 1u);

    sigslot::signal<> empty;
    // An empty function is accepted here and fails only when an emission calls it.
    empty.weld(std::function<void()>());
    EXPECT_THROW(empty.emit(), std::bad_function_call);
}

TEST(Sigslot, ReentrantChangesDuringEmission)
{
    std::vector<std::string> log;
    sigslot::signal<int> sig;
    Recorder late(&log, "late");
    Recorder owner(&log, "owner");

    // A slot that connects a new receiver: reached in the same emission.
    bool added = false;
    sig.connect(&owner, [&](int) {
        // Without the flag, the later emissions of this test would connect the late receiver again
        // and again.
        if (!added) {
            added = true;
            sig.connect(&late, &Recorder::onInt);
        }
    });
    sig.emit(1);
    EXPECT_EQ(log, (std::vector<std::string>{"late:1"}));

    // A slot that disconnects its own receiver: never called again; the
    // connection stays pending until a later emission sweeps it.
    struct SelfDisconnect : sigslot::has_slots<SelfDisconnect> {
        sigslot::signal<int>* sig;
        int calls = 0;
        void on(int) { ++calls; sig->disconnect(this); }
    } self;
    self.sig = &sig;
    sig.connect(&self, &SelfDisconnect::on);
    // Three connections exist here: owner, late and self. After emit(2) there are still three
    // although self has disconnected, and emit(3) brings them down to two.
    const size_t before = sig.connection_count();
    sig.emit(2);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(sig.connection_count(), before);
    sig.emit(3);
    EXPECT_EQ(self.calls, 1);
    EXPECT_EQ(sig.connection_count(), before - 1);

    // A slot that emits again: the inner emission reaches everything.
    log.clear();
    sigslot::signal<int> nested;
    Recorder inner(&log, "n");
    // For emit(0) this slot runs first and emits 1, which reaches inner before the outer emission
    // gets there. That is why "n:1" comes before "n:0"; the test on v ends the recursion.
    nested.connect(&owner, [&](int v) {
        if (v == 0)
            nested.emit(1);
    });
    nested.connect(&inner, &Recorder::onInt);
    nested.emit(0);
    EXPECT_EQ(log, (std::vector<std::string>{"n:1", "n:0"}));
    EXPECT_EQ(nested.emit_depth(), 0);
}

TEST(Sigslot, ReceiverDestroyedInsideEmissionIsSkipped)
{
    std::vector<std::string> log;
    sigslot::signal<int> sig;
    Recorder killer(&log, "k");
    auto* victim = new Recorder(&log, "v");
    // The killer is connected first, so the victim dies while its own connection is still ahead in
    // the same emission. On the second emission the pointer is null and the delete does nothing.
    sig.connect(&killer, [&](int) {
        delete victim;
        victim = nullptr;
    });
    sig.connect(victim, &Recorder::onInt);
    sig.emit(1);
    EXPECT_TRUE(log.empty());
    sig.emit(2);
    EXPECT_TRUE(log.empty());
}

TEST(Sigslot, SlotExceptionReachesEmitterAndSignalStaysUsable)
{
    std::vector<std::string> log;
    sigslot::signal<int> sig;
    Recorder owner(&log, "o"), after(&log, "after");
    // An exception ends the emission at once, so the receiver connected behind this one does not
    // hear 1. The depth must still return to 0, or the signal would look as if it were emitting
    // for good.
    sig.connect(&owner, [](int v) {
        if (v == 1)
            throw std::runtime_error("boom");
    });
    sig.connect(&after, &Recorder::onInt);
    EXPECT_THROW(sig.emit(1), std::runtime_error);
    EXPECT_TRUE(log.empty());
    EXPECT_EQ(sig.emit_depth(), 0);
    sig.emit(2);
    EXPECT_EQ(log, (std::vector<std::string>{"after:2"}));
}

TEST(Sigslot, SignalChainsToSignal)
{
    std::vector<std::string> log;
    sigslot::signal<const std::string&> first;
    sigslot::signal<const std::string&> second;
    Recorder r(&log);
    // The second signal is the receiver and its emit is the slot, so signals can be chained
    // without a function in between.
    first.connect(&second, &sigslot::signal<const std::string&>::emit);
    second.connect(&r, &Recorder::onText);
    first.emit("hop");
    EXPECT_EQ(log, (std::vector<std::string>{"r:hop"}));
}

// The emission does not hold any lock while a slot runs: a slot may wait for
// another thread that connects to and emits the very same signal.
TEST(Sigslot, SlotMayWaitForThreadUsingSameSignal)
{
    sigslot::signal<int> sig;
    std::vector<std::string> log;
    Recorder owner(&log, "o");
    Recorder other(&log, "other");
    std::atomic<int> otherCalls{0};
    bool finished = false;
    sig.connect(&owner, [&](int v) {
        // The inner emit(1) also reaches this slot, on the other thread; returning here keeps it
        // from starting yet another thread.
        if (v != 0)
            return;
        auto done = std::async(std::launch::async, [&] {
            sig.connect(&other, [&](int) { otherCalls++; }, sigslot::detail::NonDelegatingConnectionType{});
            sig.emit(1);
        });
        // If the emission held a lock, the other thread would be stuck in connect or emit, and the
        // wait would run out with finished left false.
        finished = done.wait_for(20s) == std::future_status::ready;
    });
    sig.emit(0);
    EXPECT_TRUE(finished);
    // The count can be 2: once for the inner emission, and once more when the outer one goes on to
    // the connection that was added meanwhile.
    EXPECT_GE(otherCalls.load(), 1);
}

// A receiver destroyed on one thread while its slot runs on another: the
// destruction waits for the slot to return.
TEST(Sigslot, ReceiverDestructionWaitsForRunningSlot)
{
    struct Slow : sigslot::has_slots<Slow> {
        std::promise<void>* entered;
        std::atomic<bool>* slotDone;
        void on(int)
        {
            entered->set_value();
            // Keeps the slot running long enough for the main thread to reach the delete.
            std::this_thread::sleep_for(100ms);
            slotDone->store(true);
        }
        // The wait has to happen here, while the members that the slot uses still exist. By the
        // time a base class destructor runs they are gone.
        ~Slow() override { disconnect_all(); }
    };
    sigslot::signal<int> sig;
    std::promise<void> entered;
    std::atomic<bool> slotDone{false};
    auto* slow = new Slow;
    slow->entered = &entered;
    slow->slotDone = &slotDone;
    // The signal is emitted from two threads in this test, so the connection uses the type that
    // does not check the emitting thread.
    sig.connect(slow, &Slow::on, sigslot::detail::NonDelegatingConnectionType{});
    std::thread emitter([&] { sig.emit(1); });
    // The delete must not start before the slot has been entered, or there would be nothing to
    // wait for.
    entered.get_future().wait();
    delete slow;
    // The flag is set as the slot's last step, so it is true here only if the delete waited.
    EXPECT_TRUE(slotDone.load());
    emitter.join();
    sig.emit(2); // meets the pending connection and sweeps it
    EXPECT_EQ(sig.connection_count(), 0u);
}

TEST(Sigslot, ConcurrentEmitConnectDisconnect)
{
    sigslot::signal<int> sig;
    std::atomic<int> calls{0};
    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < 3; ++t) {
        threads.emplace_back([&] {
            while (!stop.load())
                sig.emit(1);
        });
    }
    for (int i = 0; i < 300; ++i) {
        // Each receiver lives for one round while three threads keep emitting. In odd rounds it is
        // disconnected first; in even rounds its destructor has to end the connection. How often
        // the slot runs depends on timing, so calls is not checked.
        sigslot::has_slots<> r;
        sig.connect(&r, [&](int) { calls++; }, sigslot::detail::NonDelegatingConnectionType{});
        if (i % 2)
            sig.disconnect(&r);
    }
    stop = true;
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(sig.connection_count(), 0u);
}

// Delegating connections: queued to the receiver's loop from other threads,
// immediate on the loop's own thread.
TEST(Sigslot, DelegatingConnectionCrossesThreads)
{
    ev::RunnableContext loop;
    sigslot::signal<std::string> sig;
    struct Receiver : sigslot::has_slots<Receiver> {
        std::vector<std::pair<std::string, std::thread::id>> got;
        void on(std::string s) { got.emplace_back(s, std::this_thread::get_id()); }
    } receiver;
    // The loop is not running yet, so the first emission can only queue its call.
    sig.connect(&receiver, &Receiver::on, sigslot::detail::DelegatingConnectionType{false, loop.callDelegator()});

    std::string text = "queued";
    sig.emit(text);
    // The queued call must carry its own copy of the argument; this change must not reach it.
    text = "changed";
    EXPECT_TRUE(receiver.got.empty());

    std::thread::id loopThread;
    std::thread runner([&] {
        loopThread = std::this_thread::get_id();
        // Emits from inside the loop, on the thread that runs it. The call queued earlier is
        // handled before this event, so "queued" is received first and "inline" second.
        struct Marker : ev::Queue::Event {
            sigslot::signal<std::string>* sig;
            bool run() override
            {
                sig->emit("inline");
                return true;
            }
            bool discard() override { return true; }
        };
        auto* marker = new Marker;
        marker->sig = &sig;
        loop.post(marker);
        loop.exec(0);
        loop.exec(0);
    });
    runner.join();
    // The join above makes the runner's writes to got and loopThread visible here, so neither
    // needs a lock.
    ASSERT_EQ(receiver.got.size(), 2u);
    EXPECT_EQ(receiver.got[0].first, "queued");
    EXPECT_EQ(receiver.got[1].first, "inline");
    EXPECT_EQ(receiver.got[0].second, loopThread);
    EXPECT_EQ(receiver.got[1].second, loopThread);
}

TEST(Sigslot, DelegatedCallToDestroyedReceiverIsDroppedWithWarning)
{
    LogCapture capture({{BC_UTIL, BL_WARNING}});
    ev::RunnableContext loop;
    sigslot::signal<int> sig;
    int calls = 0;
    {
        sigslot::has_slots<> receiver;
        sig.connect(&receiver, [&](int) { ++calls; },
                    sigslot::detail::DelegatingConnectionType{true, loop.callDelegator()});
        // The call is queued while the receiver still exists; the receiver is gone before the loop
        // gets to it.
        sig.emit(1);
    }
    // Dropping the dead call does not count as work done: exec still reports a time-out.
    EXPECT_EQ(loop.exec(0), ev::RunnableQueue::kTimedOut);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(capture.count(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- CallDelegate<> has been destroyed"), 1u);
}

// The delegator is asked nothing once it is gone: the call is dropped with
// a warning instead.
TEST(Sigslot, DelegatingConnectionOutlivingItsDelegator)
{
    LogCapture capture({{BC_UTIL, BL_WARNING}});
    ev::RunnableQueue q;
    auto delegator = std::make_unique<ev::CallDelegator>(&q);
    sigslot::signal<int> sig;
    sigslot::has_slots<> receiver;
    int calls = 0;
    sig.connect(&receiver, [&](int) { ++calls; }, sigslot::detail::DelegatingConnectionType{false, delegator.get()});
    // The delegator ends before the emission while its queue lives on, so the queue can be checked
    // for calls that should not have arrived.
    delegator.reset();
    sig.emit(1);
    EXPECT_EQ(q.exec(0), ev::RunnableQueue::kTimedOut);
    EXPECT_EQ(calls, 0);
    EXPECT_EQ(capture.count(BC_UTIL, BL_WARNING, "ignoring delegated invokation -- CallDelegator has been destroyed"), 1u);
}

TEST(Sigslot, SignalDestroyedByItsOwnSlotStopsTheEmission)
{
    auto* sig = new sigslot::signal<int>;
    sigslot::has_slots<> receiver;
    int later = 0;
    // The slot deletes the signal that is calling it. After it returns the emission may not touch
    // the signal again, so the second connection is not reached.
    sig->connect(&receiver, [&](int) { delete sig; });
    sig->connect(&receiver, [&](int) { ++later; });
    sig->emit(1);
    EXPECT_EQ(later, 0);
}

// ---- emit-thread check ----

void emitFromTwoThreads(const sigslot::detail::NonDelegatingConnectionType& type)
{
    sigslot::signal<int> sig;
    sigslot::has_slots<> receiver;
    int calls = 0;
    sig.connect(&receiver, [&](int) { ++calls; }, type);
    // Two emissions from one thread agree with each other; only the third, from a new thread, can
    // trip the check. The join comes before calls is read, so a plain int is enough.
    sig.emit(1);
    sig.emit(2);
    std::thread([&] { sig.emit(3); }).join();
    if (calls != 3)
        std::abort();
}

TEST(SigslotDeathTest, EmitFromSecondThreadAbortsWhenArmed)
{
    // In this style the child process runs the test binary anew instead of going on from a bare
    // fork, which suits code that starts threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child process only, so arming the check there leaves it off for
    // the other tests in this one.
    EXPECT_DEATH(
        {
            sigslot::threadCheckArmed = true;
            emitFromTwoThreads(sigslot::defaultConnectionType);
        },
        "");
}

TEST(Sigslot, EmitFromSecondThreadPassesWhenNotArmedOrUnchecked)
{
    ASSERT_FALSE(sigslot::threadCheckArmed.load());
    emitFromTwoThreads(sigslot::defaultConnectionType);

    // A value-initialised type never checks, even when armed.
    sigslot::threadCheckArmed = true;
    emitFromTwoThreads(sigslot::detail::NonDelegatingConnectionType{});
    // The flag is global, so it is put back for the tests that follow.
    sigslot::threadCheckArmed = false;
}

// ---- owned objects ----

struct Tracked : OwnedObject {
    Tracked(std::vector<std::string>* log, std::string tag)
        : log(log)
        , tag(std::move(tag))
    {
        // this-> is needed because the parameters have the same names as the members: they end
        // with the constructor, and tag has already been moved from.
        destroyed.connect(&slots, [this](OwnedObject*) { this->log->push_back("announce:" + this->tag); });
    }
    ~Tracked() override
    {
        // Announced from this destructor because the slot uses log, tag and slots, which are
        // destroyed before the base class destructor runs.
        emitDestroyed();
        log->push_back("dtor:" + tag);
    }
    sigslot::has_slots<> slots;
    std::vector<std::string>* log;
    std::string tag;
};

TEST(OwnedObject, OwnerDestroysLastAdoptedFirstAfterAnnouncing)
{
    std::vector<std::string> log;
    auto* owner = new Tracked(&log, "owner");
    auto* a = new Tracked(&log, "a");
    auto* b = new Tracked(&log, "b");
    auto* c = new Tracked(&log, "c");
    auto* gone = new Tracked(&log, "gone");
    for (Tracked* t : {a, b, gone, c})
        t->setOwner(owner);
    delete gone; // leaves the owner's list by itself
    // If this moved b to the end of the list, b would be destroyed before c and the log below
    // would differ.
    b->setOwner(owner); // same owner: keeps its place
    // Drops what the deletion of gone has logged, so that only the owner's end is compared.
    log.clear();
    delete owner;
    // The owned objects go after the owner's own destructor body, in reverse order of adoption,
    // each one announced before it is destroyed.
    EXPECT_EQ(log, (std::vector<std::string>{"announce:owner", "dtor:owner", "announce:c", "dtor:c", "announce:b", "dtor:b",
                                             "announce:a", "dtor:a"}));
}

TEST(OwnedObject, MoveBetweenOwners)
{
    std::vector<std::string> log;
    OwnedObject x, y;
    auto* a = new Tracked(&log, "a");
    auto* b = new Tracked(&log, "b");
    a->setOwner(&x);
    b->setOwner(&x);
    a->setOwner(&y);
    EXPECT_EQ(a->owner(), &y);
    // Without an owner the object belongs to the test again, which has to delete it. Clearing the
    // owner twice is allowed.
    a->setOwner(nullptr);
    a->setOwner(nullptr);
    EXPECT_EQ(a->owner(), nullptr);
    delete a;
    log.clear();
    // Only b is left in x, since a moved to y before. The owner itself lives on.
    x.deleteOwnedObjects();
    EXPECT_EQ(log, (std::vector<std::string>{"announce:b", "dtor:b"}));
}

TEST(OwnedObject, AnnouncesOnceAndSwallowsListenerExceptions)
{
    LogCapture capture({{BC_UTIL, BL_ERROR}});
    int heard = 0;
    sigslot::has_slots<> listeners;
    {
        struct Early : OwnedObject {
            // The exception must not leave the destructor, which is noexcept by default, or the
            // program would terminate.
            ~Early() override { emitDestroyed(); }
        } obj;
        obj.destroyed.connect(&listeners, [&](OwnedObject*) {
            ++heard;
            throw std::runtime_error("listener failed");
        });
        obj.destroyed.connect(&listeners, [&](OwnedObject*) { heard += 100; });
    }
    // A second announcement would give 2, and reaching the other listener after the exception
    // would give 101.
    EXPECT_EQ(heard, 1);
    EXPECT_EQ(capture.count(BC_UTIL, BL_ERROR, "ignoring exception while emitting destroyed signal -- listener failed"),
              1u);
}

} // namespace
