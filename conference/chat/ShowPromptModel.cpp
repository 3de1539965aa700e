#include "conference/chat/ShowPromptModel.h"

#include <atomic>
#include <limits>

#include "conference/chat/ChatMessageModel.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/string_utils.h"
#include "router/CMailbox.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CRecipientRegistrar.h"

namespace {

std::atomic<int32_t> gModelNumbers{0};

std::string keyText(const ConferenceKey& key) { return key.isNull() ? std::string() : key.value(); }

const char* const kTimeoutAction = "ShowPromptTimeout";

}  // namespace

ShowPromptModel::ShowPromptModel(JoinedConference* conference)
    : conference_(conference)
    , serverContext_(conference->getServerContext())
    , modelId_(++gModelNumbers)
{
    AMasterGatewaySessionClient* session = conference_->getGatewaySessionClient();
    registrar_ = std::make_unique<message_dispatcher::CRecipientRegistrar>(&session->getDispatcher());
    conference_->memberChanged.connect(this, &ShowPromptModel::onMemberChanged);
    conference_->memberAboutToBeRemoved.connect(this, &ShowPromptModel::onMemberAboutToBeRemoved);
    const std::string gskey = session->getSessionKey();
    const std::string ckey = keyText(conference_->getKey());
    registrar_->registerRecipient([this](const message_dispatcher::CDispatchedMessage& m) { return onPrompt_ShowPrompt(m); },
                                  "Prompt", {{"action", "ShowPrompt"}, {"gskey", gskey}, {"ckey", ckey}}, 0, nullptr);
    registrar_->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return onPrompt_CancelShowPrompt(m); }, "Prompt",
        {{"action", "CancelShowPrompt"}, {"gskey", gskey}, {"ckey", ckey}}, 0, nullptr);
    registrar_->registerRecipient(
        [this](const message_dispatcher::CDispatchedMessage& m) { return onLocalService_ShowPromptTimeout(m); },
        "LocalService", {{"action", kTimeoutAction}, {"gskey", gskey}, {"modelId", std::to_string(modelId_)}}, 0,
        nullptr);
}

ShowPromptModel::~ShowPromptModel()
{
    this->disconnect_all();
    items_.clear();
    // Timeouts still queued for this model find no recipient.
    registrar_.reset();
}

int32_t ShowPromptModel::timeoutDelayMs(int32_t seconds)
{
    if (seconds <= 0)
        return 0;
    const int64_t ms = static_cast<int64_t>(seconds) * 1000;
    return static_cast<int32_t>(std::min(ms, kMaxTimeoutMs));
}

const ShowPrompt& ShowPromptModel::promptAt(int index) const
{
    return static_cast<const ShowPrompt&>(*getAt(index).prompt);
}

int ShowPromptModel::findItem(int64_t number) const
{
    if (number < 1 || number > static_cast<int64_t>(items_.size()))
        return -1;
    return static_cast<int>(number - 1);
}

bool ShowPromptModel::onPrompt_ShowPrompt(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    auto prompt = std::make_unique<ShowPrompt>();
    ShowPrompt::readFrom(message.getValues(), *prompt);
    PromptItemPtr item = makePromptItem();
    AMasterGatewaySessionClient* session = conference_->getGatewaySessionClient();
    item->shownAt = session->getServerTime();
    CTranslator* tr = currentTranslator();
    prompt->setTitle(unpack_ex_tr(tr, prompt->getTitle()));
    const ConferenceMember* sender = conference_->findMember(prompt->getGsNumber());
    const std::string name = sender != nullptr ? sender->getDisplayName() : std::string();
    std::vector<ShowPrompt::PromptElement> elements = prompt->takeElements();
    for (ShowPrompt::PromptElement& element : elements) {
        element.setText(replaceNameMarks(unpack_ex_tr(tr, element.getText()), name));
        if (element.hasAlt())
            element.setAlt(replaceNameMarks(unpack_ex_tr(tr, element.getAlt()), name));
    }
    const int64_t number = static_cast<int64_t>(items_.size()) + 1;
    for (size_t i = 0; i < elements.size(); ++i) {
        const auto& onClick = elements[i].getOnClick();
        if (!onClick || onClick->defaultSeconds <= 0)
            continue;
        const StringMap timeout{{"action", kTimeoutAction},
                                {"gskey", session->getSessionKey()},
                                {"modelId", std::to_string(modelId_)},
                                {"itemNumber", std::to_string(number)},
                                {"defaultIndex", std::to_string(i)}};
        const int64_t wanted = static_cast<int64_t>(onClick->defaultSeconds) * 1000;
        if (wanted > kMaxTimeoutMs)
            BLOG_PRINTF(BC_CORE, BL_WARNING, "prompt timeout of %d s is beyond the longest delay -- %lld ms used\n",
                        onClick->defaultSeconds, static_cast<long long>(kMaxTimeoutMs));
        session->getDispatcher().delayedDispatch("LocalService", timeout, timeoutDelayMs(onClick->defaultSeconds), true);
    }
    prompt->setElements(std::move(elements));
    item->prompt = std::move(prompt);
    items_.push_back(std::move(item));
    const int index = static_cast<int>(items_.size()) - 1;
    added.emit(this, index);
    if (added.connection_count() == 0)
        BLOG_PRINTF(BC_CORE, BL_WARNING, "ShowPrompt object ignored (%s) -- no connections to 'added' signal\n",
                    escapeControlBytes(promptAt(index).getTitle()).c_str());
    return true;
}

