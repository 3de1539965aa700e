// Parses arbitrary text as an INI file and checks that a rewrite keeps every
// value: parse(serialize(doc)) must read back the same sections and values.
#include "config/IniDocument.h"
#include "config/section_path.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    std::string_view text(reinterpret_cast<const char*>(data), size);
    config::IniDocument doc = config::IniDocument::parse(text);
    std::string once = doc.serialize();
    config::IniDocument again = config::IniDocument::parse(once);
    if (again.serialize() != once)
        std::abort();

    std::vector<std::string> sections = doc.sectionNames();
    sections.insert(sections.begin(), std::string());
    for (const std::string& s : sections) {
        for (const std::string& k : doc.keyNames(s)) {
            const std::string* a = doc.find(s, k);
            const std::string* b = again.find(s, k);
            if (!a || !b || *a != *b)
                std::abort();
        }
    }
    // Section walks must cope with any nesting.
    (void)config::childSectionNames(doc.sectionNames(), std::string_view());
    if (!sections.empty())
        (void)config::childSectionNames(doc.sectionNames(), sections.back());
    return 0;
}
