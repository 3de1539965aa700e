#pragma once
// A conference tests' process for file offers: its dispatcher runs over a
// router of its own, so that a "LocalFileTransfer" service made over that
// router hears this process's requests as local; a session link for the
// service that sends nothing; and a remote operation's Started event.
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "conference/tests/conference_test_util.h"
#include "filetransfer/CFileTransferService.h"
#include "misc/util/clocks.h"
#include "misc/util/escaped_map.h"
#include "router/CMessageRouter.h"
#include "session/CDispatcherFeeder.h"
#include "session/tests/dispatcher_test_util.h"

namespace filetest {

using conftest::kGskey;
using conftest::kKey;
using conftest::kOwnNumber;

class QuietLink : public FileTransferSessionLink {
public:
    std::string ownMemberNumber() override { return kOwnNumber; }
    int64_t serverTime() override { return 1700000000; }
    void sendToBrain(const std::string&, const StringMap&, int, bool) override {}
    void setSessionValue(const std::string&, const std::string&) override {}
};

// A remote operation's Started event as the service announces it.
inline StringMap startedEvent(const std::string& action, const StringMap& info, const std::string& context = "ctx1")
{
    return {{"action", action},
            {"ftsName", "fts"},
            {"ckey", kKey},
            {"context", context},
            {"transferHandle", "7"},
            {"localFullPaths", "/tmp/x"},
            {"remoteFullPath", "x"},
            {"paths", "/tmp/x"},
            {"info", mapToEscapedString(info)}};
}

// The conference tests' process, its dispatcher over a router of its own so
// that the file transfer service hears this process's requests as local.
class FileProcess {
public:
    FileProcess()
    {
        router.setNodeID(7);
        master.identify(kGskey, kOwnNumber);
        dispatcher.setDefaultCallDelegator(mainLoop.callDelegator(), false);
        feeder = std::make_unique<message_dispatcher::CDispatcherFeeder>(&router, &dispatcher, true);
        dispatcher.setPrimaryFeeder(feeder.get());
        context = std::make_unique<CGenericConference>(&mainLoop, &master, nullptr);
    }
    ~FileProcess()
    {
        conference.reset();
        context.reset();
        dispatcher.setPrimaryFeeder(nullptr);
        feeder.reset();
        dispatcher.setDefaultCallDelegator(nullptr, false);
    }
    ServerContextBase* serverContext() { return &context->getServerContext(); }
    void join()
    {
        StringMap message{{"action", "GotConferenceMembership"}, {"ckey", kKey}, {"gskey", kGskey},
                          {"conferenceType", "support_desk:sdcust"}, {"gstype", "sdcust"},
                          {"public_name", "Customer"}, {"private_name", "Customer (private)"}};
        mainLoop.callDelegator()->defer([this, message] {
            conference = std::make_unique<JoinedConference>(serverContext(), message, false);
        });
        mainLoop.processEvents(1000);
    }
    void settle()
    {
        for (int i = 0; i < 8; ++i)
            mainLoop.processEvents(1000);
    }
    void feed(const std::string& service, const StringMap& values)
    {
        dispatcher.feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            &dispatcher, service, values, mrs::RAddress(1, 4096, 16), mrs::RAddress(1, 2, 0), true));
        settle();
    }
    void director(const StringMap& values) { feed("Director", values); }
    // Runs the main loop until done (read each turn) or a minute has gone:
    // processEvents returns as soon as its queue is empty, so answers made
    // on other threads are polled for.
    bool runUntil(const std::function<bool()>& done)
    {
        const int64_t end = clocks::monotonicMs() + 60000;
        while (!done() && clocks::monotonicMs() < end) {
            mainLoop.processEvents(100);
            if (!done())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

    mrs::CMessageRouter router{0};
    dsptest::TestCluster cluster{{&router}};
    zvtest::TempDir dir;
    CINIFileConfigDB db{dir.file("settings.ini")};
    message_dispatcher::CDispatcher dispatcher{&cluster};
    std::unique_ptr<message_dispatcher::CDispatcherFeeder> feeder;
    gws::CGatewaySessionServices services{dispatcher};
    conftest::RecordingMaster master{&db, services};
    ev::RunnableContext mainLoop;
    std::unique_ptr<CGenericConference> context;
    std::unique_ptr<JoinedConference> conference;
};

}  // namespace filetest
