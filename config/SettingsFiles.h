// Which file holds which settings store, all in the program's directory.
#pragma once

namespace config {

// The customer client's main settings.
inline constexpr const char kClientSettingsFile[] = "settings-cc.ini";
// The proxy store.
inline constexpr const char kProxySettingsFile[] = "proxy-settings-cc.ini";
// The installation's shared settings; the pinned client's store is its
// section kPinnedSettingsSection.
inline constexpr const char kInstallSettingsFile[] = "settings.ini";
inline constexpr const char kPinnedSettingsSection[] = "Pinned";
// Built beside settings.ini during an upgrade and renamed over it at the end.
inline constexpr const char kUpgradeSettingsFile[] = "settings-init.ini";

} // namespace config
