// Must draw a warning: on a const string the call picks the copying form, and
// dropping the copy leaves the text unchanged. Compiled by a test, never built.
#include "misc/util/string_utils.h"

void lowerInPlace(const std::string& text) { toLower(text); }
