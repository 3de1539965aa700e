/*
 * Feeds arbitrary bytes to parseMinidump and, when they parse, looks up the module at each
 * thread's instruction pointer, which exercises moduleAt too.
 */
#include "logging/crash/MinidumpReader.h"

#include <cstddef>
#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    zvcrash::Minidump dump;
    std::string error;
    if (zvcrash::parseMinidump(std::string(reinterpret_cast<const char*>(data), size), dump, error))
        for (const auto& t : dump.threads)
            (void)dump.moduleAt(t.context.rip);
    return 0;
}
