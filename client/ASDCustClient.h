// The customer client. This build carries its process-level part only: it
// stores the key information it is given; the session itself is not built.
#pragma once

#include "misc/util/escaped_map.h"

#include <string>

class AConfigDB;
class CCmdLineArgs;
class COmniraConnectionFactory;
namespace ev {
class RunnableContext;
}

class ASDCustClient {
public:
    ASDCustClient(ev::RunnableContext& context, const CCmdLineArgs& args, AConfigDB& settings,
                  COmniraConnectionFactory& factory);
    virtual ~ASDCustClient();
    ASDCustClient(const ASDCustClient&) = delete;
    ASDCustClient& operator=(const ASDCustClient&) = delete;

    // Key information: a bare session key, or an escaped map with
    // "sessionKey" and optionally "sessionKeyType", "elevationMode" and
    // "quietUi". Stores them in the settings; false when no key was found.
    // Without storeSessionKey the session key itself is not written (a
    // caller that keeps it protected elsewhere).
    bool applyKeyInfo(const std::string& keyInfo, bool storeSessionKey = true);
    // The fields of key information, as applyKeyInfo reads them.
    static StringMap parseKeyInfo(const std::string& keyInfo);
    // Handles the run modes or runs the session; the process exit status.
    virtual int run();

    AConfigDB& getSettingsStore() { return settings_; }

protected:
    ev::RunnableContext& context_;
    const CCmdLineArgs& args_;
    AConfigDB& settings_;
    COmniraConnectionFactory& factory_;
};

class CHeadlessSDCustClient : public ASDCustClient {
public:
    using ASDCustClient::ASDCustClient;
    ~CHeadlessSDCustClient() override;
};

// A secret as it may appear in a log line: its length, never its text.
std::string redactSecret(const std::string& secret);

// Key information given on the command line: "-" reads standard input, and
// "@path" reads a regular file of this user that nobody else can read or
// write (mode 0600 or tighter), so the key need not appear in the process
// list. Any other text is the key information itself. Throws
// std::runtime_error "readKeyInfoArgument -- <detail>".
std::string readKeyInfoArgument(const std::string& argument);
