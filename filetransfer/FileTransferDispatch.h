// Posting requests to this process's "LocalFileTransfer" service, and the
// requesting side of an anonymous share.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "misc/util/CPath.h"
#include "misc/util/escaped_map.h"

namespace message_dispatcher {
class CDispatcher;
}

namespace file_transfer {

// How long a request waits for room in the feeder's mailbox (the bound the
// service's own events use): a busy feeder must not lose a cancel.
constexpr int32_t kDispatchTimeoutMs = 5000;
constexpr int32_t kAnswerTimeoutMs = 10000;

// A map that carries a token (a non-empty value under a key ending in
// "token", any case) is never loggable.
bool carriesToken(const StringMap& values);

// Queues the map for "LocalFileTransfer"; false (logged) when it was not.
bool dispatchToFileTransferService(message_dispatcher::CDispatcher& dispatcher, const StringMap& request);
// Sends the map and waits for the answer (10 s); false (logged) when none came.
bool dispatchToFileTransferServiceAndWait(message_dispatcher::CDispatcher& dispatcher, StringMap request,
                                          StringMap& answer);

// Creates or (with a token) renews an anonymous share of the paths for the
// lifetime in seconds; the share's download token, or empty on failure.
// Blocks for up to 10 s: never on the service's own processing thread.
std::string requestAnonymousShare(message_dispatcher::CDispatcher& dispatcher, const std::string& serviceName,
                                  const std::vector<CPath>& paths, int32_t lifetimeSeconds,
                                  const std::string& downloadToken);

}  // namespace file_transfer
