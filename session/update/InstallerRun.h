// Verifying and starting a downloaded installer.
//
// The installer is copied into a fresh owner-only directory; the copy is
// what script_signtool verifies and what runs, and it is checked again
// (same file, same SHA-256) between the verification and the start, so a
// file swapped after the check never runs. Without a usable tool nothing
// runs.
#pragma once

#include <functional>
#include <string>
#include <sys/types.h>
#include <vector>

namespace update {

enum ExecuteBehavior : int32_t {
    ExecuteAndTerminate = 0,
    ExecuteAndWait = 1,
    ExecuteAndContinue = 2,
};

struct InstallerStart {
    std::string installerPath;     // the downloaded file
    std::vector<std::string> args; // the server's installer arguments
    int32_t behaviour = ExecuteAndTerminate;
    std::string toolPath;          // the program directory + "/script_signtool"
    std::string appDir;            // passed after "--old-dir"
    std::string tempDir;           // where the private copy is made
    std::string caCerts;           // the site's CODE_SIGN_CA_CERTS text
    std::string logFile;           // non-empty: QS_AU_LOG_FILENAME, QS_VERBOSE_INSTALLER=1
    // Runs after a passed verification, before the start (tests swap files here).
    std::function<void(const std::string& verifiedCopy)> afterVerify;
    // Runs once the installer passed every check, just before it is started.
    std::function<void()> beforeStart;
    // Ends the process after a detached start (ExecuteAndTerminate).
    std::function<void()> terminate;
};

// Verifies and starts the installer. Returns normally when nothing was
// started because the tool is unusable or the check failed, or after a
// detached start (once terminate returned). `installerOwned` is false from
// the moment a started installer owns the file. Throws UpdateException for
// a start that failed ("error spawning update installer (1)"/"(2)", -1) and
// for every foreground run (its last output line and status), and
// std::runtime_error "unhandled executeBehavior".
// `started` tells whether an installer was started.
void verifyAndStartInstaller(const InstallerStart& request, bool& installerOwned, bool* started = nullptr);

// Puts one '#' in front of the file's content, in place; false when the file
// cannot be opened or written.
bool prependHash(const std::string& path);

// The probe and the check through the tool; the status (0 = yes) and the
// tool's output.
int probeSignTool(const std::string& toolPath, std::string& output);
int verifyWithSignTool(const std::string& toolPath, const std::string& caFile, const std::string& installer,
                       std::string& output);

// Starts argv[0] with the arguments, fully detached (new session, standard
// streams on /dev/null, working directory "/"). True only once the program
// itself is running: a failed exec is a failure.
bool startDetached(const std::vector<std::string>& argv);
// Runs it in the foreground in "/", output and errors merged; gives the last
// output line (a trailing line feed and carriage return removed) and the
// status: the exit code, 128 + N after signal N, 128 when it did not start.
std::string runForeground(const std::vector<std::string>& argv, int& status);

} // namespace update
