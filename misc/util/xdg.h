// Desktop integration: URL scheme handlers through xdg-utils, with bundled
// stand-ins where the machine has none.
#pragma once

#include <string>
#include <vector>

// Makes a desktop entry for "x-scheme-handler/<scheme>" that runs the
// argument vector with the URL appended, and makes it the default handler.
// allUsers: the machine-wide applications folder (root only); otherwise the
// user's own. True when done.
bool DefineSchemeHandler(bool allUsers, const std::string& scheme, const std::vector<std::string>& args);
// Removes the entry made for the scheme and its default association.
bool UndefineSchemeHandler(bool allUsers, const std::string& scheme, const std::string& programPath);

// The directory holding xdg-mime and friends: the system's when it has
// them, else the bundled scripts unpacked into a private directory. Empty on
// failure.
std::string xdgToolsDirectory();
// Tests: always use the bundled scripts.
void xdgForceBundledTools(bool force);
// Unpacks the bundled scripts into dir (created owner-only); true when done.
bool xdgUnpackBundledTools(const std::string& dir);
// The name of the desktop entry made for a scheme.
std::string xdgDesktopFileName(const std::string& scheme);
