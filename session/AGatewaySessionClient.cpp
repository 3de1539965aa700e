/*
 * Runs the client side of a gateway session: it speaks a line protocol over a TCP socket, then
 * hands that socket to a message router and goes on through a stream and mailboxes. The handshake
 * phases run in a fixed order, because later ones use the session key, the peer address and the
 * router link that earlier ones set. Private session values live in a map under valuesLock, loaded
 * at the end of the handshake and changed by local calls and pushed messages. Exchanges that await
 * a reply hold the mailbox's mutex and use a reply address of their own.
 */
#include "session/AGatewaySessionClient.h"

#include <chrono>
#include <future>
#include <thread>

#include "config/AConfigDB.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/Socket/src/Socket.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/compressed_string.h"
#include "misc/util/string_utils.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/update/CAutoUpdaterClient.h"
#include "session/update/SocketUpdateChannel.h"
#include "session/HandshakeLines.h"

namespace {

[[noreturn]] void fail(const char* text) { throw std::runtime_error(text); }

// The request as log lines show it: the session key never appears.
std::string shownRequest(const std::string& service, const StringMap& request)
{
    // Works on a copy, since the caller's request must keep its real key.
    StringMap copy = request;
    const auto it = copy.find("gskey");
    if (it != copy.end())
        it->second = AGatewaySessionClient::redacted(it->second);
    // The separator is written as a visible backslash and n, so service and values stay on one log
    // line.
    return service + "\\n" + mapToEscapedString(copy);
}

// A negative deadline means no limit and comes back as -1. A deadline that has passed gives 0
// rather than a negative number, which would read as no limit: with 5000 against a clock of 5200,
// left is -200 and the result 0.
int64_t remainingMs(int64_t deadline)
{
    if (deadline < 0)
        return -1;
    const int64_t left = deadline - clocks::monotonicMs();
    return left > 0 ? left : 0;
}

// Caps the upper end only, so 3000000000 becomes 2147483647 while -1 passes through and keeps its
// meaning of no limit.
int clampMs(int64_t ms) { return ms > 2147483647 ? 2147483647 : static_cast<int>(ms); }

// Reads the next payload for `reply` within the deadline. Payloads for any
// other address of the mailbox (a reply that came too late for an earlier
// exchange) are dropped, never taken as this exchange's answer.
bool readReply(mrs::CMailbox& mailbox, const mrs::RAddress& reply, int64_t deadline, std::string& payload)
{
    for (;;) {
        mrs::RMailboxMessage message;
        // The time left is worked out anew on each round, so dropped replies use up the caller's
        // time instead of extending it.
        if (!mailbox.read(message, clampMs(remainingMs(deadline))))
            return false;
        if (message.destination.handlerID == reply.handlerID) {
            payload = std::move(message.payload);
            return true;
        }
        BLOG_PRINTF(BC_GWS, BL_WARNING, "dropping a stale reply for %s while waiting at %s\n",
                    message.destination.toString().c_str(), reply.toString().c_str());
        // Without this check a run of stale payloads already queued could keep the loop going past
        // the deadline, with reads that need no waiting.
        if (deadline >= 0 && remainingMs(deadline) == 0)
            return false;
    }
}

// Gives the reply address back on every way out of an exchange, early returns included. Both users
// declare it after their mutex locker, so it is destroyed first and the address is freed while the
// mailbox is still locked. The mailbox is held by reference and must outlive it.
struct AddressRelease {
    mrs::CMailbox& mailbox;
    mrs::RAddress address;
    ~AddressRelease() { mailbox.freeAddress(address); }
};

// The fully qualified name on a thread of its own: a slow resolver must not
// hold up the handshake, so the phase stops waiting and the thread's result
// is dropped with the shared state.
std::string fetchFqdn(int timeoutMs)
{
    // Shared with the thread's lambda, so a late set_value still finds a live promise after this
    // function has returned. A future taken from a promise does not block in its destructor, as
    // one from std::async could.
    auto promise = std::make_shared<std::promise<std::string>>();
    std::future<std::string> future = promise->get_future();
    std::thread([promise]() {
        try {
            promise->set_value(CEnvironment::GetHostName("", 1));
        } catch (...) {
            // An exception leaving a thread function would end the process. An empty string is set
            // instead, and it counts as an answer: the hostname fallback below is for timeouts.
            promise->set_value(std::string());
        }
    }).detach();
    if (future.wait_for(std::chrono::milliseconds(timeoutMs)) == std::future_status::ready)
        return future.get();
    BLOG_PRINTF(BC_GWS, BL_NOTICE, "Timed out fetching FQDN.  Falling back to hostname");
    return CEnvironment::GetHostName("", 2);
}

}  // namespace

