// Special-action texts from outside (the appliance's custom actions, a
// published tree): any text, and any map given to each kind of item, reads
// without failing, and once read and written reads back to the same text.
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

// Written once, read back and written again: the same text.
void checkStable(const SpecialActionInfoBase& item)
{
    const std::string first = SpecialActionInfoBase::toString(item);
    std::unique_ptr<SpecialActionInfoBase> again = SpecialActionInfoBase::fromString(first, true);
    check(again != nullptr);
    const std::string second = SpecialActionInfoBase::toString(*again);
    std::unique_ptr<SpecialActionInfoBase> third = SpecialActionInfoBase::fromString(second, true);
    check(third != nullptr);
    check(SpecialActionInfoBase::toString(*third) == second);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    const std::string text(reinterpret_cast<const char*>(data), size);
    // The same text as a map given to each kind of item.
    const StringMap map = escapedStringToMap(text);
    {
        SpecialActionInfoCategory category;
        category.fromMap(map, true);
        checkStable(category);
        SpecialActionInfoSeparator separator;
        separator.fromMap(map, false);
        check(SpecialActionInfoBase::toString(separator) == "_t=sp;id=separator");
        SpecialActionInfoTask task;
        task.fromMap(map, false);
        checkStable(task);
        CustomSpecialActionInfoTask custom;
        custom.fromMap(map, true);
        checkStable(custom);
    }
    for (bool raw : {true, false}) {
        std::unique_ptr<SpecialActionInfoBase> item = SpecialActionInfoBase::fromString(text, raw);
        // The first writing settles the lenient readings (a negative
        // family, an icon past the int range); from then on it is stable.
        if (!item)
            continue;
        checkStable(*item);
        // Reading the map in place gives what reading the text gave.
        std::unique_ptr<SpecialActionInfoBase> same;
        const auto type = map.find("_t");
        const std::string code = type == map.end() ? std::string() : type->second;
        if (code == "ca" || code.empty())
            same = std::make_unique<SpecialActionInfoCategory>();
        else if (code == "ta")
            same = std::make_unique<SpecialActionInfoTask>();
        else if (code == "ct")
            same = std::make_unique<CustomSpecialActionInfoTask>();
        else
            same = std::make_unique<SpecialActionInfoSeparator>();
        if (!text.empty())
            same->fromMap(map, raw);
        check(SpecialActionInfoBase::toString(*same) == SpecialActionInfoBase::toString(*item));
    }
    return 0;
}
