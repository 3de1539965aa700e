// Feeds the platform readers (release files, mount tables, process instance
// texts, mimeapps.list editing, tar archives) with arbitrary bytes. The
// first byte picks the reader.
#include "misc/util/platform_parsers.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    if (size == 0)
        return 0;
    std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 6) {
    case 0:
        (void)zvplatform::releaseFileValue(text, "PRETTY_NAME");
        (void)zvplatform::lsbDescription(text);
        break;
    case 1:
        (void)zvplatform::localMountPoints(text);
        break;
    case 2: {
        pid_t pid = 0;
        std::string start;
        (void)zvplatform::parseProcessInstance(text, pid, start);
        (void)zvplatform::kernelReleaseNumbers(text);
        break;
    }
    case 3:
        (void)zvplatform::removeMimeAssociation(text, "x-scheme-handler/a", "a.desktop");
        break;
    default: {
        std::vector<zvplatform::TarEntry> entries;
        (void)zvplatform::readTarArchive(text, entries);
        for (const auto& e : entries)
            if (e.name.empty() || e.name[0] == '/')
                __builtin_trap();
        break;
    }
    }
    return 0;
}
