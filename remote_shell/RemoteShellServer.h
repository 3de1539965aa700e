// The customer side's shell service: a stream listener whose address is
// published to the appliance, a thread that greets each console, checks its
// token and gives it a new shell in a hub of its own, and the token that a
// representative's grant carries.
#pragma once

#include "conference/Conference.h"
#include "conference/ConferenceMember.h"
#include "misc/util/AThread.h"
#include "misc/util/CGuid.h"
#include "misc/util/CMutex.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/sigslot.h"
#include "remote_shell/RemoteShellExe.h"
#include "remote_shell/RemoteShellProcess.h"
#include "remote_shell/RemoteShellProcessClient.h"
#include "remote_shell/ScriptHandler.h"
#include "router/CStream.h"
#include "router/RAddress.h"

#include <functional>
#include <list>
#include <memory>
#include <string>
#include <vector>

class AMasterGatewaySessionClient;
class CClientAuthMessageManager;
class JoinedConference;
class RemoteShellServerBase;

// What a shell is asked for on: the connection's stream.
struct RemoteShellPrompt {
    explicit RemoteShellPrompt(std::shared_ptr<mrs::CStream> s)
        : stream(std::move(s))
    {
    }
    std::shared_ptr<mrs::CStream> stream;
};

class ShellServerHandshake {
public:
    ShellServerHandshake() = default;
    ShellServerHandshake(const ShellServerHandshake&) = delete;
    ShellServerHandshake& operator=(const ShellServerHandshake&) = delete;
    virtual ~ShellServerHandshake() = default;

    // Throws std::runtime_error "bad client hello" or "bad handshake auth"
    // after closing the stream.
    virtual void run() = 0;

    // Emitted once, at the end of a successful run; the slot owns the viewer.
    sigslot::signal<const CGuid, RemoteShellViewer*, RemoteShellProcess::ShellElevationType,
                    std::shared_ptr<mrs::CStream>, const std::vector<RemoteShellExe>&>
        shellRequested;
};

class RemoteShellServerHandshake : public ShellServerHandshake {
public:
    static constexpr int kReadTimeoutMs = 10000;
    // Waits are cut into slices so that a stopping server is not held up.
    static constexpr int kSliceMs = 250;

    RemoteShellServerHandshake(RemoteShellServerBase* server, std::shared_ptr<mrs::CStream> stream,
                               int readTimeoutMs = kReadTimeoutMs);
    ~RemoteShellServerHandshake() override;
    void run() override;

    // The console's step of the exchange it answers: the offer's text.
    static std::string offerText(const CGuid& guid, const StringMap& namedActions, bool viewerScrolling);

private:
    // One payload within the time-out, or -1/0 as the stream reads.
    int readPayload(std::string& out);
    void writePayload(const std::string& text, bool wait);
    [[noreturn]] void fail(const char* what);

    RemoteShellServerBase* server;
    std::shared_ptr<mrs::CStream> stream;
    int readTimeoutMs;
};

class RemoteShellServerBase : public AThread, public sigslot::has_slots<RemoteShellServerBase> {
public:
    using SessionNumber = RemoteShellProcessClient::SessionNumber;
    static constexpr int kAcceptTimeoutMs = 10000;
    static constexpr size_t kStackSize = 4194304;

    // Throws std::runtime_error without a listener.
    explicit RemoteShellServerBase(std::shared_ptr<mrs::CStreamListener> listener);
    ~RemoteShellServerBase() override;

    void main() override;

    virtual bool isViewerScrollingEnabled() const { return false; }
    virtual StringMap getNamedActions() const { return {}; }
    virtual std::unique_ptr<RemoteShellProcess> createRemoteShellProcess(
        const CGuid& guid, RemoteShellProcess::ShellElevationType elevation,
        std::shared_ptr<RemoteShellPrompt> prompt, const std::vector<RemoteShellExe>& preferred) = 0;
    virtual void setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer& viewer) = 0;
    virtual std::unique_ptr<ShellServerHandshake> createHandshake(std::shared_ptr<mrs::CStream> stream) = 0;
    // The token check of the handshake: true with the token's body.
    virtual bool verifyClientAuth(const std::string& token, const mrs::RAddress& from, std::string& body) = 0;
    virtual ev::Context* getEventContext() const = 0;

    void onShellRequested(const CGuid guid, RemoteShellViewer* viewer, RemoteShellProcess::ShellElevationType elevation,
                          std::shared_ptr<mrs::CStream> stream, const std::vector<RemoteShellExe>& preferred);
    // Stops and deletes every hub, then asks the thread to end.
    void stop();
    void removeEndedClients();

    mrs::RAddress getAddress() const { return address; }
    size_t clientCount();
    // The shells' GUIDs, in the order of their hubs.
    std::vector<std::string> clientGuids();

