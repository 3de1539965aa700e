// The directive grammar over any text: formatted with typed arguments, with
// text arguments, packed and unpacked.
#include "localisation/CTranslator.h"
#include "localisation/FormattingContext.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static CTranslator* translator = [] {
        gTranslator = new CTranslator;
        return gTranslator;
    }();
    const std::string text(reinterpret_cast<const char*>(data), size);
    const CTranslator::State& s = translator->state();
    const std::array<FormatArg, 6> args{42, "text", 2.5, L"wide", int64_t(1700000000), 'c'};

    FormattingContext a(*s.locale, s.specifiers, true);
    a.formatVariadic(text, args);
    FormattingContext b(*s.locale, s.specifiers, true);
    b.buildArgumentMap(text, args);
    FormattingContext c(*s.locale, s.specifiers, true);
    c.signature(text);
    try {
        FormattingContext d(*s.locale, s.specifiers, true);
        d.formatWithTextArguments(text, {"1", "#COMPANY", "", "x"});
    } catch (const std::runtime_error&) {
        // types without a text form are refused by throwing
    }
    FormattingContext e(*s.locale, s.specifiers, false);
    e.formatWithTextArguments(text, {});
    unpack_ex_tr(translator, text);
    unpack_ex_tr(translator, "#!$" + text);
    return 0;
}