// Shows the length and nothing of the content: a six-character secret becomes \"<6 characters>\".
std::string AGatewaySessionClient::redacted(const std::string& secret)
{
    std::string out = "<";
    out.append(std::to_string(secret.size()));
    out.append(" characters>");
    return out;
}

// Returns false when the write throws, and does not fall back to storing the value unprotected.
// The log line carries the key's name and the error text, not the secret itself.
bool AGatewaySessionClient::storeProtectedValue(AConfigDB& db, const std::string& key, const std::string& secret)
{
    try {
        db.writeSecureValue(key, secret, 'u');
        return true;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "%s could not be stored protected, left out -- %s\n", key.c_str(), e.what());
        return false;
    }
}

AGatewaySessionClient::AGatewaySessionClient(std::string type, AConfigDB* db, gws::GatewaySessionServices* svc,
                                             bool syncLog)
    : configDB(db)
    , services(svc)
    , watchdog(-1)
    , company(CEnvironment::GetSiteValue("COMPANY"))
    , clientType(std::move(type))
    , syncLogTime(syncLog)
    , router(std::make_unique<mrs::CMessageRouter>(0, std::string()))
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // Two mailboxes towards the same peer that differ in payloadLoggable. Senders pick one by
    // their loggable argument, so no flag has to be switched on a shared mailbox.
    sessionMailbox = router->createMailbox();
    quietMailbox = router->createMailbox();
    router->setTrackAppActivity(true);
    sessionMailbox->payloadLoggable = true;
    quietMailbox->payloadLoggable = false;
}

AGatewaySessionClient::~AGatewaySessionClient()
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // Teardown goes from the users inwards: signals are cut first, then the services drop the
    // registrations and the feeder, which was set up on this router, and the mailboxes go before
    // the router that created them.
    sessionValueChanged.disconnect_all();
    sessionValuesChanged.disconnect_all();
    if (services != nullptr) {
        services->clearRegistrations(*this);
        services->deleteFeeder(*this);
    }
    sessionMailbox.reset();
    quietMailbox.reset();
    router->shutdown();
    router.reset();
    watchdog.disarm();
}

std::string AGatewaySessionClient::getSessionValue(const std::string& key)
{
    CMutexLocker hold(valuesLock);
    const auto it = privateValues.find(key);
    // An unknown key reads as an empty string. That fits setSessionValues, where setting an empty
    // value removes the key.
    return it == privateValues.end() ? std::string() : it->second;
}

StringMap AGatewaySessionClient::privateValuesCopy()
{
    // Returns a copy, so the caller can walk it without holding the lock.
    CMutexLocker hold(valuesLock);
    return privateValues;
}

// A hook that does nothing here; it runs after the update exchange and before authentication.
void AGatewaySessionClient::preAuth(CTCPSocket&) { BLOG_TRACE(BC_GWS, BL_DBG1); }

// Another empty hook, called as soon as the key is stored; the session number and the brain
// address from the same line are not yet set at that point.
void AGatewaySessionClient::onSessionKeyReceived(const std::string&) {}

mrs::RAddress AGatewaySessionClient::getBrainAddress() const { return sessionMailbox->getPeerAddress(); }

int64_t AGatewaySessionClient::getServerTime() const
{
    // clockOffset is local minus server time in seconds, so subtracting it gives the server's
    // clock: local 1000 with offset 60 means 940.
    return static_cast<int64_t>(clocks::realtimeSec().value()) - clockOffset;
}

// ---- the handshake -----------------------------------------------------------

