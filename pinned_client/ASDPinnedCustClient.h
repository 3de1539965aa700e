// The pinned client's host in its process: the run modes, the three
// single-instance locks of an installation, the drone-to-drone-manager
// signal, the service stub, and the logic's way to act on the process.
#pragma once

#include "client/ASDCustClient.h"
#include "client/PinnedServices.h"
#include "misc/util/ASingletonApp.h"
#include "pinned_client/PinnedClientLogic.h"
#include "pinned_client/PinnedClientProcessInterface.h"

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class AConfigDB;
class COmniraConnectionFactory;
namespace ev {
class Context;
}

class ASDPinnedCustClient;

// A lock of the installation: the given name, "-" and the instance id; the
// kill request of a later process ends this one.
class CPCSingletonApp : public ASingletonApp {
public:
    CPCSingletonApp(ASDPinnedCustClient* owner, const std::string& name, const std::string& instanceId);
    void killCurrentInstance(void* context) override;

private:
    ASDPinnedCustClient* owner_;
};

// Held by a drone manager; a drone's kill request asks it to act on
// "dms_command" of the pinned store.
class CPCDroneToDroneManagerSignal : public ASingletonApp {
public:
    CPCDroneToDroneManagerSignal(ASDPinnedCustClient* owner, const std::string& name);
    void killCurrentInstance(void* context) override;

private:
    ASDPinnedCustClient* owner_;
};

class CPinnedService : public AServiceStub {
public:
    CPinnedService(const std::string& name, ASDPinnedCustClient* owner);
    int Main() override;
    void SignalStop() override;
    // Installing stays the stub's (it fails); the unit that the
    // installation's "control start" wrote is stopped and deleted.
    bool remove() override;

private:
    ASDPinnedCustClient* owner_;
};

class ASDPinnedCustClient : public pinned::PinnedClientProcessInterface, public PinnedHost {
public:
    ASDPinnedCustClient(ASDCustClient& client, AConfigDB& settings, AConfigDB& pinnedSettings,
                        COmniraConnectionFactory& factory);
    ~ASDPinnedCustClient() override;
    ASDPinnedCustClient(const ASDPinnedCustClient&) = delete;
    ASDPinnedCustClient& operator=(const ASDPinnedCustClient&) = delete;

    // ---- the process interface ---------------------------------------------
    bool isPinnedClient() override { return true; }
    bool isDroneManager() override { return droneManager_; }
    bool isDrone() override { return drone_; }
    COmniraConnectionFactory& getConnectionFactory() override { return factory_; }
    ev::Context& getEventContext() override;
    bool hasSpawnedSession() override;
    bool spawnSession(const wire::SpawnPinnedClientSupportSessionDetails& details) override;
    // The checks, the session's keys in the client settings, the launch;
    // false when any of them fails.
    bool spawnSession_legacy(const wire::SpawnPinnedClientSupportSessionDetails& details);
    void launchEndpointJob(const std::string& job) override;
    void respawn() override;
    void unpin(const std::string& reason) override;
    void onCheckInFinished(int code) override;
    void signalDroneManager() override;
    void prepareForAutoUpdate(const OmniraVersion& version) override;
    void resumeAfterAbandonedUpdate() override;
    void terminateProcess() override { terminateProcess(true, true); }
    void onConnectionStatusChanged(int status) override;
    void onConfigChangedHook() override {}

    // ---- the customer client's requests --------------------------------------
    void externalRequestConnect() override { logic_->externalRequestConnect(); }
    bool requestExternalUninstall(int timeoutMs) override { return logic_->requestExternalUninstall(timeoutMs); }
    // The holders of the instance's main and drone locks.
    std::vector<pid_t> pinnedClientProcesses() override;

    // ---- command line, pin set-up, unpinning (PinnedSetup.cpp) ----------------
    // The mass-deployment options ("--qc-..."); false with status 70 for a
    // bad one. Stores the deploy-time record when an option filled it.
    bool handleMassDeployArgs(const CCmdLineArgs& args, int& status) override;
    // The verbs after "-pinned"; a terminal verb's result, else main's.
    int handleArgs(const std::vector<std::string>& args) override;
    // Also the customer client's uninstallation (with reset unless it keeps
    // the installed files).
    void pinCleanup(bool kill, bool reset) override;
    void prepareForPinSetup(const std::string& key);
    bool pinSetup(bool asService);
    bool installService();
    // BRAND_CNAME "-ps-" instance id "-" service instance id.
    std::string getServiceName();
    virtual void setupURLAssociations(bool allUsers);
    virtual void cleanupURLAssociations(bool allUsers);
    virtual void startPinnedClient(bool asService);
    // Ends the process (exit code 0).
    void triggerUnpinAndTerminate(bool uninstall);
    // Copies the unpacked new version (folder `from`) over the installation
    // (`to`); both end in "/". True when every file went.
    virtual bool installUnpackedFiles(const std::string& from, const std::string& to);

