// Free file and path-text functions.
#pragma once

#include "misc/util/UserInfo.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <sys/types.h>

// ---- path text (no file-system access) ------------------------------------

// The last component; a trailing separator is ignored ("/a/b/" gives "b").
std::string pathBaseName(const std::string& path, const std::string& separator = "/");
// The file name without its directory and without the text from its last ".".
std::string stemOfPath(const std::string& path, const std::string& separator = "/");
// The parent directory; a path ending in the separator names that directory
// itself, so "/a/b/" gives "/a/b". The root stays the root; a bare name gives
// the empty text.
std::string getParentPathOf(const std::string& path, bool withSeparator = false,
                            const std::string& separator = "/");
std::string getParentPathOf(const std::string& path, const std::string& separator);
std::string getParentPathOf(const std::string& path, const char* separator);
// The text from the last "." of the last component (with the dot when
// keepDot), empty when that component has none.
std::string getExtensionOf(const std::string& path, bool keepDot = false, const std::string& separator = "/");
// Appends the separator (flag set, when missing) or removes one trailing
// separator (flag clear, length above 1).
std::string withTrailingSeparator(const std::string& path, bool withSeparator, const std::string& separator = "/");
// Double quotes removed, runs of separators after the first character
// reduced to one; a trailing separator is kept.
std::string normalizePathText(const std::string& path, const std::string& separator = "/");

// ---- file-system operations ------------------------------------------------

// True when the path names an existing object (links followed when asked).
bool pathExists(const std::string& path, bool followLinks = true, const std::string& separator = "/");
// Removes a file, link or empty directory; 0 when done (and for the empty
// path), else the error number. force only changes the debug line.
int removeFile(const std::string& path, bool force = false);
// rename(); 0 when done or when either text is empty, else the error number.
int renameFile(const std::string& from, const std::string& to);
// Copies the content; an existing target is replaced. True when done.
bool copyFile(const std::string& from, const std::string& to);
// Opens the path for writing and closes it again; with create, a missing
// file is made (mode 0666 before the umask, but 0600 and never through a
// link in a shared directory such as /tmp). 0 when done, else the error number.
int touchPath(const std::string& path, bool create = true);
// Truncates (or extends) the file at the path; 0 or the error number.
int truncatePath(const std::string& path, int64_t length);
// chmod; logs a failure. True when done.
bool changeMode(const std::string& path, mode_t mode);
// chown (lchown without followLinks); an unset user or group is left as it
// is. Logs a failure and returns false.
bool changeOwner(const std::string& path, const UserInfo& user, const GroupInfo& group, bool followLinks = true);
// The soft file-size limit in bytes; INT64_MAX when unlimited, 2097152000
// when it cannot be read.
int64_t maxFileSize();
bool isTerminalStream(FILE* stream);
bool isTerminalStream(int fd);
// The whole content of a file; throws std::runtime_error when it cannot be
// opened.
std::string readString(const std::string& path);
// True when the directory is writable by everyone (such as /tmp), where the
// program creates files only exclusively, never through links, mode 0600.
bool isSharedDirectory(const std::string& directory);

// The descriptor a path of exactly the form "/proc/self/fd/N" names (N in
// decimal without a leading zero, at most nine digits, above 2: the
// standard streams have forms of their own), or -1. The program reads such
// a path through N itself, never through the link.
int inheritedDescriptorOf(const std::string& path);

// Records that descriptor fd was open when the program began and names key
// information: only such a descriptor is ever taken below, never one the
// program opened itself (a log file, a socket) that happens to have the
// number.
void keepInheritedDescriptor(int fd);
// Takes a descriptor kept above, once: 0, or EALREADY when it was taken
// before (its number may name another file now), or EBADF when it was
// never kept (read as a closed one).
int takeInheritedDescriptor(int fd);
