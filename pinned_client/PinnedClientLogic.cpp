#include "pinned_client/PinnedClientLogic.h"

#include "config/AConfigDB.h"
#include "config/site/Product.h"
#include "connection/COmniraConnectionFactory.h"
#include "logging/blog.h"
#include "misc/Socket/src/InterfaceEnum.h"
#include "misc/Socket/src/ServiceName.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "misc/util/md5.h"
#include "objectmodel/Archive.h"
#include "objectmodel/MetaClass.h"
#include "pinned_client/PinnedClientProcessInterface.h"
#include "pinned_client/PinnedClientStats.h"
#include "pinned_client/PinnedClusterNodes.h"

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>
#include <thread>

namespace pinned {

namespace {

constexpr int kDefaultListeningPort = 5832;
constexpr size_t kThreadStackSize = 4194304;

std::mutex& makersMutex()
{
    static std::mutex m;
    return m;
}

PinnedThreadMakers& makersSlot()
{
    static PinnedThreadMakers makers;
    return makers;
}

// Stream extraction: text that is not a number reads as 0.
int64_t toSigned(const std::string& text)
{
    std::istringstream in(text);
    int64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

uint64_t toUnsigned(const std::string& text)
{
    std::istringstream in(text);
    uint64_t value = 0;
    if (!(in >> value))
        return 0;
    return value;
}

int64_t readSigned(AConfigDB& store, const char* key, const char* def) { return toSigned(store.readValue(key, def)); }
uint64_t readUnsigned(AConfigDB& store, const char* key, const char* def)
{
    return toUnsigned(store.readValue(key, def));
}

bool validPort(uint64_t value)
{
    const auto port = static_cast<int32_t>(static_cast<uint32_t>(value));
    return port >= 1 && port <= 65535;
}

const char* statusName(int status, std::string& scratch)
{
    switch (status) {
    case kDisconnected:
        return "disconnected";
    case kConnecting:
        return "connecting";
    case kConnected:
        return "connected";
    default:
        scratch = "unknown (" + std::to_string(status) + ")";
        return scratch.c_str();
    }
}

void defaultSleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

std::string boolText(bool value) { return value ? "1" : "0"; }

} // namespace

void installPinnedThreadMakers(PinnedThreadMakers makers)
{
    std::lock_guard<std::mutex> lock(makersMutex());
    makersSlot() = std::move(makers);
}

PinnedThreadMakers installedPinnedThreadMakers()
{
    std::lock_guard<std::mutex> lock(makersMutex());
    return makersSlot();
}

PinnedClientLogic::PinnedClientLogic(PinnedClientProcessInterface* host, AConfigDB* clientSettings,
                                     AConfigDB* pinnedSettings, PinnedLogicClocks clocks)
    : host_(host)
    , clocks_(std::move(clocks))
    , makers_(installedPinnedThreadMakers())
    , settings_(std::make_unique<PinnedClientSettings>(clientSettings, pinnedSettings))
    , endpointJobProcessor_(std::make_unique<PinnedClientEndpointJobProcessor>(settings_.get()))
{
    if (!clocks_.wall)
        clocks_.wall = [] { return static_cast<int64_t>(clocks::realtimeSec().value()); };
    if (!clocks_.monotonic)
        clocks_.monotonic = [] { return static_cast<int64_t>(clocks::monotonicSec().value()); };
    if (!clocks_.sleepMs)
        clocks_.sleepMs = defaultSleep;
    if (!clocks_.random)
        clocks_.random = [] { return std::rand(); };
    if (!clocks_.timezoneOffset)
        clocks_.timezoneOffset = [] { return clocks::timezoneOffset(); };
    activeReconnect_ = std::make_unique<CClientConnector>(pinnedSettings, "ActiveReconnect", clocks_.wall, clocks_.random);
    passiveReconnect_ =
        std::make_unique<CClientConnector>(pinnedSettings, "PassiveReconnect", clocks_.wall, clocks_.random);
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    clusterNodeAddresses_ = buildClusterNodesAddressesToConnect();
    autoUpdateInitialization();
    int64_t interval = readSigned(store(), "passive_update_interval", "86400");
    if (interval == 0)
        interval = 86400;
    nextPassiveCheckIn_ = interval + readSigned(store(), "online_heartbeat", "0");
    nextNicCheck_ = monotonicNow() + (clocks_.random() % 21) + 10;
}

PinnedClientLogic::~PinnedClientLogic()
{
    static int counter = 0;
    BlogTrace trace(&counter, "~PinnedClientLogic", BC_PINNED_CLIENT, BL_DBG1);
    // No signal reaches a half-destroyed logic.
    disconnect_all();
    passiveListener_.reset();
    protocolThread_.reset();
    clusterNodeAddresses_.clear();
    passiveReconnect_.reset();
    activeReconnect_.reset();
    endpointJobProcessor_.reset();
    settings_.reset();
}

int64_t PinnedClientLogic::wallNow() const { return clocks_.wall(); }
int64_t PinnedClientLogic::monotonicNow() const { return clocks_.monotonic(); }

// ---- housekeeping ---------------------------------------------------------

void PinnedClientLogic::housekeeping()
{
    if (scopedSystemIdPending_) {
        scopedSystemIdPending_ = false;
        settings_->storeScopedSystemId();
    }
    if (host_ == nullptr || !host_->isDroneManager())
        housekeeping_droneOrUser();
}

void PinnedClientLogic::housekeeping_droneOrUser()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (!protocolThread_ || !protocolThread_->isRunning()) {
        if (makers_.protocolThread) {
            auto fresh = makers_.protocolThread(*this);
            // The old one is gone before its successor runs.
            protocolThread_.reset();
            protocolThread_ = std::move(fresh);
        } else if (!noProtocolThreadLogged_) {
            noProtocolThreadLogged_ = true;
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "No protocol thread in this program: not connecting.\n");
        }
    }
    const int64_t state = readSigned(store(), "external_uninstall_state", "0");
    if (state == 2) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Ignoring housekeeping since we're supposed to be uninstalling soon.\n");
        return;
    }
    if (state == 1) {
        runUninstallFlow();
        return;
    }
    if (getConnectionType() == 2)
        passiveHousekeeping();
    else
        activeHousekeeping();
}

