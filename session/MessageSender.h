// Writing one service's messages to a fixed router address, as the text
// payload the receiving feeder reads back.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "misc/util/escaped_map.h"
#include "router/CMailbox.h"
#include "router/RAddress.h"

namespace message_dispatcher {

class CDispatcher;

class AMessageSender {
public:
    virtual ~AMessageSender() = default;
    virtual bool sendMessage(const StringMap& values) = 0;
    virtual bool sendMessage(const std::string& escapedValues) = 0;
    virtual void setPayloadLoggable(bool loggable) = 0;
    virtual const std::string& getServiceName() const = 0;
    virtual void setServiceName(const std::string& name) = 0;
};

class CMessageSenderBase : public AMessageSender {
public:
    bool sendMessage(const StringMap& values) override;
    bool sendMessage(const std::string& escapedValues) override = 0;
    const std::string& getServiceName() const override { return serviceName_; }
    void setServiceName(const std::string& name) override { serviceName_ = name; }

private:
    std::string serviceName_;
};

class CMailboxSender : public CMessageSenderBase {
public:
    CMailboxSender(std::shared_ptr<mrs::CMailbox> mailbox, const mrs::RAddress& destination);
    using CMessageSenderBase::sendMessage;
    bool sendMessage(const std::string& escapedValues) override;
    void setPayloadLoggable(bool loggable) override;
    void setWriteTimeout(int32_t ms) { writeTimeout_ = ms; }

private:
    mrs::RAddress destination_;
    std::shared_ptr<mrs::CMailbox> mailbox_;
    int32_t writeTimeout_ = 0;
};

class CMessageSenderFactory {
public:
    CMessageSenderFactory(CDispatcher* dispatcher, std::string name, int32_t defaultTimeout)
        : dispatcher_(dispatcher)
        , name_(std::move(name))
        , defaultTimeout_(defaultTimeout)
    {
    }
    virtual ~CMessageSenderFactory() = default;

    std::shared_ptr<CMailboxSender> createMailboxSender(std::shared_ptr<mrs::CMailbox> mailbox,
                                                        const mrs::RAddress& destination, const std::string& service,
                                                        int32_t writeTimeoutMs, bool loggable);
    CDispatcher* getDispatcher() const { return dispatcher_; }
    const std::string& getName() const { return name_; }
    void setName(const std::string& name) { name_ = name; }
    int32_t getDefaultTimeout() const { return defaultTimeout_; }
    void setDefaultTimeout(int32_t ms) { defaultTimeout_ = ms; }

private:
    CDispatcher* dispatcher_;
    std::string name_;
    int32_t defaultTimeout_;
};

}  // namespace message_dispatcher
