// The stored authentication key of the pinned store: kept protected ('u');
// a plain key an earlier version left is still read and rewritten protected.
#pragma once

#include "config/AConfigDB.h"

#include <string>

namespace pinned {

std::string readAuthKey(AConfigDB& store);
void writeAuthKey(AConfigDB& store, const std::string& key);

} // namespace pinned
