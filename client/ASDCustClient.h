// The customer client: its run modes, the key information it is given, and
// one support session from login to its end on the main thread's loop.
#pragma once

#include "client/MemberAccessPolicies.h"
#include "conference/chat/ChatContext.h"
#include "conference/chat/ShowPromptModel.h"
#include "client/ServiceGrants.h"
#include "client/P2PVouching.h"
#include "misc/util/escaped_map.h"
#include "misc/util/sigslot.h"
#include "router/RAddress.h"

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

class AConfigDB;
class ASingletonApp;
class CGenericConference;
class CCmdLineArgs;
class CTranslator;
class COmniraConnectionFactory;
class CSDCustGatewaySessionClient;
class SDCustRemoteShellServer;
class CFileTransferService;
class ScriptHandler;
namespace ev {
class RunnableContext;
}
namespace gws {
class CGatewaySessionServices;
}
namespace message_dispatcher {
class CDispatchedMessage;
class CDispatcher;
class CRecipientRegistrar;
}  // namespace message_dispatcher
namespace mrs {
class CMessageRouterCluster;
}
namespace sysinfo {
class CSIManager;
struct OwnProgram;
}
class SpecialActionFactoryBase;
class SpecialActionInfoCategory;

// What the customer client needs of the pinned host that shares its process.
class PinnedHost {
public:
    virtual ~PinnedHost() = default;
    // The mass-deployment options; false (status set) ends the run.
    virtual bool handleMassDeployArgs(const CCmdLineArgs& args, int& status) = 0;
    // The arguments after "-pinned"; the process exit status.
    virtual int handleArgs(const std::vector<std::string>& args) = 0;
    // Uninstallation's share of the pinned host; without reset the pinned
    // settings stay (an uninstallation that keeps the installed files).
    virtual void pinCleanup(bool kill, bool reset) = 0;
    // Asks the running pinned client, in whatever process, to connect now.
    virtual void externalRequestConnect() = 0;
    // Asks the running pinned client to tell the appliance it is unpinning;
    // true once it did within the time. false at once when not pinned.
    virtual bool requestExternalUninstall(int timeoutMs) = 0;
    // The processes of the installation's running pinned client (the one
    // that starts the sessions); none when it is not running.
    virtual std::vector<pid_t> pinnedClientProcesses() { return {}; }
};

// The user-interface layer of a customer client; the headless client has none.
class ISDCustClientUI {
public:
    virtual ~ISDCustClientUI() = default;
};

class ASDCustClient {
public:
    enum class Mode { User, Service };

    // Texts and values of the session's contract with the appliance.
    static constexpr const char* kEndService = "SupportDesk";
    static constexpr const char* kEndAction = "TerminateSession";
    static constexpr const char* kIdleLimitValue = "sdcust_max_disconnected_seconds";
    // A file-transfer grant's token lasts 357 days, 9 hours and 30 minutes.
    static constexpr int64_t kFileTransferTokenLifetime = 30879000;
    static constexpr int kIdleLimitSeconds = 30 * 60;
    static constexpr int kMaxReconnectDelaySeconds = 30;
    static constexpr int kEndWatchdogSeconds = 20;

    // Seconds before the next connection attempt after that many failed ones.
    static int reconnectDelaySeconds(int failedAttempts);

    ASDCustClient(ev::RunnableContext& context, const CCmdLineArgs& args, AConfigDB& settings,
                  COmniraConnectionFactory& factory);
    virtual ~ASDCustClient();
    ASDCustClient(const ASDCustClient&) = delete;
    ASDCustClient& operator=(const ASDCustClient&) = delete;

