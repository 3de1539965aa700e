// The pinned client. This build keeps only what the program entry calls.
#pragma once

#include "client/ASDCustClient.h"

class AConfigDB;
class CCmdLineArgs;
class COmniraConnectionFactory;
namespace ev {
class RunnableContext;
}

class CHeadlessSDPinnedCustClient : public PinnedHost {
public:
    CHeadlessSDPinnedCustClient(ev::RunnableContext& context, ASDCustClient& client, AConfigDB& settings,
                                AConfigDB& pinnedSettings, COmniraConnectionFactory& factory);
    ~CHeadlessSDPinnedCustClient() override;
    CHeadlessSDPinnedCustClient(const CHeadlessSDPinnedCustClient&) = delete;
    CHeadlessSDPinnedCustClient& operator=(const CHeadlessSDPinnedCustClient&) = delete;

    // The mass-deployment options. Sets status to 70 when an option that
    // takes a value has none; false then.
    bool handleMassDeployArgs(const CCmdLineArgs& args, int& status) override;
    // The pinned verbs are not built yet: each ends with status 1.
    int handleArgs(const std::vector<std::string>& args) override;
    void pinCleanup(bool kill) override;

    AConfigDB& pinnedSettings() { return pinnedSettings_; }

private:
    ev::RunnableContext& context_;
    ASDCustClient& client_;
    AConfigDB& settings_;
    AConfigDB& pinnedSettings_;
    COmniraConnectionFactory& factory_;
};
