/*
 * Keeps the chat's view of one conference current: signals from the conference arrive at the
 * private handlers, which recompute availability states, write status lines to the chat model and
 * replace the translation map. Two filters drive the states: the member filter says who takes part
 * in the chat, and the recipient filter is either a copy of it or narrowed to one chosen member.
 * Models and controllers hold raw pointers to the filters, the states and this object, so the
 * context must outlive them, and the filters are changed in place. The conference pointer is not
 * owned and is left alone during destruction.
 */
#include "conference/chat/ChatContext.h"

#include <exception>

#include "conference/chat/ChatMessageController.h"
#include "conference/chat/ChatMessageModel.h"
#include "conference/chat/FileOfferController.h"
#include "conference/chat/FileOfferModel.h"
#include "conference/chat/FileTransferOperationModel.h"
#include "filetransfer/CFileTransferService.h"
#include "filetransfer/TransferOperation.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/ServerContextBase.h"
#include "config/site/Product.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"

namespace {

// Joined with a serial number in the constructor, so serial 3 gives the key "client-state:3".
// Contexts with different serials thus keep separate notes on the same member.
const char* const kStateKeyPrefix = "client-state:";
const char* const kTranslationKey = "chat_translation_languages";

bool flagEnabled(const ConferenceMember& member, const char* name)
{
    // A flag the member does not have counts as off, and so does one whose value is anything but
    // AvailabilityFull, such as AvailabilityPartial.
    const CapabilityFlag* flag = member.getCapabilityFlags().find(name);
    return flag != nullptr && flag->value() == AvailabilityFull;
}

// Never fails: a value that cannot be decoded is logged and gives none.
std::unique_ptr<TranslationLanguageMap> decodeLogged(const std::string& text)
{
    try {
        return std::make_unique<TranslationLanguageMap>(decodeTranslationLanguageMap(text));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_CORE, BL_WARNING, "ChatContext -- ignoring unreadable %s -- %s\n", kTranslationKey, e.what());
        return nullptr;
    }
}

}  // namespace

