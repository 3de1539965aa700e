// GLib's and libnice's log output in the project's logging: every GLib log
// line (structured or not, any domain) goes to category MRS_P2P at the
// matching level, and libnice's own debug output is on only while that
// category logs at DBG3 (its STUN lines too; pseudotcp's verbose lines at DBG4).
#pragma once

#include <glib.h>

namespace mrs {

// Installs the routing once per process, then sets libnice's debug output
// from the category's levels as they are now. Called by every ICE link and
// pseudotcp connection as it is made.
void routeGlibLogging();

// The project's level of a GLib level.
int blogLevelOfGlib(GLogLevelFlags level);

}  // namespace mrs