void PinnedClientLogic::runUninstallFlow()
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Uninstall request received.\n");
    if (isConnected()) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Informing server that we are unpinning.\n");
        store().writeValue("external_uninstall_state", "2");
        if (protocolThread_)
            protocolThread_->requestUnpinToServer();
        return;
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Attempting to connect to inform server of uninstall.\n");
    async_connect();
    if (waitForUninstallAcknowledged(3000)) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Connection attempt to unpin appears successful.\n");
        return;
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO,
                "Connection attempt to unpin appeared to fail, so we're uninstalling anyway.\n");
    store().writeValue("external_uninstall_state", "2");
    if (host_ != nullptr)
        host_->unpin(std::string());
}

void PinnedClientLogic::passiveHousekeeping()
{
    const int64_t now = monotonicNow();
    if (nextNicCheck_ < now) {
        nextNicCheck_ = now + 300;
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG2, "Checking NICs to see if they have changed\n");
        const std::string stored = store().readValue("network_fingerprint", std::string());
        const std::string current = computeNetworkFingerprint();
        bool changed = false;
        if (stored.empty()) {
            store().writeValue("network_fingerprint", current);
        } else if (stored == current) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG2, "NICs are unchanged.\n");
        } else {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Network interfaces have changed\n");
            store().writeValue("network_fingerprint", current);
            changed = true;
        }
        // No platform here reports a login screen: the console user is empty.
        const std::string user;
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG2, "Checking console user to see if has changed.  Current = [%s]\n",
                    user.c_str());
        bool checkIn = true;
        if (!lastConsoleUser_) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Initializing to our current value for user\n");
            lastConsoleUser_ = user;
        } else if (*lastConsoleUser_ == user) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG2, "No console user changed.\n");
            checkIn = changed;
        } else {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Console user has changed from our previous value of [%s]\n",
                        lastConsoleUser_->c_str());
            lastConsoleUser_ = user;
        }
        if (checkIn) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE,
                        "Starting reconnect logic to get a check-in and hail-marying a single connect\n");
            nextPassiveCheckIn_ = 0;
            async_connect();
            return;
        }
    }
    if (!passiveListener_) {
        if (makers_.passiveListener) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Creating a listener to wait for a connection to start\n");
            passiveListener_ = makers_.passiveListener(*this);
            if (passiveListener_)
                passiveListener_->setAcceptWait(1000);
        } else if (!noListenerLogged_) {
            noListenerLogged_ = true;
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "No passive listener in this program: not listening.\n");
        }
    }
    if (passiveListener_ && !passiveListener_->isRunning()) {
        if (!passiveListener_->listenFailed() || wallNow() % 20 == 0)
            passiveListener_->start(kThreadStackSize);
    }
    if (isConnecting() || isConnected())
        return;
    reconnectStep(*passiveReconnect_);
}

