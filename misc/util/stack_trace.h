// Stack traces and readable type names for log lines.
#pragma once

#include <string>
#include <string_view>

// Logs the calling thread's stack (at most 50 frames, this function's own
// frames left out) in category NONE at level NOTICE, one message per line:
// "stack trace from: <file>:<line>\n" then "  <frame>\n" per frame. Nothing
// is captured when that category and level have no outlet.
void logStackTrace(const char* sourceFile, int line);

// The demangled form of a type name as std::type_info::name gives it, with
// every blank removed ("12Availability" gives "Availability"); the name
// unchanged when it cannot be demangled.
std::string demangleTypeName(const char* mangledName);
inline std::string demangleTypeName(const std::string& mangledName) { return demangleTypeName(mangledName.c_str()); }
