// The "LocalFileTransfer" service over one in-process router with a running
// dispatcher, a second engine as the server it asks, a session link that
// records what goes to the appliance, and a requester that registers for the
// service's events as a transfer operation does.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "filetransfer/CFileTransferService.h"
#include "filetransfer/tests/fake_relay.h"
#include "filetransfer/tests/ft_test_util.h"
#include "misc/util/tests/platform_test_util.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"
#include "session/CDispatcherFeeder.h"
#include "session/CRecipientRegistrar.h"
#include "session/MessageProcessor.h"
#include "session/tests/dispatcher_test_util.h"

namespace ftsvc {

using message_dispatcher::CDispatchedMessage;

// What the service sends towards the appliance.
class FakeLink : public FileTransferSessionLink {
public:
    std::string ownMemberNumber() override { return own; }
    int64_t serverTime() override { return 1700000000; }
    void sendToBrain(const std::string& service, const StringMap& values, int timeoutMs, bool loggable) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        StringMap copy = values;
        copy["(service)"] = service;
        copy["(timeout)"] = std::to_string(timeoutMs);
        copy["(loggable)"] = loggable ? "1" : "0";
        sent.push_back(std::move(copy));
    }
    void setSessionValue(const std::string& key, const std::string& value) override
    {
        std::lock_guard<std::mutex> hold(mutex);
        values[key] = value;
    }
    std::vector<StringMap> events(const std::string& eventId)
    {
        std::lock_guard<std::mutex> hold(mutex);
        std::vector<StringMap> out;
        for (const StringMap& m : sent)
            if (m.at("eventID") == eventId)
                out.push_back(m);
        return out;
    }
    std::mutex mutex;
    std::string own = "5";
    std::vector<StringMap> sent;
    StringMap values;
};

inline std::string get(const StringMap& m, const std::string& key)
{
    const auto it = m.find(key);
    return it == m.end() ? std::string() : it->second;
}

// Sends requests as another component of the process does, and follows
// events on a thread of its own.
class Requester {
public:
    Requester(message_dispatcher::CDispatcher* dispatcher, mrs::CMessageRouter& router)
        : dispatcher_(dispatcher)
        , thread_(dispatcher, "requester")
        , registrar_(dispatcher)
        , box_(router.createMailbox())
    {
        address_ = box_->allocateAddress();
        thread_.start(4194304);
    }
    ~Requester()
    {
        registrar_.unregisterAllRecipients();
        // A delivery posted before the unregistration may still run: the
        // thread ends before the members it writes go.
        thread_.stop();
        thread_.wait(-1);
    }
    const mrs::RAddress& address() const { return address_; }

    void follow(const StringMap& criteria)
    {
        registrar_.registerRecipient(
            [this](const CDispatchedMessage& m) {
                // The service's own requests match the same keys.
                if (isRequest(m.getValue("action")) && !recordRequests)
                    return false;
                std::lock_guard<std::mutex> hold(mutex_);
                events_.push_back(m.getValues());
                if (recordRequests)
                    events_.back()["(loggable)"] = m.isLoggable() ? "1" : "0";
                if (onEvent)
                    onEvent(m.getValues());
                changed_.notify_all();
                return true;
            },
            CFileTransferService::kServiceName, criteria, 0, thread_.getCallDelegator());
    }
    static bool isRequest(const std::string& action)
    {
        static const std::set<std::string> requests{
            "GetDirectoryListing", "DirectoryListingEntriesAcknowledged", "MakeDirectory", "Rename",
            "ShareFilesAnonymously", "DownloadAnonymousFiles", "DownloadFiles", "UploadFiles", "DeleteFiles",
            "AnswerOverwritePrompt", "GetTransferProgress", "CancelTransfer", "CancelAllTransfers"};
        return requests.count(action) != 0;
    }
    // Posts without an answer address (not loggable: requests carry tokens).
    void tell(const StringMap& request)
    {
        dispatcher_->asyncDispatch(CFileTransferService::kServiceName, request, 5000, false);
    }
    // Posts with this requester's address and reads the answer; an empty map
    // when none comes.
    StringMap ask(StringMap request, int waitMs = 30000)
    {
        request["responseAddress"] = address_.toString();
        tell(request);
        return answer(waitMs);
    }
    StringMap answer(int waitMs = 30000)
    {
        mrs::RMailboxMessage frame;
        if (!box_->read(frame, waitMs))
            return {};
        std::string service;
        StringMap values;
        if (!message_dispatcher::parseTextPayload(frame.payload, service, values))
            return {{"(malformed)", frame.payload}};
        return values;
    }
    // Waits until pred holds for the events seen so far (bounded).
    bool waitFor(const std::function<bool(const std::vector<StringMap>&)>& pred, int waitMs = 60000)
    {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(waitMs), [&] { return pred(events_); });
    }
    bool waitForAction(const std::string& action, size_t count = 1, int waitMs = 60000)
    {
        return waitFor([&](const std::vector<StringMap>& all) { return actions(all, action) >= count; }, waitMs);
    }
    static size_t actions(const std::vector<StringMap>& all, const std::string& action)
    {
        size_t n = 0;
        for (const StringMap& m : all)
            n += get(m, "action") == action ? 1 : 0;
        return n;
    }
    std::vector<StringMap> events()
    {
        std::lock_guard<std::mutex> hold(mutex_);
        return events_;
    }
    std::vector<std::string> actionList()
    {
        std::vector<std::string> out;
        for (const StringMap& m : events())
            out.push_back(get(m, "action"));
        return out;
    }
    std::vector<StringMap> withAction(const std::string& action)
    {
        std::vector<StringMap> out;
        for (const StringMap& m : events())
            if (get(m, "action") == action)
                out.push_back(m);
        return out;
    }
    // Requests to the service are kept too (with "(loggable)"); set before follow().
    std::atomic<bool> recordRequests{false};
    // Called on the requester's thread with each event, under its lock.
    std::function<void(const StringMap&)> onEvent;

