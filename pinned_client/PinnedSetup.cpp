// The pinned host's command line, mass-deployment options, pin set-up and
// unpinning.
#include "pinned_client/ASDPinnedCustClient.h"

#include "config/AConfigDB.h"
#include "config/site/Product.h"
#include "localisation/CTranslator.h"
#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/shexec.h"
#include "misc/util/xdg.h"
#include "objectmodel/wire/DeployRecords.h"
#include "pinned_client/PinnedClientAutoUpdaterClient.h"
#include "pinned_client/PinnedClientSettings.h"
#include "pinned_client/PinnedURL.h"
#include "session/QuietMode.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <stdexcept>

namespace {

int64_t decimal(const std::string& text)
{
    std::istringstream in(text);
    int64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

// The trace scope of an operation, as the operation's name.
#define PINNED_TRACE(name, level)                                                                                  \
    static int traceCounter_ = 0;                                                                                  \
    BlogTrace trace_(&traceCounter_, name, BC_SDCUST_PINNED, level)

} // namespace

// ---- verbs -----------------------------------------------------------------------

int ASDPinnedCustClient::handleArgs(const std::vector<std::string>& args)
{
    PINNED_TRACE("handleArgs", BL_DBG1);
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& verb = args[i];
        if (verb == "drone") {
            setDrone(true);
        } else if (verb == "nomulti") {
            setNoMulti(true);
        } else if (verb == "reconnectNow") {
            logic_->externalRequestConnect();
            return 0;
        } else if (verb == "elevated") {
            return service().runAsServiceDispatcher();
        } else if (verb == "setup") {
            return setupVerb(i + 1 < args.size() && args[i + 1] == "elevated") ? 0 : 1;
        } else if (verb == "upgrade") {
            return upgradeVerb(args, i);
        } else if (verb == "service:remove") {
            service().remove();
            return 0;
        } else if (verb == "kill") {
            if (!mainLock_->tryLock(10, true))
                throw std::runtime_error("failed to lock main singleton");
            terminateProcess(true, true);
            return 0;
        } else if (verb == "status") {
            const bool free = mainLock_->tryLock(0, false);
            if (free)
                mainLock_->unlock(true);
            const pid_t holder = free ? -1 : mainLock_->holderPid();
            if (free)
                std::printf("pinned client not running\n");
            else if (holder > 0)
                std::printf("pinned client running (pid %d)\n", static_cast<int>(holder));
            else
                std::printf("pinned client running\n");
            std::fflush(stdout);
            exitWith(free ? 1 : 0);
            return free ? 1 : 0;
        } else if (verb == "spawn") {
            return spawnVerb(i + 1 < args.size() ? &args[i + 1] : nullptr);
        }
    }
    return main();
}

bool ASDPinnedCustClient::setupVerb(bool asService)
{
    if (const char* forced = std::getenv("PS_FORCE_LISTENING_PORT")) {
        const int64_t port = decimal(forced);
        if (port < 1 || port > 65535) {
            // Above 65535 is no port either: the listener could never bind it.
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "PS_FORCE_LISTENING_PORT specifies an invalid port, ignoring...\n");
        } else {
            logic_->getSettings().setForceListeningPort(static_cast<int>(port));
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "listening port in configdb forced to %d\n", static_cast<int>(port));
        }
    }
    std::random_device seed;
    const int64_t instance = wallClock() + static_cast<int64_t>(seed() % 100000);
    pinnedSettings_.writeValue("serviceInstanceID", std::to_string(instance));
    // The stub is named after the new instance id.
    service_.reset();
    service();
    return pinSetup(asService);
}

int ASDPinnedCustClient::spawnVerb(const std::string* argument)
{
    if (argument == nullptr) {
        // Nothing follows "spawn": no URL, and nothing past the list is read.
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "Spawn called with bad URL [%s]\n", "");
        return 1;
    }
    std::string text = *argument;
    if (text.size() > 2 && text.front() == '"' && text.back() == '"')
        text = text.substr(1, text.size() - 2);
    const pinned::PinnedURL url = pinned::parsePinnedURL(text);
    // Schemes compare without case (the parser lowers the URL's), or a
    // company name with capitals would refuse every link.
    std::string ours = pinned::pinnedScheme();
    std::transform(ours.begin(), ours.end(), ours.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (url.scheme != ours) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "Spawn called with bad URL [%s]\n", pinned::buildPinnedURL(url).c_str());
        return 1;
    }
    wire::SpawnPinnedClientSupportSessionDetails details;
    details.supportSessionKey.set(url.host);
    details.quietUi.set(QuietMode(0));
    details.pinnedAdHoc.set(true);
    // Start information can name a proxy; a web page's link does not get to
    // choose where the session connects.
    if (!url.queryValue("supportSessionStartInfo").empty())
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "ignoring the start information of a spawn URL\n");
    details.supportSessionStartInfo.set(std::string());
    spawnSession(details);
    return 0;
}

