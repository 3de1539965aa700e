// What the local user does in the chat turned into conference messages: chat
// lines, nudges and typing notices, each echoed into the chat model.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conference/actions/Action.h"
#include "conference/actions/ActionAntiSpammer.h"
#include "misc/util/State.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"

class ChatContext;
class ChatMessageModel;

// Groups of canned messages.
using CannedMessageGroups = std::vector<std::vector<std::string>>;

class ChatMessageController {
public:
    static constexpr size_t kMaxTextLength = 2048;
    static constexpr int kSendTimeoutMs = 10000;

    class SendChatAction : public MomentaryAction<ChatMessageController, SendChatActionBase> {
    public:
        SendChatAction()
            : MomentaryAction("sendChatAction")
        {
        }
        void sendChat(const std::string& text) override;
        void notifyTyping() override;
        // The text before it is sent; slots may change it.
        sigslot::signal<std::string&> aboutToSend;
        // The availability input the controller gives in place of the local
        // member's "send_chat" flag while that member is unknown.
        StateConstant<Availability> noLocalMember{AvailabilityNone, "send_chat:unknown"};
    };
    using PushURLAction = MomentaryAction<ChatMessageController, MomentaryActionBase>;
    using SendNudgeAction = MomentaryAction<ChatMessageController, MomentaryActionBase>;

    ChatMessageController(ChatContext* context, ChatMessageModel* model, bool typingNoticesOff);
    virtual ~ChatMessageController();
    ChatMessageController(const ChatMessageController&) = delete;
    ChatMessageController& operator=(const ChatMessageController&) = delete;

    // Sends one chat text; false when nothing could be sent.
    bool prvSendChat(const std::string& text);
    bool sendNudge();
    void sendWeAreTyping();
    void setCannedMessages(const CannedMessageGroups* groups);
    void addSubChatFilter(StringMap& message) const;

    SendChatAction& sendChatAction() { return sendChat_; }
    PushURLAction& pushURLAction() { return pushURL_; }
    SendNudgeAction& sendNudgeAction() { return nudge_; }
    const StateSimple<bool>& hasCannedMessagesState() const { return hasCanned_; }
    const AvailabilityStateComposite& cannedMessageAvailabilityState() const { return cannedAvailability_; }
    int64_t lastTypingNotice() const { return lastTypingNotice_; }

private:
    friend class SendChatAction;
    StringMap baseMessage() const;
    bool send(const StringMap& message) const;
    void echo(const std::string& body, bool status, bool toMemberFilter);

    SendChatAction sendChat_;
    PushURLAction pushURL_{""};
    SendNudgeAction nudge_{""};
    ChatContext* context_;
    ChatMessageModel* model_;
    std::unique_ptr<ActionAntiSpammer<MomentaryActionState>> nudgeThrottle_;
    StateSimple<bool> hasCanned_{false, "hasCannedMessagesState"};
    AvailabilityStateComposite cannedAvailability_;
    bool typingNoticesOff_;
    const CannedMessageGroups* canned_ = nullptr;
    int64_t lastTypingNotice_ = 0;
};
