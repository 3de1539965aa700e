#pragma once
// A customer client in process, logged in to a test appliance of the
// fixture's own, with or without a user-interface layer; the fixture runs
// the client's main loop until what a test waits for is seen. The test's
// target defines ZV_PYTHON and ZV_APPLIANCE.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/ASDCustClient.h"
#include "client/CSDCustGatewaySessionClient.h"
#include "conference/CGenericConference.h"
#include "config/CINIFileConfigDB.h"
#include "connection/COmniraConnectionFactory.h"
#include "connection/tests/test_site.h"
#include "misc/util/CCmdLineArgs.h"
#include "misc/util/CEnvironment.h"
#include "misc/util/clocks.h"
#include "misc/util/ev.h"
#include "misc/util/tests/temp_dir.h"
#include "session/AGatewaySessionClient.h"
#include "testing/appliance/tests/cpp/appliance_process.h"

namespace uitest {

class TestUI : public ISDCustClientUI {};

class LoggedInClient : public CHeadlessSDCustClient {
public:
    LoggedInClient(ev::RunnableContext& context, const CCmdLineArgs& args, AConfigDB& settings,
                   COmniraConnectionFactory& factory, bool withUI)
        : CHeadlessSDCustClient(context, args, settings, factory)
        , withUI_(withUI)
    {
    }
    ~LoggedInClient() override { destroySessionObjects(); }
    ISDCustClientUI* getUserInterface() const override { return withUI_ ? &ui_ : nullptr; }

    // One connection and handshake; the reason when it failed.
    std::string connect()
    {
        createSessionObjects();
        std::string reason;
        bool refused = false;
        return login(reason, refused) ? std::string() : reason;
    }
    std::string sessionNumber() const { return session_->getSessionNumber(); }
    CSDCustGatewaySessionClient& session() { return *session_; }

private:
    bool withUI_;
    mutable TestUI ui_;
};

class UIClientOnAppliance : public ::testing::Test {
protected:
    static constexpr const char* kKey = "SessionKey-UI1";
    static constexpr int64_t kPatienceMs = 30000;

    void SetUp() override
    {
        CEnvironment::SetSiteValue("PRODUCT", "palvero");
        ASSERT_TRUE(appliance.start({"--workdir", applianceDir.path(), "--session-key", kKey, "--lifetime", "300"}))
            << appliance.output();
        peers::installTestSite(settingsDir, appliance.der());
        CEnvironment::SetSiteValue("HOSTS", "localhost:" + std::to_string(appliance.port()));
        ASSERT_TRUE(AGatewaySessionClient::storeProtectedValue(settings, "sessionKey", kKey));
    }
    void TearDown() override
    {
        client.reset();
        appliance.stop();
        peers::clearTestSite();
        CEnvironment::SetSiteValue("HOSTS", "");
    }

    // Logs a client in (with a user interface unless told otherwise) and
    // runs its loop until it has joined the appliance's conference.
    bool login(bool withUI = true)
    {
        client = std::make_unique<LoggedInClient>(context, args, settings, factory, withUI);
        // What a client with a chat window reports; the headless one reports none.
        client->setCapability("send_chat", "3");
        client->setCapability("receive_chat", "3");
        client->setCapability("receive_prompts", "3");
        const std::string failed = client->connect();
        EXPECT_EQ(failed, "");
        if (!failed.empty())
            return false;
        return pumpUntil([&] {
            return client->getConference() != nullptr && client->getConference()->getJoinedConference() != nullptr;
        });
    }

    // Runs the client's loop until the condition holds; false when it did
    // not within the (generous) patience.
    bool pumpUntil(const std::function<bool()>& done)
    {
        const int64_t until = clocks::monotonicMs() + kPatienceMs;
        while (!done()) {
            if (clocks::monotonicMs() > until)
                return false;
            context.exec(20);
        }
        return true;
    }

    // One control command (members without braces); its answer line, which
    // must be "ok". The client's loop runs while the appliance answers, so
    // a command that waits for the client sees it.
    std::string command(const std::string& members)
    {
        const int id = ++lastId;
        appliance.child().send("{\"id\": " + std::to_string(id) + ", " + members + "}\n");
        const std::string pattern = "(\\{\"id\": " + std::to_string(id) + ", [^\\n]*)\\n";
        std::string answer;
        pumpUntil([&] {
            answer = appliance.child().waitFor(pattern, 10);
            return !answer.empty();
        });
        EXPECT_NE(answer.find("\"ok\": true"), std::string::npos) << members << " -> " << answer;
        return answer;
    }

    // A connected representative of the conference who may send and receive chat.
    void addRepresentative(const std::string& number)
    {
        command("\"cmd\": \"conference_member\", \"op\": \"add\", \"gsnumber\": \"" + number +
                "\", \"gstype\": \"rep\", \"values\": {\"cap_send_chat\": \"3\", \"cap_receive_chat\": \"3\"}");
    }

    zvtest::TempDir applianceDir{"zv-ui-appl"};
    zvtest::TempDir settingsDir{"zv-ui-settings"};
    appliancetest::ApplianceProcess appliance;
    ev::RunnableContext context;
    CCmdLineArgs args{std::vector<std::string>{"zvclient"}};
    CINIFileConfigDB settings{settingsDir.file("settings-ui.ini"), "", 0};
    CINIFileConfigDB proxySettings{settingsDir.file("proxy-settings-ui.ini"), "", 0};
    COmniraConnectionFactory factory{&proxySettings, nullptr, 110};
    std::unique_ptr<LoggedInClient> client;
    int lastId = 0;
};

}  // namespace uitest