void PinnedClientLogic::activeHousekeeping()
{
    if (passiveListener_) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Destroying listening thread\n");
        passiveListener_.reset();
    }
    if (!isConnecting() && !isConnected())
        reconnectStep(*activeReconnect_);
}

void PinnedClientLogic::reconnectStep(CClientConnector& scheduler)
{
    if (readSigned(store(), "reconnect_now", "0") >= 1) {
        store().writeValue("reconnect_now", "");
        requestConnect();
        return;
    }
    if (&scheduler == passiveReconnect_.get() && !(wallNow() > nextPassiveCheckIn_))
        return;
    switch (scheduler.GetNextAction()) {
    case CClientConnector::DetectProxy:
        try {
            if (host_ != nullptr)
                host_->getConnectionFactory().proxyDetect(60, false);
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception detecting proxy settings: %s\n", e.what());
        }
        break;
    case CClientConnector::Respawn:
        if (host_ != nullptr)
            host_->respawn();
        break;
    case CClientConnector::Connect:
        async_connect();
        break;
    default:
        break;
    }
}

void PinnedClientLogic::autoUpdateInitialization()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    AConfigDB* pinned = settings_->getConfigDB();
    AConfigDB* client = settings_->getClientConfigDB();
    pinned->writeValue("AppPath", CEnvironment::AppPath().getPath());
    if (client != pinned && client != nullptr)
        for (const char* key : {"build_date", "build_revision", "build_version", "autoupdate_use_app_res_dir"})
            pinned->writeValue(key, client->readValue(key, std::string()));
}

// ---- fingerprint ----------------------------------------------------------

std::string PinnedClientLogic::computeNetworkFingerprint()
{
    net::NetworkInterfaceList interfaces;
    EnumerateNetworkInterfaces(interfaces);
    return networkFingerprint(interfaces);
}

std::string PinnedClientLogic::networkFingerprint(const std::vector<net::NetworkInterface>& interfaces)
{
    std::vector<std::string> texts;
    for (const auto& nic : interfaces) {
        const std::vector<uint8_t>& bytes = nic.address;
        char text[INET6_ADDRSTRLEN] = {};
        bool ok = false;
        if (bytes.size() == 4)
            ok = ::inet_ntop(AF_INET, bytes.data(), text, sizeof text) != nullptr;
        else if (bytes.size() == 16)
            ok = ::inet_ntop(AF_INET6, bytes.data(), text, sizeof text) != nullptr;
        else if (bytes.size() == 2)
            ok = std::snprintf(text, sizeof text, "%02x%02x", bytes[0], bytes[1]) > 0;
        if (ok)
            texts.emplace_back(text);
        else
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Skipping interface %s since it has no IP.\n", nic.name.c_str());
    }
    std::sort(texts.begin(), texts.end());
    const std::string joined = joinEscaped(texts, ';');
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG2, "Current NICs are [%s]\n", joined.c_str());
    return md5HexOfBuffer(joined);
}

// ---- statistics and forwarders --------------------------------------------

wire::PinnedClientMask PinnedClientLogic::collectStats(wire::PinnedClient& record,
                                                       const wire::PinnedClientMask& requested)
{
    const bool drone = host_ != nullptr && host_->isDrone();
    CConnectionFactory* factory = host_ != nullptr ? &host_->getConnectionFactory() : nullptr;
    return collectPinnedClientStats(record, requested, enabled_, drone, getPassiveListeningPort(), factory);
}

void PinnedClientLogic::sendStats(const wire::PinnedClientMask& requested)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (!isConnected()) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Not sending stats since we are not connected.\n");
        return;
    }
    const wire::PinnedClientMask set = collectStats(record_, requested);
    if (protocolThread_)
        protocolThread_->sendStats(record_, set);
}

