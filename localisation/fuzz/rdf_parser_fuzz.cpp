// Translation files arrive from the network: any bytes must parse safely.
#include "localisation/CRDFParser.h"

#include <cstddef>
#include <cstdint>
#include <locale>
#include <stdexcept>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    auto parser = CRDFParser::fromBytes(std::string(reinterpret_cast<const char*>(data), size));
    if (!parser->Init())
        return 0;
    try {
        parser->readSettings();
        parser->readTranslations();
        parser->readFormatSpecifiers(std::locale::classic());
    } catch (const std::exception&) {
        // a malformed section is an error result, not a crash
    }
    return 0;
}
