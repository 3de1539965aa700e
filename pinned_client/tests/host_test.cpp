// The pinned host in process, with settings in a temporary tree, an injected
// wall clock and translation pull, and the process end replaced by an
// exception: run modes, the translation pull, the housekeeping, the instance
// id and lock names, the drone manager's command, check-in messages, and the
// auto-updater client.
#include "pinned_client/CHeadlessSDPinnedCustClient.h"

#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "logging/blog.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "pinned_client/PinnedClientAutoUpdaterClient.h"
#include "security/SecureBuffer.h"
#include "security/SecureValueCodec.h"
#include "client/CSDCustGatewaySessionClient.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <fstream>
#include <signal.h>
#include <sys/sem.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

struct ProcessEnded {
    int code;
};

// Ends exec with 0 after the given number of cycles have timed out.
class StopAfter : public ev::Queue::Event {
public:
    bool run() override { throw ev::ExitException(0, "test done"); }
    bool discard() override { return true; }
};

class HostTest : public ::testing::Test {
protected:
    HostTest()
    {
        fs::create_directories(dir.file("app"));
        fs::create_directories(dir.file("data"));
        CEnvironment::setArgs(std::vector<std::string>{dir.file("app/zvclient")});
        CEnvironment::setDataDir(dir.file("data") + "/");
        CEnvironment::SetSiteValue("CLIENT_CNAME", "acme");
        CEnvironment::SetSiteValue("COMPANY", "Corp_" + std::to_string(::getpid()));
        CEnvironment::SetSiteValue("BRAND_CNAME", "acme");
        // The drone-to-manager signal is named by the instance alone, and one
        // made from the clock is shared by the cases that start in one second.
        settings.writeValue("instanceID", "test-" + std::to_string(::getpid()), "Pinned");
    }
    ~HostTest() override { drop(); }

    // The lock sets are machine-wide: leave none behind.
    void drop()
    {
        if (host) {
            host->mainLock().removeSemaphore();
            host->droneLock().removeSemaphore();
            if (host->droneManagerSignal())
                host->droneManagerSignal()->removeSemaphore();
        }
        host.reset();
    }

    CHeadlessSDPinnedCustClient& make()
    {
        drop();
        host = std::make_unique<CHeadlessSDPinnedCustClient>(context, client, settings, pinnedStore, factory);
        host->setExitFunction([](int code) { throw ProcessEnded{code}; });
        host->setWallClock([this] { return now; });
        host->setRdfPuller([this](const std::string& product, const std::string& locale) {
            pulls.push_back(product + "/" + locale);
            return locale;
        });
        return *host;
    }
    // main() up to the loop, which ends at its first cycle.
    int runMain()
    {
        context.post(new StopAfter());
        return host->main();
    }

    zvtest::TempDir dir{"pinned-host"};
    CINIFileConfigDB settings{dir.file("settings.ini")};
    CINIFileConfigDB pinnedStore{dir.file("settings.ini"), "Pinned"};
    CINIFileConfigDB proxyDb{dir.file("proxy.ini")};
    COmniraConnectionFactory factory{&proxyDb, nullptr, 'n'};
    CCmdLineArgs args{std::vector<std::string>{"zvclient"}};
    ev::RunnableContext context;
    CHeadlessSDCustClient client{context, args, settings, factory};
    std::unique_ptr<CHeadlessSDPinnedCustClient> host;
    LogCapture log{{{BC_SDCUST_PINNED, BL_ERROR},
                    {BC_SDCUST_PINNED, BL_WARNING},
                    {BC_SDCUST_PINNED, BL_NOTICE},
                    {BC_SDCUST_PINNED, BL_INFO},
                    {BC_NONE, BL_ERROR},
                    {BC_NONE, BL_DBG1},
                    {BC_PINNED_CLIENT, BL_ERROR}}};
    int64_t now = 0x5A5A1234;
    std::vector<std::string> pulls;
};

TEST_F(HostTest, UserModeRunsItsLoopWithTheMainLock)
{
    make();
    EXPECT_EQ(runMain(), 0);
    const std::string mode = ::geteuid() == 0 ? "PIN:USR:E" : "PIN:USR";
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_NOTICE, "Running in " + mode + " mode."), 1u) << log.text();
    EXPECT_TRUE(host->mainLock().isLocked());
    EXPECT_FALSE(host->droneLock().isLocked());
    EXPECT_EQ(pinnedStore.readValue("is_service"), "0");
    EXPECT_EQ(pinnedStore.readValue("drone_heartbeat", "none"), "none");
}

