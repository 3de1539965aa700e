#include "remote_shell/RemoteShellServer.h"

#include "conference/JoinedConference.h"
#include "logging/blog.h"
#include "misc/util/clocks.h"
#include "remote_shell/RemoteShellProcessPosix.h"
#include "remote_shell/RemoteShellRecorder.h"
#include "remote_shell/ShellCommandFilter.h"
#include "remote_shell/Trace.h"
#include "router/cluster/CMessageRouterCluster.h"
#include "security/ClientAuthMessage.h"
#include "session/AMasterGatewaySessionClient.h"

#include <stdexcept>

namespace {

constexpr const char* kServerHello = "server hello";
constexpr const char* kClientHello = "client hello";
constexpr const char* kSuccess = "0 success";
constexpr const char* kServiceTag = "remote_shell";

} // namespace

// ---- handshake -----------------------------------------------------------

RemoteShellServerHandshake::RemoteShellServerHandshake(RemoteShellServerBase* server_,
                                                       std::shared_ptr<mrs::CStream> stream_, int readTimeoutMs_)
    : server(server_)
    , stream(std::move(stream_))
    , readTimeoutMs(readTimeoutMs_)
{
}

RemoteShellServerHandshake::~RemoteShellServerHandshake() = default;

std::string RemoteShellServerHandshake::offerText(const CGuid& guid, const StringMap& namedActions,
                                                  bool viewerScrolling)
{
    StringMap offer;
    offer["guid"] = guid.asString();
    offer["namedActions"] = namedActions.empty() ? std::string() : mapToEscapedString(namedActions);
    offer["viewerScrolling"] = viewerScrolling ? "1" : "0";
    return mapToEscapedString(offer);
}

int RemoteShellServerHandshake::readPayload(std::string& out)
{
    out.clear();
    const int64_t deadline = clocks::monotonicMs() + readTimeoutMs;
    for (;;) {
        const int64_t left = deadline - clocks::monotonicMs();
        if (left <= 0 || server->isStopping())
            return 0;
        const int n = stream->readBlocking(out, static_cast<int>(std::min<int64_t>(left, kSliceMs)));
        if (n != 0)
            return n;
    }
}

void RemoteShellServerHandshake::writePayload(const std::string& text, bool wait)
{
    if (!wait) {
        stream->write(text.data(), text.size(), 0);
        return;
    }
    // Without a limit, but a stopping server ends the wait.
    while (!server->isStopping()) {
        if (stream->write(text.data(), text.size(), kSliceMs) != 0)
            return;
    }
}

void RemoteShellServerHandshake::fail(const char* what)
{
    stream->close();
    throw std::runtime_error(what);
}

void RemoteShellServerHandshake::run()
{
    RS_TRACE_SCOPE("run", BC_RS, BL_DBG2);
    // The console's answer carries its token: nothing of it reaches a log
    // line, from the first read on.
    stream->setStreamFlag(false);
    writePayload(kServerHello, false);

    std::string hello;
    const int n = readPayload(hello);
    if (n != 12 || hello != kClientHello)
        fail("bad client hello");

    const CGuid guid = CGuid::generate();
    writePayload(offerText(guid, server->getNamedActions(), server->isViewerScrollingEnabled()), true);

    std::string answerText;
    readPayload(answerText);
    StringMap answer;
    escapedStringToMap(answerText, answer);
    const std::string context = answer["context"];
    const std::string token = answer["authToken"];

    std::string bodyText;
    if (token.empty() || !server->verifyClientAuth(token, stream->getPeerAddress(), bodyText))
        fail("bad handshake auth");
    StringMap body;
    escapedStringToMap(bodyText, body);

    writePayload(kSuccess, true);

    auto gsnumber = body.find("gsnumber");
    const auto number = gsnumber == body.end() ? RemoteShellServerBase::SessionNumber()
                                               : RemoteShellServerBase::SessionNumber::fromString(gsnumber->second);
    const auto elevation =
        context == "user" ? RemoteShellProcess::kElevationUser : RemoteShellProcess::kElevationDefault;
    auto* viewer = new RemoteShellViewer(number, guid, stream, server->getEventContext());
    const std::vector<RemoteShellExe> preferred = parsePreferredShells(answer["preferredShells"]);
    shellRequested.emit(guid, viewer, elevation, stream, preferred);
}

// ---- server base ---------------------------------------------------------

RemoteShellServerBase::RemoteShellServerBase(std::shared_ptr<mrs::CStreamListener> listener_)
    : listener(std::move(listener_))
{
    if (!listener)
        throw std::runtime_error("the remote shell server has no router to listen on");
    address = listener->getAddress();
}

RemoteShellServerBase::~RemoteShellServerBase()
{
    sigslot::detail::has_slots::disconnect_all();
    shutdown();
    {
        CMutexLocker lock(clientsLock);
        clients.clear();
    }
    listener.reset();
}

