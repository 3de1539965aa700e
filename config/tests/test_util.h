// Small helpers shared by the store tests: a fresh temporary directory and
// whole-file reads and writes.
#pragma once

#include "misc/util/tests/temp_dir.h"

#include <string>

namespace config_test {

using TempDir = zvtest::TempDir;

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);

} // namespace config_test
