#include "pinned_client/ASDPinnedCustClient.h"

#include "config/AConfigDB.h"
#include "config/CINIFileConfigDB.h"
#include "config/OmniraVersion.h"
#include "connection/COmniraConnectionFactory.h"
#include "localisation/CTranslator.h"
#include "logging/BlogCore.h"
#include "logging/BlogThread.h"
#include "logging/blog.h"
#include "misc/util/CDir.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/FilePerms.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/file_functions.h"
#include "misc/util/shexec.h"
#include "misc/util/string_utils.h"
#include "pinned_client/PinnedClientAutoUpdaterClient.h"
#include "pinned_client/PinnedServiceUnit.h"
#include "pinned_client/PinnedUpgrade.h"
#include "session/AGatewaySessionClient.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kProductCode[] = "sdcust";

std::string upper(const std::string& text)
{
    std::string out = text;
    for (char& c : out)
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    return out;
}

// The installation's owner: the owner of its data directory.
uid_t installationOwner()
{
    struct stat st {};
    const std::string dir = withTrailingSeparator(CEnvironment::DataDir().getPath(), false);
    if (::stat(dir.c_str(), &st) == 0)
        return st.st_uid;
    return ::geteuid();
}

} // namespace

// ---- locks -------------------------------------------------------------------

CPCSingletonApp::CPCSingletonApp(ASDPinnedCustClient* owner, const std::string& name, const std::string& instanceId)
    : ASingletonApp(name + "-" + instanceId, true, nullptr, false)
    , owner_(owner)
{
    setTrustedOwner(installationOwner());
}

void CPCSingletonApp::killCurrentInstance(void*)
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    owner_->terminateProcess(true, true);
}

CPCDroneToDroneManagerSignal::CPCDroneToDroneManagerSignal(ASDPinnedCustClient* owner, const std::string& name)
    : ASingletonApp(name, true, nullptr, false)
    , owner_(owner)
{
    setTrustedOwner(installationOwner());
}

void CPCDroneToDroneManagerSignal::killCurrentInstance(void*)
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG2);
    owner_->onDroneManagerSignal();
}

// ---- the service stub ------------------------------------------------------------

CPinnedService::CPinnedService(const std::string& name, ASDPinnedCustClient* owner)
    : AServiceStub(name)
    , owner_(owner)
{
}

int CPinnedService::Main()
{
    try {
        owner_->main();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "terminate due to unhandled exception - %s\n", e.what());
    } catch (...) {
    }
    owner_->terminateProcess(false, true);
    return 0;
}

void CPinnedService::SignalStop() { owner_->terminateProcess(); }

bool CPinnedService::remove() { return pinned::removeServiceUnit(serviceName()); }

// ---- the host ----------------------------------------------------------------------

ASDPinnedCustClient::ASDPinnedCustClient(ASDCustClient& client, AConfigDB& settings, AConfigDB& pinnedSettings,
                                         COmniraConnectionFactory& factory)
    : settings_(settings)
    , client_(client)
    , factory_(factory)
    , pinnedSettings_(pinnedSettings)
    , wallClock_([] { return static_cast<int64_t>(clocks::realtimeSec().value()); })
{
    static int counter = 0;
    BlogTrace trace(&counter, "ASDPinnedCustClient", BC_SDCUST_PINNED, BL_DBG1);
    // The factory is made without a credential prompt, so no proxy dialog
    // can appear in a pinned process.
    client_.setPinnedClient(this);
    logic_ = std::make_unique<pinned::PinnedClientLogic>(this, &settings_, &pinnedSettings_);
    const std::string id = getInstanceID();
    mainLock_ = std::make_unique<CPCSingletonApp>(this, mainLockName(), id);
    droneLock_ = std::make_unique<CPCSingletonApp>(this, droneLockName(), id);
    d2dmSignal_ = std::make_unique<CPCDroneToDroneManagerSignal>(
        this, upper(CEnvironment::GetSiteValue("CLIENT_CNAME", "")) + "-PC-D2DM-SIGNAL-" + id);
}