void AGatewaySessionClient::handshake(std::unique_ptr<CTCPSocket> socket, const StringMap& values)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // Registrations and values of an earlier session go first, so none of them mixes with the one
    // being set up.
    if (services != nullptr)
        services->clearRegistrations(*this);
    {
        // Locked in a block of its own, because cachePrivateSessionValues takes this lock again
        // later in the handshake.
        CMutexLocker hold(valuesLock);
        privateValues.clear();
    }
    // Cleared before anything can throw, so checkHeartbeat reports a lost session until the
    // handshake has succeeded.
    connected = false;
    if (!socket)
        throw std::runtime_error("AGatewaySessionClient::handshake -- no socket");
    // Armed before the first read, so a silent peer is covered from the start.
    watchdog.arm(socket->getHandle(true), kHandshakeSeconds);
    // The handshake is a run of short lines, several written back to back:
    // with Nagle each second one waits for the peer's delayed ACK.
    socket->setSocketOption(1, true);
    std::shared_ptr<gws::PreparationStream> stream;
    try {
        BLOG_PRINTF(BC_GWS, BL_INFO, "begin\n");
        // Read while the socket is still ours. The local address is sent much later as private_ip,
        // when the socket pointer is already empty.
        hostAddress = socket->getLocalAddress();
        hostname = socket->getRemoteHostname();
        performImmutableHandshakeProtocol(*socket);
        performPreAuthHandshakeProtocol(*socket);
        performAuthHandshakeProtocol(*socket);
        stream = performMRSHandshakeProtocol(socket);
        performPreparationHandshakeProtocol(*stream, hostAddress, values);
        // The values are loaded before updates are registered and before the session counts as
        // connected, so whoever sees it connected finds them in place.
        cachePrivateSessionValues();
        if (services != nullptr)
            services->registerValuesUpdates(*this, sessionKey);
        // Set before connectedState: in the other order a checkHeartbeat running in between would
        // see connected still false and put the state back.
        connected = true;
        connectedState.setValue(true);
        watchdog.disarm();
        BLOG_PRINTF(BC_GWS, BL_INFO, "finished\n");
    } catch (...) {
        // After the hand-over the socket is the router's (it may have closed
        // it, and its number be in use again): the watchdog holds no
        // descriptor then, and the link is ended through the router.
        watchdog.trip();
        // A link exists only once the socket has been handed over. Before that the socket still
        // belongs to the caller's unique_ptr and closes with it.
        if (router->linkCount() > 0)
            router->shutdownRemoteConnections(2);
        throw;
    }
}

void AGatewaySessionClient::performImmutableHandshakeProtocol(CTCPSocket& socket)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    BLOG_PRINTF(BC_GWS, BL_INFO, "reading initial server response\n");
    // At most 4096 is passed as the bound for this line. No line and an empty line are treated
    // alike, both as a communication error.
    const std::optional<std::string> line = gws::readBoundedLine(socket, 4096);
    const std::string text = line.value_or(std::string());
    // The peer's bytes, escaped: control bytes must not reach a console.
    if (blogEnabled(BC_GWS, BL_INFO))
        blogPrintf(BC_GWS, BL_INFO, "initial response read from server: %s\n", escapeControlBytes(text).c_str());
    if (text.empty())
        throw immutable_handshake_protocol_error("Error Communicating with server (2gws)");
    // A leading '@' marks an error text from the server. The rest is unpacked and translated, and
    // the '@' is put back in front, the same mark that a refused preparation status gets.
    if (text[0] == '@')
        throw immutable_handshake_protocol_error("@" + unpack_ex_tr(currentTranslator(), text.substr(1)));
    const gws::FirstLine first = gws::parseFirstLine(text);
    update::SocketUpdateChannel channel(socket);
    gws::TimeoutSocketUpdateWatchdog updateWatchdog(watchdog);
    // Uses the same socket as the login that follows, so the update exchange has to be complete
    // before authentication starts. The adapter gives it access to the handshake's watchdog.
    CAutoUpdaterClient::performAutoUpdateProtocol(updater, channel, first.version, first.patches, &updateWatchdog);
}

void AGatewaySessionClient::performPreAuthHandshakeProtocol(CTCPSocket& socket)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    preAuth(socket);
}