// The controllers receive this object while it is still being built. At that point the filters,
// the states and the chat model exist, but the translation map is still null and the line makers
// are empty, so controller constructors must not ask for them.
ChatContext::ChatContext(JoinedConference* conference, CFileTransferService* fileTransfer,
                         const std::string& transferText, bool typingNoticesOff)
    : recipient(nullptr, std::string())
    , hasOnlineMember(false, "hasOnlineMember")
    , recipientOverrideOnlineState(true, "recipientOverrideOnlineState")
    , recipientCanSendChat(true, "recipientCanSendChat")
    , recipientCanReceiveChat(true, "recipientCanReceiveChat")
    , recipientCanAcceptFiles(true, "recipientCanAcceptFiles")
    , conference_(conference)
    , typingNoticesOff_(typingNoticesOff)
    , memberFilter_(std::make_unique<ConferenceMemberFilter>())
    , recipientFilter_(std::make_unique<ConferenceMemberFilter>())
    , transferText_(transferText)
    , stateKey_(kStateKeyPrefix + std::to_string(nextChatObjectSerial()))
{
    chatModel_ = std::make_unique<ChatMessageModel>(conference_, memberFilter_.get(), &subChatFilter_,
                                                    typingNoticesOff_);
    chatController_ = std::make_unique<ChatMessageController>(this, chatModel_.get(), typingNoticesOff_);
    // The four file objects are created together or not at all, so a null file offer model also
    // means that no watcher is running.
    if (fileTransfer != nullptr) {
        fileOfferModel_ = std::make_unique<FileOfferModel>(conference_, memberFilter_.get(), &subChatFilter_);
        fileOfferController_ = std::make_unique<FileOfferController>(
            this, fileOfferModel_.get(), fileTransfer, &hasOnlineMember, &recipientOverrideOnlineState,
            &recipientCanAcceptFiles, transferText_);
        ServerContextBase* server = conference_->getServerContext();
        transferOperationModel_ = std::make_unique<FileTransferOperationModel>(server);
        transferWatcher_ = std::make_unique<file_transfer::TransferOperationRemoteWatcher>(
            &server->getGatewaySessionClient()->getDispatcher(), server->getCallDelegator(), fileTransfer->serviceName());
        // Connected before the text is stored, so an operation reported during that call already
        // finds its handler.
        transferWatcher_->eventRemoteOperation.connect(this, &ChatContext::onRemoteTransferOperation);
        const ConferenceKey& key = conference_->getKey();
        transferWatcher_->storeTextAndUpdate(key.isNull() ? std::string() : key.value());
    }

    CTranslator* tr = currentTranslator();
    hasOnlineMember.setReason(false, false, TR(tr, "There are no online members present"));
    tr = currentTranslator();
    recipientOverrideOnlineState.setReason(false, false, TR(tr, "The recipient is offline"));
    tr = currentTranslator();
    recipientCanReceiveChat.setReason(false, false, TR(tr, "The recipient cannot receive chat messages"));
    tr = currentTranslator();
    recipientCanAcceptFiles.setReason(false, false, TR(tr, "The recipient cannot receive files"));

    recipient.valueSignal.connect(this, &ChatContext::onRecipientChanged);
    // Called by hand to give the override its starting value. With no recipient it is true, so it
    // blocks nothing until an offline member is chosen.
    onRecipientChanged(recipient.value());

    conference_->memberAdded.connect(this, &ChatContext::onMemberAdded);
    conference_->memberChanged.connect(this, &ChatContext::onMemberChanged);
    conference_->memberAboutToBeRemoved.connect(this, &ChatContext::onMemberAboutToBeRemoved);
    conference_->membershipChanged.connect(this, &ChatContext::onMembershipChanged);
    conference_->membersChanged.connect(this, &ChatContext::onMembershipChanged);
    conference_->conferenceValueChanged.connect(this, &ChatContext::onConferenceValueChanged);

    // Members who were already present produced no signal for this context, so the states are
    // computed once from the current list.
    updateStates();

    chatTranslationLanguages_ = decodeLogged(conference_->getConferenceValue(kTranslationKey, ""));
    // getChatTranslationLanguages dereferences the pointer without a test, so an unreadable value
    // is replaced by an empty map here.
    if (!chatTranslationLanguages_)
        chatTranslationLanguages_ = std::make_unique<TranslationLanguageMap>();

    // The line makers are public and may be replaced or emptied; callers test them before use.
    // These defaults fetch the translator at each call, so a line uses the translator current when
    // it is written.
    makeJoinedLine = [](const ConferenceMember& m) {
        return StatusLine{TR(currentTranslator(), "%1$s has joined the conversation.", m.getDisplayName()), 4};
    };
    makePresenceLine = [](const ConferenceMember& m) {
        if (m.getState() == ConferenceMemberState::Connected)
            return StatusLine{TR(currentTranslator(), "%1$s is online.", m.getDisplayName()), 2};
        return StatusLine{TR(currentTranslator(), "%1$s is offline.", m.getDisplayName()), 4};
    };
    makeLeftLine = [](const ConferenceMember& m) {
        if (m.getDisplayName().empty())
            return StatusLine{std::string(), 4};
        if (flagEnabled(m, "send_chat"))
            return StatusLine{TR(currentTranslator(), "%1$s has left the conversation.", m.getDisplayName()), 4};
        return StatusLine{TR(currentTranslator(), "%1$s has left the session.", m.getDisplayName()), 4};
    };
}

// Touches neither the conference nor its members: the client may have
// deleted the conference already.
ChatContext::~ChatContext()
{
    // Slots go first, so no signal can reach an object that is partly torn down. After that each
    // controller is destroyed before the model it points to.
    this->disconnect_all();
    chatTranslationLanguages_.reset();
    transferWatcher_.reset();
    transferOperationModel_.reset();
    fileOfferController_.reset();
    fileOfferModel_.reset();
    chatController_.reset();
    chatModel_.reset();
}

