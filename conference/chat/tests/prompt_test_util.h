/*
 * Sets up a joined conference in one process and feeds it messages as if a server had sent them.
 * join() wires the dispatcher to the main loop, builds the conference on that loop and adds two
 * members. After that each message goes through feed(), which runs the loop before it returns, so
 * a test can check the result at once. leave() undoes the wiring and must come after join().
 */
#pragma once
// A joined conference (members 20 and 21, representatives) whose dispatcher
// knows this process's router, number 1, as local: what the prompt model
// needs to tell its own timeouts from anyone else's.
#include <memory>
#include <string>

#include "conference/tests/conference_test_util.h"
#include "session/IMessageRouterCluster.h"

namespace prompttest {

class LocalRouterOnly : public mrs::IMessageRouterCluster {
public:
    bool isLocalAddress(const mrs::RAddress& address) override { return address.routerID == 1; }
    // No mailbox is ever made, so this cluster only answers whether an address is local.
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress&) override { return nullptr; }
};

inline StringMap timeoutMessage(int32_t modelId, int64_t item, int64_t element)
{
    return {{"action", "ShowPromptTimeout"}, {"gskey", conftest::kGskey}, {"modelId", std::to_string(modelId)},
            {"itemNumber", std::to_string(item)}, {"defaultIndex", std::to_string(element)}};
}

struct PromptProcess {
    void join()
    {
        master.identify(conftest::kGskey, conftest::kOwnNumber);
        // Set before the conference exists, so that what the dispatcher hands on by default runs
        // on mainLoop and waits for settle().
        dispatcher.setDefaultCallDelegator(mainLoop.callDelegator(), false);
        context = std::make_unique<CGenericConference>(&mainLoop, &master, nullptr);
        const StringMap join{{"action", "GotConferenceMembership"}, {"ckey", conftest::kKey},
                             {"gskey", conftest::kGskey}, {"conferenceType", "support_desk:sdcust"},
                             {"gstype", "sdcust"}, {"public_name", "Customer"}};
        // The constructor runs inside the loop, so conference stays null until settle() below has
        // run the deferred call.
        mainLoop.callDelegator()->defer([this, join] {
            conference = std::make_unique<JoinedConference>(&context->getServerContext(), join, false);
        });
        settle();
        feed("Director", {{"action", "ConferenceMembersAdded"}, {"ckey", conftest::kKey}, {"memberCount", "2"},
                          {"member0", conftest::memberEntry("20", "rep")},
                          {"member1", conftest::memberEntry("21", "rep")}});
    }
    void leave()
    {
        // The conference was built on a pointer to the context's server context, so it goes first.
        conference.reset();
        context.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }
    void settle()
    {
        // One pass may queue work for the next, so several are made; a longer chain of deferred
        // calls would need more.
        for (int i = 0; i < 8; ++i)
            mainLoop.processEvents(1000);
    }
    // A representative's message comes from the appliance's router.
    void feed(const std::string& service, const StringMap& values, const mrs::RAddress& from = mrs::RAddress(1, 4096, 16))
    {
        dispatcher.feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            &dispatcher, service, values, from, mrs::RAddress(1, 2, 0), true));
        settle();
    }
    void director(const StringMap& values) { feed("Director", values); }

    // Members are destroyed in reverse order: conference before context, and both before the loop,
    // master and dispatcher they use.
    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    LocalRouterOnly cluster;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher};
    conftest::RecordingMaster master{&db, services};
    ev::RunnableContext mainLoop;
    std::unique_ptr<CGenericConference> context;
    std::unique_ptr<JoinedConference> conference;
};

}  // namespace prompttest
