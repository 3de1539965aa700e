// What the logging library needs of the thread and environment layers.
#pragma once

#include <cstdint>
#include <string>

namespace blogplatform {
// Name of the calling thread (at most what the thread layer keeps).
std::string currentThreadName();
uint32_t currentTid();
uint64_t currentHandle();
void setCurrentThreadName(const char* name);

bool hasArgs();
std::string appPath();   // the program file as started
std::string appDir();    // its directory, with a trailing "/"
std::string tempDir();   // with a trailing "/"
std::string homeDir();   // with a trailing "/"; throws when there is none
std::string desktopDir(); // home + "Desktop/"
std::string siteValue(const std::string& key);
} // namespace blogplatform
