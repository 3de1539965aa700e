// The upgrade's copy of an unpacked new version over an installation.
#pragma once

#include <string>
#include <vector>

namespace pinned {

// Copies the tree below `from` into `to` without a shell, each file beside
// its target and renamed into place; "tmp/", logs, the three settings files
// and settings lock files stay the installation's own. Removes the marker
// "install_after_unpack" of `to`. True when every file went.
bool copyUnpackedTree(const std::string& from, const std::string& to);

// The real path of `path` (every link, "." and ".." resolved) when it lies
// strictly below the real path of one of `places`; empty otherwise. A path
// that does not exist is resolved only with `mayBeMissing`: its parent, and
// a last name that is neither "." nor "..".
std::string resolvedBelow(const std::string& path, const std::vector<std::string>& places, bool mayBeMissing);

} // namespace pinned