void AGatewaySessionClient::performAuthHandshakeProtocol(CTCPSocket& socket)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // The next line on the socket is taken as the server values, so an implementation of checkAuth
    // must read all of its own replies and nothing beyond them.
    checkAuth(socket);
    BLOG_PRINTF(BC_GWS, BL_INFO, "receiving server values\n");
    const std::optional<std::string> line = gws::readBoundedLine(socket, 1024);
    if (!line || line->empty())
        fail("Error Communicating with Server (6gws)");
    const gws::ServerValues values = gws::parseServerValues(*line);
    if (!values.sessionKey)
        fail("Error Communicating with Server (7gws)");
    // Stored and announced before the rest of the line is checked, so the hook also runs for a
    // handshake that then fails on a missing session number or address.
    sessionKey = *values.sessionKey;
    onSessionKeyReceived(sessionKey);
    if (!values.sessionNumber)
        fail("Error Communicating with Server (7.5gws)");
    sessionNumber = *values.sessionNumber;
    BLOG_PRINTF(BC_GWS, BL_INFO, "sessionKey is: %s\n", redacted(sessionKey).c_str());
    BLOG_PRINTF(BC_GWS, BL_INFO, "sessionNumber is: %s\n", sessionNumber.c_str());
    // The text is checked before an address is built from it.
    if (!values.brainAddress || !gws::isAddressText(*values.brainAddress))
        fail("Error Communicating with Server (8gws)");
    const mrs::RAddress brain(*values.brainAddress);
    // Both mailboxes need the peer: getBrainAddress reads it from this one, whichever of the two
    // then carries the message.
    sessionMailbox->setPeerAddress(brain);
    quietMailbox->setPeerAddress(brain);
    if (values.serverTimestampMs) {
        const int64_t ms = *values.serverTimestampMs;
        if (syncLogTime)
            blogOffsetTime(ms);
        // The timestamp is in milliseconds and is cut to whole seconds: local 1000100 s against a
        // server value of 1000040500 ms gives an offset of 60.
        clockOffset = static_cast<int32_t>(static_cast<int64_t>(clocks::realtimeSec().value()) - ms / 1000);
        // Must follow the assignment of clockOffset, which getServerTime uses; connectTime is thus
        // in the server's clock.
        connectTime = getServerTime();
    }
    update::SocketUpdateChannel channel(socket);
    CAutoUpdaterClient::performPostAuthProtocol(updater, channel);
}

std::shared_ptr<gws::PreparationStream> AGatewaySessionClient::performMRSHandshakeProtocol(
    std::unique_ptr<CTCPSocket>& socket)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    BLOG_PRINTF(BC_GWS, BL_INFO, "creating stream\n");
    // The last two lines read from the bare socket: the server's router address, then the
    // heartbeat limit.
    const std::optional<std::string> addressLine = gws::readBoundedLine(*socket, 256);
    if (!addressLine || addressLine->empty() || !gws::isAddressText(*addressLine))
        fail("Error Communicating with server (2.5gws)");
    const mrs::RAddress applianceRouter(*addressLine);
    const std::optional<std::string> limitLine = gws::readBoundedLine(*socket, 256);
    if (!limitLine || limitLine->empty())
        fail("Error Communicating with server (2.55gws)");
    // Counted in seconds; checkHeartbeat compares it with the age of the last read.
    heartbeatLimit = gws::parseLeadingInt32(*limitLine);
    router->setNodeID(0);
    BLOG_PRINTF(BC_GWS, BL_INFO, "starting mrs router\n");
    // release() empties the handshake's own pointer, so the socket may not be touched here or in a
    // later phase. Ownership passes even when the call fails.
    if (!router->connectToRouter(socket.release(), 1, 2)) {
        // The router has closed the socket: its descriptor may be reused at
        // once, so the watchdog must not shut that number down any more.
        watchdog.arm(-1, kHandshakeSeconds);
        fail("Error Communicating with server (2.6gws)");
    }
    // From here the watchdog runs without a descriptor, for the same reason, and still limits the
    // time of the remaining steps.
    watchdog.arm(-1, kHandshakeSeconds);
    BLOG_PRINTF(BC_GWS, BL_INFO, "mrs router started\n");
    // Kept signed here and cast back to unsigned when checkHeartbeat asks the router for the link.
    serverRouterId = static_cast<int32_t>(applianceRouter.routerID);
    // The feeder has to exist before the stream is used, as its address is the first thing written
    // there.
    feederAddress = services != nullptr ? services->replaceFeeder(*this, *router) : mrs::RAddress();
    std::shared_ptr<gws::PreparationStream> stream =
        services != nullptr ? services->createStream(*router, applianceRouter, 10000) : nullptr;
    // Without services no stream is created, so a client built without them ends its handshake
    // here.
    if (!stream || stream->isClosed()) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "failed to create stream\n");
        fail("Error Communicating with server (2.7gws)");
    }
    BLOG_PRINTF(BC_GWS, BL_INFO, "stream created\n");
    stream->write(feederAddress.toString(), -1);
    return stream;
}