ASDPinnedCustClient::~ASDPinnedCustClient()
{
    static int counter = 0;
    BlogTrace trace(&counter, "~ASDPinnedCustClient", BC_SDCUST_PINNED, BL_DBG1);
    service_.reset();
    mainLock_.reset();
    droneLock_.reset();
    d2dmSignal_.reset();
    logic_.reset();
    eventContext_.reset();
}

std::string ASDPinnedCustClient::mainLockName()
{
    return upper(CEnvironment::GetSiteValue("CLIENT_CNAME", "")) + "-PC-MAIN"
        + CEnvironment::GetSiteValue("COMPANY", "");
}

std::string ASDPinnedCustClient::droneLockName()
{
    return upper(CEnvironment::GetSiteValue("CLIENT_CNAME", "")) + "-PC-DRONE"
        + CEnvironment::GetSiteValue("COMPANY", "");
}

std::vector<pid_t> ASDPinnedCustClient::pinnedClientProcesses()
{
    std::vector<pid_t> pids;
    for (const CPCSingletonApp* lock : {mainLock_.get(), droneLock_.get()}) {
        const pid_t holder = lock != nullptr ? lock->holderPid() : -1;
        if (holder > 1 && holder != ::getpid())
            pids.push_back(holder);
    }
    return pids;
}

ev::Context& ASDPinnedCustClient::getEventContext()
{
    if (!eventContext_)
        eventContext_.reset(createEventContext());
    return *eventContext_;
}

bool ASDPinnedCustClient::hasSpawnedSession()
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG2);
    if (blogEnabled(BC_SDCUST_PINNED, BL_INFO))
        blogPrintf(BC_SDCUST_PINNED, BL_INFO, "spawnedSessionUPID: [%s]\n",
                   settings_.readValue("spawnedSessionUPID", std::string()).c_str());
    return ASDCustClient::identityIsAlive(settings_.readValue("spawnedSessionUPID", std::string()));
}

bool ASDPinnedCustClient::spawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details)
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    return spawnSession_legacy(details);
}

bool ASDPinnedCustClient::spawnSession_legacy(const wire::SpawnPinnedClientSupportSessionDetails& details)
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    const std::string key = details.supportSessionKey.get();
    const QuietMode quiet = details.quietUi.get();
    const bool adHoc = details.pinnedAdHoc.get();
    if (key.empty()) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "The sessionKey was blank\n");
        return false;
    }
    if (adHoc) {
        if (stringToLong(pinnedSettings_.readValue("allow_portals_to_start_session", "0")) < 1) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR,
                        "pinned client asked to start adhoc session but global setting is disabled, exiting\n");
            return false;
        }
        if (key.size() != 40) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR,
                        "pinned client asked to start adhoc session with the wrong size session key\n");
            return false;
        }
    }
    // The key is stored protected, as the session process reads it; a key
    // that cannot be protected, or any write the store refuses, starts
    // nothing.
    if (!AGatewaySessionClient::storeProtectedValue(settings_, "sessionKey", key))
        return false;
    try {
        settings_.writeValue("sessionKeyType", "0", "", 1);
        settings_.writeValue("sdcust_sessionKeyRotateCount", "", "", 1);
        settings_.writeValue("online_heartbeat", "", "", 1);
        settings_.writeValue("isPushed", "", "", 1);
        settings_.writeValue("username", "", "Reboot", 1);
        settings_.writeValue("domain", "", "Reboot", 1);
        settings_.writeValue("password", "", "Reboot", 1);
        settings_.writeValue("quietUi", std::to_string(quiet.value()), "", 1);
        settings_.writeValue("pinnedAdHoc", adHoc ? "1" : "0", "", 1);
        if (clearsInstanceIdOnSpawn()) {
            settings_.writeValue("instanceID", "", "", 1);
            settings_.writeValue("instanceID", "", "Installer", 1);
        }
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "could not write the session's settings, not starting it -- %s\n",
                    e.what());
        try {
            settings_.writeValue("sessionKey", "", "", 1);
        } catch (const std::exception&) {
        }
        return false;
    }
    return launchSessionProcess();
}

bool ASDPinnedCustClient::launchSessionProcess()
{
    const bool service = drone_ || isMachineWideInstall();
    const std::vector<std::string> args{CEnvironment::AppPath().getPath(), "-launched-from-pinned",
                                        service ? "service" : "user"};
    if (!shexec_background_detached_args(args)) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "could not start the session process\n");
        return false;
    }
    return true;
}

