// The hub of the chat of one joined conference: whom the chat talks to, the
// chosen recipient and five states saying whether chatting and sending files
// can work now (and why not), status lines when members come and go, and the
// chat model and controller.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "conference/ConferenceFilters.h"
#include "conference/JoinedConference.h"
#include "conference/TranslationLanguageMap.h"
#include "misc/util/State.h"
#include "misc/util/sigslot.h"

class CFileTransferService;
class ChatMessageController;
class ChatMessageModel;
class FileOfferController;
class FileOfferModel;
class FileTransferOperationModel;
namespace file_transfer {
class TransferOperationRemote;
class TransferOperationRemoteWatcher;
}

class ChatContext : public sigslot::has_slots<ChatContext> {
public:
    struct StatusLine {
        std::string text;  // translated; empty: no line
        int statusType = 0;
    };
    using LineMaker = std::function<StatusLine(const ConferenceMember&)>;

    // fileTransfer: the local file transfer service or null (then the file
    // objects stay null); transferText goes to the file offer controller.
    ChatContext(JoinedConference* conference, CFileTransferService* fileTransfer, const std::string& transferText,
                bool typingNoticesOff);
    ~ChatContext() override;
    ChatContext(const ChatContext&) = delete;
    ChatContext& operator=(const ChatContext&) = delete;

    void setMemberFilter(const ConferenceMemberFilter& filter);
    void setRecipient(const ConferenceMember* member);
    // Hands a non-empty text to the chat model as a status line.
    void forwardTextIfEnabled(const std::string& text, int statusType, const ConferenceMember* sender);

    LineMaker makeJoinedLine;
    LineMaker makePresenceLine;
    LineMaker makeLeftLine;
    sigslot::signal<> chatTranslationLanguagesChanged;

    JoinedConference* getConference() const { return conference_; }
    const ConferenceMemberFilter& getMemberFilter() const { return *memberFilter_; }
    const ConferenceMemberFilter& getRecipientFilter() const { return *recipientFilter_; }
    const std::string& getSubChatFilter() const { return subChatFilter_; }
    bool isTypingNoticesOff() const { return typingNoticesOff_; }
    const std::string& getTransferText() const { return transferText_; }
    ChatMessageModel* getChatModel() const { return chatModel_.get(); }
    ChatMessageController* getChatController() const { return chatController_.get(); }
    FileOfferModel* getFileOfferModel() const { return fileOfferModel_.get(); }
    FileOfferController* getFileOfferController() const { return fileOfferController_.get(); }
    FileTransferOperationModel* getTransferOperationModel() const { return transferOperationModel_.get(); }
    const TranslationLanguageMap& getChatTranslationLanguages() const { return *chatTranslationLanguages_; }
    // The key of this context's remembered member states.
    const std::string& getStateKey() const { return stateKey_; }

    StateSimple<const ConferenceMember*> recipient;
    StateSimple<bool> hasOnlineMember;
    StateSimple<bool> recipientOverrideOnlineState;
    StateSimple<bool> recipientCanSendChat;
    StateSimple<bool> recipientCanReceiveChat;
    StateSimple<bool> recipientCanAcceptFiles;

private:
    bool isCandidate(const ConferenceMember* member) const;
    void updateStates(JoinedConference* conference = nullptr);
    void updateRecipientFilter(const ConferenceMember* member);
    void trackMemberState(ConferenceMember* member, bool newMember);
    void onRecipientChanged(const ConferenceMember* member);
    void onMemberAdded(JoinedConference* conference, int index, bool fromMemberList);
    void onMemberChanged(JoinedConference* conference, int index);
    void onMemberAboutToBeRemoved(JoinedConference* conference, int index);
    void onConferenceValueChanged(Conference* conference, const std::string key, const std::string value);
    void onMembershipChanged(JoinedConference* conference) { updateStates(conference); }
    void onRemoteTransferOperation(file_transfer::TransferOperationRemote* operation, bool* handled);

    JoinedConference* conference_;
    bool typingNoticesOff_;
    std::unique_ptr<ConferenceMemberFilter> memberFilter_;
    std::unique_ptr<ConferenceMemberFilter> recipientFilter_;
    std::string subChatFilter_;
    bool statusLinesEnabled_ = true;
    bool announceInitialMembers_ = false;
    std::string transferText_;
    std::string stateKey_;
    std::unique_ptr<ChatMessageModel> chatModel_;
    std::unique_ptr<ChatMessageController> chatController_;
    std::unique_ptr<FileOfferModel> fileOfferModel_;
    std::unique_ptr<FileOfferController> fileOfferController_;
    std::unique_ptr<FileTransferOperationModel> transferOperationModel_;
    std::unique_ptr<file_transfer::TransferOperationRemoteWatcher> transferWatcher_;
    std::unique_ptr<TranslationLanguageMap> chatTranslationLanguages_;
};