TEST_F(HostTest, DroneModeTakesOnlyTheDroneLockAndBeats)
{
    make().setDrone(true);
    EXPECT_EQ(runMain(), 0);
    EXPECT_TRUE(host->droneLock().isLocked());
    EXPECT_FALSE(host->mainLock().isLocked());
    EXPECT_EQ(pinnedStore.readValue("drone_heartbeat"), std::to_string(static_cast<int32_t>(now)));
    EXPECT_GE(log.count(BC_SDCUST_PINNED, BL_NOTICE, "Running in PIN:DRN"), 1u);

    // The heartbeat of the housekeeping: only in a second divisible by 30.
    now = 3000 * 30 + 7;
    host->houseKeeping();
    EXPECT_NE(pinnedStore.readValue("drone_heartbeat"), std::to_string(now));
    now = 3000 * 30;
    host->houseKeeping();
    EXPECT_EQ(pinnedStore.readValue("drone_heartbeat"), std::to_string(now));
}

TEST_F(HostTest, NoHeartbeatOutsideADrone)
{
    make();
    now = 3000 * 30;
    host->houseKeeping();
    EXPECT_EQ(pinnedStore.readValue("drone_heartbeat", "none"), "none");
}

TEST_F(HostTest, UnusableStoreEndsWithZeroBeforeAnyLock)
{
    struct Unusable : CINIFileConfigDB {
        using CINIFileConfigDB::CINIFileConfigDB;
        bool ioTest() override { return false; }
    } unusable{dir.file("settings.ini"), "Pinned"};
    host = std::make_unique<CHeadlessSDPinnedCustClient>(context, client, settings, unusable, factory);
    host->setExitFunction([](int code) { throw ProcessEnded{code}; });
    host->setRdfPuller([this](const std::string&, const std::string& l) {
        pulls.push_back(l);
        return l;
    });
    settings.writeValue("last_downloaded_locale_code", "de-de");
    try {
        host->main();
        ADD_FAILURE() << "main went on";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_ERROR, "pinned config database unusable"), 1u);
    EXPECT_FALSE(host->mainLock().isLocked());
    EXPECT_FALSE(host->droneLock().isLocked());
    EXPECT_TRUE(pulls.empty());
}

TEST_F(HostTest, TranslationPullOncePerBuildVersion)
{
    const std::string build = CEnvironment::GetBuildVersion();
    struct Case {
        const char* what;
        const char* localeCode;
        const char* lastDownloaded;
        std::string storedVersion;
        const char* pulled; // null: no pull
    } cases[] = {
        {"same version", "fr-fr", "", build, nullptr},
        {"other version", "fr-fr", "", "1.0.0 (1 x)", "sdcust/fr-fr"},
        {"never pulled", "fr-fr", "", "", "sdcust/fr-fr"},
        {"locale only downloaded", "", "de-de", "", "sdcust/de-de"},
        {"downloaded, same version", "", "de-de", build, nullptr},
        {"no locale at all", "", "", "", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        pulls.clear();
        pinnedStore.writeValue("locale_code", c.localeCode);
        settings.writeValue("last_downloaded_locale_code", c.lastDownloaded);
        pinnedStore.writeValue("last_version_that_pulled_RDF", c.storedVersion);
        make();
        const size_t notPulling = log.count(BC_SDCUST_PINNED, BL_INFO, "Not pulling RDF because neither");
        EXPECT_EQ(runMain(), 0);
        if (c.pulled) {
            ASSERT_EQ(pulls.size(), 1u);
            EXPECT_EQ(pulls[0], c.pulled);
            EXPECT_EQ(pinnedStore.readValue("last_version_that_pulled_RDF"), build);
            EXPECT_EQ(pinnedStore.readValue("locale_code"), std::string(c.pulled).substr(7));
        } else {
            EXPECT_TRUE(pulls.empty());
            EXPECT_EQ(pinnedStore.readValue("last_version_that_pulled_RDF"), c.storedVersion);
        }
        if (!*c.localeCode && !*c.lastDownloaded) {
            // Nothing has asked for a translation yet: no error.
            EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_INFO, "Not pulling RDF because neither"), notPulling + 1);
            EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_ERROR, "Not pulling RDF"), 0u);
        }
        drop();
    }
}

