// Components that own one dispatched-message service. A threaded processor
// handles its messages one at a time on its own processing thread; a
// processing thread that dies is reported, and its processor withdraws its
// registration so nothing more is queued to a thread that will never run it.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "misc/util/AThread.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/ev.h"
#include "misc/util/escaped_map.h"
#include "router/RAddress.h"
#include "session/CDispatcher.h"
#include "session/CRecipientRegistrar.h"
#include "session/MessageSender.h"

namespace message_dispatcher {

class AMessageProcessor {
public:
    AMessageProcessor(CDispatcher* dispatcher, const std::string& name, CallDelegator* delegator);
    virtual void setEnabled(bool enabled);
    // Aborts the process when the processor is still enabled.
    virtual ~AMessageProcessor();
    virtual bool processMessage(const CDispatchedMessage& message) = 0;

    AMessageProcessor(const AMessageProcessor&) = delete;
    AMessageProcessor& operator=(const AMessageProcessor&) = delete;

    bool isEnabled() const { return enabled_; }
    const std::string& getName() const { return name_; }
    CDispatcher* getDispatcher() const { return dispatcher_; }
    CallDelegator* getCallDelegator() const { return delegator_; }
    void setCallDelegator(CallDelegator* delegator);

    bool asyncDispatch(const std::string& service, const StringMap& values, int32_t writeTimeoutMs,
                       bool loggable = false);
    bool sendMessage(const mrs::RAddress& address, const std::string& service, const StringMap& values,
                     int32_t writeTimeoutMs, bool loggable = false);
    bool send(const mrs::RAddress& address, const std::string& service, const std::string& escapedValues,
              int32_t writeTimeoutMs, bool loggable = false);

protected:
    CRecipientRegistrar& registrar() { return registrar_; }

private:
    std::shared_ptr<CMailboxSender> makeSender(const mrs::RAddress& address, const std::string& service,
                                               int32_t writeTimeoutMs, bool loggable);

    std::string name_;
    CDispatcher* dispatcher_;
    bool enabled_ = false;
    CallDelegator* delegator_;
    CRecipientRegistrar registrar_;
    CMessageSenderFactory senderFactory_;
};

class CMessageProcessingThread : public AThread {
public:
    CMessageProcessingThread(CDispatcher* dispatcher, const std::string& name);
    ~CMessageProcessingThread() override;

    void main() override;
    CallDelegator* getCallDelegator() { return context_->callDelegator(); }
    void stop() { setStop(true); }
    const std::string& threadName() const { return name_; }
    CDispatcher* getDispatcher() const { return dispatcher_; }

    bool isBroken() const { return broken_.load(); }
    // Called on the dying thread with the exception's text; set before start.
    void setBrokenHandler(std::function<void(const std::string&)> handler) { brokenHandler_ = std::move(handler); }

private:
    std::string name_;
    std::unique_ptr<ev::RunnableContext> context_;
    CDispatcher* dispatcher_;
    std::unique_ptr<CRecipientRegistrar> registrar_;
    std::atomic<bool> broken_{false};
    std::function<void(const std::string&)> brokenHandler_;
};

class AThreadedMessageProcessor : public AMessageProcessor {
public:
    AThreadedMessageProcessor(CDispatcher* dispatcher, const std::string& name);
    ~AThreadedMessageProcessor() override;
    void setEnabled(bool enabled) override;

    // The processing thread died: the service gets no more messages.
    bool isBroken() const { return thread_.isBroken(); }
    CMessageProcessingThread& processingThread() { return thread_; }

private:
    CMessageProcessingThread thread_;
};

}  // namespace message_dispatcher