    // Key information: a bare session key, or an escaped map with
    // "sessionKey" and optionally "sessionKeyType", "elevationMode",
    // "quietUi" and a proxy ("pl" as a URI, "pu", "pw"). Stores them in the
    // settings ("sessionKey" protected) and the proxy as the global manual
    // proxy; false when no key was found. Without storeSessionKey the
    // session key itself is not written (a caller that keeps it elsewhere).
    bool applyKeyInfo(const std::string& keyInfo, bool storeSessionKey = true);
    // The fields of key information, as applyKeyInfo reads them.
    static StringMap parseKeyInfo(const std::string& keyInfo);
    // Handles the run modes or runs the session; the process exit status.
    virtual int run();

    AConfigDB& getSettingsStore() { return settings_; }
    void setPinnedClient(PinnedHost* host) { pinned_ = host; }
    bool isDroneManager() const { return false; }
    // The headless client answers by itself (OK for type 0).
    int messageBox(const std::string& title, const std::string& text, int type, int, int);

    // The pinned upgrade's hook with the old settings and folder (nothing
    // to carry over in the headless client).
    virtual void onUpgradeSettings(AConfigDB&, const std::string&) {}
    // The site value "COMPANY" with every "_" made "-".
    static std::string getDashedCompanyName();
    bool isPinnedAdHoc() const { return false; }
    StringMap pinnedKeyValues() const { return StringMap(); }
    void unlockAllSingletons();

    // Services of the pinned host (client/PinnedServices.cpp).
    // Up to 20 attempts 250 ms apart, then an error line.
    void deleteTempFolder(const std::string& folder);
    // Completes a pending elevation; false when none was pending.
    bool signalElevationResult(bool success);
    // Never reached here (no machine-wide install): an error line, 1.
    int runDroneManager(AConfigDB& pinnedSettings);
    // The translation file of the locale from the site's web host, loaded
    // into the translator; the file's locale code. Throws on failure.
    std::string pullRDF(CTranslator* translator, const std::string& productCode, const std::string& localeCode);

    // Ends the session from any thread: posted to the main loop.
    void requestTermination(const std::string& why);

    // ---- the conference --------------------------------------------------------
    // The grant providers by service; the services fill it as they are set up.
    ServiceGrantTable& getGrantProviders() { return grantProviders_; }
    // A capability the client serves ("3"), shows ("1") or lacks ("0", the default).
    void setCapability(const std::string& name, const std::string& value) { capabilities_[name] = value; }
    // Sends the entries that differ from the client's own member values as
    // "SetCapabilities"; nothing when none differs.
    void sendCapabilities(const StringMap& values);
    // The client's own member values: "ping_address", the "cap_" entries and
    // the elevation and log-in values.
    StringMap ownMemberValues() const;
    // The "SetCapabilities" message of the entries to send.
    static StringMap capabilitiesMessage(const std::string& ckey, const std::string& gskey, const StringMap& entries);
    CGenericConference* getConference() const { return conference_.get(); }
    // The members' access policies and the effective one, as last recomputed.
    const MemberAccessPolicies& getAccessPolicies() const { return accessPolicies_; }
    // The user-interface layer; none in the headless client. Only with one
    // is the chat built.
    virtual ISDCustClientUI* getUserInterface() const { return nullptr; }
    // The chat of the joined conference, or null.
    ChatContext* getChatContext() const { return chat_.get(); }
    // The special-action factory; none here and in the headless client.
    virtual SpecialActionFactoryBase* getSpecialActionFactory() const { return nullptr; }
    // The tree last published (or null).
    const std::shared_ptr<SpecialActionInfoCategory>& getSpecialActionTree() const { return specialActionTree_; }
    // The prompts of the joined conference and their controller, or null;
    // only with a user-interface layer.
    ShowPromptModel* getPromptModel() const { return promptModel_.get(); }
    ShowPromptController* getPromptController() const { return promptController_.get(); }

