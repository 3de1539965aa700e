#include "sysinfo/SIManager.h"

#include <algorithm>
#include <mutex>

#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/AThread.h"
#include "misc/util/clocks.h"
#include "misc/util/compressed_string.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/IMessageRouterCluster.h"

namespace sysinfo {

namespace {

std::mutex gMakerLock;
CSIManager::ProviderMaker& defaultMaker()
{
    static CSIManager::ProviderMaker maker;
    return maker;
}

CSIManager::ProviderMaker chooseMaker(CSIManager::ProviderMaker given)
{
    if (given)
        return given;
    std::lock_guard<std::mutex> hold(gMakerLock);
    if (defaultMaker())
        return defaultMaker();
    return CSIManager::linuxProviderMaker();
}

bool stopRequested()
{
    AThread* self = AThread::currentThread();
    return self != nullptr && self->isStopping();
}

}  // namespace

void CSIManager::setDefaultProviderMaker(ProviderMaker maker)
{
    std::lock_guard<std::mutex> hold(gMakerLock);
    defaultMaker() = std::move(maker);
}

CSIManager::CSIManager(AMasterGatewaySessionClient& session, const ConferenceKey& key)
    : CSIManager(&session.getDispatcher(), [s = &session] { return s->getPingAddress(); }, key)
{
}

CSIManager::CSIManager(message_dispatcher::CDispatcher* dispatcher, std::function<mrs::RAddress()> pingAddress,
                       const ConferenceKey& key, ProviderMaker maker)
    : AThreadedMessageProcessor(dispatcher, kServiceName)
    , pingAddress_(std::move(pingAddress))
    , key_(key)
{
    provider_ = chooseMaker(std::move(maker))(*this);
    if (!provider_)
        provider_ = std::make_unique<ASIProvider>(this);
    setEnabled(true);
}

CSIManager::~CSIManager()
{
    setEnabled(false);
    // setEnabled gives up after a while; the tree must not go while a
    // request still uses it.
    processingThread().wait(-1);
    provider_.reset();
}

mrs::RAddress CSIManager::getPingAddress() const { return pingAddress_ ? pingAddress_() : mrs::RAddress(); }

bool CSIManager::acceptRequest(const message_dispatcher::CDispatchedMessage& message,
                               const mrs::RAddress& reply) const
{
    const std::string& action = message.getValue("action");
    if (!message.checkFromAddress(action, reply))
        return false;
    if (message.isFromLocalRouter()) {
        BLOG_PRINTF(BC_SI, BL_WARNING, "CSIManager::processMessage -- '%s' from a router of this process ignored\n",
                    action.c_str());
        return false;
    }
    mrs::IMessageRouterCluster* cluster = getDispatcher() ? getDispatcher()->getRouterCluster() : nullptr;
    if (cluster == nullptr || cluster->isLocalAddress(reply)) {
        BLOG_PRINTF(BC_SI, BL_WARNING, "CSIManager::processMessage -- '%s' with the local reply address %s ignored\n",
                    action.c_str(), reply.toString().c_str());
        return false;
    }
    return true;
}

void CSIManager::setGrantedSenders(std::vector<mrs::RAddress> routers)
{
    std::lock_guard<std::mutex> hold(grantedLock_);
    granted_ = std::move(routers);
}

std::vector<mrs::RAddress> CSIManager::grantedSenders() const
{
    std::lock_guard<std::mutex> hold(grantedLock_);
    return granted_;
}

bool CSIManager::isGranted(const mrs::RAddress& from) const
{
    std::lock_guard<std::mutex> hold(grantedLock_);
    return std::any_of(granted_.begin(), granted_.end(), [&from](const mrs::RAddress& r) {
        return r.nodeID == from.nodeID && r.routerID == from.routerID;
    });
}

// The protocol's failure answer where a request has one (an action's result), else
// nothing; the line says who asked.
void CSIManager::refuseUngranted(const message_dispatcher::CDispatchedMessage& message)
{
    const std::string& action = message.getValue("action");
    BLOG_PRINTF(BC_SI, BL_WARNING,
                "CSIManager::processMessage -- '%s' from %s refused: no member granted system information sends "
                "from there\n",
                action.c_str(), message.getFromAddress().toString().c_str());
    if (action != "PerformAction")
        return;
    sendMessage({{"action", "PerformActionResult"},
                 {"ckey", conferenceKeyText()},
                 {"catID", message.getValue("catID")},
                 {"subcatID", message.getValue("subcatID")},
                 {"actionID", message.getValue("actionID")},
                 {"status", "failure"},
                 {"reason", EX_TR("System information access has not been granted.")}});
}

bool CSIManager::processMessage(const message_dispatcher::CDispatchedMessage& message)
{
    try {
        const mrs::RAddress reply(message.getValue("respAddress"));
        if (!acceptRequest(message, reply))
            return true;
        replyAddress_ = reply;
        if (!isGranted(message.getFromAddress())) {
            refuseUngranted(message);
            return true;
        }
        const std::string& action = message.getValue("action");
        if (action == "GetSubcategoryInfo")
            provider_->getInfo(message.getValue("catID"), message.getValue("subcatID"));
        else if (action == "GetCategoryInfo")
            provider_->getInfo(message.getValue("id"), std::string());
        else if (action == "GetInfoStructure")
            provider_->sendInfoStructure();
        else if (action == "GetSystemSnapshotInfoStructure")
            provider_->sendSystemSnapshotInfoStructure();
        else if (action == "PerformAction")
            provider_->performAction(message.getValue("catID"), message.getValue("subcatID"),
                                     message.getValue("itemID"), message.getValue("actionID"));
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SI, BL_ERROR, "CSIManager::processMessage error: %s\n", e.what());
    } catch (...) {
        // Anything else would end the processing thread and the service.
        BLOG_PRINTF(BC_SI, BL_ERROR, "CSIManager::processMessage error: %s\n", "unknown exception");
    }
    return false;
}

