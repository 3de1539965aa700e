// The crash reporter: installs the crash handler in a normal run; in a copy
// of the program started with "-sendcrash <dump>" it applies the per-user
// hourly rate limit and uploads the report.
#pragma once

#include <map>
#include <memory>
#include <string>

class CCmdLineArgs;

namespace zvcrash {
class CrashHandlerHandle;
}

class ACrashDump {
public:
    ACrashDump(CCmdLineArgs* args, bool (*shouldSend)(ACrashDump*));
    virtual ~ACrashDump();
    ACrashDump(const ACrashDump&) = delete;
    ACrashDump& operator=(const ACrashDump&) = delete;

    void setInfo(const std::string& key, const std::string& value);
    void addFile(const std::string& name, const std::string& path);

    // Normal run: installs the handler (unless ZV_NO_CRASHDUMP is "1").
    // With "-sendcrash": sends or counts the report and ends the process
    // with status 0; it does not return.
    void Initialize();

    // Uploads info and files; true only when the server answered 2xx.
    bool send();

    // Where reports go; defaults to the site value "CRASHDUMP_HOST", else
    // "crashreport." + "WWWHOST", on port 443.
    void setServer(const std::string& host, int port);
    // A PEM file of extra trusted certificates (the system store stays on).
    void setTrustFile(const std::string& path) { trustFile = path; }

    // The directory of the rate-limit state file: $XDG_STATE_HOME/zvcrash,
    // else ~/.local/state/zvcrash, made owner-only. Empty when no private
    // directory can be had.
    static std::string privateStateDir();
    // The state file inside it: "qscs-" + uid + ".ini".
    static std::string stateFilePath();
    // True when path names a dump this user may send and remove: a regular
    // file (not a link) directly in the dump directory, owned by the user,
    // named like the handler's dumps.
    static bool isSendableDump(const std::string& path, std::string& reason);

    // Crash-handler callbacks (context = the ACrashDump).
    static bool shouldWriteDump(void* context);
    static bool onDumpWritten(const char* dumpPath, void* context, bool succeeded);
    // Runs inside the signal handler: starts the sender and waits for it,
    // a bounded time. No allocation, system calls only.
    static void onCrash(const char* dumpPath, ACrashDump* dump);

    CCmdLineArgs* args;
    bool enabled = false;
    std::string programPath;
    bool (*shouldSend)(ACrashDump*);
    std::unique_ptr<zvcrash::CrashHandlerHandle> handler;
    std::map<std::string, std::string> info;
    std::map<std::string, std::string> files;

    std::string serverHost;
    int serverPort = 443;
    std::string trustFile;

    // Longest the crashed process waits for its sender, and the sender's own
    // overall limit (its connect, handshake and reply are bounded as well).
    static constexpr int kSenderWaitSeconds = 150;
    static constexpr int kSenderLifetimeSeconds = 120;
    static constexpr long kRateLimitSeconds = 3600;

    // The "-sendcrash" work without the process exit: rate limit, upload,
    // state update. Returns what it did (for logs and tests).
    enum class SendOutcome { Declined, Refused, Counted, Sent, Failed };
    SendOutcome runSendCrash();
    SendOutcome runSendCrash(long now);
};