void ASDPinnedCustClient::launchEndpointJob(const std::string& job)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    logic_->getEndpointJobProcessor().launchEndpointJob(job);
}

void ASDPinnedCustClient::respawn()
{
    // Under the service manager (it names each run of a unit) the unit's
    // restart brings the new process.
    if (isMachineWideInstall() || drone_ || std::getenv("INVOCATION_ID") != nullptr) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Committing suicide\n");
        terminateProcess(false, true);
        return;
    }
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Spawning new process\n");
    shexec_background_detached_args({CEnvironment::AppPath().getPath(), "-pinned"});
}

void ASDPinnedCustClient::onCheckInFinished(int code)
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    std::string text;
    switch (code) {
    case 1:
        text = TR(currentTranslator(), "Check In successful!");
        break;
    case 2:
        text = TR(currentTranslator(), "Unable to Check In at this time.");
        break;
    case 3:
        text = TR(currentTranslator(), "This #PINNED_CLIENT is now in active connection mode.");
        break;
    default:
        break;
    }
    if (messageBoxBusy_)
        return;
    messageBoxBusy_ = true;
    client_.messageBox(TR(currentTranslator(), "#PRODUCT #PINNED_CLIENT"), text, 0, 0, 0);
    messageBoxBusy_ = false;
}

void ASDPinnedCustClient::signalDroneManager()
{
    if (!d2dmSignal_) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "No drone manager signaler was found\n");
        return;
    }
    try {
        if (!d2dmSignal_->tryLock(0, true))
            throw std::runtime_error("failed to signal D2D singleton");
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NONE, BL_ERROR, "Exception caught: %s\n", e.what());
    }
}

void ASDPinnedCustClient::prepareForAutoUpdate(const OmniraVersion&)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (droneManager_)
        clocks::sleep(clocks::Sec(3L), 0);
    unlockAllSingletons();
}

void ASDPinnedCustClient::resumeAfterAbandonedUpdate()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    lockMainSingletonApp();
    if (droneManager_ && d2dmSignal_)
        d2dmSignal_->tryLock(10, true);
}

void ASDPinnedCustClient::onConnectionStatusChanged(int status)
{
    if (status == 3)
        onConnectedHook();
}

CPinnedService& ASDPinnedCustClient::service()
{
    if (!service_)
        service_ = std::make_unique<CPinnedService>(getServiceName(), this);
    return *service_;
}

std::string ASDPinnedCustClient::getInstanceID()
{
    std::string id = settings_.readValue("instanceID", std::string(), "Pinned");
    if (id.empty()) {
        char text[16];
        std::snprintf(text, sizeof text, "%.08X", static_cast<unsigned>(static_cast<uint32_t>(wallClock())));
        id = text;
        settings_.writeValue("instanceID", id, "Pinned");
    }
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_DBG3, "%s - Pinned instanceID: %s\n", "getInstanceID", id.c_str());
    return id;
}

std::string ASDPinnedCustClient::getAuthKey()
{
    try {
        const auto key = pinnedSettings_.readSecureValue("authKey", 'u', "");
        return std::string(key.view());
    } catch (const std::exception&) {
        // A key stored before keys were protected reads as it is; a protected
        // one that cannot be opened is no key, never its coded text.
        const std::string stored = pinnedSettings_.readValue("authKey", std::string());
        return stored.rfind(config::kSecureValuePrefix, 0) == 0 ? std::string() : stored;
    }
}

int64_t ASDPinnedCustClient::stringToLong(const std::string& text)
{
    std::istringstream in(text);
    int64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

void ASDPinnedCustClient::lockMainSingletonApp()
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    try {
        if (!noMulti_) {
            if (!mainLock_->tryLock(10, true))
                throw std::runtime_error("failed to lock main singleton app");
        } else if (!mainLock_->tryLock(10, false)) {
            throw std::runtime_error("nomulti was present, and another instance is already running.. bailing");
        }
        return;
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SDCUST_PINNED, noMulti_ ? BL_NOTICE : BL_ERROR, "Exception caught: %s\n", e.what());
    }
    exitWith(0);
}

