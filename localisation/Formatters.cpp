/*
 * Turns named directives into text: times through a date pattern and a locale, counts of seconds
 * into translated lists of units, and constants into their stored value. A fixed table supplies
 * the known names; CreateDefaults builds one specifier for each, while makeFormatSpecifier builds
 * a single one, with the caller's pattern if there is one. A value is either formatted directly by
 * formatArgument, or written as plain text by argumentToText and read back by formatText; both
 * routes end in the same formatTime or formatSeconds. Time specifiers hold just a pointer to their
 * locale, so that locale must outlive them.
 */
#include "localisation/Formatters.h"

#include "localisation/CTranslator.h"
#include "localisation/FormattingContext.h"
#include "logging/blog.h"

#include <charconv>
#include <cmath>
#include <ctime>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace {

// Names outside these tables are refused by makeFormatSpecifier, so a new specifier needs an entry
// here first.
struct BuiltinTables {
    std::map<std::string, std::string> times{
        {"date", "%m/%d/%Y"},
        {"time", "%H:%M:%S"},
        {"longtime", "%H:%M:%S"},
        {"chattime", "%H:%M:%S"},
        {"bubblechattime", "%l:%M %p"},
        {"logtime", "%Y%m%d %H%M%S"},
        {"datetime", "%m/%d/%Y %I:%M:%S %p"},
        {"fulldatetime", "%B %d, %Y %I:%M:%S %p"},
        {"fulldatetimez", "%B %d, %Y %I:%M:%S %p %Z"},
        {"fulldateshorttimez", "%B %d, %Y %I:%M %p %Z"},
        {"fulldatefulltime", "%A, %B %d, %Y, %I:%M:%S %p"},
        {"abbrdatetime", "%d %b %Y %I:%M %p"},
        {"abbrfulldatefulltimez", "%a, %b %d,%Y %I:%M %p %Z"},
        {"shorttime", "%I:%M %p"},
        {"longdate", "%B %d, %Y"},
        {"timedate", "%I:%M:%S %p %m/%d/%Y"},
        {"shortdate", "%m/%d/%Y"},
        {"timez", "%I:%M %p %Z"},
    };
    std::map<std::string, std::string> intervals{{"timeinterval", "YMWDHmS"}};
    std::vector<std::string> constants{
        "ABR_PRODUCT", "ABR_REP_COMP", "APPLIANCE", "CALLBACK_BUTTON", "CALLBACK_BUTTONS", "COMPANY",
        "COPYRIGHT_NOTICE", "COPYRIGHT_YEAR", "FORMAL_COMPANY", "LOCAL_PUSH_QUAV_ITEM", "LOCAL_PUSH_QUAV_ITEMS",
        "LOCAL_PUSH_QUAV_METHOD", "LOCAL_RDP_QUAV_ITEM", "LOCAL_RDP_QUAV_ITEMS", "LOCAL_RDP_QUAV_METHOD",
        "LOCAL_RFB_QUAV_ITEM", "LOCAL_RFB_QUAV_ITEMS", "LOCAL_RFB_QUAV_METHOD", "NETWORK_TUNNEL_QUAV_ITEM",
        "NETWORK_TUNNEL_QUAV_ITEMS", "NETWORK_TUNNEL_QUAV_METHOD", "NETWORK_TUNNEL_SERVICE", "PINNED_CLIENT",
        "PINNED_CLIENTS", "PINNED_CLIENT_QUAV_METHOD", "PRESENTATION_PRODUCT", "PRES_ATT_COMP", "PRODUCT",
        "PRODUCT_MARKETING_SLOGAN", "PRODUCT_MARKETING_URL", "PRODUCT_URL", "PRODUCT_URL_LABEL", "PUSH_AGENT",
        "PUSH_AGENTS", "PUSH_AGENTS_FULL", "PUSH_AGENT_FULL", "PUSH_QUAV_METHOD", "QUAV_GROUP", "QUAV_GROUPS",
        "QUAV_GROUPS_FULL", "QUAV_GROUP_FULL", "QUAV_ITEM", "QUAV_ITEMS", "QUAV_SHORTCUT", "QUAV_SHORTCUTS",
        "RDP_QUAV_METHOD", "REMOTE_PUSH_QUAV_ITEM", "REMOTE_PUSH_QUAV_ITEMS", "REMOTE_PUSH_QUAV_METHOD",
        "REMOTE_RDP_APP_LAUNCHER", "REMOTE_RDP_QUAV_ITEM", "REMOTE_RDP_QUAV_ITEMS", "REMOTE_RDP_QUAV_METHOD",
        "REMOTE_RFB_QUAV_ITEM", "REMOTE_RFB_QUAV_ITEMS", "REMOTE_RFB_QUAV_METHOD", "REP_COMP", "REP_COMP_FULL",
        "RFB_QUAV_METHOD", "SHELL_QUAV_ITEM", "SHELL_QUAV_ITEMS", "SHELL_QUAV_METHOD", "SUPPORT_CUST_COMP",
        "SUPPORT_PRODUCT", "VPRO_QUAV_ITEM", "VPRO_QUAV_ITEMS", "VPRO_QUAV_METHOD", "WEB_QUAV_ITEM",
        "WEB_QUAV_ITEMS", "WEB_QUAV_METHOD", "WEB_REP_COMP",
    };
    // Letters a caller's pattern may use after a percent sign; the built-in patterns are not
    // checked against them.
    std::string timeLetters = "aAbBcdHIjmMpSUwWxXyYzZ";
    std::string intervalLetters = "YMWDHmS";
};

