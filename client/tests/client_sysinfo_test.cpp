// The client's system-information manager follows its conference: one per
// join, the old one gone before the next is made and before the session, a
// grant that names the manager's address and lasts as long as the
// conference and the member; and what ending a process counts as this
// program's own.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "client/ASDCustClient.h"
#include "conference/CGenericConference.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/RAddress.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "sysinfo/SIManager.h"
#include "sysinfo/SIProcesses.h"

extern char** environ;

namespace {

std::vector<std::string> gTrail;

// An empty tree that says when it is made and when it goes.
class TracedProvider : public sysinfo::ASIProvider {
public:
    explicit TracedProvider(sysinfo::SIReplySink& sink)
        : ASIProvider(&sink)
        , key_(sink.conferenceKeyText())
    {
        gTrail.push_back("make " + key_);
    }
    ~TracedProvider() override { gTrail.push_back("drop " + key_); }

private:
    std::string key_;
};

class InProcessClient : public CHeadlessSDCustClient {
public:
    using CHeadlessSDCustClient::CHeadlessSDCustClient;
    ~InProcessClient() override { destroySessionObjects(); }
    void start()
    {
        createSessionObjects();
        recreateConference();
    }
    void feed(const StringMap& values)
    {
        dispatcher_->feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            dispatcher_.get(), "Director", values, mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
        for (int i = 0; i < 8; ++i)
            context_.processEvents(1000);
    }
    void join(const std::string& ckey)
    {
        feed({{"action", "GotConferenceMembership"}, {"gskey", ""}, {"ckey", ckey}, {"gstype", "sdcust"},
              {"conferenceType", "support_desk:sdcust"}});
    }
    // Member 5 listed as a representative that publishes its ping address.
    void addRepresentative(const std::string& ckey)
    {
        feed({{"action", "ConferenceMembersAdded"},
              {"ckey", ckey},
              {"memberCount", "1"},
              {"member0", mapToEscapedString({{"gsnumber", "5"},
                                              {"gstype", "rep"},
                                              {"gsstate", "connected"},
                                              {"values", mapToEscapedString({{"ping_address", "7:8:9"}})}})}});
    }
    void removeRepresentative(const std::string& ckey)
    {
        feed({{"action", "ConferenceMembersRemoved"}, {"ckey", ckey}, {"memberCount", "1"}, {"member0", "5"}});
    }
    void end()
    {
        destroySessionObjects();
        gTrail.push_back("session gone");
    }
    GrantAnswer ask(const std::string& service)
    {
        const GrantProvider* provider = getGrantProviders().find(service);
        if (provider == nullptr)
            return GrantAnswer{false, "", "none"};
        StringMap values{{"service", service}, {"from_gsnumber", "5"}};
        return (*provider)(GrantRequest{service, ClientId(5), nullptr, nullptr, &values});
    }
    sysinfo::CSIManager* manager() const { return siManager_.get(); }
};

class ClientSystemInfo : public ::testing::Test {
protected:
    void SetUp() override
    {
        gTrail.clear();
        sysinfo::CSIManager::setDefaultProviderMaker(
            [](sysinfo::SIReplySink& sink) { return std::make_unique<TracedProvider>(sink); });
    }
    void TearDown() override { sysinfo::CSIManager::setDefaultProviderMaker({}); }