TEST_F(HostTest, FailedPullLeavesTheKeysForTheNextStart)
{
    pinnedStore.writeValue("locale_code", "fr-fr");
    make();
    host->setRdfPuller([](const std::string&, const std::string&) -> std::string {
        throw std::runtime_error("pullRDF -- cannot connect");
    });
    EXPECT_EQ(runMain(), 0);
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_ERROR, "failed to pull RDF -- pullRDF -- cannot connect"), 1u);
    EXPECT_EQ(pinnedStore.readValue("last_version_that_pulled_RDF"), "");
}

TEST_F(HostTest, UpgradeLeftoversAreRemovedOnlyWhereTheUpgradeWrites)
{
    make();
    const std::string tmp = CEnvironment::AppTempDir().getPath();
    fs::create_directories(tmp + "x");
    fs::create_directory_symlink(dir.file("app"), tmp + "link");
    std::ofstream(dir.file("data/keep.txt")) << "the installation's data";
    // A settings-named unpack folder (made with a subfolder) and installer
    // (a file); what is deleted and what must stay.
    struct Case {
        const char* name;
        std::string unpack, installer;
        std::vector<std::string> gone, kept;
    };
    const std::string app = dir.file("app/");
    const std::string sibling = tmp.substr(0, tmp.size() - 1) + "-sibling/";
    const std::vector<Case> cases = {
        {"inside", tmp + "unpack-1", tmp + "installer-1.bin", {tmp + "unpack-1", tmp + "installer-1.bin"}, {}},
        {"inside by way of ..", tmp + "x/../unpack-2", tmp + "x/../installer-2.bin",
         {tmp + "unpack-2", tmp + "installer-2.bin"}, {tmp + "x"}},
        {"out by way of ..", tmp + "x/../..", tmp + "x/../../keep.txt", {}, {dir.file("data/keep.txt")}},
        {"a trailing ..", tmp + "x/..", tmp + "x/../", {}, {tmp + "x"}},
        {"a link out", tmp + "link/unpack-3", tmp + "link/installer-3.bin", {},
         {app + "unpack-3/bin", app + "installer-3.bin"}},
        {"the link itself", tmp + "link", tmp + "link", {}, {tmp + "link", app + "zvclient-data"}},
        {"absolute elsewhere", app + "unpack-4", app + "installer-4.bin", {},
         {app + "unpack-4/bin", app + "installer-4.bin"}},
        // A folder whose name begins with the temporary folder's lies beside it.
        {"a sibling", sibling + "unpack-6", sibling + "installer-6.bin", {},
         {sibling + "unpack-6", sibling + "installer-6.bin"}},
    };
    std::ofstream(app + "zvclient-data") << "x";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& path : c.gone.empty() ? c.kept : c.gone) {
            if (path.find(".bin") != std::string::npos)
                std::ofstream(path) << "installer";
            else if (path.find("unpack-") != std::string::npos)
                fs::create_directories(path + (c.gone.empty() ? "" : "/bin"));
        }
        make();
        pinnedStore.writeValue("cleanup_unpack_folder", c.unpack);
        pinnedStore.writeValue("cleanup_installer", c.installer);
        EXPECT_EQ(runMain(), 0);
        for (const std::string& path : c.gone)
            EXPECT_FALSE(fs::exists(path)) << path;
        for (const std::string& path : c.kept)
            EXPECT_TRUE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(dir.file("data/keep.txt")));
        EXPECT_TRUE(fs::is_directory(tmp));
        EXPECT_EQ(pinnedStore.readValue("cleanup_unpack_folder"), "");
        EXPECT_EQ(pinnedStore.readValue("cleanup_installer"), "");
    }
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_WARNING, "leaving unpack folder outside the update's folders"), 6u);

    if (::geteuid() == 0) {
        // As root, a settings file others may write names nothing to remove.
        ::chmod(dir.file("settings.ini").c_str(), 0666);
        make();
        fs::create_directories(tmp + "unpack-5/bin");
        std::ofstream(tmp + "installer-5.bin") << "installer";
        pinnedStore.writeValue("cleanup_unpack_folder", tmp + "unpack-5");
        pinnedStore.writeValue("cleanup_installer", tmp + "installer-5.bin");
        EXPECT_EQ(runMain(), 0);
        EXPECT_TRUE(fs::exists(tmp + "unpack-5/bin"));
        EXPECT_TRUE(fs::exists(tmp + "installer-5.bin"));
        ::chmod(dir.file("settings.ini").c_str(), 0600);
    }
}