void RemoteShellServerBase::shutdown()
{
    try {
        stop();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_DBG3, "exception -- %s", e.what());
    }
    // The accept and the handshake wait in slices that watch the stop flag:
    // this returns once the thread has ended, before any part of it goes.
    stopAndWait(-1);
}

size_t RemoteShellServerBase::clientCount()
{
    CMutexLocker lock(clientsLock);
    return clients.size();
}

std::vector<std::string> RemoteShellServerBase::clientGuids()
{
    CMutexLocker lock(clientsLock);
    std::vector<std::string> out;
    for (auto& hub : clients)
        out.push_back(hub->getProcess()->getGuid().asString());
    return out;
}

void RemoteShellServerBase::main()
{
    AThread::setCurrentThreadName("shlsrv");
    try {
        while (!isStopping()) {
            // The listener's wait looks at the stop flag in its own slices,
            // so an idle slice here costs no stream made and dropped.
            std::shared_ptr<mrs::CStream> stream = listener->accept(kAcceptTimeoutMs);
            if (stream && !(stream->readClosed() && stream->writeClosed())) {
                BLOG_PRINTF(BC_RS, BL_INFO, "connection accepted.. creating handshake operation\n");
                try {
                    std::unique_ptr<ShellServerHandshake> handshake = createHandshake(stream);
                    handshake->shellRequested.connect(this, &RemoteShellServerBase::onShellRequested);
                    handshake->run();
                } catch (const std::exception& e) {
                    BLOG_PRINTF(BC_RS, BL_ERROR, "exception while creating shell handshake -- %s\n", e.what());
                }
            }
            // Ended shells go after each handshake and after each whole
            // accept wait without one.
            if (!isStopping())
                removeEndedClients();
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_FATAL, "remote shell server thread shutdown -- %s\n", e.what());
    }
}

void RemoteShellServerBase::onShellRequested(const CGuid guid, RemoteShellViewer* viewerRaw,
                                             RemoteShellProcess::ShellElevationType elevation,
                                             std::shared_ptr<mrs::CStream> stream,
                                             const std::vector<RemoteShellExe>& preferred)
{
    RS_TRACE_SCOPE("onShellRequested", BC_RS, BL_DBG2);
    std::unique_ptr<RemoteShellViewer> viewer(viewerRaw);
    try {
        auto prompt = std::make_shared<RemoteShellPrompt>(stream);
        std::unique_ptr<RemoteShellProcess> process = createRemoteShellProcess(guid, elevation, prompt, preferred);
        if (!process) {
            BLOG_PRINTF(BC_RS, BL_ERROR, "createRemoteShellProcess returned null\n");
            tellShellFailed(*stream, "no shell could be made");
            return;
        }
        ev::Context* context = process->getContext();
        RemoteShellViewer& viewerRef = *viewer;
        auto hub = std::make_unique<RemoteShellProcessClient>(std::move(process), std::move(viewer), context);
        setupProcessClient(*hub, viewerRef);
        hub->getProcess()->start(kStackSize);
        CMutexLocker lock(clientsLock);
        clients.push_back(std::move(hub));
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_RS, BL_ERROR, "Failed to create remote shell process -- %s\n", e.what());
        tellShellFailed(*stream, e.what());
    }
}

void RemoteShellServerBase::tellShellFailed(mrs::CStream& stream, const std::string& why)
{
    // The console was told "0 success": its stream ends with the reason as
    // shell output rather than with nothing. The stream closes once the
    // handshake lets it go.
    const std::string frame =
        encodeRemoteShellMessage(RemoteShellDataMessage("\r\nThe remote shell could not be started: " + why + "\r\n"));
    if (stream.write(frame.data(), frame.size(), RemoteShellServerHandshake::kSliceMs) <= 0)
        BLOG_PRINTF(BC_RS, BL_INFO, "the console could not be told why its shell did not start\n");
}

void RemoteShellServerBase::removeEndedClients()
{
    std::vector<std::shared_ptr<RemoteShellProcessClient>> ended;
    {
        CMutexLocker lock(clientsLock);
        for (auto it = clients.begin(); it != clients.end();) {
            if ((*it)->isProcessRunning()) {
                ++it;
                continue;
            }
            ended.emplace_back(std::move(*it));
            it = clients.erase(it);
        }
    }
    // A hub's delegated slots run on the event context's thread: it is
    // deleted there, never while one of them runs.
    ev::Context* context = getEventContext();
    if (!ended.empty() && context != nullptr)
        context->callDelegator()->defer([ended]() mutable { ended.clear(); });
}

void RemoteShellServerBase::stop()
{
    {
        CMutexLocker lock(clientsLock);
        for (auto& hub : clients)
            hub->stopAll();
        clients.clear();
    }
    setStop(true);
    wait(5000);
}

// ---- server --------------------------------------------------------------

namespace {

std::shared_ptr<mrs::CStreamListener> listenerOf(AMasterGatewaySessionClient* client)
{
    mrs::CMessageRouterCluster* cluster = client ? client->getMessageRouterCluster() : nullptr;
    if (cluster == nullptr)
        throw std::runtime_error("the remote shell server has no router cluster");
    return cluster->createStreamListener(0);
}

} // namespace

