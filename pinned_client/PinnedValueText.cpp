#include "pinned_client/PinnedValueText.h"

#include "logging/blog.h"

namespace pinned {

std::string installModeToString(PinnedClientInstallMode mode)
{
    switch (mode) {
    case kInstallModeUnknown:
        return "unknown";
    case kInstallModeUser:
        return "user";
    case kInstallModeService:
        return "service";
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Ignoring pinned client install mode value: %d\n",
                static_cast<int>(mode));
    return "unknown";
}

PinnedClientInstallMode installModeFromString(const std::string& text)
{
    if (text == "service")
        return kInstallModeService;
    if (text == "user")
        return kInstallModeUser;
    if (text != "unknown")
        BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Ignoring pinned client install mode: %s\n", text.c_str());
    return kInstallModeUnknown;
}

std::string unavailableReasonToString(PinnedClientUnavailableReason reason)
{
    switch (reason) {
    case kUnavailableNone:
        return "none";
    case kUnavailableDisabled:
        return "disabled";
    }
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Ignoring pinned client unavailable reason value: %d\n",
                static_cast<int>(reason));
    return "none";
}

PinnedClientUnavailableReason unavailableReasonFromString(const std::string& text)
{
    if (text == "none")
        return kUnavailableNone;
    if (text == "disabled")
        return kUnavailableDisabled;
    BLOG_PRINTF(BC_PINNED_CLIENT, BL_WARNING, "Ignoring pinned client unavailable reason: %s\n", text.c_str());
    return kUnavailableNone;
}

} // namespace pinned
