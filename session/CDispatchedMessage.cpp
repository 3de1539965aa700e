#include "session/CDispatchedMessage.h"

#include <cctype>

#include "logging/blog.h"
#include "misc/util/secret_text.h"
#include "session/CDispatcher.h"
#include "session/IMessageRouterCluster.h"

namespace message_dispatcher {

CDispatchedMessage::CDispatchedMessage(CDispatcher* dispatcher, std::string serviceName, const StringMap& values,
                                       const mrs::RAddress& from, const mrs::RAddress& to, bool loggable,
                                       bool fromLink)
    : dispatcher_(dispatcher)
    , serviceName_(std::move(serviceName))
    , values_(values)
    , from_(from)
    , to_(to)
    , loggable_(loggable)
    , fromLink_(fromLink)
{
}

CDispatchedMessage::CDispatchedMessage(CDispatcher* dispatcher, std::string serviceName, StringMap&& values,
                                       const mrs::RAddress& from, const mrs::RAddress& to, bool loggable,
                                       bool fromLink)
    : dispatcher_(dispatcher)
    , serviceName_(std::move(serviceName))
    , values_(std::move(values))
    , from_(from)
    , to_(to)
    , loggable_(loggable)
    , fromLink_(fromLink)
{
}

const std::string& CDispatchedMessage::getValue(const std::string& key) const
{
    static const std::string empty;
    const auto it = values_.find(key);
    return it == values_.end() ? empty : it->second;
}

bool CDispatchedMessage::isFromLocalRouter() const
{
    mrs::IMessageRouterCluster* cluster = dispatcher_ ? dispatcher_->getRouterCluster() : nullptr;
    return !fromLink_ && cluster && cluster->isLocalAddress(from_);
}

bool CDispatchedMessage::checkFromAddress(const std::string& operation, const mrs::RAddress& expected) const
{
    if (from_.nodeID == expected.nodeID && from_.routerID == expected.routerID)
        return true;
    BLOG_PRINTF(BC_SECURITY, BL_WARNING, "smells like an attempt at spoofing on the %s operation! (%s != %s)\n",
                operation.c_str(), from_.toString().c_str(), expected.toString().c_str());
    return false;
}

const std::string& CDispatchedMessage::describe() const
{
    CMutexLocker lock(descriptionLock_);
    if (!description_.empty())
        return description_;
    std::string text = serviceName_ + ":";
    const size_t prefix = text.size();
    if (loggable_) {
        text += loggableMapText(values_);
        if (!blogEnabled(BC_MSG_DSP, BL_DBG3) && text.size() > 1024)
            text.resize(1024);
        for (size_t i = prefix; i < text.size(); ++i) {
            const unsigned char c = static_cast<unsigned char>(text[i]);
            if (c < 0x20 || c > 0x7E)
                text[i] = '.';
        }
    } else {
        const auto it = values_.find("action");
        if (it != values_.end())
            text += "action=" + it->second + ";";
        text += "***";
    }
    description_ = std::move(text);
    return description_;
}

bool isSecretKey(std::string_view key)
{
    return secret_text::isSecretKey(key);
}

std::string loggableMapText(const StringMap& values)
{
    bool masked = false;
    for (const auto& [k, v] : values)
        if (isSecretKey(k)) {
            masked = true;
            break;
        }
    if (!masked)
        return mapToEscapedString(values);
    StringMap shown = values;
    for (auto& [k, v] : shown)
        if (isSecretKey(k))
            v = "***";
    return mapToEscapedString(shown);
}

std::string makeTextPayload(const std::string& serviceName, std::string_view escapedValues)
{
    std::string payload;
    payload.reserve(serviceName.size() + 1 + escapedValues.size());
    payload += serviceName;
    payload += '\n';
    payload += escapedValues;
    return payload;
}

bool parseTextPayload(std::string_view payload, std::string& serviceName, StringMap& values)
{
    const size_t lf = payload.find('\n');
    if (payload.empty() || lf == std::string_view::npos)
        return false;
    serviceName.assign(payload.substr(0, lf));
    values.clear();
    escapedStringToMap(payload.substr(lf + 1), values);
    return true;
}

}  // namespace message_dispatcher
