/*
 * Connects one gateway session to the appliance. The constructor registers three handlers with the
 * session's dispatcher; two of them turn incoming messages into signals, and the third answers
 * echo requests through a mailbox. The echo handler runs on a delegator this object owns, so
 * construction and teardown order matter. Echo answers and the peer-to-peer start find the router
 * cluster through the same lookup and carry on when there is none. Numbers arriving as text are
 * clamped rather than refused.
 */
#include "session/ServerContextBase.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <stdexcept>

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CEnvironment.h"
#include "router/CMailbox.h"
#include "router/RAddress.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/ApplicationContextBase.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CRecipientRegistrar.h"
#include "session/IMessageRouterCluster.h"
#include "session/PublicSite.h"
#include "session/UserStatus.h"

namespace {

// Leading decimal integer of text, as a long long (saturated); 0 when the
// text does not start with one.
long long leadingInteger(const std::string& text)
{
    // strtoll skips leading blanks, takes a sign and stops at the first non-digit: "12abc" gives
    // 12, "abc" gives 0.
    const char* begin = text.c_str();
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(begin, &end, 10);
    return end == begin ? 0 : value;
}

int toInt(const std::string& text)
{
    // The wide value is clamped before the cast, which would otherwise change it: "99999999999"
    // gives INT_MAX, not some unrelated number.
    const long long value = leadingInteger(text);
    if (value > INT_MAX)
        return INT_MAX;
    if (value < INT_MIN)
        return INT_MIN;
    return static_cast<int>(value);
}

// Passes the pointer through so that the check can sit inside an initialiser list, ahead of the
// first dereference.
AMasterGatewaySessionClient* required(AMasterGatewaySessionClient* client)
{
    if (client == nullptr)
        throw std::invalid_argument("ServerContextBase::ServerContextBase -- no gateway session client");
    return client;
}

}  // namespace

// Members initialise in declaration order, so isConnectedState is the first to touch client; that
// is why required() wraps it there. A null client throws before a handler is registered.
ServerContextBase::ServerContextBase(ApplicationContextBase* applicationContext, AMasterGatewaySessionClient* client,
                                     bool takeOwnership, const MembershipWatcherFactory& makeWatcher)
    : applicationContext(applicationContext)
    , isConnectedState(!required(client)->checkHeartbeat(nullptr), "isConnectedState")
    , ownedClient(takeOwnership ? client : nullptr)
    , client(client)
    , directDelegator(std::make_unique<DirectCallDelegator>())
    , registrar(std::make_unique<message_dispatcher::CRecipientRegistrar>(&client->getDispatcher()))
{
    // An empty factory must not be called, as std::function would throw. The factory receives a
    // context whose public sites, user status and badges are not set up yet, so it must not call
    // getPublicSites() or getUserStatus().
    if (makeWatcher)
        membershipWatcher = makeWatcher(*this);
    publicSites = std::make_unique<PublicSiteContext>(this);
    userStatus = std::make_unique<UserStatusContext>(this);
    BLOG_TRACE(BC_CORE, BL_DBG1);
    using message_dispatcher::CDispatchedMessage;
    // The handlers capture this, so the registrar must not outlive the context.
    registrar->registerRecipient([this](const CDispatchedMessage& m) { return onPrompt_PopupNotify(m); }, "Prompt",
                                 {{"action", "PopupNotify"}}, 0, nullptr);
    registrar->registerRecipient([this](const CDispatchedMessage& m) { return onEchoer_Pong(m); }, "Echoer",
                                 {{"action", "Pong"}}, 0, nullptr);
    // On the feeder thread: an echo is answered without waiting for the
    // main thread.
    registrar->registerRecipient([this](const CDispatchedMessage& m) { return onLocalService_Echo(m); },
                                 "LocalService", {{"action", "Echo"}}, 0, directDelegator.get());
    // The entry under 0 is the fallback findByKey relies on; without it an unknown key would give
    // null.
    badges.emplace(0, ClientBadge(0, "unknown", 0));
}

ServerContextBase::~ServerContextBase()
{
    // The resets run in reverse declaration order. The registrar was built on the client's
    // dispatcher, so an owned client goes last; for a borrowed one that last reset does nothing.
    BLOG_TRACE(BC_CORE, BL_DBG1);
    userStatus.reset();
    badges.clear();
    publicSites.reset();
    membershipWatcher.reset();
    // Withdraws the recipients before the delegator they run on goes.
    registrar.reset();
    directDelegator.reset();
    ownedClient.reset();
}

CallDelegator* ServerContextBase::getCallDelegator() const { return client->getDispatcher().getDefaultCallDelegator(); }

ASDCustClient* ServerContextBase::getApplicationClient() const
{
    return applicationContext != nullptr ? applicationContext->getApplicationClient() : nullptr;
}

const ClientBadge* ServerContextBase::findByKey(int32_t key) const
{
    // With only the entry under 0 present, key 7 yields the "unknown" badge. The pointer refers
    // into the map and ends with its entry.
    auto it = badges.find(key);
    if (it == badges.end())
        it = badges.find(0);
    return it == badges.end() ? nullptr : &it->second;
}

mrs::IMessageRouterCluster* ServerContextBase::routerCluster() const
{
    if (mrs::IMessageRouterCluster* cluster = client->getCluster())
        return cluster;
    return client->getDispatcher().getRouterCluster();
}