void AGatewaySessionClient::performPreparationHandshakeProtocol(gws::PreparationStream& stream,
                                                                const std::string& privateIp, StringMap values)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // Fills in keys the caller left out. A given value wins, and its make function is not run, so
    // passing FQDN also avoids the lookup.
    auto add = [&](const char* key, const auto& make) {
        if (values.find(key) == values.end())
            values[key] = make();
    };
    add("private_ip", [&] { return privateIp; });
    // Asking the system runs a command; the answer cannot change while we run.
    add("os", [] {
        static const std::string os = CEnvironment::GetOSDescription();
        return os;
    });
    add("cenvironment_os", [] { return std::to_string(static_cast<unsigned>(CEnvironment::GetOSType())); });
    add("cenvironment_platform_id", [] { return CEnvironment::GetPlatformId(); });
    add("hostname", [] { return CEnvironment::GetLocalHostName(""); });
    // Waits at most fqdnTimeoutMs for the resolver, then settles for the plain hostname.
    add("FQDN", [&] { return fetchFqdn(fqdnTimeoutMs); });
    add("timezone_offset", [] { return std::to_string(clocks::timezoneOffset()); });
    // The reverse of the rule above: a locale set in the configuration replaces the one the caller
    // passed, while an empty one leaves it alone.
    if (configDB != nullptr) {
        const std::string locale = configDB->readValue("locale_code");
        if (!locale.empty())
            values["locale_code"] = locale;
    }
    BLOG_PRINTF(BC_GWS, BL_INFO, "writing send values\n");
    const std::string text = mapToEscapedString(values);
    // A short write counts as a failure, since the server would otherwise parse a cut-off map.
    if (stream.write(text, -1) != static_cast<int>(text.size()))
        fail("Error Communicating with Server (3gws)");
    BLOG_PRINTF(BC_GWS, BL_INFO, "receiving preparation status\n");
    std::string status;
    if (stream.readBlocking(status, 30000) <= 0)
        fail("Error Communicating with Server (5gws)");
    // Success is this exact text. A status starting with \"1 \" carries a message for the caller,
    // so \"1 No access\" is thrown as \"@No access\"; anything else is logged and becomes a
    // general error.
    if (status == "0 Successful")
        return;
    if (status.compare(0, 2, "1 ") == 0)
        throw std::runtime_error("@" + status.substr(2));
    BLOG_PRINTF(BC_GWS, BL_ERROR, "error buffer: %s\n", status.c_str());
    fail("Error Communicating with Server (4gws)");
}

// ---- values --------------------------------------------------------------------

void AGatewaySessionClient::setSessionValues(const StringMap& values)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // Held until the message is sent, so changes from two threads reach the brain in the order in
    // which they entered the map. Readers of the values wait for that long.
    CMutexLocker hold(valuesLock);
    StringMap changes;
    for (const auto& [key, value] : values) {
        const auto it = privateValues.find(key);
        // An empty value means removal. With a=1 and b=2 stored, setting a=1, b=\"\" and c=3 skips
        // a, erases b, adds c and sends just b and c. If nothing differs, nothing is sent.
        if (!value.empty()) {
            if (it != privateValues.end() && it->second == value)
                continue;
            privateValues[key] = value;
            changes[key] = value;
        } else {
            if (it == privateValues.end())
                continue;
            privateValues.erase(it);
            changes[key] = std::string();
        }
    }
    if (!changes.empty())
        sendMessageToBrain("Director",
                           {{"action", "SetGatewaySessionValues"},
                            {"gskey", sessionKey},
                            {"private", mapToEscapedString(changes)}},
                           10000, true);
}

void AGatewaySessionClient::setSessionValue(const std::string& key, const std::string& value)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    setSessionValues({{key, value}});
}

void AGatewaySessionClient::cachePrivateSessionValues()
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    StringMap request{{"action", "GetGatewaySessionValues"}, {"gskey", sessionKey}, {"want", "private"}};
    // A mailbox of its own, so the wait of up to 30 seconds does not hold the mutex of the shared
    // ones.
    const std::shared_ptr<mrs::CMailbox> mailbox = router->createMailbox();
    std::string replyService;
    StringMap reply;
    if (!waitForResponse(*mailbox, getBrainAddress(), "Director", request, replyService, reply, 30000, true))
        throw std::runtime_error("cachePrivateSessionValues -- timeout when caching session values");
    // Taken after the exchange, so readers are not held up by the wait. The map is emptied before
    // the action is checked: after an invalid answer it is empty, not out of date.
    CMutexLocker hold(valuesLock);
    privateValues.clear();
    const auto action = reply.find("action");
    if (action == reply.end() || action->second != "GotGatewaySessionValues")
        throw std::runtime_error("cachePrivateSessionValues -- invalid action when reading response for session values");
    const auto priv = reply.find("private");
    // No private entry in a valid answer means that the session has no values yet.
    if (priv != reply.end())
        for (auto& [key, value] : escapedStringToMap(priv->second))
            privateValues[key] = value;
}

