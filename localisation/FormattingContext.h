// The directive grammar of translated texts and the formatting runs over it:
// positional printf-style directives ("%1$s", "%2$05d"), named directives
// ("%date1"), "#" constants, and the "%%" and "##" escapes.
#pragma once

#include "localisation/FormatterBase.h"
#include "localisation/FormatArg.h"
#include "misc/util/escaped_map.h"

#include <cstdint>
#include <ios>
#include <locale>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

enum DirectiveType : uint32_t {
    DT_NAMED = 0,
    DT_LONGLONG = 1,
    DT_LONG = 2,
    DT_INT = 3,
    DT_SHORT = 4,
    DT_LONGDOUBLE = 5,
    DT_DOUBLE = 6,
    DT_CHAR = 9,
    DT_WCHAR = 10,
    DT_STRING = 11,
    DT_WSTRING = 12,
    DT_I32 = 14,
    DT_I64 = 15,
    DT_SIZE = 16,
};

enum class DirectiveBase : uint8_t { None, Dec, Hex, Oct };
enum class DirectiveAdjust : uint8_t { None, Left, Internal };

struct DirectiveSlot {
    uint32_t position = 0; // index right after the '%'; 0 = no directive
    uint32_t length = 0;
    std::ios_base::fmtflags flags{};
    DirectiveBase base = DirectiveBase::None;
    DirectiveAdjust adjust = DirectiveAdjust::None;
    uint16_t width = 0;
    uint16_t precision = 0;
    char fill = 0;
    std::string text;
    uint32_t type = DT_NAMED;
    std::shared_ptr<AFormatSpecifier> specifier;
};

// Needs the text a formatting run at all?
bool hasDirectives(std::string_view text, bool directives);
// Slot count: every '%' that may begin a directive.
unsigned countDirectives(std::string_view text, bool directives);

// What a text's accepted directives read: argument number to a type key
// (the directive type, or 100 + the specifier kind for named ones).
using DirectiveSignature = std::map<unsigned, unsigned>;

class FormattingContext {
public:
    FormattingContext(const std::locale& locale, const SpecifierList& specifiers, const TimeOffsetHook& hook,
                      bool directives);
    FormattingContext(const std::locale& locale, const SpecifierList& specifiers, bool directives);

    // Drivers.
    std::string formatVariadic(const std::string& text, FormatArgs args);
    StringMap buildArgumentMap(const std::string& text, FormatArgs args);
    std::string formatWithTextArguments(const std::string& text, const std::vector<std::string>& argumentTexts);
    DirectiveSignature signature(const std::string& text);

    // Steps of a run.
    void allocateSlots();
    void releaseSlots();
    void parseDirectives(const std::string& text);
    void convertArguments(FormatArgs args, bool transport);
    void convertTextArguments(const std::vector<std::string>& argumentTexts);
    std::string expand(const std::string& text);
    std::shared_ptr<AFormatSpecifier> findSpecifier(const std::string& text, size_t position, size_t& nameLength) const;

    void applyToStream(std::ostringstream& stream, DirectiveSlot& slot) const;
    void putNumber(std::ostringstream& stream, char fill, int64_t value) const;
    void putNumber(std::ostringstream& stream, char fill, double value) const;
    void putNumber(std::ostringstream& stream, char fill, long double value) const;

    const SpecifierList& specifiers() const { return specifiers_; }
    const TimeOffsetHook& hook() const { return *hook_; }
    const std::vector<DirectiveSlot>& slots() const { return slots_; }
    void setSlotCount(unsigned n) { slotCount_ = n; }
    // What localeGroupsDigits says of the context's locale, when the caller
    // knows it already (asking the locale costs a facet lookup).
    void setLocaleGroupsDigits(bool grouped) { plainDigits_ = grouped ? 0 : 1; }

private:
    bool parseNamed(const std::string& text, size_t p, unsigned& count, size_t& end);
    bool parsePrintf(const std::string& text, size_t p, unsigned& count, size_t& end);
    bool convertOne(DirectiveSlot& slot, const FormatArg* arg, bool transport);
    bool fastInteger(const DirectiveSlot& slot, int64_t value, std::string& out) const;
    template <typename T>
    void putNumberImpl(std::ostringstream& stream, T value) const;

    const SpecifierList& specifiers_;
    std::vector<DirectiveSlot> slots_;
    unsigned slotCount_ = 0;
    const std::locale* locale_;
    bool directives_;
    const TimeOffsetHook* hook_;
    mutable int8_t plainDigits_ = -1; // the locale groups no digits: 1, groups: 0, not asked yet: -1
};

// Does the locale group the digits of integers (a thousands separator that
// is one byte, and a grouping)?
bool localeGroupsDigits(const std::locale& locale);

// Constant replacement inside one text argument ("#NAME", "##").
std::string expandConstantsInText(FormattingContext& context, const std::string& text);
std::string unsignedToText(uint32_t value);