    zvtest::TempDir dir_;
    ev::RunnableContext context_;
    CINIFileConfigDB settings_{dir_.file("settings-si.ini"), "", 0};
    CINIFileConfigDB proxy_{dir_.file("proxy.ini"), "", 0};
    COmniraConnectionFactory factory_{&proxy_, nullptr, 110};
    CCmdLineArgs args_{std::vector<std::string>{"zvclient"}};
};

TEST_F(ClientSystemInfo, EachJoinReplacesTheManagerAndTheGrantNamesItsAddress)
{
    InProcessClient client(context_, args_, settings_, factory_);
    client.start();
    // Before a join nothing serves the service, and the client does not claim it.
    EXPECT_EQ(client.manager(), nullptr);
    EXPECT_EQ(client.ask("system_info").reason, "none");
    EXPECT_EQ(client.ownMemberValues().at("cap_system_info"), "0");

    client.join("CK1");
    ASSERT_NE(client.manager(), nullptr);
    EXPECT_EQ(client.manager()->conferenceKeyText(), "CK1");
    EXPECT_EQ(client.ownMemberValues().at("cap_system_info"), "3");
    const GrantAnswer granted = client.ask("system_info");
    EXPECT_TRUE(granted.granted) << granted.reason;
    const StringMap info = escapedStringToMap(granted.grantInfo);
    ASSERT_EQ(info.count("server_address"), 1u) << granted.grantInfo;
    EXPECT_EQ(info.at("server_address"), client.manager()->getPingAddress().toString());
    EXPECT_EQ(info.size(), 1u);

    client.join("CK2");
    ASSERT_NE(client.manager(), nullptr);
    EXPECT_EQ(client.manager()->conferenceKeyText(), "CK2");
    client.end();
    EXPECT_EQ(client.manager(), nullptr);
    // The old manager went before the next was made, the last before the session.
    EXPECT_EQ(gTrail, (std::vector<std::string>{"make CK1", "drop CK1", "make CK2", "drop CK2", "session gone"}));
    // Without a manager the grant is refused, not answered with a stale address.
    const GrantAnswer late = client.ask("system_info");
    EXPECT_FALSE(late.granted);
    EXPECT_EQ(late.reason, "the service is not running");
}

// The pinned host as far as the client asks it: the processes of the
// running pinned client.
class StandInPinnedHost : public PinnedHost {
public:
    bool handleMassDeployArgs(const CCmdLineArgs&, int&) override { return true; }
    int handleArgs(const std::vector<std::string>&) override { return 0; }
    void pinCleanup(bool, bool) override {}
    void externalRequestConnect() override {}
    bool requestExternalUninstall(int) override { return false; }
    std::vector<pid_t> pinnedClientProcesses() override { return pids; }
    std::vector<pid_t> pids;
};

// A program started as a child; killed and reaped at the end.
struct Started {
    pid_t pid = -1;
    explicit Started(const std::string& program)
    {
        std::string a0 = program, a1 = "1000";
        char* argv[] = {a0.data(), a1.data(), nullptr};
        if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environ) != 0)
            pid = -1;
    }
    ~Started()
    {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

// Ending a process spares the installation's program (a session is started
// from it; an update may have replaced the file since) and the pinned
// client's processes, once a conference is joined.
TEST_F(ClientSystemInfo, TheInstallationsProgramAndThePinnedClientAreSpared)
{
    sysinfo::setOwnProgram({});
    zvtest::TempDir install;
    const std::string self = sysinfo::ownProgramPath();
    ASSERT_FALSE(self.empty());
    const std::string installed = install.file(self.substr(self.rfind('/') + 1));
    std::filesystem::copy_file("/bin/sleep", installed);
    settings_.writeValue("install_dir", install.path(), "", 1);
    Started fromInstallation(installed), pinnedClient("/bin/sleep");
    ASSERT_GT(fromInstallation.pid, 0);
    ASSERT_GT(pinnedClient.pid, 0);
    StandInPinnedHost pinned;
    pinned.pids = {pinnedClient.pid};
    InProcessClient client(context_, args_, settings_, factory_);
    client.setPinnedClient(&pinned);
    client.start();
    EXPECT_TRUE(sysinfo::mayOfferEndProcess(fromInstallation.pid));
    EXPECT_TRUE(sysinfo::mayOfferEndProcess(pinnedClient.pid));
    client.join("CK1");
    EXPECT_FALSE(sysinfo::mayOfferEndProcess(fromInstallation.pid)) << installed;
    EXPECT_FALSE(sysinfo::mayOfferEndProcess(pinnedClient.pid));
    client.end();
    sysinfo::setOwnProgram({});
}

// The installation's directory counts under any of its names: the
// setting may name it with a trailing "/" or through a link, while the
// process's own path is the resolved one.
TEST_F(ClientSystemInfo, TheInstallationIsKnownUnderAnyOfItsNames)
{
    zvtest::TempDir install, links;
    const std::string self = sysinfo::ownProgramPath();
    ASSERT_FALSE(self.empty());
    const std::string installed = install.file(self.substr(self.rfind('/') + 1));
    std::filesystem::copy_file("/bin/sleep", installed);
    const std::string link = links.file("current");
    std::filesystem::create_directory_symlink(install.path(), link);
    for (const std::string& named : {install.path(), install.path() + "/", link, link + "/"}) {
        SCOPED_TRACE(named);
        sysinfo::setOwnProgram({});
        settings_.writeValue("install_dir", named, "", 1);
        Started fromInstallation(installed);
        ASSERT_GT(fromInstallation.pid, 0);
        InProcessClient client(context_, args_, settings_, factory_);
        client.start();
        client.join("CK1");
        EXPECT_FALSE(sysinfo::mayOfferEndProcess(fromInstallation.pid));
        sysinfo::SIActionResult result;
        EXPECT_FALSE(sysinfo::endProcessHandler("", std::to_string(fromInstallation.pid), result));
        EXPECT_EQ(::waitpid(fromInstallation.pid, nullptr, WNOHANG), 0) << "the installation's program was ended";
        client.end();
    }
    sysinfo::setOwnProgram({});
}

// A grant is the conference's and the member's: member 5 granted in one
// conference is not served in the next one, where it is listed again
// without a grant; nor after it left and came back.
TEST_F(ClientSystemInfo, GrantsFollowTheConferenceAndTheMember)
{
    const std::vector<mrs::RAddress> router5{mrs::RAddress(7, 8, 0)};
    InProcessClient client(context_, args_, settings_, factory_);
    client.start();
    client.join("CK1");
    client.addRepresentative("CK1");
    ASSERT_NE(client.manager(), nullptr);
    EXPECT_TRUE(client.manager()->grantedSenders().empty()) << "not granted yet";
    ASSERT_TRUE(client.ask("system_info").granted);
    EXPECT_EQ(client.manager()->grantedSenders(), router5);

    client.join("CK2");
    client.addRepresentative("CK2");
    ASSERT_NE(client.manager(), nullptr);
    EXPECT_TRUE(client.manager()->grantedSenders().empty()) << "a grant of the earlier conference";

    ASSERT_TRUE(client.ask("system_info").granted);
    EXPECT_EQ(client.manager()->grantedSenders(), router5);
    LogCapture log({{BC_SI, BL_NOTICE}});
    client.removeRepresentative("CK2");
    client.addRepresentative("CK2");
    EXPECT_TRUE(client.manager()->grantedSenders().empty()) << "a grant kept by a removed member";
    EXPECT_TRUE(log.contains("system information serves the routers of 0 granted members")) << log.text();
    EXPECT_FALSE(log.contains("system information serves the routers of 1 granted members")) << log.text();
}

}  // namespace
