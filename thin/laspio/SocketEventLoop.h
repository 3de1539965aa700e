// A single-thread event loop over non-blocking socket connections, with the
// timers and posted events of its own queue. The thread that calls run stays
// in it until stop; other threads only call stop, isRunning and post to the
// runnable context.
#pragma once

#include "misc/Socket/src/MassSocketWaiter.h"
#include "misc/util/sigslot.h"
#include "thin/laspio/SELTimer.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <pthread.h>
#include <set>
#include <vector>

namespace laspio {

class Connection;

class SocketEventLoop : public sigslot::has_slots<SocketEventLoop> {
public:
    // The longest single wait.
    static constexpr int kMaxWaitMs = 1800000;
    static constexpr size_t kReservedSteps = 1000;

    SocketEventLoop();
    SocketEventLoop(const SocketEventLoop&) = delete;
    SocketEventLoop& operator=(const SocketEventLoop&) = delete;
    ~SocketEventLoop() override;

    // Loop thread, or before run. A connection without a socket is refused.
    void addConnection(Connection* connection);
    // Returns after stop. A waiter failure leaves it by its exception, with
    // every connection removed and the loop ready to run again.
    void run();
    // Any thread.
    void stop();
    bool isRunning() const { return running_.load(std::memory_order_relaxed); }
    // Schedules one step of the connection in the next cycle.
    void trigger(Connection* connection);
    ev::Context& getContext() { return *context_; }
    SELRunnableContext& runnableContext() { return *context_; }
    void removeConnection(Connection* connection);
    void updateWaiter(Connection* connection);
    void removeAllConnections();
    void wakeUp();

    size_t connectionCount() const { return connections_.size(); }
    bool hasConnection(const Connection* connection) const
    {
        return connections_.count(const_cast<Connection*>(connection)) != 0;
    }

    // The wait of one cycle: 0 with pending steps, else the time to the next
    // timer (1 ms when due), else and at most 30 minutes.
    static int computeWaitMs(size_t pendingSteps, int msUntilNextTimer);

private:
    void cycle();
    void handleReady(CMassSocketWaiter::ReadySockets& ready);
    void stepConnection(Connection* connection);

    std::unique_ptr<SELRunnableContext> context_;
    std::set<Connection*> connections_;
    std::vector<Connection*> currentSteps_;
    std::vector<Connection*> pendingSteps_;
    std::unique_ptr<CMassSocketWaiter> waiter_;
    std::atomic<uint8_t> stopFlag_{1};
    std::atomic<bool> running_{false};
    pthread_t loopThread_{};
};

} // namespace laspio