void ASDPinnedCustClient::unlockAllSingletons()
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    mainLock_->unlock(true);
    droneLock_->unlock(true);
    if (d2dmSignal_)
        d2dmSignal_->unlock(true);
}

std::string ASDPinnedCustClient::upgradePathToActOn(const std::string& path, bool mayBeMissing) const
{
    if (CEnvironment::IsRootUser()) {
        const auto* ini = dynamic_cast<const CINIFileConfigDB*>(&pinnedSettings_);
        struct stat st {};
        if (ini == nullptr || ::stat(ini->path().c_str(), &st) != 0 || st.st_uid != 0
            || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0)
            return std::string();
    }
    // The updater's download folder and its temporary folder.
    std::vector<std::string> places = {CEnvironment::AppTempDir().getPath()};
    try {
        places.push_back(CEnvironment::HomeDir().getPath() + ".local/share/"
                         + CEnvironment::GetSiteValue("BRAND_CNAME", "") + "-au/");
    } catch (const std::exception&) {
    }
    return pinned::resolvedBelow(path, places, mayBeMissing);
}

void ASDPinnedCustClient::onDroneManagerSignal()
{
    const int64_t command = stringToLong(pinnedSettings_.readValue("dms_command", "0"));
    pinnedSettings_.writeValue("dms_command", "");
    if (command == 1) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "Drone Manager: Received signal to unpin\n");
        if (stringToLong(pinnedSettings_.readValue("dms_uninstall", "0")) > 0)
            unpin("uninstall");
        return;
    }
    if (command != 2) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "unhandled dtdm command: %d\n", static_cast<int>(command));
        return;
    }
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "Drone Manager: Received signal to execute update file\n");
    pinned::PinnedClientAutoUpdaterClient updater(logic_.get());
    const OmniraVersion version = OmniraVersion::fromString(pinnedSettings_.readValue("dms_auto_update_version"));
    const std::vector<std::string> parameters =
        splitEscaped(pinnedSettings_.readValue("dms_auto_update_parameters"), ';');
    const int behaviour = static_cast<int>(stringToLong(pinnedSettings_.readValue("dms_auto_update_execute_behavior", "0")));
    const std::string folder = CEnvironment::HomeDir().getPath() + ".local/share/"
        + CEnvironment::GetSiteValue("BRAND_CNAME", "") + "-au/";
    CDir(folder).create(true, FilePerms::ownerOnly());
    const std::string named = pinnedSettings_.readValue("dms_auto_update_filename");
    const std::string file = upgradePathToActOn(named, false);
    if (file.empty()) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "refusing update file outside the update's folders: '%s'\n",
                    named.c_str());
        return;
    }
    const std::string copy = folder + pathBaseName(file);
    if (copy != file) {
        if (!copyFile(file, copy))
            throw std::runtime_error("onDroneManagerSignal -- cannot copy the update file " + file);
        removeFile(file);
    }
    try {
        // The updater verifies the installer's signature before it runs it.
        updater.executeUpdateFile(version, copy, parameters, static_cast<CAutoUpdaterClient::ExecuteBehavior>(behaviour),
                                  false);
    } catch (...) {
        removeFile(copy);
        throw;
    }
    removeFile(copy);
}

// ---- the process ---------------------------------------------------------------------

void ASDPinnedCustClient::exitWith(int code)
{
    if (exit_)
        exit_(code);
    else
        endProcess(code);
}

void ASDPinnedCustClient::endProcess(int code)
{
    if (CBlogThread* writer = blogWriterThread())
        for (int i = 0; i < 40 && writer->queuedEntries() > 0; ++i)
            clocks::sleep(clocks::Sec(0L), 25);
    std::fflush(nullptr);
    ::_exit(code);
}

void ASDPinnedCustClient::terminateProcess(bool, bool killDrone)
{
    BLOG_TRACE(BC_SDCUST_PINNED, BL_DBG1);
    terminating_.store(true);
    terminationHook();
    if (killDrone && droneManager_) {
        try {
            droneLock_->tryLock(0, true);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "ignoring exception while killing drone: %s\n", e.what());
        }
    }
    exitWith(0);
}

