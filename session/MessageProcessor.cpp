#include "session/MessageProcessor.h"

#include <cstdint>
#include <cstdlib>
#include <stdexcept>

#include "logging/blog.h"
#include "session/IMessageRouterCluster.h"

namespace message_dispatcher {

AMessageProcessor::AMessageProcessor(CDispatcher* dispatcher, const std::string& name, CallDelegator* delegator)
    : name_(name)
    , dispatcher_(dispatcher)
    , delegator_(delegator)
    , registrar_(dispatcher)
    , senderFactory_(dispatcher, name, 0)
{
}

AMessageProcessor::~AMessageProcessor()
{
    if (enabled_) {
        BLOG_PRINTF(BC_MSG_DSP, BL_FATAL,
                    "The message processor was not disabled before destruction -- aborting as a segfault is easily "
                    "caused by this\n");
        std::abort();
    }
}

void AMessageProcessor::setEnabled(bool enabled)
{
    if (enabled && !enabled_)
        registrar_.registerRecipient([this](const CDispatchedMessage& m) { return processMessage(m); }, name_,
                                     StringMap(), 0, delegator_);
    else if (!enabled && enabled_)
        registrar_.unregisterAllRecipients();
    enabled_ = enabled;
}

void AMessageProcessor::setCallDelegator(CallDelegator* delegator)
{
    if (enabled_)
        throw std::runtime_error("cannot change the delegator on an enabled message processor");
    delegator_ = delegator;
}

bool AMessageProcessor::asyncDispatch(const std::string& service, const StringMap& values, int32_t writeTimeoutMs,
                                      bool loggable)
{
    return dispatcher_->asyncDispatch(service, values, writeTimeoutMs, loggable);
}

std::shared_ptr<CMailboxSender> AMessageProcessor::makeSender(const mrs::RAddress& address, const std::string& service,
                                                              int32_t writeTimeoutMs, bool loggable)
{
    mrs::IMessageRouterCluster* cluster = dispatcher_->getRouterCluster();
    std::shared_ptr<mrs::CMailbox> mailbox = cluster ? cluster->createMailboxForAddress(address) : nullptr;
    return senderFactory_.createMailboxSender(std::move(mailbox), address, service, writeTimeoutMs, loggable);
}

bool AMessageProcessor::sendMessage(const mrs::RAddress& address, const std::string& service, const StringMap& values,
                                    int32_t writeTimeoutMs, bool loggable)
{
    return makeSender(address, service, writeTimeoutMs, loggable)->sendMessage(values);
}

bool AMessageProcessor::send(const mrs::RAddress& address, const std::string& service,
                             const std::string& escapedValues, int32_t writeTimeoutMs, bool loggable)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG2);
    return makeSender(address, service, writeTimeoutMs, loggable)->sendMessage(escapedValues);
}

// ---- processing thread ------------------------------------------------------------

CMessageProcessingThread::CMessageProcessingThread(CDispatcher* dispatcher, const std::string& name)
    : name_(name)
    , context_(std::make_unique<ev::RunnableContext>())
    , dispatcher_(dispatcher)
    , registrar_(std::make_unique<CRecipientRegistrar>(dispatcher))
{
}

CMessageProcessingThread::~CMessageProcessingThread()
{
    setStop(true);
    if (!wait(4000))
        wait(-1);  // main() uses the members below
    registrar_.reset();
    context_.reset();
}

void CMessageProcessingThread::main()
{
    setCurrentThreadName(name_);
    broken_ = false;  // a restart after a death starts afresh
    bool died = false;
    std::string failure;
    try {
        context_->exec(INT64_MAX);
    } catch (const std::exception& e) {
        died = true;
        failure = e.what();
    } catch (...) {
        died = true;
        failure = "unknown exception";
    }
    if (died) {
        BLOG_PRINTF(BC_MSG_DSP, BL_FATAL, "exception caught -- %s\n", failure.c_str());
        if (brokenHandler_)
            brokenHandler_(failure);
        broken_ = true;  // once the owner has been told
    }
    registrar_->unregisterAllRecipients();
}

// ---- threaded processor -----------------------------------------------------------

AThreadedMessageProcessor::AThreadedMessageProcessor(CDispatcher* dispatcher, const std::string& name)
    : AMessageProcessor(dispatcher, name, nullptr)
    , thread_(dispatcher, "proc{" + name + "}")
{
    setCallDelegator(thread_.getCallDelegator());
    // Nothing may be queued for a thread that will never run it again.
    thread_.setBrokenHandler([this](const std::string&) { registrar().unregisterAllRecipients(); });
}

AThreadedMessageProcessor::~AThreadedMessageProcessor()
{
    thread_.setStop(true);
    if (!thread_.wait(4000))
        thread_.wait(-1);
}

void AThreadedMessageProcessor::setEnabled(bool enabled)
{
    if (enabled && !isEnabled()) {
        AMessageProcessor::setEnabled(true);
        thread_.setStop(false);
        thread_.start(4194304);
    } else if (!enabled && isEnabled()) {
        thread_.setStop(true);
        thread_.wait(4000);
        AMessageProcessor::setEnabled(false);
    }
}

}  // namespace message_dispatcher