void ChatContext::setMemberFilter(const ConferenceMemberFilter& filter)
{
    // Copied field by field into the existing object because the models were given its address;
    // putting a new filter in the pointer would leave them with a dangling one.
    memberFilter_->kind = filter.kind;
    memberFilter_->type = filter.type;
    memberFilter_->ids = filter.ids;
    updateRecipientFilter(recipient.value());
}

void ChatContext::setRecipient(const ConferenceMember* member)
{
    if (member == nullptr) {
        recipient.setValue(nullptr);
        updateRecipientFilter(nullptr);
        return;
    }
    // A member that is local, belongs to another conference or fails the member filter is ignored,
    // and the previous recipient stays.
    if (!isCandidate(member))
        return;
    recipient.setValue(member);
    updateRecipientFilter(member);
}

void ChatContext::forwardTextIfEnabled(const std::string& text, int statusType, const ConferenceMember* sender)
{
    if (!statusLinesEnabled_ || text.empty())
        return;
    chatModel_->addLocalStatusMessage(text, statusType, sender);
}

bool ChatContext::isCandidate(const ConferenceMember* member) const
{
    return member != nullptr && !member->isLocal() && member->getConference() == conference_
           && memberFilter_->matches(member->getInfo());
}

void ChatContext::updateStates(JoinedConference* /*conference*/)
{
    const int count = conference_->getMemberCount();
    bool online = false;
    int tesk = -1;  // the product flavour, read at the first connected candidate
    for (int i = 0; i < count && !online; ++i) {
        const ConferenceMember* m = conference_->getMemberAt(i);
        if (!isCandidate(m) || m->getState() != ConferenceMemberState::Connected)
            continue;
        // Read at most once per pass, and not at all when no candidate is connected.
        if (tesk < 0)
            tesk = isTeskProduct() ? 1 : 0;
        // On a Tesk product only a connected Rep counts. With a connected member of another type
        // first and a connected Rep second, the first leaves this false and the loop goes on to
        // the second.
        online = tesk == 0 || m->getType() == ConferenceMemberType::Rep;
    }
    hasOnlineMember.setValue(online);

    // Each flag is searched for separately, so with no recipient chosen one member may supply
    // "send_chat" and another "receive_chat". Connection state plays no part here; hasOnlineMember
    // and recipientOverrideOnlineState cover that.
    auto anyRecipient = [&](const char* flag) {
        for (int i = 0; i < count; ++i) {
            const ConferenceMember* m = conference_->getMemberAt(i);
            if (m != nullptr && !m->isLocal() && recipientFilter_->matches(m->getInfo()) && flagEnabled(*m, flag))
                return true;
        }
        return false;
    };
    recipientCanSendChat.setValue(anyRecipient("send_chat"));
    recipientCanReceiveChat.setValue(anyRecipient("receive_chat"));
    recipientCanAcceptFiles.setValue(anyRecipient("chat_send_file"));
}

void ChatContext::updateRecipientFilter(const ConferenceMember* member)
{
    // With a recipient chosen only that client id matches, so the three capability states describe
    // that member alone; without one, whoever passes the member filter can satisfy them.
    if (member != nullptr)
        *recipientFilter_ = ConferenceMemberFilter(member->getClientId());
    else
        *recipientFilter_ = *memberFilter_;
    updateStates();
}

