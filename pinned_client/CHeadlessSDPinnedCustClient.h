// The pinned client host of this headless program: the main thread's run
// context and its main loop.
#pragma once

#include "pinned_client/ASDPinnedCustClient.h"

class AConfigDB;
class CCmdLineArgs;
class COmniraConnectionFactory;
namespace ev {
class RunnableContext;
}

class CHeadlessSDPinnedCustClient : public ASDPinnedCustClient {
public:
    CHeadlessSDPinnedCustClient(ev::RunnableContext& context, ASDCustClient& client, AConfigDB& settings,
                                AConfigDB& pinnedSettings, COmniraConnectionFactory& factory);
    ~CHeadlessSDPinnedCustClient() override;
    CHeadlessSDPinnedCustClient(const CHeadlessSDPinnedCustClient&) = delete;
    CHeadlessSDPinnedCustClient& operator=(const CHeadlessSDPinnedCustClient&) = delete;

    // The mass-deployment options. Sets status to 70 when an option that
    // takes a value has none; false then.
    bool handleMassDeployArgs(const CCmdLineArgs& args, int& status) override;
    // Until the verbs are built: "drone" and "nomulti" set their flags and
    // run main; any other verb ends with status 1.
    int handleArgs(const std::vector<std::string>& args) override;
    void pinCleanup(bool kill) override;

    // exec(1000) cycles with the housekeeping before each, until the queue
    // stops.
    void runMainLoop() override;

    AConfigDB& pinnedSettings() { return pinnedSettings_; }

protected:
    ev::Context* createEventContext() override;
    bool clearsInstanceIdOnSpawn() override { return false; }

private:
    ev::RunnableContext& context_;
};
