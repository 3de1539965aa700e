// The thread through which every message enters the dispatcher: it reads its
// mailbox one payload at a time and feeds delayed and periodic messages when
// they fall due. A feeder whose thread died is broken: it says so, refuses
// new messages and tells whoever asked to hear of it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/RAddress.h"
#include "session/CDispatchedMessage.h"

namespace mrs {
class CMessageRouter;
}

namespace message_dispatcher {

class CDispatcher;

struct RDelayedMessage {
    CDispatchedMessageRef message;
    int64_t due = 0;  // monotonic ms
    bool cancelled = false;
    int32_t handle = 0;
    int32_t interval = 0;
};

class CDispatcherFeeder : public AThread {
public:
    static constexpr int32_t kMaxHandle = 2000000000;

    CDispatcherFeeder(mrs::CMessageRouter* router, CDispatcher* dispatcher, bool startThread);
    ~CDispatcherFeeder() override;

    void main() override;

    const mrs::RAddress& getAddress() const { return address_; }
    mrs::CMessageRouter* getRouter() const { return router_; }
    const std::shared_ptr<mrs::CMailbox>& getMailbox() const { return mailbox_; }

    bool queueMessage(const std::string& service, const StringMap& values, int32_t delayMs, int32_t writeTimeoutMs,
                      bool loggable);
    int queuePeriodicMessage(const std::string& service, const StringMap& values, int32_t intervalMs);
    bool cancelPeriodicMessage(int handle);
    void abort();
    void feedDispatcher(const CDispatchedMessageRef& message);

    // One pass of the thread's loop, waiting at most maxWaitMs for a payload;
    // false when nothing was read. The thread runs it; tests drive it by hand.
    bool runPass(int maxWaitMs = 1000);

    // The thread ended on an exception; the session must treat the feeder
    // as gone.
    bool isBroken() const { return broken_.load(); }
    // Called on the dying thread with the exception's text; set before start.
    void setBrokenHandler(std::function<void(const std::string&)> handler) { brokenHandler_ = std::move(handler); }

    // The monotonic millisecond clock (replaceable for tests; set before use).
    void setClock(std::function<int64_t()> clock) { clock_ = std::move(clock); }
    size_t delayedCount();
    void setLastHandle(int32_t handle);

private:
    bool refusing(const CDispatchedMessageRef& message, const char* what);
    void takeDue(std::vector<CDispatchedMessageRef>& due);
    CDispatchedMessageRef decode(const mrs::RMailboxMessage& frame);
    int64_t now() const { return clock_(); }

    mrs::CMessageRouter* router_;
    CDispatcher* dispatcher_;
    std::shared_ptr<mrs::CMailbox> mailbox_;
    mrs::RAddress address_;
    CMutex lock_{true};
    int32_t lastHandle_ = 0;
    std::vector<RDelayedMessage> heap_;
    std::atomic<bool> dead_{false};    // refuses from the moment the thread died
    std::atomic<bool> broken_{false};  // set once the handler has run
    std::function<void(const std::string&)> brokenHandler_;
    std::function<int64_t()> clock_;
};

}  // namespace message_dispatcher