TEST_F(HostTest, InstanceIdAndLockNames)
{
    settings.writeValue("instanceID", "", "Pinned");
    make();
    // The host made one at construction: eight upper-case hex digits, kept.
    const std::string id = settings.readValue("instanceID", "", "Pinned");
    ASSERT_EQ(id.size(), 8u);
    EXPECT_EQ(id.find_first_not_of("0123456789ABCDEF"), std::string::npos) << id;
    now = 7;
    EXPECT_EQ(host->getInstanceID(), id) << "kept";
    const std::string company = CEnvironment::GetSiteValue("COMPANY");
    EXPECT_EQ(host->mainLock().name(), "ACME-PC-MAIN" + company + "-" + id);
    EXPECT_EQ(host->droneLock().name(), "ACME-PC-DRONE" + company + "-" + id);
    EXPECT_EQ(host->droneManagerSignal()->name(), "ACME-PC-D2DM-SIGNAL-" + id);
    EXPECT_TRUE(host->mainLock().isGlobal());

    // From the wall clock's low 32 bits, small values with leading zeros.
    settings.writeValue("instanceID", "", "Pinned");
    now = 0x71234ABCDLL;
    EXPECT_EQ(host->getInstanceID(), "1234ABCD");
    settings.writeValue("instanceID", "", "Pinned");
    now = 0x2A;
    EXPECT_EQ(host->getInstanceID(), "0000002A");

    // An empty "CLIENT_CNAME" gives names that start with "-PC-".
    drop();
    CEnvironment::SetSiteValue("CLIENT_CNAME", "");
    make();
    EXPECT_EQ(host->mainLock().name().rfind("-PC-MAIN", 0), 0u);
    EXPECT_EQ(host->droneLock().name().rfind("-PC-DRONE", 0), 0u);
}

// The running pinned client, as a session asks for it: the process that
// holds the instance's lock, never this one.
TEST_F(HostTest, PinnedClientProcessesAreTheLockHolders)
{
    make();
    EXPECT_TRUE(host->pinnedClientProcesses().empty()) << "no lock set yet";
    ASSERT_TRUE(host->mainLock().tryLock(0, false));
    EXPECT_TRUE(host->pinnedClientProcesses().empty()) << "held by this process";
    host->mainLock().unlock(true);
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const int semId = ::semget(static_cast<key_t>(host->mainLock().key()), 0, 0);
    ASSERT_GE(semId, 0);
    const pid_t holder = ::fork();
    if (holder == 0) {
        sembuf take{0, -1, SEM_UNDO | IPC_NOWAIT};
        const char taken = ::semop(semId, &take, 1) == 0 ? 'y' : 'n';
        (void)!::write(ready[1], &taken, 1);
        for (;;)
            ::pause();
    }
    ASSERT_GT(holder, 0);
    char taken = 0;
    EXPECT_EQ(::read(ready[0], &taken, 1), 1);
    EXPECT_EQ(taken, 'y');
    EXPECT_EQ(host->pinnedClientProcesses(), std::vector<pid_t>{holder});
    ::kill(holder, SIGKILL);
    ::waitpid(holder, nullptr, 0);
    ::close(ready[0]);
    ::close(ready[1]);
}

TEST_F(HostTest, LockSetOfAnotherUserIsNotTrusted)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root";
    make();
    // Another local user makes the set first, open to everybody.
    const key_t key = static_cast<key_t>(host->mainLock().key());
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0)
            ::_exit(2);
        ::_exit(::semget(key, 2, IPC_CREAT | IPC_EXCL | 0666) >= 0 ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_TRUE(host->mainLock().tryLock(0, false));
    semid_ds info{};
    ASSERT_EQ(::semctl(host->mainLock().semaphoreId(), 0, IPC_STAT, &info), 0);
    EXPECT_EQ(info.sem_perm.uid, 0u) << "the stranger's set was replaced";
    EXPECT_EQ(info.sem_perm.mode & 0777, 0600u);
}

