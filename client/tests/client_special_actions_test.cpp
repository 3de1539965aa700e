// The client's special-action entries in process: the headless client
// builds and runs nothing; a test-only client with a factory publishes its
// tree at each join and runs, refuses or reports tasks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/ASDCustClient.h"
#include "conference/CGenericConference.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "localisation/CTranslator.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/compressed_string.h"
#include "misc/util/escaped_map.h"
#include "misc/util/ev.h"
#include "misc/util/tests/log_capture.h"
#include "misc/util/tests/temp_dir.h"
#include "router/RAddress.h"
#include "scripts/canned/SpecialActionFactory.h"
#include "security/credentials.h"
#include "session/CDispatchedMessage.h"
#include "session/CDispatcher.h"

namespace {

struct Started {
    std::string id;
    std::shared_ptr<ICredential> credential;
    StringMap arguments;
};

class RecordingWorker : public SpecialActionWorker {
public:
    RecordingWorker(const std::string& id, std::vector<Started>& started, std::string error)
        : SpecialActionWorker(id)
        , started_(started)
        , error_(std::move(error))
    {
    }
    void run(const std::shared_ptr<ICredential>& credential, const StringMap& arguments, std::string& error) override
    {
        started_.push_back({id, credential, arguments});
        error = error_;
    }

private:
    std::vector<Started>& started_;
    std::string error_;
};

class TestFactory : public SpecialActionFactoryBase {
public:
    ~TestFactory() override { stopTreeBuilder(); }
    std::vector<Started> started;
    std::unique_ptr<SpecialActionInfoCategory> createBuiltinTree(const SpecialActionTreeOptions&,
                                                                 const std::set<int>&) override
    {
        auto root = std::make_unique<SpecialActionInfoCategory>();
        auto add = [&](const char* id, bool elevated) {
            auto task = std::make_unique<SpecialActionInfoTask>();
            task->id = id;
            task->name = std::string("Name of ") + id;
            task->elevated = elevated;
            root->appendChild(std::move(task));
        };
        add("plain", false);
        add("root_only", true);
        add("failing", false);
        return root;
    }
    std::unique_ptr<SpecialActionWorker> createBuiltinWorker(const std::string& id) override
    {
        return std::make_unique<RecordingWorker>(id, started, id == "failing" ? "disk full" : "");
    }
    std::unique_ptr<SpecialActionWorker> createCustomWorker(const CustomSpecialActionInfoTask& task) override
    {
        return std::make_unique<RecordingWorker>(task.id, started, "");
    }
    bool isCustomTaskAllowed(const CustomSpecialActionInfoTask&) override { return true; }
};

template <class Base>
class InProcess : public Base {
public:
    using Base::Base;
    ~InProcess() override { this->destroySessionObjects(); }
    void start()
    {
        this->createSessionObjects();
        this->recreateConference();
    }
    void feed(const StringMap& values, const std::string& service)
    {
        this->dispatcher_->feedMessage(std::make_shared<const message_dispatcher::CDispatchedMessage>(
            this->dispatcher_.get(), service, values, mrs::RAddress(1, 1, 0), mrs::RAddress(1, 2, 0), true));
        for (int i = 0; i < 4; ++i)
            this->context_.processEvents(1000);
    }
    void join(const std::string& ckey)
    {
        feed({{"action", "GotConferenceMembership"}, {"gskey", ""}, {"ckey", ckey}, {"gstype", "sdcust"},
              {"conferenceType", "support_desk:sdcust"}},
             "Director");
    }
    void task(const StringMap& values, const std::string& ckey = "CK1")
    {
        StringMap m = values;
        m["action"] = "DoPlatformSpecificTask";
        m["ckey"] = ckey;
        m["gskey"] = "";
        m["from_gsnumber"] = "7";
        feed(m, "SDSpecialActions");
    }
    std::vector<std::pair<std::string, StringMap>> sent;

protected:
    bool sendSpecialActionMessage(const std::string& service, const StringMap& map) override
    {
        sent.emplace_back(service, map);
        return true;
    }
};

class ClientWithFactory : public InProcess<CHeadlessSDCustClient> {
public:
    using InProcess::InProcess;
    ~ClientWithFactory() override { destroySessionObjects(); }
    SpecialActionFactoryBase* getSpecialActionFactory() const override { return &factory; }
    // The join's build to its end, and its tree delivered on this loop.
    void joinAndBuild(const std::string& ckey)
    {
        join(ckey);
        ASSERT_TRUE(factory.waitForBuilder(-1));
        for (int i = 0; i < 4; ++i)
            context_.processEvents(0);
    }
    mutable TestFactory factory;
};

struct Env {
    zvtest::TempDir dir;
    ev::RunnableContext context;
    CINIFileConfigDB settings{dir.file("settings-sa.ini"), "", 0};
    CINIFileConfigDB proxy{dir.file("proxy.ini"), "", 0};
    COmniraConnectionFactory factory{&proxy, nullptr, 110};
    CCmdLineArgs args{std::vector<std::string>{"zvclient"}};
};

std::string credentialText(const std::string& password)
{
    std::string secret = password;
    PasswordCredential credential(SecureField(secret.data(), secret.size()));
    SecureField serial;
    EXPECT_TRUE(ICredential::Serialize(credential, serial));
    SecureField::UnprotectGuard guard(serial);
    return std::string(serial.data(), serial.size());
}

}  // namespace