const BuiltinTables& tables()
{
    static const BuiltinTables t; // one-time, thread-safe initialisation
    return t;
}

// Looks only at the character after each percent sign; other text passes unread. "%H:%M" and
// "100%%" pass with the time letters, while "%Q" and a lone percent sign at the end are refused.
bool patternAllowed(const std::string& pattern, const std::string& letters)
{
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%')
            continue;
        if (i + 1 >= pattern.size())
            return false;
        if (pattern[i + 1] == '%') {
            // Steps over the second sign, so that "%%Q" reads as a literal percent sign and a Q,
            // not as the directive "%Q".
            ++i;
            continue;
        }
        if (letters.find(pattern[i + 1]) == std::string::npos)
            return false;
        ++i;
    }
    return true;
}

// Reads the number at the start of a packed text without throwing. Leading blanks are skipped and
// anything after the digits is ignored, so " 42s" gives 42. Text without a number, or a number too
// large for T, gives 0.
template <typename T>
T readDecimal(const std::string& text)
{
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r')))
        ++i;
    // from_chars takes no plus sign, so it is skipped by hand for unsigned values.
    if (std::is_unsigned_v<T> && i < text.size() && text[i] == '+')
        ++i;
    T value = 0;
    auto r = std::from_chars(text.data() + i, text.data() + text.size(), value);
    return r.ec == std::errc() ? value : T(0);
}

} // namespace

const std::vector<std::string>& constantNames() { return tables().constants; }
const std::map<std::string, std::string>& builtinTimePatterns() { return tables().times; }

// ---- constants ---------------------------------------------------------------

CConstantFormatSpecifier::CConstantFormatSpecifier(std::string name, std::string value, const std::locale& locale)
    : AFormatSpecifier(std::move(name), std::move(value)), locale_(locale)
{
}

// Leaves the cursor alone: a constant uses up no argument of the call.
bool CConstantFormatSpecifier::formatArgument(const TimeOffsetHook&, ArgCursor&, std::string& out) const
{
    out = pattern();
    return true;
}

bool CConstantFormatSpecifier::formatDefault(const TimeOffsetHook&, std::string& out) const
{
    out = pattern();
    return true;
}

// Runs the stored value through a formatting context that knows the list, whereas formatDefault
// copies the value as written. The value gets no call arguments.
bool CConstantFormatSpecifier::formatWithSpecifiers(const TimeOffsetHook&, std::string& out,
                                                    const SpecifierList& list) const
{
    FormattingContext context(locale_, list, false);
    out = context.formatWithTextArguments(pattern(), {});
    return true;
}

