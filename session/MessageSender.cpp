#include "session/MessageSender.h"

#include <cstring>

#include "logging/blog.h"
#include "session/CDispatchedMessage.h"

namespace message_dispatcher {

bool CMessageSenderBase::sendMessage(const StringMap& values) { return sendMessage(mapToEscapedString(values)); }

CMailboxSender::CMailboxSender(std::shared_ptr<mrs::CMailbox> mailbox, const mrs::RAddress& destination)
    : destination_(destination)
    , mailbox_(std::move(mailbox))
{
    if (!mailbox_ && blogEnabled(BC_MSG_DSP, BL_ERROR))
        blogpp_ostream(BC_MSG_DSP, BL_ERROR) << "failed to create a mailbox for sending to: " << destination_.toString();
}

void CMailboxSender::setPayloadLoggable(bool loggable)
{
    if (mailbox_)
        mailbox_->payloadLoggable = loggable;
}

bool CMailboxSender::sendMessage(const std::string& escapedValues)
{
    BLOG_TRACE(BC_MSG_DSP, BL_DBG3);
    if (!mailbox_)
        return false;
    if (blogEnabled(BC_MSG_DSP, BL_DBG1)) {
        std::string shown;
        if (mailbox_->payloadLoggable) {
            const std::string upToNul(escapedValues.c_str());
            shown = loggableMapText(escapedStringToMap(upToNul));
        }
        blogpp_ostream(BC_MSG_DSP, BL_DBG1) << "sending message to " << destination_.toString() << " -- "
                                            << getServiceName() << ":" << shown;
    }
    return mailbox_->write(destination_, makeTextPayload(getServiceName(), escapedValues), writeTimeout_) > 0;
}

std::shared_ptr<CMailboxSender> CMessageSenderFactory::createMailboxSender(std::shared_ptr<mrs::CMailbox> mailbox,
                                                                           const mrs::RAddress& destination,
                                                                           const std::string& service,
                                                                           int32_t writeTimeoutMs, bool loggable)
{
    auto sender = std::make_shared<CMailboxSender>(std::move(mailbox), destination);
    sender->setServiceName(service);
    sender->setPayloadLoggable(loggable);
    sender->setWriteTimeout(writeTimeoutMs);
    return sender;
}

}  // namespace message_dispatcher
