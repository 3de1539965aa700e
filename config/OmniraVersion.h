// The product version: three texts (version, revision, date). A version
// without a version text holds no value.
#pragma once

#include "misc/util/escaped_map.h"

#include <string>

class OmniraVersion {
public:
    OmniraVersion() = default;
    OmniraVersion(std::string version, std::string revision, std::string date);

    const std::string& version() const { return version_; }
    const std::string& revision() const { return revision_; }
    const std::string& date() const { return date_; }
    bool isValid() const { return !version_.empty(); }

    // Each field followed by ";", or "unknown_version" when there is no value.
    std::string toString() const;
    // Reads the ";"-separated form back; "unknown_version" (or the empty text)
    // gives the empty version, missing fields are empty, extra ones ignored.
    static OmniraVersion fromString(const std::string& text);

    bool equals(const OmniraVersion& other) const;
    // Orders by version, revision and date, each compared as text.
    bool lessThan(const OmniraVersion& other) const;
    // Lower-case hexadecimal SHA-512 of toString() + ";" + text.
    std::string digestWith(const std::string& text) const;

    bool operator==(const OmniraVersion& other) const { return equals(other); }
    bool operator!=(const OmniraVersion& other) const { return !equals(other); }
    bool operator<(const OmniraVersion& other) const { return lessThan(other); }

private:
    std::string version_;
    std::string revision_;
    std::string date_;
};

// Whether a client of version `client` on platform `platformId` is to be
// updated to `server`. With a patch revision for the platform in `patches`
// (platform identifier to revision), exactly when that revision is not the
// client's; otherwise exactly when the two versions differ.
bool shouldUpgrade(const OmniraVersion& server, const OmniraVersion& client, const StringMap& patches,
                   const std::string& platformId);