TEST_F(HostTest, AuthKeyAndNumbers)
{
    make();
    EXPECT_EQ(host->getAuthKey(), "") << "not pinned";
    pinnedStore.writeValue("authKey", "PLAINKEY");
    EXPECT_EQ(host->getAuthKey(), "PLAINKEY");
    pinnedStore.writeValue("authKey", "~!sv1~not-a-coded-text");
    EXPECT_EQ(host->getAuthKey(), "") << "a coded text that cannot be opened is no key";

    const std::pair<const char*, int64_t> numbers[] = {
        {"42", 42}, {" -7x", -7}, {"abc", 0}, {"", 0}, {"9000000000", 9000000000LL}};
    for (const auto& [text, value] : numbers)
        EXPECT_EQ(ASDPinnedCustClient::stringToLong(text), value) << text;
}

TEST_F(HostTest, RespawnStartsAnotherProcessOrEndsADrone)
{
    // A user-mode process starts its successor (here a marker script standing
    // in for the program) and goes on until that one displaces it.
    std::ofstream(dir.file("app/zvclient")) << "#!/bin/sh\necho \"$@\" > " << dir.file("respawned") << "\n";
    fs::permissions(dir.file("app/zvclient"), fs::perms::owner_all);
    make();
    host->respawn();
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_INFO, "Spawning new process"), 1u);
    EXPECT_FALSE(host->isTerminating());
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::string args;
    while ((args = [&] {
               std::ifstream in(dir.file("respawned"));
               std::string line;
               std::getline(in, line);
               return line;
           }()) != "-pinned"
           && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(args, "-pinned");

    make().setDrone(true);
    try {
        host->respawn();
        ADD_FAILURE() << "the drone went on";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_INFO, "Committing suicide"), 1u);
}

TEST_F(HostTest, DroneManagerCommandIsClearedBeforeItRuns)
{
    make();
    pinnedStore.writeValue("dms_command", "7");
    host->onDroneManagerSignal();
    EXPECT_EQ(pinnedStore.readValue("dms_command"), "");
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_ERROR, "unhandled dtdm command: 7"), 1u);
    host->onDroneManagerSignal();
    EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_ERROR, "unhandled dtdm command: 0"), 1u);
}

TEST_F(HostTest, CheckInMessages)
{
    make();
    LogCapture boxes{{{BC_NONE, BL_INFO}, {BC_NONE, BL_NOTICE}, {BC_NONE, BL_DBG1}}};
    host->onCheckInFinished(1);
    host->onCheckInFinished(4);
    EXPECT_TRUE(boxes.contains("Check In successful!")) << boxes.text();
    EXPECT_TRUE(boxes.contains("body []")) << boxes.text();
}

