/*
 * Receives the chat messages of one conference, decides which of them concern the local member,
 * and keeps the accepted lines ready for display. Received and locally made lines take the same
 * last step: they are appended to the history, their body is rewritten in place, and listeners are
 * told the index. Typing notices never become lines when their sender is a known member; they set
 * an expiry time in that member's local values, which a repeating timer or the member's next chat
 * line clears. The filters are held by pointer and read anew for each message, so they must
 * outlive the model.
 */
#include "conference/chat/ChatMessageModel.h"

#include <atomic>
#include <string_view>

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "misc/util/string_utils.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CRecipientRegistrar.h"

namespace {

bool isLinkToken(std::string_view token)
{
    if (token.substr(0, 4) == "www.")
        return true;
    const size_t scheme = token.find("://");
    if (scheme != std::string_view::npos && scheme >= 2 && scheme <= 7)
        return true;
    return token.substr(0, 7) == "mailto:";
}

bool isBlankByte(char c)
{
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// The end of the word that starts at `pos`, as splitWords cuts words: a run
// of blanks or of other bytes, each line feed a word of its own.
size_t wordEnd(std::string_view text, size_t pos)
{
    // `pos` must lie inside the text. The result is at least pos + 1, so a caller's loop always
    // moves on and never gets an empty word.
    size_t end = pos + 1;
    if (text[pos] == '\n')
        return end;
    const bool blank = isBlankByte(text[pos]);
    while (end < text.size() && text[end] != '\n' && isBlankByte(text[end]) == blank)
        ++end;
    return end;
}

std::string keyText(const ConferenceKey& key) { return key.isNull() ? std::string() : key.value(); }

}  // namespace

// Every "%name" replaced, the search going on after each inserted name.
std::string replaceNameMarks(std::string text, const std::string& name)
{
    // Replacing the mark by itself would change nothing, so the text is returned at once.
    if (name == "%name")
        return text;
    size_t at = 0;
    while ((at = text.find("%name", at)) != std::string::npos) {
        text.replace(at, 5, name);
        at += name.size();
    }
    return text;
}

int64_t nextChatObjectSerial()
{
    // Atomic, so threads that ask at the same time get different numbers. The first one given out
    // is 1.
    static std::atomic<int64_t> serial{0};
    return ++serial;
}

std::string markupLinks(const std::string& text)
{
    // One tag anywhere leaves the whole line alone, so links that are already tagged are not
    // tagged twice.
    if (text.find("[openurl]") != std::string::npos || text.find("[url]") != std::string::npos)
        return text;
    std::string out;
    out.reserve(text.size() + 32);
    const std::string_view all(text);
    // Words are looked at in place: a line is copied once, not word by word.
    for (size_t pos = 0; pos < all.size();) {
        const size_t end = wordEnd(all, pos);
        std::string_view token = all.substr(pos, end - pos);
        pos = end;
        if (!isLinkToken(token)) {
            out += token;
            continue;
        }
        const bool www = token.substr(0, 4) == "www.";
        char tail = 0;
        const char last = token.back();
        if (last == '!' || last == ',' || last == '.' || last == '?') {
            tail = last;
            token.remove_suffix(1);
        }
        out += "[url]";
        if (www)
            out += "http://";
        out += token;
        out += "[/url]";
        if (tail != 0)
            out += tail;
    }
    return out;
}

ChatMessageModel::ChatMessageModel(JoinedConference* conference, const ConferenceMemberFilter* memberFilter,
                                   const std::string* subChatFilter, bool typingNoticesOff)
    : conference_(conference)
    , memberFilter_(memberFilter)
    , subChatFilter_(subChatFilter)
    , typingNoticesOff_(typingNoticesOff)
{
    // The serial keeps the keys of two models apart even for the same conference, so neither
    // overwrites the typing state the other has stored in a shared member.
    tag_ = std::to_string(nextChatObjectSerial()) + ":" + keyText(conference_->getKey());
    typingKey_ = tag_ + "-isTyping";
    message_dispatcher::CDispatcher* dispatcher = &conference_->getGatewaySessionClient()->getDispatcher();
    timer_ = std::make_unique<message_dispatcher::Timer>(dispatcher, "isTyping");
    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(dispatcher);
    // The callback captures `this`, so the registrar must not outlive the model. The "ckey"
    // condition limits it to this conference.
    registrar_->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return onChat_MessageFromConference(m); }, "Chat",
        {{"action", "MessageFromConference"}, {"ckey", keyText(conference_->getKey())}}, 0, nullptr);
    if (!typingNoticesOff_) {
        timer_->setSingleShot(false);
        timer_->fired.connect(this, &ChatMessageModel::onTypingTimer);
        timer_->start(kTypingIntervalMs);
    }
}

ChatMessageModel::~ChatMessageModel()
{
    // Slots are disconnected first, then the registrar and the timer go while the other members
    // still exist, so no callback meets a half-destroyed model.
    this->disconnect_all();
    registrar_.reset();
    timer_.reset();
}

// The reference points into the local member's flags or to a constant of this model, so it must
// not be kept beyond either. The constant is AvailabilityNone, which makes the receiver drop
// messages while the local member is unknown.
const StateBase<Availability>& ChatMessageModel::receiveChatFlag() const
{
    ConferenceMember* local = conference_->getLocalMember();
    if (local == nullptr)
        return noReceiveFlag_;
    return local->getCapabilityFlags().receiveChat();
}

