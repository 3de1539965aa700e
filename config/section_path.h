// Helpers for section paths: levels are separated by a backslash and names
// compare without regard to (ASCII) case.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace config {

// ASCII lower-case copy; other bytes are kept.
std::string lowerAscii(std::string_view text);
bool equalsNoCase(std::string_view a, std::string_view b);

// Strips the backslashes at both ends, so "\Manual" and "Manual" name the same section.
std::string trimSectionPath(std::string_view path);

// prefix + "\" + name, or whichever of the two is not empty.
std::string joinSectionPath(std::string_view prefix, std::string_view name);

// True when `name` is `path` itself or lies below it ("path\..."). The empty
// path holds everything.
bool isSameOrBelow(std::string_view name, std::string_view path);

// The distinct first levels below `path` of the given section names, in their
// order of first appearance (spelled as first seen).
std::vector<std::string> childSectionNames(const std::vector<std::string>& names, std::string_view path);

} // namespace config