bool AGatewaySessionClient::onDirector_GotGatewaySessionValues(const StringMap& message)
{
    // Signals go out after the lock is given back: a slot may read values.
    std::vector<std::pair<std::string, std::string>> changed;
    bool any = false;
    {
        CMutexLocker hold(valuesLock);
        const auto clear = message.find("clearExistingPrivate");
        if (clear != message.end() && clear->second == "1") {
            // Every key held is reported as emptied, even if the same message brings it back: a=1
            // sent again with the clear flag gives a change to empty and then one to 1.
            for (const auto& entry : privateValues)
                changed.emplace_back(entry.first, std::string());
            privateValues.clear();
            any = true;
        }
        const auto priv = message.find("private");
        const StringMap incoming = escapedStringToMap(priv == message.end() ? std::string() : priv->second);
        for (const auto& [key, value] : incoming) {
            // operator[] creates a missing entry as empty, so a new key with an empty value is
            // stored without a signal. getSessionValue returns the same for it as for a missing
            // key.
            std::string& stored = privateValues[key];
            if (stored != value) {
                stored = value;
                changed.emplace_back(key, value);
                any = true;
            }
        }
    }
    // One signal per change, in the order they were made, then a single one for the whole message.
    for (const auto& [key, value] : changed)
        sessionValueChanged(this, key, value);
    if (any)
        sessionValuesChanged(this);
    // Returned whether or not the message changed anything.
    return true;
}

// ---- sending ---------------------------------------------------------------------

int AGatewaySessionClient::writeToMailbox(mrs::CMailbox& mailbox, const mrs::RAddress& address,
                                          const std::string& payload, int timeoutMs)
{
    CMutexLocker hold;
    // waitForResponse and waitForChunkedResponse get here with this mutex already held by the same
    // thread, so it has to allow repeated locking. A lock not obtained in time gives 0, which
    // callers treat like a failed write. The timeout applies to the lock and then again to the
    // write.
    if (!hold.lock(mailbox.mMutex, timeoutMs))
        return 0;
    return mailbox.write(address, payload, timeoutMs);
}

int AGatewaySessionClient::writeServicePayload(mrs::CMailbox& mailbox, const mrs::RAddress& address,
                                               const std::string& service, const StringMap& map, int timeoutMs)
{
    // Service name, line feed, escaped map: the layout that waitForResponse takes apart again at
    // the first line feed.
    return writeToMailbox(mailbox, address, service + "\n" + mapToEscapedString(map), timeoutMs);
}

int AGatewaySessionClient::sendMessage(const mrs::RAddress& address, const std::string& payload, int timeoutMs,
                                       bool loggable)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    std::shared_ptr<mrs::CMailbox> mailbox =
        services != nullptr ? services->createMailboxForAddress(address) : router->createMailbox();
    if (!mailbox) {
        BLOG_PRINTF(BC_GWS, BL_ERROR, "(1) failed to create mailbox for sending to address: %s\n",
                    address.toString().c_str());
        // Tells a missing mailbox apart from the 0 of a lock that timed out.
        return -1;
    }
    // The flag belongs to the mailbox, not to the message, so it is put back after the write.
    const bool before = mailbox->payloadLoggable.load();
    mailbox->payloadLoggable = loggable;
    const int result = writeToMailbox(*mailbox, address, payload, timeoutMs);
    mailbox->payloadLoggable = before;
    return result;
}

int AGatewaySessionClient::sendMessage(const mrs::RAddress& address, const std::string& service, const StringMap& map,
                                       int timeoutMs, bool loggable)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    return sendMessage(address, service + "\n" + mapToEscapedString(map), timeoutMs, loggable);
}

