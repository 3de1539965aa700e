// The prompts representatives show on the customer's side: each received
// "ShowPrompt" kept as a translated copy, closed by a cancel or by its
// sender leaving, answered by the user or by its own timeout; an answer's
// response bytes go to the address its element names.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "conference/ConferenceRecords.h"
#include "conference/JoinedConference.h"
#include "conference/actions/Action.h"
#include "conference/chat/PromptItem.h"
#include "misc/util/sigslot.h"

class ServerContextBase;
namespace message_dispatcher {
class CDispatchedMessage;
class CRecipientRegistrar;
}  // namespace message_dispatcher

class ShowPromptModel : public sigslot::has_slots<ShowPromptModel> {
public:
    using PromptItem = ::PromptItem;

    // The answer a prompt's timeout gives.
    static constexpr int32_t kTimeoutAnswer = 2;
    // The longest timeout the dispatcher can hold (its delay is 32 bits of ms).
    static constexpr int64_t kMaxTimeoutMs = INT32_MAX;
    // A response is one router payload at most.
    static constexpr size_t kMaxResponseBytes = 16384;
    // How long a response's write may wait for room, as every send here.
    static constexpr int kResponseWriteMs = 10000;

    explicit ShowPromptModel(JoinedConference* conference);
    virtual ~ShowPromptModel();
    ShowPromptModel(const ShowPromptModel&) = delete;
    ShowPromptModel& operator=(const ShowPromptModel&) = delete;

    sigslot::signal<ShowPromptModel*, int> added;
    sigslot::signal<ShowPromptModel*, int> changed;

    void answerPrompt(int32_t index, int32_t answer, uint64_t elementIndex);
    // Closes every prompt of that sender, emitting changed for each (again
    // for one already closed).
    void disablePromptsFrom(const ClientId& id);
    // The index of the item with that timeout number, or -1.
    int findItem(int64_t number) const;

    bool onPrompt_ShowPrompt(const message_dispatcher::CDispatchedMessage& message);
    bool onPrompt_CancelShowPrompt(const message_dispatcher::CDispatchedMessage& message);
    bool onLocalService_ShowPromptTimeout(const message_dispatcher::CDispatchedMessage& message);
    void onMemberChanged(JoinedConference* conference, int index);
    void onMemberAboutToBeRemoved(JoinedConference* conference, int index);

    // The delay of a timed element: seconds in milliseconds, computed in 64
    // bits and clamped to what the dispatcher holds (0 and less: none).
    static int32_t timeoutDelayMs(int32_t seconds);

    int getCount() const { return static_cast<int>(items_.size()); }
    const PromptItem& getAt(int index) const { return *items_.at(static_cast<size_t>(index)); }
    const ShowPrompt& promptAt(int index) const;
    int32_t getModelId() const { return modelId_; }
    JoinedConference* getConference() const { return conference_; }

private:
    void sendResponse(const ShowPrompt::PromptElement::OnClick& onClick);

    JoinedConference* conference_;
    ServerContextBase* serverContext_;
    std::vector<PromptItemPtr> items_;
    // Timeouts name an item by its arrival number (index + 1), never by
    // where it lives in memory.
    int32_t modelId_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
};

// Couples a prompt model with the action a user interface presents.
class ShowPromptController {
public:
    using AnswerPromptAction = MomentaryAction<ShowPromptController, MomentaryActionBase>;

    explicit ShowPromptController(ShowPromptModel* model);
    virtual ~ShowPromptController() = default;
    ShowPromptController(const ShowPromptController&) = delete;
    ShowPromptController& operator=(const ShowPromptController&) = delete;

    AnswerPromptAction& answerPromptAction() { return answerPromptAction_; }
    ShowPromptModel* getModel() const { return model_; }

private:
    AnswerPromptAction answerPromptAction_{""};
    ShowPromptModel* model_;
};