    // ---- the process ---------------------------------------------------------
    // The whole life of a pinned process; its exit code.
    virtual int main();
    virtual void runMainLoop() = 0;
    void houseKeeping();
    // Ends the process with exit code 0 (the first flag has no effect).
    void terminateProcess(bool unused, bool killDrone);

    std::string getInstanceID();
    std::string getAuthKey();
    static int64_t stringToLong(const std::string& text);

    // Takes the main lock, displacing a running holder (unless nomulti);
    // ends the process with 0 when it cannot.
    void lockMainSingletonApp();
    void unlockAllSingletons();
    // What the drone manager does on a drone's signal.
    void onDroneManagerSignal();

    void setDrone(bool on) { drone_ = on; }
    void setNoMulti(bool on) { noMulti_ = on; }
    bool isTerminating() const { return terminating_.load(); }

    pinned::PinnedClientLogic& getLogic() { return *logic_; }
    ASDCustClient& getCustomerClient() { return client_; }
    AConfigDB& getClientSettings() { return settings_; }
    AConfigDB& getPinnedSettings() { return pinnedSettings_; }
    CPCSingletonApp& mainLock() { return *mainLock_; }
    CPCSingletonApp& droneLock() { return *droneLock_; }
    CPCDroneToDroneManagerSignal* droneManagerSignal() { return d2dmSignal_.get(); }
    CPinnedService& service();

    // Seams for tests: how the process ends (flushes the log and _exit by
    // default), the wall clock in seconds, the translation pull.
    void setExitFunction(std::function<void(int)> exitFunction) { exit_ = std::move(exitFunction); }
    void setWallClock(std::function<int64_t()> clock) { wallClock_ = std::move(clock); }
    using RdfPuller = std::function<std::string(const std::string& productCode, const std::string& locale)>;
    void setRdfPuller(RdfPuller puller) { rdfPuller_ = std::move(puller); }

    // The lock names (without the instance id a CPCSingletonApp appends).
    static std::string mainLockName();
    static std::string droneLockName();

    // A settings path the upgrade wrote, resolved: what may be acted on,
    // only below where the upgrade writes and, as root, only with a settings
    // file of root's that nobody else can write; empty otherwise.
    std::string upgradePathToActOn(const std::string& path, bool mayBeMissing) const;

protected:
    virtual bool elevationQuery() { return false; }
    virtual bool platformQuery() { return false; }
    virtual ev::Context* createEventContext() = 0;
    virtual void onConnectedHook() {}
    virtual void perCycleHook() {}
    virtual void terminationHook() {}
    virtual bool clearsInstanceIdOnSpawn() { return true; }
    virtual void onPinSetupWithoutServiceHook() {}
    virtual void beforeServiceInstallHook() {}
    virtual void serviceInstallFailedHook() {}
    virtual void onPinCleanupHook() {}
    // The upgrade verb (PinnedUpgrade.cpp); the arguments and the verb's
    // position. 0 when the restarted client was launched and every step
    // after the old program's uninstallation succeeded, else 1.
    virtual int upgradeVerb(const std::vector<std::string>& args, size_t at);
    virtual void preUpgradeHook(const std::string&) {}
    virtual void postUninstallHook(const std::string&) {}
    // "-uninstall silent" in the background (a seam for tests).
    virtual void startUninstaller();

    bool setupVerb(bool asService);
    int spawnVerb(const std::string* url);
    // Starts the customer client for the keys just written ("user" or
    // "service"), detached; false when it could not be started.
    virtual bool launchSessionProcess();

    // The end of the process: the log flushed, then _exit, so no other
    // thread runs on into static destructors.
    [[noreturn]] static void endProcess(int code);
    void exitWith(int code);
    int64_t wallClock() const { return wallClock_(); }

    AConfigDB& settings_;
    bool messageBoxBusy_ = false;
    ASDCustClient& client_;
    std::unique_ptr<ev::Context> eventContext_;
    std::unique_ptr<pinned::PinnedClientLogic> logic_;
    COmniraConnectionFactory& factory_;
    std::unique_ptr<CPCSingletonApp> mainLock_;
    std::unique_ptr<CPCSingletonApp> droneLock_;
    std::unique_ptr<CPCDroneToDroneManagerSignal> d2dmSignal_;
    std::unique_ptr<CPinnedService> service_;
    bool drone_ = false;
    bool droneManager_ = false;
    bool noMulti_ = false;
    std::atomic<bool> terminating_{false};
    AConfigDB& pinnedSettings_;
    std::function<void(int)> exit_;
    std::function<int64_t()> wallClock_;
    RdfPuller rdfPuller_;
};
