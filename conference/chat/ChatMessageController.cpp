/*
 * Turns what the local user does into "Chat" messages for the conference and shows the sent ones
 * in the chat model at once. A chat line enters through the send action, passes the slots of its
 * signal, is rewritten and cut to length by the controller, and is sent before it is echoed; a
 * nudge keeps the same order of send, then echo. Messages start from one common map, to which
 * filters are added. The time of the last typing notice is shared by typing and sending, and keeps
 * the notices a few seconds apart.
 */
#include "conference/chat/ChatMessageController.h"

#include <cctype>
#include <exception>

#include "conference/ConferenceRecords.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageModel.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "session/AMasterGatewaySessionClient.h"

namespace {

// Monotonic, so setting the wall clock neither holds back typing notices nor lets them through
// early.
int64_t nowSec() { return static_cast<int64_t>(clocks::monotonicSec().value()); }

bool isBlank(char c)
{
    // std::isspace is undefined for most negative values, hence the unsigned type. Bytes from 128
    // up belong to UTF-8 sequences and never count as blank, whatever the locale says.
    const auto u = static_cast<unsigned char>(c);
    return u < 128 && std::isspace(u) != 0;
}

std::string trimmed(const std::string& text)
{
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && isBlank(text[begin]))
        ++begin;
    while (end > begin && isBlank(text[end - 1]))
        --end;
    return text.substr(begin, end - begin);
}

// `from` must not be empty, or find would match without end. The search goes on behind the
// inserted text, so a `to` that contains `from` is not replaced again.
void replaceAll(std::string& text, const std::string& from, const std::string& to)
{
    size_t at = 0;
    while ((at = text.find(from, at)) != std::string::npos) {
        text.replace(at, from.size(), to);
        at += to.size();
    }
}

// At most max bytes, never ending inside a UTF-8 sequence.
void cutAtCharacter(std::string& text, size_t max)
{
    if (text.size() <= max)
        return;
    // With max 2048 and a three-byte character at bytes 2047 to 2049, text[2048] is a continuation
    // byte, so end steps back to 2047 and the whole character goes. text[end] is in range because
    // the text is longer than max here.
    size_t end = max;
    // Back over continuation bytes to the lead byte of the cut character.
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80)
        --end;
    text.resize(end);
}

}  // namespace

void ChatMessageController::SendChatAction::sendChat(const std::string& text)
{
    start();
    try {
        // Slots change a copy, and prvSendChat judges what they leave: a slot that empties the
        // text makes the action finish with "failed". A std::exception from a slot is caught
        // below, so the started action is finished then too.
        std::string copy = text;
        aboutToSend.emit(copy);
        if (controller->prvSendChat(copy))
            finish(DetailedError());
        else
            finish(DetailedError("failed"));
    } catch (const std::exception& e) {
        finish(DetailedError(std::string(e.what())));
    }
}

void ChatMessageController::SendChatAction::notifyTyping()
{
    // Whole seconds: after a notice at 100 the next one goes out at 104 at the earliest, unless a
    // sent line has reset the time in between.
    if (nowSec() - controller->lastTypingNotice_ > 3)
        controller->sendWeAreTyping();
}

ChatMessageController::ChatMessageController(ChatContext* context, ChatMessageModel* model, bool typingNoticesOff)
    : context_(context)
    , model_(model)
    , cannedAvailability_(CombineMin, AvailabilityNone, "cannedMessageAvailabilityState")
    , typingNoticesOff_(typingNoticesOff)
{
    // The actions reach the controller's methods through this pointer, so it is set before
    // anything can trigger them.
    sendChat_.controller = this;
    pushURL_.controller = this;
    nudge_.controller = this;

    cannedAvailability_.addChild(&sendChat_.availability, false);
    cannedAvailability_.addBoolChild(&hasCanned_, false, AvailabilityNone);

    CTranslator* tr = currentTranslator();
    sendChat_.setTexts({{Caption, TR(tr, "Send")}, {Description, TR(tr, "Send Chat")}});
    sendChat_.setName("sendChatAction");
    JoinedConference* conference = model_->getConference();
    // The model must already have its conference, which is used without a null check. Which input
    // stands for the local member's right to chat is chosen once, here.
    if (ConferenceMember* local = conference->getLocalMember()) {
        sendChat_.availability.addChild(&local->getCapabilityFlags().sendChat(), false);
    } else {
        BLOG_PRINTF(BC_CORE, BL_WARNING,
                    "ChatMessageController -- no local member: sending chat stays unavailable\n");
        sendChat_.availability.addChild(&sendChat_.noLocalMember, false);
    }
    sendChat_.availability.addBoolChild(&context_->hasOnlineMember, false, AvailabilityDisabled)
        .addBoolChild(&context_->recipientOverrideOnlineState, false, AvailabilityDisabled)
        .addBoolChild(&context_->recipientCanSendChat, false, AvailabilityNone)
        .addBoolChild(&context_->recipientCanReceiveChat, false, AvailabilityNone);

    tr = currentTranslator();
    pushURL_.setTexts({{Caption, TR(tr, "Push URL")},
                       {Description, TR(tr, "Send a URL through chat, opening on the remote system if possible")}});
    pushURL_.setName("pushURL");
    pushURL_.setAvailability(AvailabilityNone, std::string());
    pushURL_.availability.addChild(&sendChat_.availability, false);

    tr = currentTranslator();
    nudge_.setTexts({{Caption, TR(tr, "Nudge")},
                     {Description, TR(tr, "Send a nudge to the user to attract their attention")}});
    nudge_.setName("sendNudge");
    nudge_.setAvailability(AvailabilityNone, std::string());
    nudge_.availability.addChild(&sendChat_.availability, false);

    nudgeThrottle_ = std::make_unique<ActionAntiSpammer<MomentaryActionState>>(
        &conference->getGatewaySessionClient()->getDispatcher(), &nudge_);
    nudgeThrottle_->configure(1, 0, 10);
    setCannedMessages(nullptr);
}