// ---- mass deployment ----------------------------------------------------------------

bool ASDPinnedCustClient::handleMassDeployArgs(const CCmdLineArgs& args, int& status)
{
    PINNED_TRACE("handleMassDeployArgs", BL_DBG1);
    wire::PinnedClientDeployTimeInfo info;
    bool filled = false;
    auto fail = [&status](const char* format, const std::string& what) {
        BLOG_PRINTF(BC_USER, BL_ERROR, format, what.c_str());
        status = 70;
        return false;
    };
    for (int i = 0; i < args.count(); ++i) {
        const std::string option = args.get(i);
        if (option.size() <= 5 || option.compare(0, 5, "--qc-") != 0)
            continue;
        if (option == "--qc-ephemeral") {
            info.maxOfflineSecs.set(300);
            filled = true;
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-ephemeral\n");
            continue;
        }
        if (i + 1 >= args.count())
            return fail("Error processing argument.  Missing argument following: %s\n", option);
        const std::string value = args.get(++i);
        const char* v = value.c_str();
        if (option == "--qc-quav-group" || option == "--qc-location") {
            info.quavGroupTypeAndCodeName.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-quav-group: %s\n", v);
        } else if (option == "--qc-name") {
            info.name.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-name: %s\n", v);
        } else if (option == "--qc-tag" || option == "--qc-group") {
            info.tag.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-tag: %s\n", v);
        } else if (option == "--qc-comments") {
            info.comments.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-comments: %s\n", v);
        } else if (option == "--qc-session-policy-present" && !isTeskProduct()) {
            info.attendedSupportAccessPolicyCodeName.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-session-policy-present %s\n", v);
        } else if (option == "--qc-session-policy-not-present" && !isTeskProduct()) {
            info.unattendedSupportAccessPolicyCodeName.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-session-policy-not-present %s\n", v);
        } else if (option == "--qc-session-policy" && isTeskProduct()) {
            info.unattendedSupportAccessPolicyCodeName.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-session-policy %s\n", v);
        } else if (option == "--qc-quav-policy") {
            info.quavPolicyCodeName.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-quav-policy %s\n", v);
        } else if (option == "--qc-public-site-address") {
            info.publicSiteAddress.set(value);
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-public-site-address %s\n", v);
        } else if (option == "--qc-max-offline-minutes") {
            const int64_t seconds = decimal(value) * 60;
            // A count the record cannot hold would be stored wrapped.
            if (decimal(value) > INT_MAX / 60 || decimal(value) < INT_MIN / 60)
                return fail("Error processing argument.  Value out of range: %s\n", option);
            info.maxOfflineSecs.set(static_cast<int>(seconds));
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-max-offline-minutes %s\n", v);
        } else if (option == "--qc-key-info") {
            // A file name or "-" says where the keys come from; anything else
            // is the keys themselves.
            const bool source = value == "-" || value.rfind('@', 0) == 0;
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "Got qc-key-info %s\n",
                        source ? v : redactSecret(value).c_str());
            continue;
        } else {
            return fail("Error processing argument.  Unrecognized argument: %s\n", option);
        }
        filled = true;
    }
    if (!filled)
        return true;
    // A record the login could not read back later is refused now.
    std::string why;
    if (!info.validate(&why))
        return fail("Error processing argument.  %s\n", why);
    wire::setDeployTimeInfo(settings_, info);
    return true;
}

// ---- pin set-up ------------------------------------------------------------------------

void ASDPinnedCustClient::prepareForPinSetup(const std::string& key)
{
    PINNED_TRACE("prepareForPinSetup", BL_DBG1);
    logic_->prepareForPinSetup(key);
}

bool ASDPinnedCustClient::pinSetup(bool asService)
{
    PINNED_TRACE("pinSetup", BL_DBG1);
    if (decimal(pinnedSettings_.readValue("online_heartbeat", "0")) == 0)
        pinnedSettings_.writeValue("online_heartbeat", std::to_string(wallClock()));
    {
        pinned::PinnedClientAutoUpdaterClient updater(logic_.get());
        updater.resetAutoUpdateState();
    }
    if (!asService) {
        onPinSetupWithoutServiceHook();
    } else {
        service().remove();
        beforeServiceInstallHook();
        if (!installService()) {
            serviceInstallFailedHook();
            return false;
        }
    }
    setupURLAssociations(asService);
    startPinnedClient(asService);
    return true;
}

