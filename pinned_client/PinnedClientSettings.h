// The pinned client's two stores: the client settings store (shared with the
// customer client; it holds the deploy-time information) and the pinned
// settings store (section "Pinned"). Neither is owned.
#pragma once

#include "config/AConfigDB.h"
#include "objectmodel/wire/DeployRecords.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <string>


namespace pinned {

class PinnedClientSettings {
public:
    // Bit 0 of parseDeployTimeInfo's flags: the empty text is no information.
    static constexpr int kEmptyIsNone = 1;

    PinnedClientSettings(AConfigDB* clientSettings, AConfigDB* pinnedSettings)
        : clientSettings_(clientSettings)
        , pinnedSettings_(pinnedSettings)
    {
    }
    virtual ~PinnedClientSettings() {}

    AConfigDB* getConfigDB() const { return pinnedSettings_; }
    AConfigDB* getClientConfigDB() const { return clientSettings_; }

    // Removes every pinned setting, the reconnect schedulers' sections first.
    // The client store (and its deploy-time information) stays.
    void resetPinnedSettings();

    // "deployTimeInfo" of section "MassDeploySettings" in the client store;
    // nothing stored gives a record with every attribute unset. Throws
    // dato::ar::UnarchiveError for an unreadable archive.
    wire::PinnedClientDeployTimeInfo getDeployTimeInfo() const;
    static void parseDeployTimeInfo(const std::string& text, wire::PinnedClientDeployTimeInfo& record, int flags);
    void clearDeployTimeInfo();

    // "is_service" ("1" or "0"), "locale_code" and
    // "last_version_that_pulled_RDF" of the pinned store.
    void setIsService(bool isService) { pinnedSettings_->writeValue("is_service", isService ? "1" : "0"); }
    void setLocaleCode(const std::string& code) { pinnedSettings_->writeValue("locale_code", code); }
    void setLastVersionThatPulledRDF(const std::string& version)
    {
        pinnedSettings_->writeValue("last_version_that_pulled_RDF", version);
    }

    // "force_listening_port" of the pinned store, the passive listener's
    // port that the connection policy prefers.
    void setForceListeningPort(int port) { pinnedSettings_->writeValue("force_listening_port", std::to_string(port)); }

    // Stores "scoped_system_id" once per run: the identity of the machine
    // scope when "is_service" is above 0, else of the user scope. Failures
    // are logged, never thrown. `source` stands in for the site identity.
    void storeScopedSystemId(const std::function<nlohmann::json(int)>& source = {});
    // The stored identity; throws std::runtime_error when none is stored and
    // nlohmann's parse error for a damaged one.
    nlohmann::json getScopedSystemId() const;

private:
    AConfigDB* clientSettings_;
    AConfigDB* pinnedSettings_;
};

} // namespace pinned