bool CConstantFormatSpecifier::argumentToText(ArgCursor&, std::string& out) const
{
    out = pattern();
    return true;
}

bool CConstantFormatSpecifier::formatText(const TimeOffsetHook&, const std::string&, std::string& out) const
{
    out = pattern();
    return true;
}

// Ignores the locale offered and passes on the one this constant already has.
std::shared_ptr<AFormatSpecifier> CConstantFormatSpecifier::clone(const std::locale*) const
{
    return std::make_shared<CConstantFormatSpecifier>(name(), pattern(), locale_);
}

// ---- times -------------------------------------------------------------------

CTimeFormatSpecifier::CTimeFormatSpecifier(std::string name, std::string pattern, const std::locale* locale)
    : AFormatSpecifier(std::move(name), std::move(pattern)), locale_(locale)
{
}

// Adds the hook's offset, breaks the sum down in the process's local time zone and writes it by
// the pattern. A time that cannot be broken down empties `out` and gives false.
bool CTimeFormatSpecifier::formatTime(const TimeOffsetHook& hook, int64_t time, std::string& out) const
{
    // Times come from packed texts too: a shift past the 64-bit range is a
    // time that cannot be broken down.
    int64_t t64 = 0;
    const bool overflow = __builtin_add_overflow(time, hook.offsetFor(time), &t64);
    const time_t t = static_cast<time_t>(t64);
    struct tm tm {};
    if (overflow || !localtime_r(&t, &tm)) {
        out.clear();
        return false;
    }
    // The narrow facet writes the locale's own encoding, so names outside
    // ASCII survive (the process's C locale stays "C").
    std::ostringstream s;
    // The stream needs the same locale as the facet, because put() takes its character rules from
    // the stream.
    s.imbue(*locale_);
    const std::string& p = pattern();
    std::use_facet<std::time_put<char>>(*locale_).put(std::ostreambuf_iterator<char>(s), s, ' ', &tm, p.data(),
                                                      p.data() + p.size());
    out = s.str();
    return true;
}

// Reads the signed view of the argument, so times before 1970 keep their sign. A missing or
// non-integer argument leaves `out` as it was, but a failure inside formatTime clears it.
bool CTimeFormatSpecifier::formatArgument(const TimeOffsetHook& hook, ArgCursor& args, std::string& out) const
{
    const FormatArg* a = args.next();
    if (!a || !a->isInteger())
        return false;
    return formatTime(hook, a->i, out);
}

bool CTimeFormatSpecifier::formatDefault(const TimeOffsetHook& hook, std::string& out) const
{
    return formatTime(hook, static_cast<int64_t>(::time(nullptr)), out);
}

bool CTimeFormatSpecifier::argumentToText(ArgCursor& args, std::string& out) const
{
    const FormatArg* a = args.next();
    if (!a || !a->isInteger())
        return false;
    out = std::to_string(a->i);
    return true;
}

// Counterpart of argumentToText. Text without a number reads as time 0, for which the hook skips
// its provider and gives the default offset.
bool CTimeFormatSpecifier::formatText(const TimeOffsetHook& hook, const std::string& text, std::string& out) const
{
    return formatTime(hook, readDecimal<int64_t>(text), out);
}

// A null locale keeps the present pointer; otherwise the copy depends on the lifetime of the
// locale passed in.
std::shared_ptr<AFormatSpecifier> CTimeFormatSpecifier::clone(const std::locale* locale) const
{
    return std::make_shared<CTimeFormatSpecifier>(name(), pattern(), locale ? locale : locale_);
}

// ---- intervals ---------------------------------------------------------------

namespace {
// Largest unit first. The position of a letter is also the index into the unit flags, counts,
// sizes and texts, so all of them must keep this order. Case matters: M is months, m is minutes.
constexpr const char kUnitLetters[7] = {'Y', 'M', 'W', 'D', 'H', 'm', 'S'};

int unitIndex(char c)
{
    for (int i = 0; i < 7; ++i) {
        if (kUnitLetters[i] == c)
            return i;
    }
    return -1;
}
} // namespace