void PinnedClientLogic::onRequestStats(const wire::PinnedClientMask& requested)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (&requested != &requestedStats_)
        requestedStats_ = requested;
    sendStats(requested);
}

void PinnedClientLogic::onProcessShouldSpawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (host_ != nullptr)
        host_->spawnSession(details);
}

void PinnedClientLogic::onProcessShouldUnpin(const std::string& message)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (host_ != nullptr)
        host_->unpin(message);
}

void PinnedClientLogic::requestConnect()
{
    if (protocolThread_)
        protocolThread_->requestConnect();
}

// ---- connection policy ----------------------------------------------------

int PinnedClientLogic::getConnectionType()
{
    const int64_t type = readSigned(store(), "connection_type", "1");
    return type == 1 || type == 2 ? static_cast<int>(type) : 1;
}

bool PinnedClientLogic::async_connect()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (!preConnectChecks())
        return false;
    if (isConnecting() || isConnected())
        return false;
    if (linkLost_)
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "connecting to the appliance again after the lost connection\n");
    else
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "starting the connection attempt\n");
    linkLost_ = false;
    requestConnect();
    return true;
}

bool PinnedClientLogic::preConnectChecks()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    const int64_t heartbeat = readSigned(store(), "online_heartbeat", "0");
    auto days = static_cast<uint32_t>(readUnsigned(store(), "max_offline_days", "180"));
    if (days == 0)
        days = 180;
    const auto window = static_cast<uint32_t>(days * 86400u);
    if (heartbeat != 0 && heartbeat < wallNow() - static_cast<int64_t>(window)) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "we haven't connected in the last %d days -- uninstalling\n",
                    static_cast<int>(days));
        onProcessShouldUnpin(std::string());
        return false;
    }
    return true;
}

void PinnedClientLogic::onConnectionStatusChanged(PinnedClientConnectionStatus status)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    // An active client's link is meant to stay up: its loss is news.
    if (status == kDisconnected && connectionStatus_ == kConnected && getConnectionType() == 1) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "the connection to the appliance was lost\n");
        linkLost_ = true;
    }
    connectionStatus_ = status;
    std::string scratch;
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "Pinned client connection status -- %s\n", statusName(status, scratch));
    if (status == kConnected) {
        lastAttemptConnected_ = true;
        if (readSigned(store(), "setup:unpin_on_auth_failure", "0") >= 1)
            store().writeValue("setup:unpin_on_auth_failure", "");
        nextPassiveCheckIn_ = wallNow() + readSigned(store(), "passive_update_interval", "86400");
        store().writeValue("online_heartbeat", std::to_string(wallNow()));
    } else if (status == kConnecting) {
        lastAttemptConnected_ = false;
    } else if (status == kDisconnected) {
        if (host_ != nullptr && host_->getConnectionFactory().slowReconnect.load())
            activeReconnect_->SlowDownConnectionAttempts(600);
    }
    if (host_ == nullptr)
        return;
    try {
        host_->onConnectionStatusChanged(status);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception in Process onConnectionStatusChange -- %s\n", e.what());
    }
}

int PinnedClientLogic::getPassiveListeningPort()
{
    const uint64_t forced = readUnsigned(store(), "force_listening_port", "0");
    if (validPort(forced)) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "listening port is forced to be %d for passive connections\n",
                    static_cast<int>(forced));
        return static_cast<int>(forced);
    }
    const uint64_t port = readUnsigned(store(), "listening_port", "5832");
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "listening port is %d for passive connections\n",
                static_cast<int>(static_cast<int32_t>(static_cast<uint32_t>(port))));
    if (validPort(port))
        return static_cast<int>(port);
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING,
                "listening port is defaulting to %d for passive connections since no other value was specified.\n",
                kDefaultListeningPort);
    return kDefaultListeningPort;
}

void PinnedClientLogic::prepareForPinSetup(const std::string& authKey)
{
    settings_->resetPinnedSettings();
    if (authKey.empty())
        return;
    // Protected as the set-up command stores it; a key that cannot be
    // protected throws here and is never written in clear.
    store().writeSecureValue("authKey", authKey, 'u', "");
    store().writeValue("setup:unpin_on_auth_failure", "1");
}

void PinnedClientLogic::externalRequestConnect(AConfigDB& pinnedStore)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    pinnedStore.writeValue("reconnect_now", "1");
}

