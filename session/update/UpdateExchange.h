// The server's half of the update exchange as the client reads it: the
// offer lines (file name, announced size, installer arguments, marker) and
// the download that must match the announced size.
#pragma once

#include "session/update/UpdateChannel.h"

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <sys/types.h>
#include <vector>

namespace update {

// The update cannot be done automatically: the user upgrades by hand.
class ManualUpdateException : public std::runtime_error {
public:
    ManualUpdateException(std::string host, std::string message)
        : std::runtime_error("ManualUpdateException -- " + message), host_(std::move(host)),
          message_(std::move(message))
    {
    }
    const std::string& host() const { return host_; }
    const std::string& message() const { return message_; }

private:
    std::string host_;
    std::string message_;
};

// The installer could not be started, or ran in the foreground and ended.
class UpdateException : public std::runtime_error {
public:
    UpdateException(const std::string& description, int32_t status)
        : std::runtime_error(description), status_(status)
    {
    }
    int32_t status() const { return status_; }

private:
    int32_t status_;
};

// Thrown by an executeUpdateFile override that abandons the update and wants
// the process to go on.
struct IgnoringUpdateExecution {};

// The translated "Error communicating with server while updating software..."
// text with the step tag appended, e.g. manualUpdateText("0.5gws").
std::string manualUpdateText(const std::string& tag);

// The leading decimal number of a size line (blanks and a sign allowed before
// it); text without leading digits gives 0, values beyond 64 bits are held at
// the limit.
int64_t parseAnnouncedSize(const char* line);
inline constexpr int64_t kMaxAnnouncedSize = 2147483647;

// All of data to fd (or at an offset), or all of size bytes from it at an
// offset, retrying on EINTR; false on an error or a short file.
bool writeAll(int fd, const char* data, size_t size);
bool preadAll(int fd, char* data, size_t size, off_t at);
bool pwriteAll(int fd, const char* data, size_t size, off_t at);

// Words of the argument line: split at blanks, empty words dropped.
std::vector<std::string> splitInstallerArgs(const std::string& line);

struct UpdateOffer {
    std::string fileName;
    int64_t size = 0;
    std::vector<std::string> args;
};

// Reads the file name, size, arguments and marker lines. `tokenWasBlank`
// picks the tag of a missing marker line. Throws ManualUpdateException for
// a broken exchange, std::runtime_error for "bad upgrade filename provided"
// and "bad filesize".
UpdateOffer readUpdateOffer(UpdateChannel& channel, bool tokenWasBlank);

enum class DownloadResult { Complete, Short, Long, Cancelled, WriteFailed };

// Moves the file's bytes from the channel to the descriptor in chunks of at
// most 4096 bytes until the stream ends. A first chunk of more than 4 bytes
// starting "##!/" loses its first byte and the size one with it. More bytes
// than announced stop the download at once (nothing past the size is
// written); `progress(total)` false cancels. `received` is what was written.
DownloadResult downloadInstaller(UpdateChannel& channel, int fd, int64_t& size, int64_t& received,
                                 const std::function<bool(int64_t)>& progress);

} // namespace update
