// Pieces of the transfer exchange that tests and benchmarks reach.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace FileTransferService2 {

// A receiver's partial file ends in the sender's resume tag padded to this.
constexpr size_t kResumeTrailerSize = 256;

// "$!^NS_RESUME^!$|size:<size>|mtime:<seconds>"
std::string resumeTag(int64_t size, int64_t mtimeSeconds);
// The tag padded with spaces to kResumeTrailerSize (a longer one as it is).
std::string paddedTrailer(const std::string& tag);
// The MD5 hex digest of an open file from its start; empty when it cannot
// be read or *cancel turns true.
std::string md5OfDescriptor(int fd, const bool* cancel = nullptr);
// The pause a sending or receiving thread makes before its exchange (250 ms;
// the fuzz target sets 0).
void setTransferStartPause(int ms);
// The pause, also made by both deletion threads.
int transferStartPause();
// Called by a receiver between its look at a finished partial file and the
// rename that installs it (a seam for tests; empty for none). Set it only
// while no transfer runs.
void setBeforeInstallSeam(std::function<void()> seam);
// Called by a sender between its look at a requested root and its walk of
// it (a seam for tests; empty for none). Set it only while no transfer runs.
void setBeforeWalkSeam(std::function<void()> seam);
// Entries of the senders' process-wide digest cache.
size_t hashCacheSize();

}  // namespace FileTransferService2
