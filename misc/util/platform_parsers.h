// Readers of the system's own text and archive formats used by the platform
// utilities. Each takes untrusted bytes and never fails beyond its result.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <vector>

namespace zvplatform {

// The value of KEY=value in an os-release style file, surrounding quotes
// and backslash escapes undone; empty when absent.
std::string releaseFileValue(std::string_view text, std::string_view key);
// The text after "Description:" in "lsb_release -d" output, trimmed.
std::string lsbDescription(std::string_view output);
// "<pid>:<start time>" with a positive decimal pid and a non-empty start.
bool parseProcessInstance(std::string_view text, pid_t& pid, std::string& startTime);
// Mount points of local file systems in /proc/mounts text (octal escapes
// such as \040 undone), in file order, each once.
std::vector<std::string> localMountPoints(std::string_view mountsText);
// The leading release numbers of a kernel release ("6.1.0-18-amd64" gives
// "6.1.0").
std::string kernelReleaseNumbers(std::string_view release);

// mimeapps.list text without the desktop file in the MIMETYPE= lines of the
// association groups; a line left without applications is dropped, every
// other line is kept as it was.
std::string removeMimeAssociation(std::string_view text, std::string_view mimeType, std::string_view desktopFile);

// One regular file or directory of a ustar archive.
struct TarEntry {
    std::string name;
    bool isDirectory = false;
    unsigned mode = 0;
    std::string data;
};
// Reads the regular files and directories of a ustar archive; other entry
// kinds are skipped. False for a malformed archive (what was read so far is
// kept). Names that are absolute or hold a ".." component are refused.
bool readTarArchive(std::string_view archive, std::vector<TarEntry>& entries);

} // namespace zvplatform
