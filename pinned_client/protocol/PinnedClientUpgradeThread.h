// The upgrade connection: on the appliance's request a thread of its own
// connects under the request's application name, reads the appliance's first
// line and runs the update exchange on that connection.
#pragma once

#include "config/OmniraVersion.h"
#include "misc/util/AThread.h"
#include "misc/util/CMutex.h"
#include "misc/util/escaped_map.h"
#include "pinned_client/protocol/PinnedUpgradeThread.h"
#include "session/update/CAutoUpdaterClient.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class CTCPSSLClientSocket;
class CTCPSocket;
class CTimeoutSocketThread;

namespace pinned {

class PinnedClientEvents;
class PinnedClientLogic;

// The first line of the upgrade connection. Throws std::runtime_error
// "Error Communicating with server (2pc)" for an empty line and "@" plus the
// translated text for the appliance's refusal.
struct UpgradeFirstLine {
    OmniraVersion version;
    StringMap patches;
};
UpgradeFirstLine parseUpgradeFirstLine(const std::string& line);

class PinnedClientUpgradeThread : public AThread {
public:
    static constexpr int kStartedStatus = 2;
    static constexpr int kDoneStatus = 3;
    static constexpr int kFailedStatus = 4;
    static constexpr int64_t kStaleSeconds = 7200;
    static constexpr int kTimeLimitSeconds = 300;
    static constexpr size_t kStackSize = 4u << 20;

    PinnedClientUpgradeThread(PinnedClientLogic* logic, PinnedClientEvents* events, std::string appChooserName);
    ~PinnedClientUpgradeThread() override;

    void main() override;
    // Older than two hours: a new request may replace it.
    bool isStale() const;
    // Shuts the socket down (a blocked read returns) and asks the thread to stop.
    void stop();

    // Reads the first line on the connected socket and runs the update
    // exchange; throws what ends it.
    void performImmutableHandshakeProtocol(CTCPSocket& socket, CTimeoutSocketThread& watchdog);

    // Seams for tests: the watchdog's limit, the monotonic clock in seconds,
    // the updater's folders (none: its own, below the user's home).
    static void setTimeLimitSeconds(int seconds);
    static void setMonotonicClock(std::function<int64_t()> clock);
    static void setUpdaterPaths(std::optional<CAutoUpdaterClient::Paths> paths);

private:
    void report(int status, const std::string& text);

    PinnedClientLogic* logic_;
    PinnedClientEvents* events_;
    std::string appChooserName_;
    int64_t startTime_;
    CMutex socketLock_;
    std::unique_ptr<CTCPSSLClientSocket> socket_;
};

// The maker the program installs (installPinnedUpgradeThreadMaker): each
// request gets a PinnedClientUpgradeThread.
UpgradeThreadMaker pinnedClientUpgradeThreadMaker();

} // namespace pinned