bool AGatewaySessionClient::sendMessageToBrain(const std::string& service, const StringMap& map, int timeoutMs,
                                               bool loggable)
{
    mrs::CMailbox& mailbox = loggable ? *sessionMailbox : *quietMailbox;
    // Both 0 and negative results mean that the message was not sent.
    return writeServicePayload(mailbox, getBrainAddress(), service, map, timeoutMs) > 0;
}

bool AGatewaySessionClient::sendMessageToBrainAndWaitForResponse(const std::string& service, StringMap& request,
                                                                 std::string& replyService, StringMap& replyValues,
                                                                 int timeoutMs, bool checkGskey, bool loggable)
{
    BLOG_TRACE(BC_GWS, BL_DBG1);
    // The request comes back with a responseAddress entry added, which is why it is not const.
    return waitForResponse(loggable ? *sessionMailbox : *quietMailbox, getBrainAddress(), service, request,
                           replyService, replyValues, timeoutMs, checkGskey);
}

bool AGatewaySessionClient::sendMessageToBrainAndWaitForChunkedResponse(const std::string& service,
                                                                        StringMap& request, std::string& replyService,
                                                                        StringMap& replyValues, int timeoutMs,
                                                                        bool checkGskey, bool loggable)
{
    return waitForChunkedResponse(loggable ? *sessionMailbox : *quietMailbox, getBrainAddress(), service, request,
                                  replyService, replyValues, timeoutMs, checkGskey);
}

bool AGatewaySessionClient::waitForResponse(mrs::CMailbox& mailbox, const mrs::RAddress& address,
                                            const std::string& service, StringMap& request, std::string& replyService,
                                            StringMap& replyValues, int timeoutMs, bool checkGskey)
{
    // One deadline for the whole exchange, taken before the lock: of 10000 ms, 4000 spent waiting
    // for the mutex leave 6000 for write and read together.
    const int64_t deadline = timeoutMs < 0 ? -1 : clocks::monotonicMs() + timeoutMs;
    CMutexLocker hold;
    if (!hold.lock(mailbox.mMutex, timeoutMs))
        return false;
    // A new address for this exchange lets readReply recognise an answer to an earlier one that
    // had timed out.
    AddressRelease reply{mailbox, mailbox.allocateAddress()};
    request["responseAddress"] = reply.address.toString();
    if (writeServicePayload(mailbox, address, service, request, clampMs(remainingMs(deadline))) < 1)
        return false;
    std::string payload;
    if (!readReply(mailbox, reply.address, deadline, payload))
        return false;
    const size_t lf = payload.find('\n');
    // A payload without a line feed is a bare service name with no values.
    if (lf == std::string::npos) {
        replyService = payload;
        replyValues.clear();
    } else {
        replyService = payload.substr(0, lf);
        replyValues = escapedStringToMap(std::string_view(payload).substr(lf + 1));
    }
    if (checkGskey) {
        const auto it = replyValues.find("gskey");
        // A missing key counts as empty and so fails against a non-empty session key. The outputs
        // are cleared, so the caller is not left with values of a refused answer.
        const std::string got = it == replyValues.end() ? std::string() : it->second;
        if (got != sessionKey) {
            BLOG_PRINTF(BC_GWS, BL_ERROR, "response for msg: '%s' came back with an incorrect gskey: '%s'\n",
                        shownRequest(service, request).c_str(), redacted(got).c_str());
            replyService.clear();
            replyValues.clear();
            return false;
        }
    }
    return true;
}