ChatMessageController::~ChatMessageController()
{
    // The throttle holds the address of nudge_, so it must go before that action does.
    nudgeThrottle_.reset();
}

StringMap ChatMessageController::baseMessage() const
{
    const JoinedConference* conference = model_->getConference();
    const ConferenceKey& key = conference->getKey();
    // "returnToSender" is "0" because echo() adds the sender's own line locally. A null conference
    // key is sent as an empty string.
    return StringMap{{"action", "MessageToConference"},
                     {"gskey", conference->getGatewaySessionClient()->getSessionKey()},
                     {"ckey", key.isNull() ? std::string() : key.value()},
                     {"returnToSender", "0"}};
}

bool ChatMessageController::send(const StringMap& message) const
{
    return model_->getConference()->getGatewaySessionClient()->sendMessageToBrain("Chat", message, kSendTimeoutMs,
                                                                                  true);
}

void ChatMessageController::addSubChatFilter(StringMap& message) const
{
    if (!context_->getSubChatFilter().empty())
        message["subChatFilter"] = context_->getSubChatFilter();
}

// Builds the record a receiver would get and hands it to the model as a local line, which then
// marks up links or fills in names. Without a known local member the sender fields keep their
// defaults.
void ChatMessageController::echo(const std::string& body, bool status, bool toMemberFilter)
{
    const JoinedConference* conference = model_->getConference();
    ChatMessageFromConference record;
    record.setTimestamp(-1);
    record.setConferenceKey(conference->getKey());
    if (const ConferenceMember* local = conference->getLocalMember()) {
        record.setFromGsNumber(local->getClientId());
        record.setFromPrivateName(local->getDisplayName());
        record.setFromPublicName(local->getPublicName());
    }
    record.setFilter(ConferenceMessageFilter(toMemberFilter ? context_->getMemberFilter()
                                                            : context_->getRecipientFilter()));
    record.setBody(body);
    record.setRenderAsStatus(status);
    model_->addMessage(record, true);
}

bool ChatMessageController::prvSendChat(const std::string& input)
{
    std::string text = input;
    // Only a text that is nothing but the mark becomes a nudge: " [nudge] " does, "hi [nudge]"
    // goes out as an ordinary line.
    if (trimmed(text) == "[nudge]")
        return sendNudge();
    const Availability push = pushURL_.availability.value();
    if (push == AvailabilityNone || push == AvailabilityDisabled) {
        replaceAll(text, "[openurl]", "[url]");
        replaceAll(text, "[/openurl]", "[/url]");
    }
    // The cut comes after the tag replacement, which shortens the text, so the limit applies to
    // what is really sent. The untrimmed text is tested for empty, so a line of blanks still goes
    // out.
    cutAtCharacter(text, kMaxTextLength);
    if (text.empty())
        return false;
    StringMap message = baseMessage();
    message["body"] = text;
    addSubChatFilter(message);
    ConferenceMessageFilter(context_->getRecipientFilter()).writeTo(message);
    // A line that did not leave is not shown as sent.
    if (!send(message))
        return false;
    echo(text, false, false);
    // Zero lets the next typing notice go out without the usual wait after the last one.
    lastTypingNotice_ = 0;
    return true;
}

bool ChatMessageController::sendNudge()
{
    const std::string body = EX_TR("%name sent a %1$s.", "[nudge]");
    StringMap message = baseMessage();
    message["body"] = body;
    message["renderAsStatus"] = "1";
    // A nudge carries its own fixed filter in place of the recipient filter; its echo is recorded
    // under the member filter.
    message["filterTo_gstype"] = "sdcust";
    message["statusType"] = "2";
    if (!send(message))
        return false;
    echo(body, true, true);
    return true;
}

void ChatMessageController::sendWeAreTyping()
{
    if (typingNoticesOff_)
        return;
    StringMap message = baseMessage();
    message["isTyping"] = "5";
    addSubChatFilter(message);
    ConferenceMessageFilter(context_->getRecipientFilter()).writeTo(message);
    send(message);
    // Set whatever send() returned, so a failed notice is not repeated before the interval is
    // over.
    lastTypingNotice_ = nowSec();
}

void ChatMessageController::setCannedMessages(const CannedMessageGroups* groups)
{
    // Only the pointer is kept: the groups must outlive their use here, and a later change to them
    // needs another call to update the state. Null, or groups that are all empty, count as no
    // canned messages; one filled group is enough.
    canned_ = groups;
    bool any = false;
    if (groups != nullptr)
        for (const auto& group : *groups)
            any = any || !group.empty();
    hasCanned_.setValue(any);
}
