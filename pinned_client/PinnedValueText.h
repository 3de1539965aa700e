// Texts of the two pinned client enumerations that travel by name ("im",
// "ur"). Unknown values and texts fall back to 0 with one warning.
#pragma once

#include "objectmodel/wire/Enums.h"

#include <string>

namespace pinned {

std::string installModeToString(PinnedClientInstallMode mode);
PinnedClientInstallMode installModeFromString(const std::string& text);
std::string unavailableReasonToString(PinnedClientUnavailableReason reason);
PinnedClientUnavailableReason unavailableReasonFromString(const std::string& text);

} // namespace pinned