void CSIManager::sendMessage(const StringMap& reply)
{
    const std::string text = mapToEscapedString(reply);
    if (text.size() <= kWholeReplyLimit) {
        // Replies carry the machine's data (the environment among it): never logged.
        write(text, kSendTimeoutMs);
        return;
    }
    const std::string compressed = compressString(text, 2);
    const int32_t key = packetKey_++;
    const size_t count = compressed.size() / kPacketBytes + 1;
    StringMap packet{{"action", "Packet"}, {"key", std::to_string(key)}, {"ckey", conferenceKeyText()}};
    for (size_t i = 0; i < count; ++i) {
        const bool last = i + 1 == count;
        packet["packet"] = last ? compressed.substr(i * kPacketBytes) : compressed.substr(i * kPacketBytes, kPacketBytes);
        packet["transmission"] = last ? "end" : (i == 0 ? "begin" : "middle");
        if (!sendPacket(mapToEscapedString(packet))) {
            BLOG_PRINTF(BC_SI, BL_ERROR,
                        "CSIManager::sendMessage -- packet %zu of %zu of reply %d to %s not taken; reply abandoned\n",
                        i + 1, count, key, replyAddress_.toString().c_str());
            return;
        }
    }
}

bool CSIManager::write(const std::string& text, int32_t timeoutMs)
{
    if (transport_)
        return transport_(replyAddress_, text, timeoutMs);
    return send(replyAddress_, kServiceName, text, timeoutMs, false);
}

bool CSIManager::sendPacket(const std::string& text)
{
    const int64_t until = clocks::monotonicMs() + kPacketRetryBoundMs;
    if (write(text, kSendTimeoutMs))
        return true;
    for (;;) {
        const int64_t left = until - clocks::monotonicMs();
        if (left <= 0 || stopRequested())
            return false;
        const int64_t started = clocks::monotonicMs();
        if (write(text, static_cast<int32_t>(std::min<int64_t>(left, 250))))
            return true;
        if (clocks::monotonicMs() - started < 20)
            AThread::sleep(0, 50);  // refused at once (no route yet): no busy loop
    }
}

}  // namespace sysinfo
