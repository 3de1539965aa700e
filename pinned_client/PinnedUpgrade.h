// The upgrade's copy of an unpacked new version over an installation.
#pragma once

#include <string>

namespace pinned {

// Copies the tree below `from` into `to` without a shell, each file beside
// its target and renamed into place; "tmp/", logs, the three settings files
// and settings lock files stay the installation's own. Removes the marker
// "install_after_unpack" of `to`. True when every file went.
bool copyUnpackedTree(const std::string& from, const std::string& to);

} // namespace pinned