// Remembers the last seen state on the member itself and writes a line only when it differs. Every
// state but Connected is stored as "Offline", so a move between two such states is silent. For a
// new member the state is recorded without a presence line.
void ChatContext::trackMemberState(ConferenceMember* member, bool newMember)
{
    const std::string stored = member->LocalValues::getValue(stateKey_);
    const std::string now = member->getState() == ConferenceMemberState::Connected ? "Online" : "Offline";
    if (stored == now)
        return;
    member->LocalValues::setValue(stateKey_, now);
    if (!newMember && makePresenceLine) {
        const StatusLine line = makePresenceLine(*member);
        forwardTextIfEnabled(line.text, line.statusType, nullptr);
    }
}

void ChatContext::onRecipientChanged(const ConferenceMember* member)
{
    recipientOverrideOnlineState.setValue(member == nullptr || member->getState() == ConferenceMemberState::Connected);
}

void ChatContext::onMemberAdded(JoinedConference* /*conference*/, int index, bool fromMemberList)
{
    ConferenceMember* member = conference_->getMemberAt(index);
    if (!isCandidate(member))
        return;
    // Recorded even when no join line follows, so a later change signal that leaves the member's
    // state as it was does not announce it.
    trackMemberState(member, true);
    // Members delivered with the initial list get no join line unless announceInitialMembers_ is
    // set; later arrivals do.
    if ((announceInitialMembers_ || !fromMemberList) && makeJoinedLine) {
        const StatusLine line = makeJoinedLine(*member);
        forwardTextIfEnabled(line.text, line.statusType, nullptr);
    }
}

void ChatContext::onMemberChanged(JoinedConference* /*conference*/, int index)
{
    ConferenceMember* member = conference_->getMemberAt(index);
    if (!isCandidate(member))
        return;
    trackMemberState(member, false);
    // The pointer is the same although the member behind it has changed, so both signals are
    // emitted by hand. This also runs onRecipientChanged, which updates the online override when
    // the recipient goes offline or returns.
    if (member == recipient.value()) {
        recipient.valueSignal.emit(member);
        recipient.changeSignal.emit(
            StateBase<const ConferenceMember*>::Change{&recipient, false, member, member, false, {}, {}});
    }
}

void ChatContext::onMemberAboutToBeRemoved(JoinedConference* /*conference*/, int index)
{
    ConferenceMember* member = conference_->getMemberAt(index);
    if (!isCandidate(member))
        return;
    // Done while the member still exists; it also widens the recipient filter back to the member
    // filter.
    if (member == recipient.value())
        setRecipient(nullptr);
    if (makeLeftLine) {
        const StatusLine line = makeLeftLine(*member);
        forwardTextIfEnabled(line.text, line.statusType, nullptr);
    }
}

void ChatContext::onConferenceValueChanged(Conference* /*conference*/, const std::string key, const std::string value)
{
    if (key != kTranslationKey)
        return;
    std::unique_ptr<TranslationLanguageMap> decoded = decodeLogged(value);
    // Unlike in the constructor, an unreadable value keeps the map already in use, and listeners
    // are not told.
    if (!decoded)
        return;
    // The old map is destroyed here, so a reference from getChatTranslationLanguages must not be
    // kept across a change. The signal follows the swap, so listeners read the new map.
    chatTranslationLanguages_ = std::move(decoded);
    chatTranslationLanguagesChanged.emit();
}

// Accepts only uploads whose cause is "file offer" and whose download token belongs to an offer in
// this chat. In the other cases handled is left untouched and the operation is not taken over.
void ChatContext::onRemoteTransferOperation(file_transfer::TransferOperationRemote* operation, bool* handled)
{
    const StringMap info = operation->getInfo();
    if (operation->getKind() != file_transfer::TransferOperation::kUpload)
        return;
    const auto cause = info.find("cause");
    if (cause == info.end() || cause->second != "file offer")
        return;
    if (fileOfferModel_->findOfferByDownloadToken(*operation) == nullptr)
        return;
    *handled = true;
    // Ownership passes to the model here, which is why the early returns above must come before
    // the pointer is wrapped.
    transferOperationModel_->addOperation(std::unique_ptr<file_transfer::TransferOperation>(operation), false);
}