bool AGatewaySessionClient::waitForChunkedResponse(mrs::CMailbox& mailbox, const mrs::RAddress& address,
                                                   const std::string& service, StringMap& request,
                                                   std::string& replyService, StringMap& replyValues, int timeoutMs,
                                                   bool checkGskey)
{
    CMutexLocker hold;
    // Held until the last chunk has been handled, so other exchanges on this mailbox wait for the
    // whole series.
    if (!hold.lock(mailbox.mMutex, timeoutMs))
        return false;
    AddressRelease reply{mailbox, mailbox.allocateAddress()};
    request["responseAddress"] = reply.address.toString();
    if (writeServicePayload(mailbox, address, service, request, timeoutMs) < 1)
        return false;
    std::string joined;
    for (;;) {
        // Each chunk has the whole time.
        const int64_t deadline = timeoutMs < 0 ? -1 : clocks::monotonicMs() + timeoutMs;
        std::string payload;
        if (!readReply(mailbox, reply.address, deadline, payload)) {
            BLOG_PRINTF(BC_GWS, BL_WARNING, "timed out or error while reading for response chunk for msg: '%s'\n",
                        shownRequest(service, request).c_str());
            return false;
        }
        // A chunk has no service line of its own; the name is inside the joined text and appears
        // after decompression.
        const StringMap chunk = escapedStringToMap(payload);
        // Checked for every chunk, so one with another key ends the exchange even after good ones.
        if (checkGskey) {
            const auto it = chunk.find("gskey");
            const std::string got = it == chunk.end() ? std::string() : it->second;
            if (got != sessionKey) {
                BLOG_PRINTF(BC_GWS, BL_ERROR,
                            "chunked response for msg: '%s' came back with an incorrect gskey: '%s'\n",
                            shownRequest(service, request).c_str(), redacted(got).c_str());
                replyService.clear();
                replyValues.clear();
                return false;
            }
        }
        const auto piece = chunk.find("chunk");
        // joined never grows past the limit, so the subtraction below cannot wrap. With a limit of
        // 100 and 70 joined, a piece of 30 still fits and one of 31 is refused. The bound counts
        // compressed bytes.
        if (piece != chunk.end()) {
            // A peer that never stops sending chunks gets no answer, not
            // all of the memory.
            if (piece->second.size() > chunkedReplyLimit - joined.size()) {
                BLOG_PRINTF(BC_GWS, BL_WARNING,
                            "chunked response for msg: '%s' passed its bound of %lu bytes; no answer\n",
                            shownRequest(service, request).c_str(), static_cast<unsigned long>(chunkedReplyLimit));
                replyService.clear();
                replyValues.clear();
                return false;
            }
            joined += piece->second;
        }
        const auto more = chunk.find("more");
        // Only \"1\" asks for another round; a missing entry marks the last chunk.
        if (more == chunk.end() || more->second != "1")
            break;
    }
    std::string text;
    if (!decompressString(joined, text)) {
        // An envelope that does not open is no answer at all.
        BLOG_PRINTF(BC_GWS, BL_WARNING, "chunked response for msg: '%s' could not be decompressed\n",
                    shownRequest(service, request).c_str());
        replyService.clear();
        replyValues.clear();
        return false;
    }
    const size_t lf = text.find('\n');
    // Without a line feed the text is read as values alone, and replyService keeps what the caller
    // passed in.
    if (lf != std::string::npos) {
        replyService = text.substr(0, lf);
        text.erase(0, lf + 1);
    }
    replyValues = escapedStringToMap(text);
    return true;
}

// ---- heartbeat -------------------------------------------------------------------

bool AGatewaySessionClient::checkHeartbeat(uint64_t* secondsSinceAppActivity)
{
    // True tells the caller that the session is lost, false that it is alive; connectedState is
    // set to match on each path. The activity age is written only once the link has been found.
    try {
        if (!connected) {
            connectedState.setValue(false);
            return true;
        }
        int64_t readAge = 0;
        int64_t activityAge = 0;
        if (!router->hasConnectionTo(static_cast<uint32_t>(serverRouterId), &readAge, &activityAge)) {
            BLOG_PRINTF(BC_GWS, BL_WARNING, "disconnecting - router has died\n");
            connectedState.setValue(false);
            return true;
        }
        // A negative age becomes 0, since the cast would turn -1 into a huge unsigned number.
        if (secondsSinceAppActivity != nullptr)
            *secondsSinceAppActivity = activityAge < 0 ? 0 : static_cast<uint64_t>(activityAge);
        // Read once, so the comparison and the log line show the same limit.
        const int32_t limit = heartbeatLimit.load();
        // Strictly greater: with a limit of 60, an age of 60 still passes and 61 ends the link.
        if (readAge > limit) {
            BLOG_PRINTF(BC_GWS, BL_WARNING,
                        "disconnecting - no heartbeat detected from server in the last %lld seconds (limit: %d).  "
                        "shutting down mrs.\n",
                        static_cast<long long>(readAge), limit);
            router->shutdownRemoteConnections(2);
            connectedState.setValue(false);
            return true;
        }
        connectedState.setValue(true);
        return false;
    } catch (const std::exception& e) {
        // An error while checking counts as a lost session instead of reaching the caller.
        BLOG_PRINTF(BC_GWS, BL_WARNING, "disconnecting - exception - %s\n", e.what());
        connectedState.setValue(false);
        return true;
    }
}
