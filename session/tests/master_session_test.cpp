// The master session's register of temporary transfer files and its
// messages to cluster nodes, without an appliance.
#include <gtest/gtest.h>

#include <fstream>

#include "config/CINIFileConfigDB.h"
#include "misc/util/CallDelegator.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMessageRouter.h"
#include "session/AMasterGatewaySessionClient.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/tests/dispatcher_test_util.h"

namespace {

class Master : public AMasterGatewaySessionClient {
public:
    using AMasterGatewaySessionClient::AMasterGatewaySessionClient;

protected:
    void checkAuth(CTCPSocket&) override {}
};

class MasterSession : public ::testing::Test {
protected:
    mrs::CMessageRouter router;
    dsptest::TestCluster cluster{{&router}};
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher};
    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    Master master{"palvero support desk customer", &db, services};

    bool deliver(bool (AMasterGatewaySessionClient::*recipient)(const message_dispatcher::CDispatchedMessage&),
                 const StringMap& values, bool local = true)
    {
        // Router number 1 is this process's; 4096 is the appliance's.
        const mrs::RAddress from = local ? mrs::RAddress(1, 1, 77) : mrs::RAddress(1, 4096, 77);
        const message_dispatcher::CDispatchedMessage message(&dispatcher, "LocalFileTransfer", values, from, from,
                                                             true);
        return (master.*recipient)(message);
    }
    std::vector<std::string> registered() { return db.readList("file", "ft_tempfiles"); }
};

TEST_F(MasterSession, TempFileRegister)
{
    using M = AMasterGatewaySessionClient;
    EXPECT_FALSE(deliver(&M::onTempFileCreated, {{"action", "TempFileCreated"}, {"filename", "/tmp/x"}}, false))
        << "only the local file-transfer service registers files";
    EXPECT_TRUE(registered().empty());
    EXPECT_TRUE(deliver(&M::onTempFileCreated, {{"filename", "/tmp/a"}}));
    EXPECT_TRUE(deliver(&M::onTempFileCreated, {{"filename", "/tmp/b"}}));
    EXPECT_TRUE(deliver(&M::onTempFileCreated, {{"filename", "/tmp/a"}}));
    EXPECT_TRUE(deliver(&M::onTempFileCreated, {}));
    EXPECT_EQ(registered(), (std::vector<std::string>{"/tmp/a", "/tmp/b", "/tmp/a", ""}));
    EXPECT_FALSE(deliver(&M::onTempFileDeleted, {{"filename", "/tmp/a"}}, false));
    EXPECT_TRUE(deliver(&M::onTempFileDeleted, {{"filename", "/tmp/a"}}));
    EXPECT_EQ(registered(), (std::vector<std::string>{"/tmp/b", ""}));
    EXPECT_TRUE(deliver(&M::onTempFileDeleted, {{"filename", "/tmp/not-there"}}));
    EXPECT_EQ(registered(), (std::vector<std::string>{"/tmp/b", ""}));
}

TEST_F(MasterSession, RemoveTempTransferFiles)
{
    AMasterGatewaySessionClient::removeTempTransferFiles(db);  // no register: nothing but the section
    EXPECT_FALSE(db.hasKeys("ft_tempfiles"));

    const std::string a = dir.file("part-a"), b = dir.file("part-b"), missing = dir.file("never-made");
    std::ofstream(a) << "a";
    std::ofstream(b) << "b";
    db.writeList("file", {a, missing, b}, "ft_tempfiles");
    LogCapture log({{BC_GWS, BL_ERROR}});
    AMasterGatewaySessionClient::removeTempTransferFiles(db);
    EXPECT_EQ(log.count(BC_GWS, BL_ERROR, "error removing temp transfer file: '" + missing + "' -- "), 1u);
    EXPECT_EQ(log.count(BC_GWS, BL_ERROR, "error removing temp transfer file"), 1u);
    EXPECT_FALSE(std::ifstream(a).good());
    EXPECT_FALSE(std::ifstream(b).good());
    EXPECT_TRUE(db.readList("file", "ft_tempfiles").empty());
    EXPECT_FALSE(db.hasKeys("ft_tempfiles"));
}

TEST_F(MasterSession, NodeWithoutASessionIsRefused)
{
    LogCapture log({{BC_GWS, BL_ERROR}});
    EXPECT_FALSE(master.sendMessageToNode(7, "Director", {{"action", "X"}}, 100));
    StringMap request{{"action", "X"}};
    std::string service;
    StringMap reply;
    EXPECT_FALSE(master.sendMessageToNodeBrainAndWaitForResponse(7, "Director", request, service, reply, 100, true));
    EXPECT_EQ(log.count(BC_GWS, BL_ERROR, "cluster node send failed -- gws was null"), 2u);
}

}  // namespace

// The session's call delegator is the dispatcher's default one, whichever
// that is at the time.
TEST_F(MasterSession, CallDelegatorIsTheDispatchersDefault)
{
    EXPECT_EQ(master.getCallDelegator(), nullptr);
    DirectCallDelegator direct;
    dispatcher.setDefaultCallDelegator(&direct, false);
    EXPECT_EQ(master.getCallDelegator(), &direct);
    dispatcher.setDefaultCallDelegator(nullptr, false);
    EXPECT_EQ(master.getCallDelegator(), nullptr);
}