private:
    message_dispatcher::CDispatcher* dispatcher_;
    message_dispatcher::CMessageProcessingThread thread_;
    message_dispatcher::CRecipientRegistrar registrar_;
    std::shared_ptr<mrs::CMailbox> box_;
    mrs::RAddress address_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<StringMap> events_;
};

// The service, the server it asks and the process's dispatcher.
struct Rig {
    // withRelay: the service's node names a content relay of the test's own.
    explicit Rig(const std::string& name = std::string(), bool withRelay = false)
    {
        env.set("HOME", home.path());
        router.setNodeID(7);
        traffic.setNodeID(8);
        feeder = std::make_unique<message_dispatcher::CDispatcherFeeder>(&router, &dispatcher, true);
        dispatcher.setPrimaryFeeder(feeder.get());
        server = std::make_unique<fttest::TestEngine>(FileTransferService2::routerStreams(router));
        // The server's own prompts (its sender hearing that a file exists
        // here) are not what these tests answer.
        server->promptAnswer = false;
        std::unique_ptr<FileTransferService2::EngineStreams> streams = FileTransferService2::routerStreams(router);
        if (withRelay) {
            relay = std::make_unique<fttest::FakeRelay>(router);
            streams = std::make_unique<fttest::NamedRelay>(router, relay->address().toString());
        }
        service = std::make_unique<CFileTransferService>(name, std::move(streams), &dispatcher, &link);
        service->setDeletedBatchPauseMs(20);
        requester = std::make_unique<Requester>(&dispatcher, router);
    }
    ~Rig()
    {
        requester.reset();
        service.reset();
        server.reset();
        relay.reset();
        feeder.reset();
    }
    // A server token for the tree's root with every right.
    std::string serverToken() { return server->createSecurityToken(true, true, true, {tree.real}, 3600); }
    std::string serverAddress() const { return server->getListenerAddress().toString(); }

    ScopedEnv env;
    zvtest::TempDir home{"zvftsh"};
    fttest::Tree tree;
    zvtest::TempDir local{"zvftsl"};
    std::string localReal = CPath(local.path(), CPath::kFollowLinks, "/").getRealPath(false);
    mrs::CMessageRouter router{0};
    mrs::CMessageRouter traffic{0};
    dsptest::TestCluster cluster{{&router, &traffic}};
    message_dispatcher::CDispatcher dispatcher{&cluster};
    std::unique_ptr<message_dispatcher::CDispatcherFeeder> feeder;
    FakeLink link;
    std::unique_ptr<fttest::TestEngine> server;
    std::unique_ptr<fttest::FakeRelay> relay;
    std::unique_ptr<CFileTransferService> service;
    std::unique_ptr<Requester> requester;
};

}  // namespace ftsvc