protected:
    // Stops everything and joins the thread; every subclass destructor calls
    // it first, since the thread calls the subclass's operations.
    void shutdown();

private:
    // After "0 success": the console's stream gets the reason as output.
    static void tellShellFailed(mrs::CStream& stream, const std::string& why);

    std::shared_ptr<mrs::CStreamListener> listener;
    mrs::RAddress address;
    CMutex clientsLock{true};
    std::list<std::unique_ptr<RemoteShellProcessClient>> clients;
};

class RemoteShellServer : public RemoteShellServerBase {
public:
    using ConferenceKey = OpaqueType<std::string, ConferenceKeyTag>;
    // Makes the script handler of one shell: (session client, conference key,
    // service "remote_shell", "", the shell's GUID).
    using ScriptHandlerMaker = std::function<std::unique_ptr<ScriptHandler>(
        AMasterGatewaySessionClient*, const ConferenceKey&, const std::string&, const std::string&, const CGuid&)>;

    // Throws std::runtime_error when the session has no router cluster or
    // its receive node no router to listen on.
    RemoteShellServer(AMasterGatewaySessionClient* client, const ConferenceKey& conferenceKey, ev::Context* context);
    ~RemoteShellServer() override;

    void setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer& viewer) override;
    std::unique_ptr<ShellServerHandshake> createHandshake(std::shared_ptr<mrs::CStream> stream) override;
    bool verifyClientAuth(const std::string& token, const mrs::RAddress& from, std::string& body) override;
    ev::Context* getEventContext() const override { return eventContext; }

    // The token of a grant for the representative (may be unset).
    std::string createRemoteShellClientAuth(ClientId rep, const ConferenceKey& key);
    // What the two above do with the session's token manager: a token bound
    // to the tag "remote_shell", the representative and the conference, and
    // its check against the console's end of the stream.
    static std::string makeClientAuth(CClientAuthMessageManager& manager, ClientId rep, const ConferenceKey& key);
    static bool checkClientAuth(CClientAuthMessageManager& manager, const std::string& token, const mrs::RAddress& from,
                                std::string& body);

    // Set before the thread starts; without one a shell gets a bare handler.
    void setScriptHandlerMaker(ScriptHandlerMaker maker) { scriptHandlerMaker = std::move(maker); }

    // The viewer number as a member number: unset stays unset.
    static ClientId clientIdOf(const SessionNumber& number);

protected:
    AMasterGatewaySessionClient* gatewaySessionClient;
    ConferenceKey conferenceKey;
    ev::Context* eventContext;
    ScriptHandlerMaker scriptHandlerMaker;
};

class SDCustRemoteShellServer : public RemoteShellServer {
public:
    // Publishes the listener's address as "remote_shell_grant_info" and
    // starts the thread.
    SDCustRemoteShellServer(AMasterGatewaySessionClient* client, JoinedConference* conference, ev::Context* context,
                            ScriptHandlerMaker maker = nullptr);
    ~SDCustRemoteShellServer() override;

    std::unique_ptr<RemoteShellProcess> createRemoteShellProcess(const CGuid& guid,
                                                                 RemoteShellProcess::ShellElevationType elevation,
                                                                 std::shared_ptr<RemoteShellPrompt> prompt,
                                                                 const std::vector<RemoteShellExe>& preferred) override;
    void setupProcessClient(RemoteShellProcessClient& hub, RemoteShellViewer& viewer) override;

    sigslot::signal<RemoteShellProcess*, SessionNumber> commandBlocked;

private:
    JoinedConference* joinedConference;
};