bool ShowPromptModel::onPrompt_CancelShowPrompt(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    const std::string& id = message.getValue("id");
    if (id.empty())
        return true;
    for (size_t i = 0; i < items_.size(); ++i) {
        PromptItem& item = *items_[i];
        if (item.disabled || promptAt(static_cast<int>(i)).getId() != id)
            continue;
        item.disabled = true;
        changed.emit(this, static_cast<int>(i));
    }
    return true;
}

bool ShowPromptModel::onLocalService_ShowPromptTimeout(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_REP_CORE, BL_DBG3);
    // Only this process schedules timeouts; one from anywhere else would
    // answer a prompt in the user's name.
    if (!message.isFromLocalRouter()) {
        BLOG_PRINTF(BC_SECURITY, BL_WARNING, "prompt timeout from %s ignored -- not from this process\n",
                    message.getFromAddress().toString().c_str());
        return true;
    }
    const int index = findItem(stringToLong(message.getValue("itemNumber")));
    if (index < 0)
        return true;
    const PromptItem& item = *items_[static_cast<size_t>(index)];
    if (item.disabled || item.answer != 0)
        return true;
    const int64_t element = stringToLong(message.getValue("defaultIndex"));
    answerPrompt(index, kTimeoutAnswer, static_cast<uint64_t>(element));
    return true;
}

void ShowPromptModel::answerPrompt(int32_t index, int32_t answer, uint64_t elementIndex)
{
    if (index < 0 || index >= getCount()) {
        BLOG_PRINTF(BC_CORE, BL_ERROR, "bad index given to answerPrompt: %d\n", index);
        return;
    }
    PromptItem& item = *items_[static_cast<size_t>(index)];
    if (item.disabled) {
        BLOG_PRINTF(BC_CORE, BL_ERROR, "answerPrompt called for disable prompt\n");
        return;
    }
    if (item.answer != 0) {
        BLOG_PRINTF(BC_CORE, BL_ERROR, "answerPrompt called for already-answered prompt\n");
        return;
    }
    const std::vector<ShowPrompt::PromptElement>& elements = promptAt(index).getElements();
    if (elementIndex >= elements.size()) {
        BLOG_PRINTF(BC_CORE, BL_ERROR, "answerPrompt called with element %llu of a prompt of %zu elements\n",
                    static_cast<unsigned long long>(elementIndex), elements.size());
        return;
    }
    item.answer = answer;
    item.answerIndex = elementIndex;
    // Held here: answering may not outlive the element it reads.
    const std::shared_ptr<const ShowPrompt::PromptElement::OnClick> onClick =
        elements[static_cast<size_t>(elementIndex)].getOnClick();
    if (onClick) {
        item.disabled = !onClick->noDisable;
        if (!onClick->response.empty() && onClick->responseAddress.routerID != 0
            && onClick->responseAddress.handlerID != 0)
            sendResponse(*onClick);
    }
    changed.emit(this, index);
}

void ShowPromptModel::sendResponse(const ShowPrompt::PromptElement::OnClick& onClick)
{
    const mrs::RAddress& to = onClick.responseAddress;
    mrs::CMessageRouterCluster* cluster = conference_->getGatewaySessionClient()->getMessageRouterCluster();
    // A remote prompt must not write into this client's own dispatcher,
    // where its payload would pass every check for a local sender.
    if (to.routerID == 1 || (cluster != nullptr && cluster->isLocalAddress(to))) {
        BLOG_PRINTF(BC_SECURITY, BL_WARNING, "prompt response to local address %s refused\n", to.toString().c_str());
        return;
    }
    if (onClick.response.size() > kMaxResponseBytes) {
        BLOG_PRINTF(BC_CORE, BL_ERROR, "prompt response of %zu bytes is beyond the payload limit of %zu -- not sent\n",
                    onClick.response.size(), kMaxResponseBytes);
        return;
    }
    if (cluster == nullptr) {
        BLOG_PRINTF(BC_CORE, BL_ERROR, "no router cluster -- prompt response to %s not sent\n", to.toString().c_str());
        return;
    }
    std::shared_ptr<mrs::CMailbox> mailbox = cluster->createMailbox(to);
    if (!mailbox)
        return;
    mailbox->write(to, onClick.response, kResponseWriteMs);
}

void ShowPromptModel::onMemberChanged(JoinedConference* conference, int index)
{
    ConferenceMember* member = conference->getMemberAt(index);
    if (member == nullptr || member->getState() == ConferenceMemberState::Connected)
        return;
    disablePromptsFrom(member->getClientId());
}

void ShowPromptModel::onMemberAboutToBeRemoved(JoinedConference* conference, int index)
{
    if (ConferenceMember* member = conference->getMemberAt(index))
        disablePromptsFrom(member->getClientId());
}

void ShowPromptModel::disablePromptsFrom(const ClientId& id)
{
    for (size_t i = 0; i < items_.size(); ++i) {
        if (!(promptAt(static_cast<int>(i)).getGsNumber() == id))
            continue;
        items_[i]->disabled = true;
        changed.emit(this, static_cast<int>(i));
    }
}

ShowPromptController::ShowPromptController(ShowPromptModel* model)
    : model_(model)
{
    answerPromptAction_.controller = nullptr;
    answerPromptAction_.setName("answerPromptAction");
    answerPromptAction_.controller = this;
    answerPromptAction_.setTexts(AnyState, {{Caption, "answer"}});
    answerPromptAction_.setAvailability(AvailabilityFull, std::string());
}