RemoteShellServer::RemoteShellServer(AMasterGatewaySessionClient* client, const ConferenceKey& key,
                                     ev::Context* context)
    : RemoteShellServerBase(listenerOf(client))
    , gatewaySessionClient(client)
    , conferenceKey(key)
    , eventContext(context)
{
}

RemoteShellServer::~RemoteShellServer() { shutdown(); }

ClientId RemoteShellServer::clientIdOf(const SessionNumber& number)
{
    if (number.isNull())
        return ClientId();
    return ClientId::fromString(number.toString());
}

void RemoteShellServer::setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer&)
{
    const CGuid guid = hub.getProcess()->getGuid();
    std::unique_ptr<ScriptHandler> handler =
        scriptHandlerMaker ? scriptHandlerMaker(gatewaySessionClient, conferenceKey, "remote_shell", "", guid)
                           : std::make_unique<ScriptHandler>();
    hub.setScriptHandler(std::move(handler));
    const ClientId rep = clientIdOf(hub.getActiveViewer());
    hub.setRecorder(
        std::make_unique<RemoteShellRecorder>(gatewaySessionClient, conferenceKey, rep, hub.getViewerAddress()));
}

std::unique_ptr<ShellServerHandshake> RemoteShellServer::createHandshake(std::shared_ptr<mrs::CStream> stream)
{
    return std::make_unique<RemoteShellServerHandshake>(this, std::move(stream));
}

bool RemoteShellServer::verifyClientAuth(const std::string& token, const mrs::RAddress& from, std::string& body)
{
    return checkClientAuth(gatewaySessionClient->getAuthMessageManager(), token, from, body);
}

std::string RemoteShellServer::createRemoteShellClientAuth(ClientId rep, const ConferenceKey& key)
{
    return makeClientAuth(gatewaySessionClient->getAuthMessageManager(), rep, key);
}

bool RemoteShellServer::checkClientAuth(CClientAuthMessageManager& manager, const std::string& token,
                                        const mrs::RAddress& from, std::string& body)
{
    security::AuthAddress address;
    address.node = static_cast<int32_t>(from.nodeID);
    address.router = static_cast<int32_t>(from.routerID);
    address.handler = static_cast<int32_t>(from.handlerID);
    return manager.verify(token, kServiceTag, &address, &body, nullptr);
}

std::string RemoteShellServer::makeClientAuth(CClientAuthMessageManager& manager, ClientId rep,
                                              const ConferenceKey& key)
{
    StringMap body;
    body["gsnumber"] = rep.isNull() ? std::string() : std::to_string(rep.value());
    CClientAuthMessageOptions options(kServiceTag);
    if (!rep.isNull())
        options.setRequiredGSNumber(std::to_string(rep.value()));
    if (!key.isNull() && !key.value().empty())
        options.setRequiredConferenceKey(key.value());
    return manager.generate(mapToEscapedString(body), options);
}

// ---- customer server -----------------------------------------------------

SDCustRemoteShellServer::SDCustRemoteShellServer(AMasterGatewaySessionClient* client, JoinedConference* conference,
                                                 ev::Context* context, ScriptHandlerMaker maker)
    : RemoteShellServer(client, conference->getKey(), context)
    , joinedConference(conference)
{
    RS_TRACE_SCOPE("SDCustRemoteShellServer", BC_RS, BL_DBG2);
    setScriptHandlerMaker(std::move(maker));
    client->setSessionValues({{"remote_shell_grant_info", getAddress().toString()}});
    start(kStackSize);
}

SDCustRemoteShellServer::~SDCustRemoteShellServer()
{
    shutdown();
    commandBlocked.disconnect_all();
}

std::unique_ptr<RemoteShellProcess> SDCustRemoteShellServer::createRemoteShellProcess(
    const CGuid& guid, RemoteShellProcess::ShellElevationType elevation, std::shared_ptr<RemoteShellPrompt>,
    const std::vector<RemoteShellExe>& preferred)
{
    RS_TRACE_SCOPE("createRemoteShellProcess", BC_RS, BL_DBG2);
    return std::make_unique<RemoteShellProcessPosix>(guid, eventContext, elevation, chooseShellPath(preferred));
}

void SDCustRemoteShellServer::setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer& viewer)
{
    RemoteShellServer::setupProcessClient(hub, viewer);
    const std::string instance = hub.getProcess()->getGuid().asString();
    std::unique_ptr<ShellCommandFilter> filter =
        ShellCommandFilter::makeFilter(*joinedConference, clientIdOf(viewer.getSessionNumber()), instance);
    if (!filter)
        return;
    hub.setCommandFilter(std::move(filter));
    hub.commandBlocked.connect(this, [this](RemoteShellProcess* process, SessionNumber number) {
        commandBlocked.emit(process, number);
    });
}
