// The chat history of the joined conference: receives "MessageFromConference"
// for its conference key, turns typing notices into a typing state per member
// and keeps every accepted line, prepared for display, in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <deque>

#include "conference/ConferenceFilters.h"
#include "conference/ConferenceRecords.h"
#include "conference/JoinedConference.h"
#include "misc/util/State.h"
#include "misc/util/sigslot.h"

namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
class Timer;
}  // namespace message_dispatcher

// Marks up the links of a chat line with "[url]" tags; a text that already
// carries "[url]" or "[openurl]" is returned unchanged.
std::string markupLinks(const std::string& text);

// Every "%name" in the text replaced by the sender's name, the search going
// on after each inserted name; a name that is itself "%name" changes nothing.
std::string replaceNameMarks(std::string text, const std::string& name);

// A process-wide serial number: keys in members' local values that name one
// object never collide with those of an earlier object at the same address.
int64_t nextChatObjectSerial();

class ChatMessageModel : public sigslot::has_slots<ChatMessageModel> {
public:
    static constexpr int64_t kTypingIntervalMs = 3000;

    ChatMessageModel(JoinedConference* conference, const ConferenceMemberFilter* memberFilter,
                     const std::string* subChatFilter, bool typingNoticesOff);
    ~ChatMessageModel() override;
    ChatMessageModel(const ChatMessageModel&) = delete;
    ChatMessageModel& operator=(const ChatMessageModel&) = delete;

    // (model, index of the line, lines added: 1)
    sigslot::signal<ChatMessageModel*, int, int> added;
    sigslot::signal<ChatMessageModel*, ConferenceMember*, bool> typingChanged;

    bool onChat_MessageFromConference(const message_dispatcher::CDispatchedMessage& message);
    void addMessage(const ChatMessageFromConference& record, bool local);
    void addLocalStatusMessage(const std::string& text, int statusType, const ConferenceMember* member);
    void setMemberTyping(ConferenceMember* member, int32_t seconds);
    void onTypingTimer(message_dispatcher::Timer* timer);
    // The local member's "receive_chat" flag; a constant hidden state while
    // the local member is not known.
    const StateBase<Availability>& receiveChatFlag() const;

    int getCount() const { return static_cast<int>(history_.size()); }
    const ChatMessageFromConference& getAt(int index) const { return history_.at(static_cast<size_t>(index)); }
    const std::string& getTag() const { return tag_; }
    const std::string& typingKey() const { return typingKey_; }
    const message_dispatcher::Timer& getTypingTimer() const { return *timer_; }
    JoinedConference* getConference() const { return conference_; }

private:
    // The newest line of the history made ready for display; then `added`.
    void prepareLast(bool local);

    JoinedConference* conference_;
    const ConferenceMemberFilter* memberFilter_;
    const std::string* subChatFilter_;
    bool typingNoticesOff_;
    // A deque: stored lines never move (nor get copied) as the history grows.
    std::deque<ChatMessageFromConference> history_;
    std::string tag_;
    std::string typingKey_;
    StateConstant<Availability> noReceiveFlag_{AvailabilityNone, "receive_chat:unknown"};
    std::unique_ptr<message_dispatcher::Timer> timer_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};
