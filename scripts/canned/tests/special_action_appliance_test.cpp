// The factory over a session logged into the test appliance: the custom
// actions arrive in chunks ("chunked_reply") and are merged into the tree;
// a reply under another key and no reply at all leave an empty cache, and
// no build asks again.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "config/CINIFileConfigDB.h"
#include "connection/AProxy.h"
#include "connection/ConnectJobs.h"
#include "misc/util/clocks.h"
#include "misc/util/tests/exception_text.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/CMailbox.h"
#include "router/CMessageRouter.h"
#include "scripts/canned/SpecialActionFactory.h"
#include "session/CDispatcher.h"
#include "session/CGatewaySessionServices.h"
#include "session/IMessageRouterCluster.h"
#include "session/tests/session_test_util.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

using nlohmann::json;

namespace {

class OneNodeCluster : public mrs::IMessageRouterCluster {
public:
    AGatewaySessionClient* session = nullptr;
    bool isLocalAddress(const mrs::RAddress& address) override
    {
        return address.routerID == 1 || (session != nullptr && session->getRouter().isLocalAddress(address));
    }
    std::shared_ptr<mrs::CMailbox> createMailboxForAddress(const mrs::RAddress& address) override
    {
        if (session == nullptr || address.nodeID != session->getRouter().getNodeID())
            return nullptr;
        return session->getRouter().createMailbox();
    }
};

// The appliance's control socket: one JSON line out, one back, bounded.
class ControlSocket {
public:
    ~ControlSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    bool open(const std::string& path)
    {
        sockaddr_un address{};
        if (path.empty() || path.size() >= sizeof address.sun_path)
            return false;
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        address.sun_family = AF_UNIX;
        path.copy(address.sun_path, path.size());
        return fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    }
    std::string ask(const std::string& line, int timeoutMs)
    {
        const std::string out = line + "\n";
        if (fd_ < 0 || ::send(fd_, out.data(), out.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(out.size()))
            return std::string();
        const int64_t until = clocks::monotonicMs() + timeoutMs;
        for (;;) {
            const size_t lf = pending_.find('\n');
            if (lf != std::string::npos) {
                std::string answer = pending_.substr(0, lf);
                pending_.erase(0, lf + 1);
                return answer;
            }
            const int64_t left = until - clocks::monotonicMs();
            pollfd p{fd_, POLLIN, 0};
            if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0)
                return std::string();
            char buffer[65536];
            const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
            if (n <= 0)
                return std::string();
            pending_.append(buffer, static_cast<size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string pending_;
};

class ApplianceFactory : public SpecialActionFactoryBase {
public:
    ApplianceFactory()
    {
        specialActionTreeCreated.connect(&receiver_, [this](const Tree& tree) {
            std::lock_guard<std::mutex> hold(lock_);
            trees_.push_back(tree);
        });
    }
    ~ApplianceFactory() override
    {
        stopTreeBuilder();
        receiver_.disconnect_all();
    }
    std::vector<Tree> trees()
    {
        std::lock_guard<std::mutex> hold(lock_);
        return trees_;
    }
    std::unique_ptr<SpecialActionInfoCategory> createBuiltinTree(const SpecialActionTreeOptions&,
                                                                 const std::set<int>&) override
    {
        auto root = std::make_unique<SpecialActionInfoCategory>();
        auto task = std::make_unique<SpecialActionInfoTask>();
        task->id = "builtin1";
        root->appendChild(std::move(task));
        return root;
    }
    std::unique_ptr<SpecialActionWorker> createBuiltinWorker(const std::string&) override { return nullptr; }
    std::unique_ptr<SpecialActionWorker> createCustomWorker(const CustomSpecialActionInfoTask&) override
    {
        return nullptr;
    }
    bool isCustomTaskAllowed(const CustomSpecialActionInfoTask& task) override { return task.id != "refused"; }

private:
    sigslot::has_slots<> receiver_;
    std::mutex lock_;
    std::vector<Tree> trees_;
};

// The custom actions the appliance holds: enough of them to need many chunks.
std::string customActionsText(size_t count)
{
    SpecialActionInfoCategory root;
    auto group = std::make_unique<SpecialActionInfoCategory>("Maintenance");
    for (size_t i = 0; i < count; ++i) {
        auto task = std::make_unique<CustomSpecialActionInfoTask>();
        task->id = "c" + std::to_string(i);
        task->name = "Task " + std::to_string(i);
        task->cmd = "/usr/bin/true " + std::to_string(i);
        group->appendChild(std::move(task));
    }
    auto refused = std::make_unique<CustomSpecialActionInfoTask>();
    refused->id = "refused";
    group->appendChild(std::move(refused));
    root.appendChild(std::move(group));
    return SpecialActionInfoBase::toString(root);
}

class SAAppliance : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(appliance.start({"--workdir", dir.path(), "--session-key", "SESSIONKEY1", "--lifetime", "600"}))
            << appliance.output();
        const std::string first = appliance.output().substr(0, appliance.output().find('\n'));
        ASSERT_TRUE(control.open(appliancetest::field(first, "control"))) << first;
        master = std::make_unique<sessiontest::TestMaster>(&db, services);
        master->setCluster(&cluster);
        cluster.session = master.get();
        const net::ProxySpec direct(net::ProxySpec::kDirect, net::HostPortPair());
        ApplianceConnectJob job(new net::ProxyConnectJob(direct, net::HostPortPair("localhost", appliance.port())));
        job.selectApplication = true;
        job.applicationName = "palvero support desk customer";
        ASSERT_EQ(job.Connect(10000, nullptr), 0);
        ASSERT_EQ(zvtest::exceptionText([&] { master->handshake(std::move(job.socket), {}); }), "<no exception>");
    }
    void TearDown() override
    {
        factory.reset();
        master.reset();
        appliance.stop();
    }

    json command(json request, int timeoutMs = 60000)
    {
        request["id"] = ++lastId;
        const std::string line = control.ask(request.dump(), timeoutMs + 10000);
        json answer = json::parse(line.empty() ? "{}" : line, nullptr, false);
        EXPECT_EQ(answer.is_object() && answer.value("ok", false), true) << request.dump() << " -> "
                                                                          << line.substr(0, 300);
        return answer.is_object() ? answer : json::object();
    }
    size_t requests()
    {
        return command({{"cmd", "events"}, {"event", "chunked_request"}}).value("events", json::array()).size();
    }
    void rule(json extra)
    {
        extra["cmd"] = "chunked_reply";
        extra["service"] = "SDSpecialActions";
        extra["action"] = "EnumCustomSpecialActions";
        command(extra);
    }
    // One build to its end; the tree it emitted.
    SpecialActionFactoryBase::Tree build()
    {
        const size_t before = factory->trees().size();
        factory->startCreateSpecialActionsTree(*master, SpecialActionTreeOptions());
        EXPECT_TRUE(factory->waitForBuilder(-1));
        const auto all = factory->trees();
        return all.size() > before ? all.back() : nullptr;
    }
    void failedFetch(const json& ruleExtra, int timeoutMs,
                     const char* line = "fetchCustomSpecialActions: failed to receive response");

    tlstest::TempDir dir;
    appliancetest::ApplianceProcess appliance;
    ControlSocket control;
    int lastId = 0;
    zvtest::TempDir settingsDir;
    CINIFileConfigDB db{settingsDir.file("settings.ini")};
    OneNodeCluster cluster;
    message_dispatcher::CDispatcher dispatcher{&cluster};
    gws::CGatewaySessionServices services{dispatcher, &cluster};
    std::unique_ptr<sessiontest::TestMaster> master;
    std::unique_ptr<ApplianceFactory> factory = std::make_unique<ApplianceFactory>();
};

}  // namespace

TEST_F(SAAppliance, CustomActionsArriveInChunksAndAreMergedOnce)
{
    rule({{"values", {{"actions", customActionsText(300)}}}, {"chunk_bytes", 512}});
    const SpecialActionFactoryBase::Tree tree = build();
    ASSERT_NE(tree, nullptr);
    const json sent = command({{"cmd", "wait"}, {"event", "chunked_sent"}, {"timeout_ms", 10000}}).value("match", json());
    EXPECT_GT(sent.value("chunks", 0), 2) << sent.dump();
    const json asked = command({{"cmd", "wait"}, {"event", "chunked_request"}, {"timeout_ms", 10000}})
                           .value("match", json());
    EXPECT_EQ(asked["values"].value("gskey", ""), master->getSessionKey());
    EXPECT_FALSE(asked["values"].value("responseAddress", "").empty());

    // Built-in first? No: the custom category leads, then a separator.
    ASSERT_EQ(tree->getChildren().size(), 3u);
    auto* custom = dynamic_cast<SpecialActionInfoCategory*>(tree->getChildren()[0].get());
    ASSERT_NE(custom, nullptr);
    EXPECT_EQ(custom->getName(), "Custom Actions");
    EXPECT_NE(dynamic_cast<SpecialActionInfoSeparator*>(tree->getChildren()[1].get()), nullptr);
    ASSERT_EQ(custom->getChildren().size(), 1u);
    auto* group = dynamic_cast<SpecialActionInfoCategory*>(custom->getChildren()[0].get());
    ASSERT_NE(group, nullptr);
    ASSERT_EQ(group->getChildren().size(), 300u) << "the refused task is pruned";
    for (size_t i = 0; i < 300; ++i)
        ASSERT_EQ(dynamic_cast<CustomSpecialActionInfoTask&>(*group->getChildren()[i]).id, "cstm-c" + std::to_string(i));
    EXPECT_NE(tree->findTaskById("builtin1"), nullptr);
    auto task = factory->findCustomSpecialActionInfoTaskById("c299");
    ASSERT_NE(task, nullptr);
    EXPECT_EQ(task->cmd, "/usr/bin/true 299");

    // A second build asks nothing.
    ASSERT_NE(build(), nullptr);
    EXPECT_EQ(requests(), 1u);
}

// A fetch that gets no usable answer: the WARNING line, an empty cache,
// built-in items only, and no second request.
void SAAppliance::failedFetch(const json& ruleExtra, int timeoutMs, const char* line)
{
    factory->setFetchTimeoutMs(timeoutMs);
    rule(ruleExtra);
    LogCapture log({{BC_SA, BL_WARNING}});
    const SpecialActionFactoryBase::Tree tree = build();
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(SpecialActionInfoBase::toString(*tree),
              SpecialActionInfoBase::toString(*factory->createBuiltinTree({}, {})));
    ASSERT_NE(factory->customSpecialActions(), nullptr);
    EXPECT_TRUE(factory->customSpecialActions()->getChildren().empty());
    EXPECT_EQ(log.count(BC_SA, BL_WARNING, line), 1u) << log.text();
    ASSERT_NE(build(), nullptr);
    EXPECT_EQ(requests(), 1u) << "a failed fetch is not tried again";
}

TEST_F(SAAppliance, AReplyUnderAnotherKeyLeavesAnEmptyCache)
{
    failedFetch({{"values", {{"actions", customActionsText(3)}}}, {"gskey", "NOT-THE-SESSION"}},
                SpecialActionFactoryBase::kFetchTimeoutMs);
}

TEST_F(SAAppliance, NoReplyLeavesAnEmptyCache)
{
    // The wait is the fetch's own time-out, shortened: no answer ever comes.
    failedFetch({{"values", {{"actions", customActionsText(3)}}}, {"silent", true}}, 1000);
}

TEST_F(SAAppliance, ATaskInPlaceOfTheCategoryLeavesAnEmptyCache)
{
    failedFetch({{"values", {{"actions", "_t=ct;id=lonely;cmd=x"}}}}, SpecialActionFactoryBase::kFetchTimeoutMs,
                "fetchCustomSpecialActions deserialized returned wrong type or failed");
}