TEST_F(HostTest, TerminateEndsWithZeroAndStopsTheHousekeeping)
{
    make().setDrone(true);
    try {
        host->terminateProcess();
        ADD_FAILURE() << "the process went on";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_TRUE(host->isTerminating());
    now = 3000 * 30;
    host->houseKeeping();
    EXPECT_EQ(pinnedStore.readValue("drone_heartbeat", "none"), "none");
}

// The auto-updater client over the host's logic; its installer passes its
// checks and starts, fails them, or passes and then does not start.
class UpdaterUnderTest : public pinned::PinnedClientAutoUpdaterClient {
public:
    using PinnedClientAutoUpdaterClient::PinnedClientAutoUpdaterClient;
    enum Outcome { Starts, Refused, StartFails };
    Outcome outcome = Starts;
    int runs = 0;
    bool lockedAtStart = true;
    std::function<bool()> locked;

protected:
    void runInstaller(const OmniraVersion&, const std::string&, const std::vector<std::string>&, ExecuteBehavior,
                      bool) override
    {
        ++runs;
        if (outcome == Refused)
            return;
        beforeInstallerStart();
        lockedAtStart = locked && locked();
        if (outcome == StartFails)
            throw UpdateException("error spawning update installer (1)", -1);
    }
};

TEST_F(HostTest, UpdaterInANonDroneRunsTheInstallerItself)
{
    make();
    UpdaterUnderTest updater(&host->getLogic());
    updater.locked = [this] { return host->mainLock().isLocked(); };
    updater.setWallClock([] { return int64_t{1000000}; });
    updater.executeUpdateFile(OmniraVersion::fromString("9;8;7;"), dir.file("installer"), {"a;b", "c"},
                              CAutoUpdaterClient::ExecuteAndTerminate, false);
    EXPECT_EQ(updater.runs, 1);
    EXPECT_EQ(pinnedStore.readValue("connection_type"), "1");
    EXPECT_EQ(pinnedStore.readValue("online_heartbeat"), "1001800");
    EXPECT_EQ(pinnedStore.readValue("dms_command", "none"), "none");
    EXPECT_FALSE(updater.lockedAtStart) << "the locks are given up for the installer";
}

// Nothing of the update shows until a verified installer starts: one that
// fails its checks or does not start leaves the mode, the offline clock and
// the locks as they were, and the failure reaches the caller.
TEST_F(HostTest, AnUpdateThatStartsNoInstallerChangesNothing)
{
    for (const auto outcome : {UpdaterUnderTest::Refused, UpdaterUnderTest::StartFails})
        for (const bool stored : {true, false}) {
            SCOPED_TRACE(std::to_string(outcome) + (stored ? " with values" : " without values"));
            make();
            ASSERT_TRUE(host->mainLock().tryLock(10, true));
            pinnedStore.clearValue("connection_type");
            pinnedStore.clearValue("online_heartbeat");
            if (stored) {
                pinnedStore.writeValue("connection_type", "2");
                pinnedStore.writeValue("online_heartbeat", "777");
            }
            UpdaterUnderTest updater(&host->getLogic());
            updater.outcome = outcome;
            updater.locked = [this] { return host->mainLock().isLocked(); };
            updater.setWallClock([] { return int64_t{1000000}; });
            EXPECT_THROW(updater.executeUpdateFile(OmniraVersion::fromString("9;8;7;"), dir.file("installer"), {},
                                                   CAutoUpdaterClient::ExecuteAndTerminate, false),
                         std::exception);
            // Absent values stay absent.
            EXPECT_EQ(pinnedStore.readValue("connection_type", "absent"), stored ? "2" : "absent");
            EXPECT_EQ(pinnedStore.readValue("online_heartbeat", "absent"), stored ? "777" : "absent");
            EXPECT_TRUE(host->mainLock().isLocked());
            EXPECT_FALSE(host->isTerminating());
        }
    EXPECT_EQ(log.count(BC_PINNED_CLIENT, BL_ERROR, "update refused: the installer did not pass its checks"), 2u)
        << log.text();
}

TEST_F(HostTest, UpdaterInADroneHandsTheInstallerToTheDroneManager)
{
    make().setDrone(true);
    UpdaterUnderTest updater(&host->getLogic());
    try {
        updater.executeUpdateFile(OmniraVersion::fromString("9;8;7;"), dir.file("installer"), {"a;b", "c"},
                                  CAutoUpdaterClient::ExecuteAndWait, false);
        ADD_FAILURE() << "the drone did not end";
    } catch (const ProcessEnded& e) {
        EXPECT_EQ(e.code, 0);
    }
    EXPECT_EQ(updater.runs, 0);
    // Its drone manager switches to active mode once it starts the installer.
    EXPECT_EQ(pinnedStore.readValue("connection_type", "none"), "none");
    EXPECT_EQ(pinnedStore.readValue("online_heartbeat", "none"), "none");
    EXPECT_EQ(pinnedStore.readValue("dms_command"), "2");
    EXPECT_EQ(pinnedStore.readValue("dms_auto_update_version"), OmniraVersion::fromString("9;8;7;").toString());
    EXPECT_EQ(pinnedStore.readValue("dms_auto_update_filename"), dir.file("installer"));
    EXPECT_EQ(splitEscaped(pinnedStore.readValue("dms_auto_update_parameters"), ';'),
              (std::vector<std::string>{"a;b", "c"}));
    EXPECT_EQ(pinnedStore.readValue("dms_auto_update_execute_behavior"),
              std::to_string(static_cast<int>(CAutoUpdaterClient::ExecuteAndWait)));
    EXPECT_TRUE(host->isTerminating());
}

TEST_F(HostTest, UpdateInitializationCopiesTheBuildKeys)
{
    settings.writeValue("build_version", "3.2.1");
    settings.writeValue("build_date", "2026-12-01");
    make();
    EXPECT_EQ(pinnedStore.readValue("AppPath"), dir.file("app/zvclient"));
    EXPECT_EQ(pinnedStore.readValue("build_version"), "3.2.1");
    EXPECT_EQ(pinnedStore.readValue("build_date"), "2026-12-01");
    EXPECT_EQ(pinnedStore.readValue("autoupdate_use_app_res_dir", "none"), "");

    // One store for both: only "AppPath" is written.
    CINIFileConfigDB one{dir.file("one.ini")};
    pinned::PinnedClientLogic logic(host.get(), &one, &one);
    EXPECT_EQ(one.readValue("AppPath"), dir.file("app/zvclient"));
    EXPECT_EQ(one.getKeyNames(), std::vector<std::string>{"AppPath"});
}

} // namespace

