// The conference context as the customer client builds it after login: its
// server context over the master session, the application's client object,
// and the membership watcher the server context owns.
#include <gtest/gtest.h>

#include "conference/CGenericConference.h"
#include "conference/ConferenceMembershipWatcher.h"
#include "config/CINIFileConfigDB.h"
#include "misc/util/ev.h"
#include "misc/util/tests/temp_dir.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/ServerContextBase.h"
#include "session/tests/session_test_util.h"

namespace {

TEST(GenericConference, BuildsItsServerContextOverTheMasterSession)
{
    zvtest::TempDir dir;
    CINIFileConfigDB db(dir.file("settings.ini"));
    message_dispatcher::CDispatcher dispatcher(nullptr);
    gws::CGatewaySessionServices services(dispatcher);
    sessiontest::TestMaster master(&db, services);
    ev::RunnableContext mainLoop;
    dispatcher.setDefaultCallDelegator(mainLoop.callDelegator(), false);
    // Never dereferenced here: the conference only hands it on.
    auto* client = reinterpret_cast<ASDCustClient*>(&db);
    {
        CGenericConference conference(&mainLoop, &master, client);
        EXPECT_EQ(conference.getGatewaySessionClient(), &master);
        EXPECT_EQ(conference.getEventLoopContext(), &mainLoop);
        EXPECT_EQ(conference.getApplicationClient(), client);
        ServerContextBase& context = conference.getServerContext();
        EXPECT_EQ(context.getGatewaySessionClient(), &master);
        EXPECT_EQ(context.getApplicationContext(), &conference);
        EXPECT_EQ(context.getApplicationClient(), client);
        EXPECT_EQ(context.getCallDelegator(), mainLoop.callDelegator());
        EXPECT_EQ(context.findByKey(2)->name, "unknown");
    }
    // Without a main loop the context answers with none.
    CGenericConference early(nullptr, &master, nullptr);
    EXPECT_EQ(early.getEventLoopContext(), nullptr);
    EXPECT_EQ(early.getServerContext().getApplicationClient(), nullptr);
    dispatcher.setDefaultCallDelegator(nullptr, false);
}

}  // namespace
