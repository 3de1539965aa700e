// Opening files the program creates: close-on-exec always, and in shared
// directories exclusive creation, no links, owner-only mode.
#pragma once

#include <string>
#include <sys/types.h>

namespace zvplatform {

// open(2) with O_CLOEXEC. When O_CREAT is asked and the parent directory is
// shared (writable by everyone), the file is made with O_EXCL|O_NOFOLLOW and
// mode 0600; an existing file there is opened for writing (with or without
// O_CREAT) only when it is a regular file of ours, reached without a link.
// Returns the descriptor or -1 (errno set).
int safeOpen(const std::string& path, int oflags, mode_t mode);

// fopen mode text to open(2) flags; false for a mode fopen would refuse.
bool fopenModeToFlags(const std::string& mode, int& oflags);

} // namespace zvplatform