namespace {

// Counts launches instead of starting the session process.
class CountingHost : public CHeadlessSDPinnedCustClient {
public:
    using CHeadlessSDPinnedCustClient::CHeadlessSDPinnedCustClient;
    bool launchSessionProcess() override
    {
        ++launches;
        return launchAnswer;
    }
    int launches = 0;
    bool launchAnswer = true;
};

class SpawnTest : public HostTest {
protected:
    SpawnTest()
    {
        security::registerLevelText('u', dir.file("master.key"));
        security::installSecureValueCodec();
    }
    ~SpawnTest() override
    {
        dropCounting();
        config::setSecureValueCodec(nullptr);
    }
    CountingHost& makeCounting()
    {
        dropCounting();
        counting = std::make_unique<CountingHost>(context, client, settings, pinnedStore, factory);
        return *counting;
    }
    void dropCounting()
    {
        if (counting) {
            counting->mainLock().removeSemaphore();
            counting->droneLock().removeSemaphore();
            if (counting->droneManagerSignal())
                counting->droneManagerSignal()->removeSemaphore();
        }
        counting.reset();
    }
    static wire::SpawnPinnedClientSupportSessionDetails details(const std::string& key, bool adHoc, int quiet = -1)
    {
        wire::SpawnPinnedClientSupportSessionDetails d;
        d.supportSessionKey.set(key);
        if (adHoc)
            d.pinnedAdHoc.set(true);
        if (quiet >= 0)
            d.quietUi.set(QuietMode(quiet));
        return d;
    }
    std::unique_ptr<CountingHost> counting;
};

TEST_F(SpawnTest, ChecksThenWritesTheSessionKeysThenLaunches)
{
    struct Case {
        const char* what;
        std::string key;
        bool adHoc;
        const char* allow; // nullptr: absent
        bool started;
        const char* logged;
    };
    const Case cases[] = {
        {"blank key", "", false, "1", false, "The sessionKey was blank"},
        {"not ad hoc, any length", "k", false, nullptr, true, nullptr},
        {"ad hoc, setting absent", std::string(40, 'a'), true, nullptr, false, "global setting is disabled"},
        {"ad hoc, setting 0", std::string(40, 'a'), true, "0", false, "global setting is disabled"},
        {"ad hoc, 39 characters", std::string(39, 'a'), true, "1", false, "wrong size session key"},
        {"ad hoc, 40 characters", std::string(40, 'b'), true, "1", true, nullptr},
        {"ad hoc, 41 characters", std::string(41, 'a'), true, "1", false, "wrong size session key"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CountingHost& h = makeCounting();
        settings.writeValue("sessionKey", "");
        if (c.allow)
            pinnedStore.writeValue("allow_portals_to_start_session", c.allow);
        else
            pinnedStore.clearValue("allow_portals_to_start_session");
        const size_t errors = c.logged ? log.count(BC_SDCUST_PINNED, BL_ERROR, c.logged) : 0;
        EXPECT_EQ(h.spawnSession(details(c.key, c.adHoc)), c.started);
        EXPECT_EQ(h.launches, c.started ? 1 : 0);
        if (c.logged) {
            EXPECT_EQ(log.count(BC_SDCUST_PINNED, BL_ERROR, c.logged), errors + 1);
        }
        if (c.started) {
            // Protected in the store, readable by the session process.
            EXPECT_EQ(settings.readValue("sessionKey").rfind("~!sv1~", 0), 0u);
            EXPECT_EQ(CSDCustGatewaySessionClient::storedSessionKey(settings), c.key);
            EXPECT_EQ(settings.readValue("pinnedAdHoc"), c.adHoc ? "1" : "0");
        } else {
            EXPECT_EQ(settings.readValue("sessionKey"), "");
        }
    }
}

TEST_F(SpawnTest, WritesTheQuietValueAndClearsTheLeftovers)
{
    CountingHost& h = makeCounting();
    settings.writeValue("sdcust_sessionKeyRotateCount", "3");
    settings.writeValue("isPushed", "1");
    settings.writeValue("password", "old", "Reboot");
    settings.writeValue("instanceID", "keep-me");
    ASSERT_TRUE(h.spawnSession(details("KEY-2", false, 2)));
    EXPECT_EQ(settings.readValue("quietUi"), "2");
    EXPECT_EQ(settings.readValue("sessionKeyType"), "0");
    EXPECT_EQ(settings.readValue("sdcust_sessionKeyRotateCount"), "");
    EXPECT_EQ(settings.readValue("isPushed"), "");
    EXPECT_EQ(settings.readValue("password", "x", "Reboot"), "");
    // This program keeps the instance id.
    EXPECT_EQ(settings.readValue("instanceID"), "keep-me");
    // Unset: the record's default, the normal mode.
    ASSERT_TRUE(h.spawnSession(details("KEY-3", false)));
    EXPECT_EQ(settings.readValue("quietUi"), "0");
}

TEST_F(SpawnTest, FailedWriteOrLaunchAnswersFalse)
{
    // No codec: the key cannot be protected and is never written in clear.
    config::setSecureValueCodec(nullptr);
    CountingHost& h = makeCounting();
    EXPECT_FALSE(h.spawnSession(details("KEY-A", false)));
    EXPECT_EQ(h.launches, 0);
    EXPECT_EQ(settings.readValue("sessionKey"), "");
    security::installSecureValueCodec();

    // A launch that could not start the process.
    h.launchAnswer = false;
    EXPECT_FALSE(h.spawnSession(details("KEY-B", false)));
    EXPECT_EQ(h.launches, 1);
}

TEST_F(SpawnTest, UnwritableSettingsStartNothing)
{
    fs::create_directories(dir.file("b"));
    CINIFileConfigDB broken{dir.file("b/settings.ini")};
    CHeadlessSDCustClient brokenClient{context, args, broken, factory};
    auto h = std::make_unique<CountingHost>(context, brokenClient, broken, pinnedStore, factory);
    // A directory where the file was: every rewrite is refused.
    fs::remove(dir.file("b/settings.ini"));
    fs::create_directories(dir.file("b/settings.ini/x"));
    EXPECT_FALSE(h->spawnSession(details("KEY-C", false)));
    EXPECT_EQ(h->launches, 0);
    h->mainLock().removeSemaphore();
    h->droneLock().removeSemaphore();
    if (h->droneManagerSignal())
        h->droneManagerSignal()->removeSemaphore();
}

// The real launch: a marker script stands in for the program.
TEST_F(SpawnTest, LaunchesTheProgramAsUserOrAsServiceInADrone)
{
    std::ofstream(dir.file("app/zvclient")) << "#!/bin/sh\necho \"$@\" >> " << dir.file("launched") << "\n";
    fs::permissions(dir.file("app/zvclient"), fs::perms::owner_all);
    auto launchedLines = [&](size_t n) {
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        std::vector<std::string> lines;
        while (std::chrono::steady_clock::now() < end) {
            lines.clear();
            std::ifstream in(dir.file("launched"));
            for (std::string line; std::getline(in, line);)
                lines.push_back(line);
            if (lines.size() >= n)
                break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return lines;
    };
    make();
    ASSERT_TRUE(host->spawnSession(details("KEY-U", false)));
    EXPECT_EQ(launchedLines(1), std::vector<std::string>({"-launched-from-pinned user"}));
    make().setDrone(true);
    ASSERT_TRUE(host->spawnSession(details("KEY-S", false)));
    EXPECT_EQ(launchedLines(2),
              std::vector<std::string>({"-launched-from-pinned user", "-launched-from-pinned service"}));
}

TEST_F(SpawnTest, SpawnedSessionIsTheRecordedLiveProcess)
{
    make();
    const std::string self = ASDCustClient::processIdentity();
    const std::string pid = self.substr(0, self.find(':'));
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    ASSERT_EQ(::waitpid(child, nullptr, 0), child);
    const std::pair<std::string, bool> cases[] = {
        {self, true},
        {pid + ":1", false}, // the id now used by a process of another start time
        {std::to_string(child) + self.substr(self.find(':')), false}, // ended
        {"", false},
        {"garbage", false},
    };
    for (const auto& [identity, alive] : cases) {
        settings.writeValue("spawnedSessionUPID", identity);
        EXPECT_EQ(host->hasSpawnedSession(), alive) << identity;
    }
}

} // namespace
