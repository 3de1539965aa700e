// The machine's stable identity per install scope: a random id kept in
// "system_id.ini", with the SMBIOS system identity where it can be read.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

// The machine scope's identity file is missing and this process may not
// create it (or may not read it).
class ScopedSystemIdPrivilegeException : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

namespace site {

enum InstallScope : int { kUserScope = 1, kMachineScope = 2 };

struct SmbiosIdentity {
    std::string uuid; // lower-case, dashed; empty when the firmware gives none
    std::string manufacturer;
    std::string product;
    std::string serial;
};

// Parses a raw SMBIOS type-1 (system information) structure with its string
// set; nothing for anything else or a malformed one.
std::optional<SmbiosIdentity> parseSmbiosSystemEntry(std::string_view raw);

// Where the identity comes from; the defaults are the real places.
struct SystemIdSources {
    std::string machineDir = "/etc/zvclient";
    std::string userDir;  // empty: $HOME (else the password database) + "/.config/zvclient"
    std::string dmiDir = "/sys/firmware/dmi";
    std::optional<bool> privileged; // empty: effective user is root
};

nlohmann::json get_scoped_system_id(int scope, const SystemIdSources& sources);

} // namespace site

// The identity of the scope (1 user, 2 machine) as JSON. Another scope
// throws "invalid InstallScope given to get_scoped_system_id".
nlohmann::json get_scoped_system_id(int scope);