bool PinnedClientLogic::requestExternalUninstall(AConfigDB& pinnedStore, int timeoutMs,
                                                 const std::function<void(int)>& sleepMs)
{
    // Any stored text, protected or not, means the client is pinned.
    if (pinnedStore.readValue("authKey", std::string()).empty())
        return false;
    pinnedStore.writeValue("external_uninstall_state", "1");
    return waitForUninstallAcknowledged(pinnedStore, timeoutMs, sleepMs);
}

bool PinnedClientLogic::waitForUninstallAcknowledged(AConfigDB& pinnedStore, int timeoutMs,
                                                     const std::function<void(int)>& sleepMs)
{
    for (int elapsed = 0; elapsed < timeoutMs; elapsed += 100) {
        if (sleepMs)
            sleepMs(100);
        else
            defaultSleep(100);
        if (readSigned(pinnedStore, "external_uninstall_state", "0") == 2)
            return true;
    }
    return false;
}

bool PinnedClientLogic::isUninstallAllowed() { return readSigned(store(), "restrict_quav_uninstall", "0") <= 0; }

bool PinnedClientLogic::isUninstallAllowedForProduct()
{
    if (readSigned(store(), "restrict_quav_uninstall", "0") >= 1)
        return false;
    return !isTeskProduct();
}

void PinnedClientLogic::setLastConnectedNode(const std::string& address)
{
    store().writeValue("last_connected_node", address);
}

std::optional<std::string> PinnedClientLogic::getLastConnectedNode()
{
    std::string node = store().readValue("last_connected_node", std::string());
    if (node.empty())
        return std::nullopt;
    return node;
}

// ---- cluster nodes --------------------------------------------------------

std::vector<std::string> PinnedClientLogic::buildClusterNodesAddressesToConnect()
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    ClusterNodeList nodes;
    try {
        nodes = readClusterNodes(store());
    } catch (const std::exception& e) {
        // The site hosts still serve; the next clustered configuration
        // stores a readable list.
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "stored cluster nodes cannot be read, using none -- %s\n", e.what());
        return {};
    }
    if (nodes.empty())
        return {};

    std::vector<std::string> enabled;
    std::vector<std::string> disabled;
    auto add = [&](const std::string& address, const char* label, bool isEnabled) {
        auto& list = isEnabled ? enabled : disabled;
        if (std::find(list.begin(), list.end(), address) != list.end())
            return;
        list.push_back(address);
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "%s %s added to cluster node addresses\n", label, address.c_str());
    };
    auto addHostPort = [&](const std::string& host, const std::string& port, const char* label) {
        bool isEnabled = true;
        for (const auto& node : nodes)
            if (node.canonicalHostname == host && std::to_string(node.port) == port) {
                isEnabled = node.isEnabled;
                break;
            }
        add(port.empty() ? host : host + ":" + port, label, isEnabled);
    };

    OptionalClusterNode preferred;
    try {
        parsePreferredNode(store().readValue("cluster_preferred_node", std::string()), preferred, kClusterEmptyIsNone);
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "stored preferred cluster node cannot be read -- %s\n", e.what());
        preferred.reset();
    }
    if (preferred)
        add(clusterNodeAddress(*preferred), "Cluster preferred node", preferred->isEnabled);

    const std::string method = store().readValue("cluster_nodes_choose_method", std::string());
    StringMap options = readClusterNodesOptions(store());
    bool shuffle = true;
    if (method == "a_record") {
        addHostPort(options["hostname"], options["port"], "A Record Address");
    } else if (method == "anycast") {
        addHostPort(options["hostname"], options["port"], "Any Cast Address");
    } else if (method == "srv_record") {
        try {
            std::string name = options["hostname"];
            if (!options["port"].empty())
                name += ":" + options["port"];
            const SrvTargets targets = CNetworkServiceName(name).resolve();
            for (const auto& [priority, records] : targets)
                for (const auto& target : records)
                    addHostPort(target.getHost().getName(), std::to_string(target.getPort()), "SRV Address");
        } catch (const std::exception& e) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "exception in SRV record handling -- %s -- falling back to random\n",
                        e.what());
        }
    } else if (method == "timezone_offset") {
        sortClusterNodesByTimezone(nodes, clocks_.timezoneOffset());
        shuffle = false;
    }
    if (shuffle) {
        std::random_device device;
        std::mt19937 engine(device());
        std::shuffle(nodes.begin(), nodes.end(), engine);
    }
    for (const auto& node : nodes)
        add(clusterNodeAddress(node), "Cluster node", node.isEnabled);

    enabled.insert(enabled.end(), disabled.begin(), disabled.end());
    return enabled;
}

