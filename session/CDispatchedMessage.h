// A message as the dispatcher hands it to its recipients: service, values,
// where it came from and went to, and whether its values may be logged.
// Never changed once shared; passed around as CDispatchedMessageRef.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "misc/util/CMutex.h"
#include "misc/util/escaped_map.h"
#include "router/RAddress.h"

namespace message_dispatcher {

class CDispatcher;

class CDispatchedMessage {
public:
    // fromLink: the frame came in over a router link (never this process's own).
    CDispatchedMessage(CDispatcher* dispatcher, std::string serviceName, const StringMap& values,
                       const mrs::RAddress& from, const mrs::RAddress& to, bool loggable, bool fromLink = false);
    // Takes the values over (the feeder's freshly read map).
    CDispatchedMessage(CDispatcher* dispatcher, std::string serviceName, StringMap&& values, const mrs::RAddress& from,
                       const mrs::RAddress& to, bool loggable, bool fromLink = false);
    CDispatchedMessage(const CDispatchedMessage&) = delete;
    CDispatchedMessage& operator=(const CDispatchedMessage&) = delete;

    CDispatcher* getDispatcher() const { return dispatcher_; }
    const std::string& getServiceName() const { return serviceName_; }
    const StringMap& getValues() const { return values_; }
    // The value of key, or the empty text.
    const std::string& getValue(const std::string& key) const;
    const mrs::RAddress& getFromAddress() const { return from_; }
    const mrs::RAddress& getToAddress() const { return to_; }
    bool isLoggable() const { return loggable_; }

    // Asks the owning dispatcher's router cluster; false without one, and
    // false for a frame that came over a link, whichever router it names.
    bool isFromLocalRouter() const;
    bool isFromLink() const { return fromLink_; }
    // Node and router of the sender must be the expected ones; a mismatch is
    // logged as a spoofing warning.
    bool checkFromAddress(const std::string& operation, const mrs::RAddress& expected) const;
    // The log text, fixed by the first call.
    const std::string& describe() const;

private:
    CDispatcher* dispatcher_;
    std::string serviceName_;
    StringMap values_;
    mrs::RAddress from_;
    mrs::RAddress to_;
    bool loggable_;
    bool fromLink_;
    mutable CMutex descriptionLock_{true};
    mutable std::string description_;
};

class CDispatchedMessageRef : public std::shared_ptr<const CDispatchedMessage> {
public:
    using std::shared_ptr<const CDispatchedMessage>::shared_ptr;
    CDispatchedMessageRef() = default;
    CDispatchedMessageRef(std::shared_ptr<const CDispatchedMessage> p)  // NOLINT: same thing
        : std::shared_ptr<const CDispatchedMessage>(std::move(p))
    {
    }
};

// Keys whose values are secrets: shown as "***" in every log text.
bool isSecretKey(std::string_view key);
// The escaped map text of values with secret values masked.
std::string loggableMapText(const StringMap& values);

// The text form of a mailbox payload: service name, line feed, escaped map.
std::string makeTextPayload(const std::string& serviceName, std::string_view escapedValues);
// False for a malformed payload (empty, or no line feed).
bool parseTextPayload(std::string_view payload, std::string& serviceName, StringMap& values);

}  // namespace message_dispatcher
