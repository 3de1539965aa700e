// The pinned client host of this headless program: the main thread's run
// context and its main loop.
#pragma once

#include "pinned_client/ASDPinnedCustClient.h"

class AConfigDB;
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

    // exec(1000) cycles with the housekeeping before each, until the queue
    // stops. SIGTERM and SIGINT end it through terminateProcess.
    void runMainLoop() override;

    // The installation's "control start" (the program's folder), detached
    // through the shell, with NO_SESSION_RESUME=1 and the service name in
    // ZV_PINNED_SERVICE for it and every later child.
    void startPinnedClient(bool asService) override;

    // The tree below `from` without a shell, each file beside its target
    // and renamed into place; "tmp/", logs, the three settings files and
    // settings lock files stay the installation's own.
    bool installUnpackedFiles(const std::string& from, const std::string& to) override;

    AConfigDB& pinnedSettings() { return pinnedSettings_; }

protected:
    ev::Context* createEventContext() override;
    bool clearsInstanceIdOnSpawn() override { return false; }

private:
    ev::RunnableContext& context_;
};