bool PinnedClientLogic::clusterNodesChanged(const ClusterNodeList& nodes, const std::string& method,
                                            const StringMap& options)
{
    if (store().readValue("cluster_nodes_choose_method", std::string()) != method) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "Cluster nodes choose method updated\n");
        return true;
    }
    if (readClusterNodesOptions(store()) != options) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "Cluster nodes choose options updated\n");
        return true;
    }
    ClusterNodeList stored;
    try {
        stored = readClusterNodes(store());
    } catch (const std::exception& e) {
        // An unreadable list is replaced by the new one.
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_ERROR, "stored cluster nodes cannot be read -- %s\n", e.what());
        return true;
    }
    if (stored.size() != nodes.size())
        return true;
    for (size_t i = 0; i < nodes.size(); ++i)
        if (!sameClusterNode(stored[i], nodes[i]))
            return true;
    return false;
}

void PinnedClientLogic::reconnectToClusterNodeIfNeeded(const std::string& method)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (clusterNodeAddresses_.empty())
        return;
    const std::string current = protocolThread_ ? protocolThread_->copyTextLocked() : std::string();
    bool reconnect = false;
    if (method == "random")
        reconnect = std::find(clusterNodeAddresses_.begin(), clusterNodeAddresses_.end(), current)
                 == clusterNodeAddresses_.end();
    else
        reconnect = clusterNodeAddresses_.front() != current;
    if (reconnect) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Cluster nodes updated make reconnect\n");
        reconnectToClusterNode();
    }
}

void PinnedClientLogic::reconnectToClusterNode()
{
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Initiating reconnect to Cluster node\n");
    if (protocolThread_) {
        protocolThread_->disconnect();
        protocolThread_->requestConnect();
    }
}

std::vector<std::string> PinnedClientLogic::siteHostList()
{
    std::lock_guard<std::recursive_mutex> lock(addressMutex_);
    const std::string hosts = CEnvironment::GetSiteValue("HOSTS");
    // Split with a trailing separator: the empty text is no host, not one empty one.
    if (hosts.empty())
        return {};
    return splitEscaped(hosts + "/", '/');
}

std::vector<std::string> PinnedClientLogic::copyListLocked()
{
    std::lock_guard<std::recursive_mutex> lock(addressMutex_);
    return clusterNodeAddresses_;
}

// ---- configuration --------------------------------------------------------