bool ServerContextBase::onPrompt_PopupNotify(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_CORE, BL_DBG3);
    const StringMap& values = message.getValues();
    // "msg" wins over the numbered keys; a message with neither "msg" nor "msg1" is refused before
    // anything is translated or emitted.
    if (values.count("msg") == 0 && values.count("msg1") == 0)
        return false;
    CTranslator* translator = currentTranslator();
    std::string text;
    if (values.count("msg") != 0) {
        text = unpack_ex_tr(translator, message.getValue("msg"));
    } else {
        text = unpack_ex_tr(translator, message.getValue("msg1"));
        // Parts are joined by a blank line until the first gap: with msg1, msg2 and msg4 the text
        // holds the first two and msg4 is dropped.
        for (int n = 2;; ++n) {
            const auto it = values.find("msg" + std::to_string(n));
            if (it == values.end())
                break;
            text += "\n\n";
            text += unpack_ex_tr(translator, it->second);
        }
    }
    const std::string title = unpack_ex_tr(translator, message.getValue("title"));
    const std::string& sender = message.getValue("sender");
    popupNotifyReceived.emit(text, title, sender);
    // Without a listener the emit reaches nobody, so the text goes to the log instead; the method
    // returns true either way.
    if (popupNotifyReceived.connection_count() == 0)
        BLOG_PRINTF(BC_CORE, BL_WARNING, "PopupNotify message ignored (%s) -- no connections to signal\n",
                    text.c_str());
    return true;
}

bool ServerContextBase::onEchoer_Pong(const message_dispatcher::CDispatchedMessage& message)
{
    BLOG_TRACE(BC_CORE, BL_DBG3);
    pongReceived.emit(message.getValue("message"));
    return true;
}

// Repeats the alphabet up to the wanted length: "30" gives a to z followed by abcd, "20000" is cut
// to 16134 characters, and "0", "-5" or "x" give an empty string.
std::string ServerContextBase::echoPadding(const std::string& paddingSize)
{
    long long n = leadingInteger(paddingSize);
    if (n > kMaxEchoPadding)
        n = kMaxEchoPadding;
    std::string padding;
    if (n > 0) {
        padding.resize(static_cast<size_t>(n));
        for (size_t i = 0; i < padding.size(); ++i)
            padding[i] = static_cast<char>('a' + i % 26);
    }
    return padding;
}

bool ServerContextBase::onLocalService_Echo(const message_dispatcher::CDispatchedMessage& message)
{
    // The reply address comes from the message itself, so it is compared with the sender before
    // use; a mismatch returns false and nothing is sent.
    const mrs::RAddress address(message.getValue("responseAddress"));
    // The answer goes only to the router that asked.
    if (!message.checkFromAddress(message.getValue("action"), address))
        return false;
    StringMap answer{{"action", "Echoed"}, {"message", message.getValue("message")}};
    // The answer has a "padding" key only if a size was asked for; an unreadable size gives the
    // key with an empty value.
    const auto padding = message.getValues().find("paddingSize");
    if (padding != message.getValues().end())
        answer["padding"] = echoPadding(padding->second);
    // With no cluster or no mailbox there is no way to answer, yet the request still returns true.
    mrs::IMessageRouterCluster* cluster = routerCluster();
    std::shared_ptr<mrs::CMailbox> mailbox = cluster != nullptr ? cluster->createMailboxForAddress(address) : nullptr;
    if (!mailbox)
        return true;
    // A failed write is not reported: the asker times out on its own.
    try {
        (void)AGatewaySessionClient::writeServicePayload(*mailbox, address, "LocalService", answer,
                                                         kEchoWriteTimeoutMs);
    } catch (const std::exception&) {
    }
    mailbox.reset();
    return true;
}

void ServerContextBase::announceSessionReady()
{
    BLOG_TRACE(BC_CORE, BL_DBG1);
    // Only the exact text "1" starts peer-to-peer. A missing cluster costs a warning, and the
    // ready message is sent regardless.
    if (client->getSessionValue("enable_p2p") == "1") {
        // A port text that does not start with a number becomes 0 and is passed on as such.
        const int port = toInt(client->getSessionValue("p2p_stunserver_port"));
        const std::string host = client->getSessionValue("p2p_stunserver_address");
        if (mrs::IMessageRouterCluster* cluster = routerCluster())
            cluster->createP2PManager(p2pFlags, host, port);
        else
            BLOG_PRINTF(BC_CORE, BL_WARNING, "announceSessionReady -- no router cluster, peer-to-peer not started\n");
    }
    (void)client->sendMessageToBrain(
        "Director", {{"action", "GatewaySessionClientIsReady"}, {"gskey", client->getSessionKey()}}, kReadyTimeoutMs,
        true);
}

// ---- public sites -------------------------------------------------------------

PublicSiteContext::PublicSiteContext(ServerContextBase* context)
    : context(context)
{
    reset();
}

void PublicSiteContext::reset()
{
    // Also serves as the constructor's set-up. Clearing first leaves exactly one site, so index 0
    // is valid afterwards. The site's name is translated here, with the translator current at this
    // moment.
    sites.clear();
    sites.emplace_back("1", TR(currentTranslator(), "Default"),
                       std::vector<std::string>{CEnvironment::GetSiteValue("WWWHOST")},
                       std::array<bool, 3>{true, false, true});
    selectedIndex = 0;
}