// Order and repeats make no difference here, and characters that are no unit letter are ignored.
UnitFlags parseUnitLetters(const std::string& text)
{
    UnitFlags f{};
    for (char c : text) {
        if (int i = unitIndex(c); i >= 0)
            f[static_cast<size_t>(i)] = true;
    }
    return f;
}

// The flags are read from this->pattern() because the parameter of the same name has already been
// moved from.
CTimeIntervalFormatSpecifier::CTimeIntervalFormatSpecifier(std::string name, std::string pattern)
    : AFormatSpecifier(std::move(name), std::move(pattern)), allowed_(parseUnitLetters(this->pattern()))
{
}

// Whatever follows the specifier's name selects the units: "timeintervalHm" asks for hours and
// minutes, and plain "timeinterval" for all seven. The reference must begin with the name, as
// matchesName checks.
UnitFlags CTimeIntervalFormatSpecifier::requestedUnits(const std::string& reference) const
{
    if (reference.size() > name().size())
        return parseUnitLetters(reference.substr(name().size()));
    UnitFlags all;
    all.fill(true);
    return all;
}

// Splits the seconds from the largest unit down, then joins the non-zero units. With all units,
// 93784 gives "1 day(s), 2 hour(s), 3 minute(s) and 4 second(s)" before translation.
bool CTimeIntervalFormatSpecifier::formatSeconds(uint64_t seconds, std::string& out, const UnitFlags& requested) const
{
    if (!gTranslator)
        return true;
    static constexpr double kSizes[6] = {31556926.0, 2629743.83, 604800.0, 86400.0, 3600.0, 60.0};
    uint32_t counts[7] = {};
    uint64_t r = seconds;
    for (size_t u = 0; u < 6; ++u) {
        // A unit left out takes nothing from r, so its share moves to the smaller ones. With only
        // H and m, 93784 becomes 26 hours and 3 minutes, and the last 4 seconds are dropped.
        if (!allowed_[u] || !requested[u])
            continue;
        // The month is the one size with a fraction, so it cannot use the integer division below.
        // For 6000000 seconds, whole is 2, taken is 5259487 and 740513 remain.
        if (u == 1) {
            if (static_cast<double>(r) > kSizes[1]) {
                // The quotient can exceed 32 bits (seconds arrive from packed
                // texts): convert it at 64 bits, then hold it in 32 like the
                // other units, and take away what the whole quotient covers.
                const uint64_t whole = static_cast<uint64_t>(static_cast<double>(r) / kSizes[1]);
                counts[1] = static_cast<uint32_t>(whole);
                const double taken = std::floor(static_cast<double>(whole) * kSizes[1]);
                // Rounding to double can push taken up to r or past it; the test keeps the
                // unsigned subtraction from wrapping.
                r = taken >= static_cast<double>(r) ? 0 : r - static_cast<uint64_t>(taken);
            }
            continue;
        }
        const uint64_t size = static_cast<uint64_t>(kSizes[u]);
        if (r > size) {
            counts[u] = static_cast<uint32_t>(r / size);
            r %= size;
        }
    }
    if (allowed_[6] && requested[6])
        counts[6] = static_cast<uint32_t>(r);

    static const char* const kTexts[7] = {"%1$u year(s)", "%1$u month(s)", "%1$u week(s)", "%1$u day(s)",
                                          "%1$u hour(s)", "%1$u minute(s)", "%1$u second(s)"};
    std::vector<std::string> parts;
    // Units appear in the order of the pattern's letters, not by size. If every count is zero
    // there are no parts and the result is empty.
    for (char c : pattern()) {
        const int u = unitIndex(c);
        if (u >= 0 && counts[u] != 0)
            parts.push_back(TR(currentTranslator(), kTexts[u], counts[u]));
    }
    out.clear();
    for (size_t i = 0; i < parts.size(); ++i) {
        // A comma goes between parts except before the last, which gets the translated "and"; two
        // parts therefore have no comma.
        if (i > 0 && i + 1 < parts.size())
            out.append(TR(currentTranslator(), ",")).append(" ");
        else if (i > 0)
            out.append(" ").append(TR(currentTranslator(), "and")).append(" ");
        out += parts[i];
    }
    return true;
}

