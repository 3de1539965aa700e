// The customer client's special actions: with a factory, a tree is built at
// each join and published as the member value "SpecialActions", and a
// representative's "DoPlatformSpecificTask" runs a task of it. The headless
// client has no factory: nothing is built, fetched or run.
#include "client/ASDCustClient.h"

#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "conference/JoinedConference.h"
#include "conference/chat/ChatMessageModel.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/compressed_string.h"
#include "misc/util/ev.h"
#include "scripts/canned/SpecialActionFactory.h"
#include "security/credentials.h"
#include "security/secure_memory.h"
#include "session/CDispatchedMessage.h"

namespace {

constexpr int kChatTimeoutMs = 10000;

// Overwrites a text's bytes before it is released.
void wipe(std::string& text)
{
    if (!text.empty())
        security::secure_zero(text.data(), text.size());
    text.clear();
}

}  // namespace

bool ASDCustClient::sendSpecialActionMessage(const std::string& service, const StringMap& map)
{
    return session_ && session_->sendMessageToBrain(service, map, kChatTimeoutMs, true);
}

void ASDCustClient::startSpecialActionTree()
{
    SpecialActionFactoryBase* factory = getSpecialActionFactory();
    if (factory == nullptr || !session_ || !conference_ || conference_->getJoinedConference() == nullptr ||
        conference_->getConferenceKey().empty())
        return;
    // The earlier connection goes first; the tree arrives on the main thread.
    specialActionSlot_.reset();
    specialActionSlot_ = factory->specialActionTreeCreated.connect_slot_object(
        [this](const SpecialActionFactoryBase::Tree& tree) { setSpecialActionTree(tree); },
        sigslot::detail::DelegatingConnectionType{false, context_.callDelegator()});
    SpecialActionTreeOptions options;
    options.builtinDesktopActionsEnabled = session_->getSessionValue("sd_enable_builtin_desktop_special_actions") == "1";
    options.controlPanelEnumEnabled = session_->getSessionValue("control_panel_enum_enabled") == "1";
    options.clientElevated = ownMemberValues().at("is_elevated") == "1";
    options.ignoreDisabledInjection = session_->getSessionValue("sdcust_ignore_disabled_sas_injection") == "1";
    options.reservedFlag = false;
    factory->startCreateSpecialActionsTree(*session_, options);
}

void ASDCustClient::setSpecialActionTree(std::shared_ptr<SpecialActionInfoCategory> tree)
{
    specialActionTree_ = std::move(tree);
    JoinedConference* joined = conference_ ? conference_->getJoinedConference() : nullptr;
    if (!specialActionTree_ || !session_ || joined == nullptr || joined->isInert())
        return;
    const std::string text = SpecialActionInfoBase::toString(*specialActionTree_);
    BLOG_PRINTF(BC_NONE, BL_DBG3, "setting SpecialActions [%s]\n", text.c_str());
    (void)sendSpecialActionMessage("LocalService", {{"action", "__SetOurPublicConferenceMemberValue"},
                                                    {"gskey", session_->getSessionKey()},
                                                    {"variable", "SpecialActions"},
                                                    {"value", compressString(text, 2)}});
}

bool ASDCustClient::onSDSpecialActions_DoPlatformSpecificTask(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_SA, BL_DBG1);
    const std::string taskId = message.getValue("task_id");
    const bool allowElevated = message.getValue("allow_elevated") == "1";
    SpecialActionFactoryBase* factory = getSpecialActionFactory();
    // Without a factory the arguments are not even read.
    if (factory == nullptr)
        return true;
    std::string argumentsText = message.getValue("arguments");
    StringMap arguments = escapedStringToMap(argumentsText);
    // Both copies of the credentials are overwritten when the request ends,
    // on every path.
    struct Wipe {
        std::string& text;
        StringMap& map;
        ~Wipe()
        {
            wipe(text);
            const auto it = map.find("credentials");
            if (it != map.end())
                wipe(it->second);
        }
    } wipeOnExit{argumentsText, arguments};

    const SpecialActionInfoTask* task = specialActionTree_ ? specialActionTree_->findTaskById(taskId) : nullptr;
    if (task == nullptr) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "No such action task with id: %s\n", taskId.c_str());
        return true;
    }
    const std::string taskName = task->name;
    auto chat = [&](const std::string& body) {
        if (!session_ || !conference_)
            return;
        (void)sendSpecialActionMessage("Chat", {{"action", "MessageToConference"},
                                                {"ckey", conference_->getConferenceKey()},
                                                {"gskey", session_->getSessionKey()},
                                                {"filterTo_gsnumbers", message.getValue("from_gsnumber")},
                                                {"renderAsStatus", "1"},
                                                {"body", body},
                                                {"statusType", "4"}});
        if (chat_)
            chat_->getChatModel()->addLocalStatusMessage(body, 4, nullptr);
    };
    if (task->elevated && !allowElevated) {
        chat(EX_TR("The task is not allowed."));
        return true;
    }
    std::unique_ptr<SpecialActionWorker> worker = factory->createSpecialActionWorker(taskId);
    if (!worker)
        return true;
    std::shared_ptr<ICredential> credential;
    auto given = arguments.find("credentials");
    if (given != arguments.end() && !given->second.empty()) {
        const auto requestId = arguments.find("credential_request_id");
        if (requestId != arguments.end() && !requestId->second.empty()) {
            BLOG_PRINTF(BC_NONE, BL_ERROR, "Decrypting credentials is unsupported on this platform\n");
            return true;
        }
        // The secure field takes the bytes and zeroes the text it read.
        SecureField serial(given->second.data(), given->second.size());
        credential = ICredential::Deserialize(serial);
        wipe(given->second);
    }
    arguments.erase("option_id");
    std::string error;
    worker->start(credential, arguments, error);
    if (!error.empty())
        chat(EX_TR("The task (%1$s) failed to start. (%2$s)", taskName, error));
    return true;
}
