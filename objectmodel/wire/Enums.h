// 32-bit enumerations of the wire records. Values other than the named ones
// belong to the appliance and are carried unchanged.
#pragma once

#include <cstdint>

enum QuavItemType : int32_t { kQuavItemTypeNone = 0, kQuavItemTypePinnedClient = 1 };
enum QuavItemEndpointAgreementPolicy : int32_t { kEndpointAgreementPolicyNone = 0 };
enum PinnedClientType : int32_t { kPinnedClientTypeDefault = 1 };
enum PinnedClientInstallMode : int32_t { kInstallModeUnknown = 0, kInstallModeUser = 1, kInstallModeService = 2 };
enum PinnedClientUnavailableReason : int32_t { kUnavailableNone = 0, kUnavailableDisabled = 1 };
enum PinnedClientConnectionType : int32_t { kConnectionTypeActive = 1, kConnectionTypePassive = 2 };

const char* installModeText(PinnedClientInstallMode mode);
const char* unavailableReasonText(PinnedClientUnavailableReason reason);