    // "pid:starttime" of this process, as "spawnedSessionUPID" records it.
    static std::string processIdentity();
    // Whether a recorded identity names a process that still runs.
    static bool identityIsAlive(const std::string& identity);

protected:
    // True when the command line was a run mode of its own (status set).
    bool handleArgs(int& status);
    int runSession(Mode mode);
    bool takeLocks(Mode mode);
    void createSessionObjects();
    void destroySessionObjects();
    // One connection and handshake; false when it failed (reason set).
    bool login(std::string& reason, bool& refused);
    void periodicTick();
    void scheduleReconnect();
    bool onTerminateSession(const message_dispatcher::CDispatchedMessage& message);
    void endSession(int status, const std::string& why);
    // A fresh conference context over the session after each login: the
    // start-up context, which has joined no conference.
    void recreateConference();
    // The context of the conference the Director's join message names.
    void recreateConferenceAndNotifyServer(const StringMap& join);
    // The connected session's tick: held grants time out, capabilities are refreshed.
    void connectedTick();
    // What the client publishes again while it runs; the base publishes nothing.
    virtual void tickCapabilities() {}
    // The client's own "Director" and "SupportDesk" recipients, which name
    // the connection's "gskey" and the conference's "ckey".
    void registerConferenceRecipients();
    bool onDirector_GotConferenceMembership(const message_dispatcher::CDispatchedMessage& message);
    bool onDirector_MembersAdded(const message_dispatcher::CDispatchedMessage& message);
    bool onDirector_MemberUpdate(const message_dispatcher::CDispatchedMessage& message);
    // After the conference has updated its members (-10): the access policies follow.
    bool onDirector_MembersListed(const message_dispatcher::CDispatchedMessage& message);
    bool onSupportDesk_AllowServiceAccess(const message_dispatcher::CDispatchedMessage& message);
    // A chat line of a client without a user interface: its length logged.
    bool onChat_DroppedLine(const message_dispatcher::CDispatchedMessage& message);
    std::string loggedInState() const;
    // A "cap_" member value: the capability set, else "0".
    std::string reportedCapability(const std::string& key) const;
    // The peer-to-peer vouching's copy of the conference's representatives.
    void refreshP2PRepresentatives();
    // The system-information manager of the joined conference and its grant
    // provider (client/ClientSystemInfo.cpp); the old manager goes first.
    void recreateSystemInfo();
    void destroySystemInfo();
    // What ending a process must also count as this program's own: the
    // installation's program path and the pinned client's processes.
    sysinfo::OwnProgram ownProgram();
    // Tells the manager the routers of the granted members still listed as
    // representatives (their "ping_address"); after each member change.
    void refreshSystemInfoSenders();
    // A removed member's grant goes with it.
    void dropSystemInfoGrants(const StringMap& removal);
    // The remote shell server of the joined conference and its grant
    // provider (client/ClientRemoteShell.cpp); the new server is made before
    // the old one goes.
    void recreateRemoteShell();
    void destroyRemoteShell();
    // The session's "screen_sharing" canned-script handler, replaced at each
    // rebuild (client/ClientRemoteShell.cpp).
    void recreateCannedScripts();
    // The chat status that tells a representative a command was refused.
    void sendShellCommandBlocked(const std::string& memberNumber);
    // The file-transfer service of the connection and its grant provider
    // (client/ClientFileTransfer.cpp); made after each login, the old one first.
    void recreateFileTransfer();
    void destroyFileTransfer();
    // With a user interface: a chat context over the new conference, made
    // before the old context goes; then the prompt model and its controller.
    void rebuildChat();
    void rebuildPrompts();
    // The send-chat action: enabled while a representative may send chat.
    void updateChatAvailability();
    // Special actions (client/ClientSpecialActions.cpp): a tree built at
    // each join when there is a factory, published as "SpecialActions".
    void startSpecialActionTree();
    void setSpecialActionTree(std::shared_ptr<SpecialActionInfoCategory> tree);
    bool onSDSpecialActions_DoPlatformSpecificTask(const message_dispatcher::CDispatchedMessage& message);
    // Where the special actions' messages to the appliance go.
    virtual bool sendSpecialActionMessage(const std::string& service, const StringMap& map);