void PinnedClientLogic::onConfigChanged(const wire::PinnedClientConfig& c)
{
    BLOG_TRACE(BC_PINNED_CLIENT, BL_DBG1);
    if (blogEnabled(BC_PINNED_CLIENT, BL_NOTICE)) {
        std::string text;
        dato::ar::Archiver archiver(text, "", true);
        dato::mo::MetaClassBase::writeToArchive(*c.getMetaClass(), &c, archiver);
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_NOTICE, "Writing new configuration: [%s]\n", text.c_str());
    }
    AConfigDB& s = store();
    if (c.restrictUserUninstall.isSet())
        s.writeValue("restrict_quav_uninstall", boolText(c.restrictUserUninstall.get()));

    const int32_t nodeCount =
        c.clusterNodes.isSet() && !c.clusterNodes.get().empty() ? static_cast<int32_t>(c.clusterNodes.get().size()) : 1;
    if (c.minimumReconnectDelay.isSet() && c.serverConnectionsPerSecond.isSet() && c.droneRespawnInterval.isSet()
        && c.proxyDetectInterval.isSet()) {
        const auto delay = static_cast<int32_t>(c.minimumReconnectDelay.get());
        const auto rate = static_cast<int32_t>(c.serverConnectionsPerSecond.get());
        const auto respawn = static_cast<int32_t>(c.droneRespawnInterval.get());
        const auto proxy = static_cast<int32_t>(c.proxyDetectInterval.get());
        if (c.totalPinnedClientCount.isSet())
            passiveReconnect_->Configure(static_cast<int32_t>(c.totalPinnedClientCount.get()), delay, rate, respawn,
                                         proxy, nodeCount);
        if (c.activePinnedClientCount.isSet())
            activeReconnect_->Configure(static_cast<int32_t>(c.activePinnedClientCount.get()), delay, rate, respawn,
                                        proxy, nodeCount);
    }

    if (c.connectionType.isSet())
        s.writeValue("connection_type", std::to_string(static_cast<int>(c.connectionType.get())));
    if (c.activeStatsUpdateInterval.isSet())
        s.writeValue("active_update_interval", std::to_string(c.activeStatsUpdateInterval.get().value()));
    if (c.passiveStatsUpdateInterval.isSet())
        s.writeValue("passive_update_interval", std::to_string(c.passiveStatsUpdateInterval.get().value()));
    if (c.passiveListeningPort.isSet())
        s.writeValue("listening_port", std::to_string(c.passiveListeningPort.get()));
    if (c.passiveServerCertificate.isSet())
        s.writeValue("passive_certificate", base64Encode(c.passiveServerCertificate.get()));
    if (c.maximumOfflineDays.isSet())
        s.writeValue("max_offline_days", std::to_string(c.maximumOfflineDays.get()));
    if (c.quavNotificationEnabled.isSet())
        s.writeValue("quav_notification_enabled", boolText(c.quavNotificationEnabled.get()));
    if (c.quavAuthorizationEnabled.isSet())
        s.writeValue("quav_authorization_enabled", boolText(c.quavAuthorizationEnabled.get()));
    if (c.quavScheduleEnabled.isSet())
        s.writeValue("quav_schedule_enabled", boolText(c.quavScheduleEnabled.get()));
    if (c.isAdHocSpawningEnabled.isSet())
        s.writeValue("allow_portals_to_start_session", boolText(c.isAdHocSpawningEnabled.get()));

    if (!c.isClusteringSupported.isSet() || !c.isClusteringSupported.get()) {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Writing non-clustered configuration.\n");
        serverConnectionThresholdExceeded_ = false;
        writeClusterNodes(s, ClusterNodeList());
        s.writeValue("cluster_nodes_choose_method", "");
        s.writeValue("cluster_nodes_options", mapToEscapedString(StringMap()));
        writePreferredNode(s, std::nullopt);
        std::lock_guard<std::recursive_mutex> lock(addressMutex_);
        clusterNodeAddresses_.clear();
    } else {
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Writing clustered configuration.\n");
        if (c.serverConnectionCount.isSet() && c.serverConnectionThreshold.isSet())
            serverConnectionThresholdExceeded_ = static_cast<uint64_t>(c.serverConnectionThreshold.get())
                                               < static_cast<uint64_t>(c.serverConnectionCount.get());
        bool done = false;
        if (c.clusterNodes.isSet() && c.clusterNodesChooseMethod.isSet() && c.clusterNodesOptions.isSet()) {
            const bool changed =
                clusterNodesChanged(c.clusterNodes.get(), c.clusterNodesChooseMethod.get(), c.clusterNodesOptions.get());
            writeClusterNodes(s, c.clusterNodes.get());
            s.writeValue("cluster_nodes_choose_method", c.clusterNodesChooseMethod.get());
            s.writeValue("cluster_nodes_options", mapToEscapedString(c.clusterNodesOptions.get()));
            writePreferredNode(s, c.clusterPreferredNode.isSet() ? c.clusterPreferredNode.get() : std::nullopt);
            if (changed) {
                std::vector<std::string> addresses = buildClusterNodesAddressesToConnect();
                {
                    std::lock_guard<std::recursive_mutex> lock(addressMutex_);
                    clusterNodeAddresses_ = std::move(addresses);
                }
                if (!serverConnectionThresholdExceeded_) {
                    BLOG_PRINTF(BC_PINNED_CLIENT, BL_INFO, "Cluster nodes updated\n");
                    reconnectToClusterNodeIfNeeded(c.clusterNodesChooseMethod.get());
                    done = true;
                }
            }
        }
        if (!done && serverConnectionThresholdExceeded_) {
            BLOG_PRINTF(BC_PINNED_CLIENT, BL_DBG1, "Server connection threshold exceeded. Reconnecting.\n");
            reconnectToClusterNode();
        }
    }
    if (host_ != nullptr)
        host_->onConfigChangedHook();
}

} // namespace pinned
