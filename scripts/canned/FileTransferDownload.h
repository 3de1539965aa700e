// The resource download of a canned script over this process's
// "LocalFileTransfer" service: an anonymous download from the appliance's
// file-transfer server into the request's directory.
#pragma once

#include "scripts/canned/CannedScriptHandler.h"

#include <functional>
#include <optional>
#include <string>

class CallDelegator;

namespace message_dispatcher {
class CDispatcher;
}

namespace canned {

// The "ftsName" of the file-transfer service running now; none when no
// service runs (the maker then makes nothing).
using FileTransferServiceName = std::function<std::optional<std::string>()>;

// Downloads whose requests go through dispatcher and whose events arrive on
// delegator's thread (the handler's own).
ResourceDownloadMaker fileTransferDownloadMaker(message_dispatcher::CDispatcher* dispatcher, CallDelegator* delegator,
                                                FileTransferServiceName serviceName);

} // namespace canned