    ev::RunnableContext& context_;
    const CCmdLineArgs& args_;
    AConfigDB& settings_;
    COmniraConnectionFactory& factory_;
    PinnedHost* pinned_ = nullptr;
    bool multi_ = false;

    std::vector<std::unique_ptr<ASingletonApp>> locks_;
    std::unique_ptr<mrs::CMessageRouterCluster> cluster_;
    std::unique_ptr<message_dispatcher::CDispatcher> dispatcher_;
    std::unique_ptr<gws::CGatewaySessionServices> services_;
    std::unique_ptr<CSDCustGatewaySessionClient> session_;
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> registrar_;
    std::unique_ptr<CGenericConference> conference_;
    // Remade with each conference context (its criteria name the connection).
    std::unique_ptr<message_dispatcher::CRecipientRegistrar> conferenceRegistrar_;
    std::unique_ptr<ChatContext> chat_;
    std::unique_ptr<ShowPromptModel> promptModel_;
    std::unique_ptr<ShowPromptController> promptController_;
    bool chatAnnounced_ = false;
    ServiceGrantTable grantProviders_;
    ServiceAccessGrants grants_{grantProviders_};
    MemberAccessPolicies accessPolicies_;
    // Asked by the routers' peer-to-peer managers on their threads.
    std::shared_ptr<P2PMemberVouching> p2pVouching_;
    std::unique_ptr<sysinfo::CSIManager> siManager_;
    // The members granted system information, in the conference of that key
    // (a rejoin of the same conference keeps them).
    std::set<ClientId> siGranted_;
    std::string siGrantedConference_;
    std::vector<mrs::RAddress> siSenders_;  // as last told to the manager
    std::unique_ptr<CFileTransferService> fileTransfer_;
    std::shared_ptr<SpecialActionInfoCategory> specialActionTree_;
    // The delegating connection to the factory's tree signal.
    std::unique_ptr<sigslot::detail::has_slots> specialActionSlot_;
    std::unique_ptr<SDCustRemoteShellServer> shellServer_;
    std::unique_ptr<ScriptHandler> cannedScripts_;
    std::unique_ptr<sigslot::has_slots<>> shellSlots_;
    StringMap capabilities_;
    // Values sent and not yet reported back by the Director.
    StringMap sentCapabilities_;
    Mode mode_ = Mode::User;

    std::atomic<bool> ending_{false};
    int exitStatus_ = 0;
    bool connected_ = false;
    bool everConnected_ = false;
    int64_t disconnectedSinceMs_ = 0;
    int64_t nextAttemptMs_ = 0;
    int attempts_ = 0;
    int idleLimitSeconds_ = kIdleLimitSeconds;
};

class CHeadlessSDCustClient : public ASDCustClient {
public:
    using ASDCustClient::ASDCustClient;
    ~CHeadlessSDCustClient() override;
    ISDCustClientUI* getUserInterface() const override { return nullptr; }

protected:
    // "logged_in_state", "cap_whiteboard" and "cap_virtual_pointer" when they change.
    void tickCapabilities() override;
};

// A secret as it may appear in a log line: its length, never its text.
std::string redactSecret(const std::string& secret);

// Key information given on the command line: "-" reads standard input, and
// "@path" reads a regular file of this user that nobody else can read or
// write (mode 0600 or tighter), so the key need not appear in the process
// list; "@/proc/self/fd/N" reads descriptor N under the same checks, once,
// and closes it. Any other text is the key information itself. Throws
// std::runtime_error "readKeyInfoArgument -- <detail>".
std::string readKeyInfoArgument(const std::string& argument);
// The key information given after the option at `at`, read as above; when
// the value is the key information itself, it is then overwritten in the
// process's argument memory, which every local user can read (ps,
// /proc/PID/cmdline).
std::string takeKeyInfoArgument(const CCmdLineArgs& args, int at);