bool ASDPinnedCustClient::installService()
{
    const std::string display =
        TR(currentTranslator(), "#PRODUCT #PINNED_CLIENT [%1$s]", CEnvironment::GetSiteValue("WWWHOST", ""));
    const std::string description = TR(currentTranslator(),
                                       "This service is used by the #PRODUCT #PINNED_CLIENT. Please see #PRODUCT_URL "
                                       "for more information.");
    if (!service().install(display, description, std::string(), {"-pinned", "elevated"}, 60)) {
        BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "Error installing the pinned client service\n");
        return false;
    }
    return true;
}

std::string ASDPinnedCustClient::getServiceName()
{
    const std::string stored = pinnedSettings_.readValue("serviceInstanceID", std::string());
    const int64_t serviceInstance = stored.empty() ? 1 : decimal(stored);
    pinnedSettings_.writeValue("serviceInstanceID", std::to_string(serviceInstance));
    return CEnvironment::GetSiteValue("BRAND_CNAME", "") + "-ps-" + getInstanceID() + "-"
        + std::to_string(serviceInstance);
}

void ASDPinnedCustClient::setupURLAssociations(bool allUsers)
{
    const std::string scheme = pinned::pinnedScheme();
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_DBG1, "Setting up URL Handlers [%d][%s]\n", allUsers ? 1 : 0, scheme.c_str());
    const std::string program = CEnvironment::AppPath().getPath();
    DefineSchemeHandler(allUsers, scheme, {program, "-pinned", "spawn"});
    DefineSchemeHandler(allUsers, pinned::pinnedPokeScheme(), {program, "-pinned", "reconnectNow"});
}

void ASDPinnedCustClient::cleanupURLAssociations(bool allUsers)
{
    const std::string scheme = pinned::pinnedScheme();
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_DBG1, "Cleaning up URL Handlers [%d][%s]\n", allUsers ? 1 : 0, scheme.c_str());
    const std::string program = CEnvironment::AppPath().getPath();
    UndefineSchemeHandler(allUsers, scheme, program);
    UndefineSchemeHandler(allUsers, pinned::pinnedPokeScheme(), program);
}

void ASDPinnedCustClient::startPinnedClient(bool asService)
{
    if (asService) {
        service().start();
        return;
    }
    shexec_background_detached_args({CEnvironment::AppPath().getPath(), "-pinned"});
}

// ---- unpinning ----------------------------------------------------------------------------

void ASDPinnedCustClient::unpin(const std::string& reason)
{
    terminating_.store(true);
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_INFO, "unpinning -- %s\n", reason.c_str());
    if (!reason.empty())
        client_.messageBox(TR(currentTranslator(), "#PRODUCT - Error"), reason, 0, 2, 0);
    triggerUnpinAndTerminate(!hasSpawnedSession());
}

void ASDPinnedCustClient::triggerUnpinAndTerminate(bool uninstall)
{
    PINNED_TRACE("triggerUnpinAndTerminate", BL_DBG1);
    if (!drone_) {
        if (uninstall)
            startUninstaller();
        else
            pinCleanup(false, true);
    } else {
        pinnedSettings_.writeValue("dms_command", "1");
        pinnedSettings_.writeValue("dms_uninstall", uninstall ? "1" : "0");
        signalDroneManager();
    }
    terminateProcess(true, false);
}

bool ASDPinnedCustClient::installUnpackedFiles(const std::string&, const std::string&)
{
    BLOG_PRINTF(BC_SDCUST_PINNED, BL_ERROR, "this host installs no unpacked files\n");
    return false;
}

void ASDPinnedCustClient::startUninstaller()
{
    shexec_background_detached_args({CEnvironment::AppPath().getPath(), "-uninstall", "silent"});
}

void ASDPinnedCustClient::pinCleanup(bool kill, bool reset)
{
    PINNED_TRACE("pinCleanup", BL_DBG1);
    if (kill) {
        BLOG_PRINTF(BC_NONE, BL_DBG1, "pinCleanup - Kill main pin process\n");
        try {
            mainLock_->tryLock(10, true);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_SDCUST_PINNED, BL_WARNING, "pinCleanup -- %s\n", e.what());
        }
    }
    service().remove();
    // Any stored text, protected or not, means the handlers were set up.
    if (!pinnedSettings_.readValue("authKey", std::string()).empty()) {
        cleanupURLAssociations(true);
        cleanupURLAssociations(false);
    }
    serviceInstallFailedHook();
    onPinCleanupHook();
    if (reset)
        logic_->prepareForPinSetup(std::string());
    // Whether or not this process holds them: no lock of the installation
    // outlives its pinning.
    mainLock_->removeSemaphore();
    droneLock_->removeSemaphore();
    if (d2dmSignal_)
        d2dmSignal_->removeSemaphore();
}
