// Hands a representative's script to whatever runs it: the receiver gets the
// member number text, the resource directory, the script and the elevate
// flag, and may leave an error text behind.
#pragma once

#include "misc/util/sigslot.h"

#include <string>

class ScriptHandler : public sigslot::has_slots<ScriptHandler> {
public:
    ScriptHandler() = default;
    ScriptHandler(const ScriptHandler&) = delete;
    ScriptHandler& operator=(const ScriptHandler&) = delete;
    virtual ~ScriptHandler() = default;

    // (handler, member number text, resource directory, script text, elevate)
    sigslot::signal<ScriptHandler*, std::string, std::string, std::string, bool> runScript;

    // Filled by a receiver that could not run the script; empty otherwise.
    std::string errorText;
};
