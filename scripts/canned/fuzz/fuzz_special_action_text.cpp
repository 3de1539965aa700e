// Special-action texts from outside (the appliance's custom actions, a
// published tree): any text reads without failing, and once read and
// written, a text reads back to the same text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "scripts/canned/SpecialActionInfo.h"

namespace {

void check(bool ok)
{
    if (!ok)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    for (bool raw : {true, false}) {
        std::unique_ptr<SpecialActionInfoBase> item = SpecialActionInfoBase::fromString(text, raw);
        if (!item)
            continue;
        // The first writing settles the lenient readings (a negative
        // family, an icon past the int range); from then on it is stable.
        const std::string first = SpecialActionInfoBase::toString(*item);
        std::unique_ptr<SpecialActionInfoBase> again = SpecialActionInfoBase::fromString(first, true);
        check(again != nullptr);
        const std::string second = SpecialActionInfoBase::toString(*again);
        std::unique_ptr<SpecialActionInfoBase> third = SpecialActionInfoBase::fromString(second, true);
        check(third != nullptr);
        check(SpecialActionInfoBase::toString(*third) == second);
    }
    return 0;
}