TEST(ClientSpecialActions, TheHeadlessClientPublishesAndRunsNothing)
{
    Env env;
    InProcess<CHeadlessSDCustClient> client(env.context, env.args, env.settings, env.factory);
    client.start();
    client.join("CK1");
    EXPECT_EQ(client.getSpecialActionFactory(), nullptr);
    LogCapture log(LogCapture::everything());
    client.task({{"task_id", "plain"}, {"arguments", mapToEscapedString({{"credentials", "SECRET-CRED"}})}});
    EXPECT_EQ(client.getSpecialActionTree(), nullptr);
    EXPECT_TRUE(client.sent.empty());
    EXPECT_FALSE(log.contains("SECRET-CRED")) << log.text();
    EXPECT_FALSE(log.contains("No such action task")) << log.text();
}

TEST(ClientSpecialActions, EachJoinPublishesTheTree)
{
    Env env;
    ClientWithFactory client(env.context, env.args, env.settings, env.factory);
    client.factory.setCustomSpecialActions(std::make_shared<SpecialActionInfoCategory>());
    client.start();
    client.joinAndBuild("CK1");
    ASSERT_NE(client.getSpecialActionTree(), nullptr);
    EXPECT_NE(client.getSpecialActionTree()->findTaskById("plain"), nullptr);
    const std::string text = SpecialActionInfoBase::toString(*client.getSpecialActionTree());
    std::vector<StringMap> published;
    for (const auto& [service, map] : client.sent)
        if (service == "LocalService")
            published.push_back(map);
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published.back().at("action"), "__SetOurPublicConferenceMemberValue");
    EXPECT_EQ(published.back().at("variable"), "SpecialActions");
    std::string value;
    ASSERT_TRUE(decompressString(published.back().at("value"), value));
    EXPECT_EQ(value, text);
    const auto first = client.getSpecialActionTree();
    client.joinAndBuild("CK2");
    EXPECT_NE(client.getSpecialActionTree(), first) << "a new tree at each join";
}

TEST(ClientSpecialActions, TaskRequestsWithAFactory)
{
    Env env;
    ClientWithFactory client(env.context, env.args, env.settings, env.factory);
    client.factory.setCustomSpecialActions(std::make_shared<SpecialActionInfoCategory>());
    client.start();
    client.joinAndBuild("CK1");
    ASSERT_NE(client.getSpecialActionTree(), nullptr);
    auto chatBodies = [&] {
        std::vector<std::string> bodies;
        for (const auto& [service, map] : client.sent)
            if (service == "Chat") {
                EXPECT_EQ(map.at("action"), "MessageToConference");
                EXPECT_EQ(map.at("ckey"), "CK1");
                EXPECT_EQ(map.at("filterTo_gsnumbers"), "7");
                EXPECT_EQ(map.at("renderAsStatus"), "1");
                EXPECT_EQ(map.at("statusType"), "4");
                bodies.push_back(unpack_ex_tr(nullptr, map.at("body")));
            }
        client.sent.clear();
        return bodies;
    };

    {
        LogCapture log({{BC_NONE, BL_ERROR}});
        client.task({{"task_id", "nope"}});
        EXPECT_EQ(log.count(BC_NONE, BL_ERROR, "No such action task with id: nope"), 1u) << log.text();
        EXPECT_TRUE(client.factory.started.empty());
    }
    client.task({{"task_id", "root_only"}, {"allow_elevated", "true"}});
    EXPECT_EQ(chatBodies(), (std::vector<std::string>{"The task is not allowed."}));
    EXPECT_TRUE(client.factory.started.empty());
    client.task({{"task_id", "root_only"}, {"allow_elevated", "1"}});
    ASSERT_EQ(client.factory.started.size(), 1u);
    EXPECT_TRUE(chatBodies().empty());

    {
        // A credential for decrypting elsewhere: refused, nothing started.
        LogCapture log({{BC_NONE, BL_ERROR}});
        client.task({{"task_id", "plain"},
                     {"arguments", mapToEscapedString({{"credentials", credentialText("pw1")},
                                                       {"credential_request_id", "r1"}})}});
        EXPECT_EQ(log.count(BC_NONE, BL_ERROR, "Decrypting credentials is unsupported on this platform"), 1u)
            << log.text();
        EXPECT_EQ(client.factory.started.size(), 1u);
    }

    client.task({{"task_id", "plain"},
                 {"arguments", mapToEscapedString({{"credentials", credentialText("pw2")}, {"option_id", "AsUser"},
                                                   {"extra", "e"}})}});
    ASSERT_EQ(client.factory.started.size(), 2u);
    const Started& run = client.factory.started.back();
    EXPECT_EQ(run.id, "plain");
    ASSERT_NE(run.credential, nullptr);
    EXPECT_EQ(run.credential->GetType(), 6u);
    auto* password = dynamic_cast<PasswordCredential*>(run.credential.get());
    ASSERT_NE(password, nullptr);
    {
        SecureField field = password->getSecureField();
        SecureField::UnprotectGuard guard(field);
        EXPECT_EQ(std::string(field.data(), field.size()), "pw2");
    }
    EXPECT_EQ(run.arguments.count("option_id"), 0u);
    EXPECT_EQ(run.arguments.at("extra"), "e");
    // The worker gets the credential, not its serial text.
    EXPECT_EQ(run.arguments.count("credentials") ? run.arguments.at("credentials") : "", "");
    EXPECT_TRUE(chatBodies().empty());

    client.task({{"task_id", "failing"}});
    EXPECT_EQ(chatBodies(), (std::vector<std::string>{"The task (Name of failing) failed to start. (disk full)"}));

    // Another conference's key reaches no recipient.
    client.task({{"task_id", "plain"}}, "OTHER");
    EXPECT_EQ(client.factory.started.size(), 3u);
}
