// Requests from outside: any escaped map read as a request (its "csfiles"
// table included) and any script text through substitution and line
// endings never fail, the text the shell gets always ends in exactly one
// line feed with no carriage return left, and a name passed as quotable
// holds no control byte nor any of the refused characters.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "misc/util/escaped_map.h"
#include "scripts/canned/CannedScriptHandler.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    StringMap request;
    escapedStringToMap(text, request);
    StringMap names;
    escapedStringToMap(request["csfiles"], names);
    for (const auto& [key, name] : names) {
        (void)canned::isPlainFileName(name);
        // A name the shell may get holds no byte it would read as syntax or as an editing key.
        if (canned::unquotablePath(name).empty())
            for (const unsigned char c : name)
                check(c >= 0x20 && c != 0x7f && std::string("\"$`\\!").find(static_cast<char>(c)) == std::string::npos);
    }
    const std::string dir = request.count("dir") ? request["dir"] : "/tmp/cs-x/";
    for (const std::string& file : {std::string(), request["file"], std::string("/tmp/cs-x/a b")}) {
        for (const std::string& script : {text, request["commands"]}) {
            const std::string out = canned::prepareScript(script, dir, file);
            check(!out.empty() && out.back() == '\n');
            check(out.find('\r') == std::string::npos);
        }
    }
    return 0;
}