bool CTimeIntervalFormatSpecifier::formatArgument(const TimeOffsetHook&, ArgCursor& args, std::string& out) const
{
    const FormatArg* a = args.next();
    if (!a || !a->isInteger())
        return false;
    // `out` is also an input: it arrives holding the directive's reference, so the units must be
    // read before formatSeconds overwrites it.
    const UnitFlags requested = requestedUnits(out);
    return formatSeconds(a->u, out, requested);
}

// An interval has no natural current value, unlike a time, so without an argument it prints as
// empty text.
bool CTimeIntervalFormatSpecifier::formatDefault(const TimeOffsetHook&, std::string& out) const
{
    out.clear();
    return true;
}

bool CTimeIntervalFormatSpecifier::argumentToText(ArgCursor& args, std::string& out) const
{
    const FormatArg* a = args.next();
    if (!a || !a->isInteger())
        return false;
    out = std::to_string(a->u);
    return true;
}

bool CTimeIntervalFormatSpecifier::formatText(const TimeOffsetHook&, const std::string& text, std::string& out) const
{
    const UnitFlags requested = requestedUnits(out);
    return formatSeconds(readDecimal<uint64_t>(text), out, requested);
}

// Matches by prefix, because unit letters may follow the name. A shorter name such as "time" does
// not match.
bool CTimeIntervalFormatSpecifier::matchesName(const std::string& name) const
{
    return name.compare(0, this->name().size(), this->name()) == 0;
}

// The constructor works out the allowed units again from the pattern.
std::shared_ptr<AFormatSpecifier> CTimeIntervalFormatSpecifier::clone(const std::locale*) const
{
    return std::make_shared<CTimeIntervalFormatSpecifier>(name(), pattern());
}

// ---- built-in set and factory --------------------------------------------------

void CreateDefaults(SpecifierList& list, const std::locale& locale)
{
    BLOG_TRACE(BC_NLS, BL_DBG1);
    const BuiltinTables& t = tables();
    list.clear();
    // Each time specifier stores the address of `locale`, so the caller must pass an object that
    // lives as long as the list, not a temporary.
    for (const auto& [name, pattern] : t.times)
        list.push_back(std::make_shared<CTimeFormatSpecifier>(name, pattern, &locale));
    for (const auto& [name, pattern] : t.intervals)
        list.push_back(std::make_shared<CTimeIntervalFormatSpecifier>(name, pattern));
    // Constants start with an empty value and print as nothing until they are given one.
    for (const auto& name : t.constants)
        list.push_back(std::make_shared<CConstantFormatSpecifier>(name, std::string(), locale));
}

// For times and intervals an empty pattern means the built-in one, and a supplied pattern with a
// refused directive throws. An unknown name throws as well, so the result is never null.
std::shared_ptr<AFormatSpecifier> makeFormatSpecifier(const std::string& name, const std::string& pattern,
                                                      const std::locale& locale)
{
    const BuiltinTables& t = tables();
    if (auto it = t.times.find(name); it != t.times.end()) {
        const std::string& p = pattern.empty() ? it->second : pattern;
        if (!pattern.empty() && !patternAllowed(p, t.timeLetters))
            throw std::runtime_error("Format specifier " + name + " contains invalid characters.");
        return std::make_shared<CTimeFormatSpecifier>(name, p, &locale);
    }
    if (auto it = t.intervals.find(name); it != t.intervals.end()) {
        const std::string& p = pattern.empty() ? it->second : pattern;
        if (!pattern.empty() && !patternAllowed(p, t.intervalLetters))
            throw std::runtime_error("Format specifier " + name + " contains invalid characters.");
        return std::make_shared<CTimeIntervalFormatSpecifier>(name, p);
    }
    // A constant's value is free text: it is taken as given, empty included, with no check of its
    // percent signs.
    for (const auto& c : t.constants) {
        if (c == name)
            return std::make_shared<CConstantFormatSpecifier>(name, pattern, locale);
    }
    throw std::runtime_error("Format specifier class not implemented for " + name);
}
