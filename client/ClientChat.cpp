// The client's chat and prompts: built only with a user-interface layer.
#include "client/ASDCustClient.h"
#include "conference/CGenericConference.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/ChatMessageController.h"
#include "localisation/CTranslator.h"
#include "misc/util/string_utils.h"

void ASDCustClient::rebuildChat()
{
    if (getUserInterface() == nullptr)
        return;
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    std::unique_ptr<ChatContext> next;
    if (joined != nullptr) {
        // With the file-transfer service the chat offers files and follows
        // the downloads of its offers.
        next = std::make_unique<ChatContext>(
            joined, fileTransfer_.get(), "session_id/" + joined->getConferenceValue("lsid", "") + "/", false);
        ConferenceMemberFilter everyone;
        everyone.kind = ConferenceMemberFilter::Any;
        next->setMemberFilter(everyone);
    }
    // The old context touches nothing of the conference it was made over.
    chat_.swap(next);
    next.reset();
    if (chat_ && !chatAnnounced_) {
        chatAnnounced_ = true;
        chat_->forwardTextIfEnabled(TR(currentTranslator(), "Connecting to server..."), 0, nullptr);
    }
    updateChatAvailability();
    rebuildPrompts();
}

void ASDCustClient::rebuildPrompts()
{
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    std::unique_ptr<ShowPromptModel> model;
    std::unique_ptr<ShowPromptController> controller;
    if (joined != nullptr) {
        model = std::make_unique<ShowPromptModel>(joined);
        controller = std::make_unique<ShowPromptController>(model.get());
    }
    // The old controller goes before the old model it points to.
    promptController_.swap(controller);
    controller.reset();
    promptModel_.swap(model);
    model.reset();
}

void ASDCustClient::updateChatAvailability()
{
    if (!chat_)
        return;
    JoinedConference* joined = chat_->getConference();
    bool repMaySend = false;
    for (int i = 0; i < joined->getMemberCount() && !repMaySend; ++i) {
        const ConferenceMember* m = joined->getMemberAt(i);
        repMaySend = m != nullptr && m->getType() == ConferenceMemberType::Rep
                     && stringToLong(m->getValue("cap_send_chat")) > 0;
    }
    chat_->getChatController()->sendChatAction().setAvailability(repMaySend ? AvailabilityFull : AvailabilityDisabled,
                                                                  std::string());
}