bool ChatMessageModel::onChat_MessageFromConference(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const StringMap& values = message.getValues();
    if (message.getValue("subChatFilter") != *subChatFilter_)
        return true;
    const Availability flag = receiveChatFlag().value();
    if (flag != AvailabilityFull) {
        BLOG_PRINTF(BC_REP_CORE, BL_DBG1, "ignoring received chat message because cap flag is %d\n",
                    static_cast<int>(flag));
        return true;
    }
    ChatMessageFromConference record;
    ChatMessageFromConference::readFrom(values, record);
    // A message without a sender skips the member filter and the typing state: there is no member
    // to match or to update.
    if (record.getFromGsNumber().isNull()) {
        history_.push_back(std::move(record));
        prepareLast(false);
        return true;
    }
    const ConferenceMember* local = conference_->getLocalMember();
    bool accepted = memberFilter_->matchesMessageFilter(record.getFilter());
    if (!accepted && local != nullptr) {
        // Two ways past the member filter: a message addressed to the local member alone, and the
        // member's own message that was asked to come back.
        accepted = record.getFilter().isOnlyTo(local->getClientId())
                   || (message.getValue("returnToSender") == "1" && record.getFromGsNumber() == local->getClientId());
    }
    if (!accepted)
        return true;
    if (ConferenceMember* sender = conference_->findMember(record.getFromGsNumber())) {
        if (record.getIsTyping() > 0) {
            setMemberTyping(sender, record.getIsTyping());
            return true;
        }
        // An ordinary line ends the sender's typing state at once. A status line does not, as its
        // sender may still be writing.
        if (!record.getRenderAsStatus())
            setMemberTyping(sender, 0);
    }
    const ClientId localId = local != nullptr ? local->getClientId() : ClientId();
    // Worked out before the record is moved into the history, since its fields may not be relied
    // on afterwards.
    const bool own = record.getFromGsNumber() == localId;
    history_.push_back(std::move(record));
    prepareLast(own);
    return true;
}

void ChatMessageModel::addMessage(const ChatMessageFromConference& record, bool local)
{
    history_.push_back(record);
    prepareLast(local);
}

// The history must not be empty. Runs once per line, directly after the push, because it
// overwrites the body with the display form.
void ChatMessageModel::prepareLast(bool local)
{
    ChatMessageFromConference& line = history_.back();
    if (!line.getRenderAsStatus()) {
        line.setBody(markupLinks(line.getBody()));
    } else if (line.getFromGsNumber().isNull()) {
        line.setBody(unpack_ex_tr(currentTranslator(), line.getBody()));
    } else {
        const ConferenceMember* localMember = conference_->getLocalMember();
        // A local member of type Rep sees the sender's private name, anyone else the public one.
        const bool rep = localMember != nullptr && localMember->getType() == ConferenceMemberType::Rep;
        const std::string& name = rep ? line.getFromPrivateName() : line.getFromPublicName();
        const std::string raw = line.getBody();
        std::string body = unpack_ex_tr(currentTranslator(), raw);
        if (!name.empty()) {
            // The untranslated body decides whether the text has a place for the name. Without
            // one, another sender's name goes in front: "left" from "Ann" becomes "[Ann] left".
            // Local lines get no such prefix.
            if (raw.find("%name") == std::string::npos) {
                if (!local)
                    body = "[" + name + "] " + body;
            } else {
                body = replaceNameMarks(std::move(body), name);
            }
        }
        line.setBody(std::move(body));
    }
    // Emitted last, so a slot that reads the line by its index finds the finished body.
    added.emit(this, static_cast<int>(history_.size()) - 1, 1);
}

void ChatMessageModel::addLocalStatusMessage(const std::string& text, int statusType, const ConferenceMember* member)
{
    ChatMessageFromConference record;
    record.setTimestamp(conference_->getGatewaySessionClient()->getServerTime());
    record.setConferenceKey(conference_->getKey());
    // Without a given member the line is attributed to the local one; if that is unknown too, the
    // sender stays unset.
    const ConferenceMember* who = member != nullptr ? member : conference_->getLocalMember();
    if (who != nullptr) {
        record.setFromGsNumber(who->getClientId());
        record.setFromPrivateName(who->getDisplayName());
        record.setFromPublicName(who->getPublicName());
    }
    record.setFilter(ConferenceMessageFilter(*memberFilter_));
    record.setBody(text);
    record.setRenderAsStatus(true);
    record.setStatusType(statusType);
    addMessage(record, true);
}

void ChatMessageModel::setMemberTyping(ConferenceMember* member, int32_t seconds)
{
    if (seconds < 0 || member == nullptr)
        return;
    // The stored value is the second at which typing expires, and an empty value means not typing.
    // The signal is sent only on a change: a renewed notice just moves the time on.
    const std::string& key = typingKey_;
    const bool had = !member->LocalValues::getValue(key).empty();
    if (seconds > 0) {
        member->LocalValues::setValue(key, std::to_string(static_cast<int64_t>(clocks::monotonicSec().value()) + seconds));
        if (!had)
            typingChanged.emit(this, member, true);
        return;
    }
    if (had) {
        member->LocalValues::setValue(key, std::string());
        typingChanged.emit(this, member, false);
    }
}

void ChatMessageModel::onTypingTimer(message_dispatcher::Timer* /*timer*/)
{
    const int64_t now = static_cast<int64_t>(clocks::monotonicSec().value());
    const std::string& key = typingKey_;
    for (int i = 0; i < conference_->getMemberCount(); ++i) {
        ConferenceMember* member = conference_->getMemberAt(i);
        if (member == nullptr)
            continue;
        const std::string& entry = member->LocalValues::getValue(key);
        if (entry.empty())
            continue;
        // A notice of 5 seconds stored at 100 expires at 105 and is cleared by the first tick at
        // 106 or later. Ticks are 3 seconds apart, so the state can last a little longer than
        // announced.
        if (stringToLong(entry) < now)
            setMemberTyping(member, 0);
    }
}
