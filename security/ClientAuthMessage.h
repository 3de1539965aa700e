// The customer client's tokens: bound to a member's number and a conference,
// checked against the appliance's "Director" service.
#pragma once

#include "security/AuthMessage.h"
#include "security/DirectorLink.h"

#include <string>

class CClientAuthMessageOptions : public CAuthMessageOptions {
public:
    explicit CClientAuthMessageOptions(const std::string& tag) : CAuthMessageOptions(tag) {}
    ~CClientAuthMessageOptions() override = default;

    void setRequiredGSNumber(const std::string& number) { gsNumber_ = number; }
    void setRequiredConferenceKey(const std::string& key) { conferenceKey_ = key; }
    void addTo(StringMap& message) const override;

    static bool verify(StringMap& message, const security::AuthAddress* from, security::IDirectorLink* client,
                       std::string* memberNumber);
    static std::string getMasterGSNumberForAddress(const security::AuthAddress& from, security::IDirectorLink* client);

private:
    std::string gsNumber_;
    std::string conferenceKey_;
};

class CClientAuthMessageManager : public CAuthMessageManagerBase {
public:
    explicit CClientAuthMessageManager(security::IDirectorLink* client) : client_(client) {}
    ~CClientAuthMessageManager() override = default;

    std::string generate(const std::string& body, const CClientAuthMessageOptions& options);
    // from may be null (not given). body and memberNumber may be null.
    bool verify(const std::string& token, const security::AuthAddress* from, std::string* body,
                std::string* memberNumber);
    // The same for a token that must have been made for the tag: one made
    // for another tag of this manager is refused.
    bool verify(const std::string& token, const std::string& tag, const security::AuthAddress* from,
                std::string* body, std::string* memberNumber);

private:
    security::IDirectorLink* client_;
};

class CClientAuthTokenManager : public CAuthTokenManagerBase {
public:
    explicit CClientAuthTokenManager(CClientAuthMessageManager* manager) : manager_(manager) {}
    ~CClientAuthTokenManager() override = default;
    CClientAuthMessageManager* manager() const { return manager_; }

private:
    CClientAuthMessageManager* manager_;
};