void ASDPinnedCustClient::houseKeeping()
{
    if (terminating_.load())
        return;
    try {
        logic_->housekeeping();
        if (drone_) {
            const int64_t now = wallClock();
            if (now % 30 == 0)
                pinnedSettings_.writeInt("drone_heartbeat", static_cast<int32_t>(now));
        }
        if (!droneManager_)
            perCycleHook();
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "exception during house keeping -- %s\n", e.what());
    }
}

int ASDPinnedCustClient::main()
{
    static int counter = 0;
    BlogTrace trace(&counter, "main", BC_SDCUST_PINNED, BL_DBG1);

    // Only what was checked is deleted: the resolved path, never the text.
    const std::string unpack = pinnedSettings_.readValue("cleanup_unpack_folder");
    if (!unpack.empty()) {
        const std::string real = upgradePathToActOn(unpack, true);
        if (!real.empty())
            client_.deleteTempFolder(real);
        else
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "leaving unpack folder outside the update's folders: '%s'\n",
                        unpack.c_str());
        pinnedSettings_.writeValue("cleanup_unpack_folder", "");
    }
    const std::string installer = pinnedSettings_.readValue("cleanup_installer");
    if (!installer.empty()) {
        const std::string real = upgradePathToActOn(installer, true);
        if (!real.empty())
            removeFile(real);
        else
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "leaving installer outside the update's folders: '%s'\n",
                        installer.c_str());
        pinnedSettings_.writeValue("cleanup_installer", "");
    }
    const bool root = CEnvironment::IsRootUser();
    if (root)
        client_.signalElevationResult(true);

    std::string mode;
    if (isMachineWideInstall()) {
        logic_->getSettings().setIsService(true);
        if (client_.isDroneManager()) {
            blogSetPrefix("PIN:MGR");
            lockMainSingletonApp();
            droneManager_ = true;
            if (d2dmSignal_)
                d2dmSignal_->tryLock(10, true);
            logic_->getEndpointJobProcessor().removeStaleWorkFolder();
            return client_.runDroneManager(pinnedSettings_);
        }
        mode = "PIN:SVC";
        lockMainSingletonApp();
    } else {
        if (!pinnedSettings_.ioTest()) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR,
                        "pinned config database unusable - settings.ini corrupt / permissions issue?\n");
            exitWith(0);
            return 0;
        }
        if (drone_) {
            mode = "PIN:DRN";
            if (!droneLock_->tryLock(10, true)) {
                BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "failed to lock drone singleton app\n");
                exitWith(0);
                return 0;
            }
            pinnedSettings_.writeInt("drone_heartbeat", static_cast<int32_t>(wallClock()));
        } else {
            logic_->getSettings().setIsService(false);
            mode = "PIN:USR";
            lockMainSingletonApp();
        }
    }
    if (root)
        mode += ":E";
    blogSetPrefix(mode);
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "Running in %s mode.\n", mode.c_str());
    // A reboot leaves no waiter to clear the endpoint jobs' folders.
    if (root)
        logic_->getEndpointJobProcessor().removeStaleWorkFolder();

    std::string locale = pinnedSettings_.readValue("locale_code");
    if (locale.empty())
        locale = client_.getSettingsStore().readValue("last_downloaded_locale_code");
    if (locale.empty()) {
        // A fresh installation has been asked for no translation yet.
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO,
                    "Not pulling RDF because neither locale_code nor last_downloaded_locale_code present in "
                    "settings.ini\n");
    } else {
        const std::string build = CEnvironment::GetBuildVersion();
        if (pinnedSettings_.readValue("last_version_that_pulled_RDF") != build) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_NOTICE, "Pulling RDF\n");
            try {
                const std::string pulled = rdfPuller_ ? rdfPuller_(kProductCode, locale)
                                                      : client_.pullRDF(gTranslator, kProductCode, locale);
                logic_->getSettings().setLocaleCode(pulled);
                logic_->getSettings().setLastVersionThatPulledRDF(build);
            } catch (const std::exception& e) {
                // The next start tries again; this one runs with what it has.
                BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "failed to pull RDF -- %s\n", e.what());
            }
        }
    }
    StartupSpinner::instance().hide(settings_.readValue("startup_animation_instance_id"));
    getEventContext();
    runMainLoop();
    return 0;
}
