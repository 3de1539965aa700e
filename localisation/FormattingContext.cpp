#include "localisation/FormattingContext.h"

#include "misc/util/wide_text.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <stdexcept>

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }
bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
bool isAlpha(char c) { return isUpper(c) || (c >= 'a' && c <= 'z'); }

// Decimal digits from `i`, saturating at 65535 (widths and precisions are 16-bit).
unsigned readNumber(const std::string& text, size_t& i)
{
    unsigned v = 0;
    while (i < text.size() && isDigit(text[i])) {
        v = std::min<unsigned>(v * 10 + static_cast<unsigned>(text[i] - '0'), 65535u);
        ++i;
    }
    return v;
}

// "%WORD%": an upper-case letter, then A-Z, '.' and '_', then '%'.
// Returns the index after the closing '%', or 0.
size_t percentWordEnd(const std::string& text, size_t i)
{
    size_t p = i + 1;
    if (p >= text.size() || !isUpper(text[p]))
        return 0;
    ++p;
    while (p < text.size() && (isUpper(text[p]) || text[p] == '.' || text[p] == '_'))
        ++p;
    return p < text.size() && text[p] == '%' ? p + 1 : 0;
}

bool typeWantsInteger(uint32_t t)
{
    switch (t) {
    case DT_LONGLONG: case DT_LONG: case DT_INT: case DT_SHORT: case DT_CHAR: case DT_WCHAR:
    case DT_I32: case DT_I64: case DT_SIZE:
        return true;
    default:
        return false;
    }
}

// Does the passed argument fit what the directive reads?
bool argumentFits(uint32_t type, const FormatArg& a)
{
    if (typeWantsInteger(type))
        return a.isInteger();
    if (type == DT_DOUBLE || type == DT_LONGDOUBLE)
        return a.isFloating();
    if (type == DT_STRING)
        return a.kind == FormatArgKind::String;
    if (type == DT_WSTRING)
        return a.kind == FormatArgKind::WString;
    return false;
}

std::string wideCharText(int64_t v)
{
    wchar_t w[2] = {static_cast<wchar_t>(v), 0};
    return wideToNarrow(1, w);
}

void refuse(DirectiveSlot& slot)
{
    // Left in the text as written: the '%' begins no directive any more.
    slot.position = 0;
    slot.length = 0;
    slot.type = DT_NAMED;
    slot.specifier.reset();
    slot.text.clear();
}

} // namespace

const TimeOffsetHook& defaultTimeOffsetHook()
{
    static const TimeOffsetHook hook;
    return hook;
}

std::string unsignedToText(uint32_t value) { return std::to_string(value); }

bool hasDirectives(std::string_view text, bool directives)
{
    for (size_t i = 0; i + 1 < text.size(); ++i) {
        if (text[i] == '%' && directives && text[i + 1] != '%')
            return true;
        if (text[i] == '#' && text[i + 1] != '#')
            return true;
    }
    return false;
}

unsigned countDirectives(std::string_view text, bool directives)
{
    if (!directives)
        return 0;
    unsigned n = 0;
    const char* const b = text.data();
    const char* const last = b + text.size() - (text.empty() ? 0 : 1); // a '%' here counts nothing
    const char* p = b;
    while (p < last) {
        p = static_cast<const char*>(std::memchr(p, '%', static_cast<size_t>(last - p)));
        if (!p)
            break;
        if (p[1] == '%') {
            p += 2;
            continue;
        }
        ++n;
        ++p;
    }
    return n;
}

FormattingContext::FormattingContext(const std::locale& locale, const SpecifierList& specifiers,
                                     const TimeOffsetHook& hook, bool directives)
    : specifiers_(specifiers), locale_(&locale), directives_(directives), hook_(&hook)
{
}

FormattingContext::FormattingContext(const std::locale& locale, const SpecifierList& specifiers, bool directives)
    : FormattingContext(locale, specifiers, defaultTimeOffsetHook(), directives)
{
}

namespace {

// The slot storage of the thread's last run, kept for the next one: a run
// then allocates no slots of its own. Gone while the thread's objects are
// destroyed; runs made then allocate as usual.
thread_local std::vector<DirectiveSlot>* tSpareSlots = nullptr;
thread_local bool tSpareSlotsGone = false;

struct SpareSlotsReleaser {
    ~SpareSlotsReleaser()
    {
        delete tSpareSlots;
        tSpareSlots = nullptr;
        tSpareSlotsGone = true;
    }
};

} // namespace

void FormattingContext::allocateSlots()
{
    slots_.clear();
    if (slots_.capacity() < slotCount_ && tSpareSlots && tSpareSlots->capacity() >= slotCount_)
        slots_.swap(*tSpareSlots);
    slots_.resize(slotCount_);
}

void FormattingContext::releaseSlots()
{
    slots_.clear();
    slotCount_ = 0;
    if (tSpareSlotsGone || slots_.capacity() == 0)
        return;
    if (!tSpareSlots) {
        thread_local SpareSlotsReleaser releaser;
        tSpareSlots = new std::vector<DirectiveSlot>;
    }
    if (tSpareSlots->capacity() < slots_.capacity())
        tSpareSlots->swap(slots_);
}

void FormattingContext::parseDirectives(const std::string& text)
{
    if (!directives_)
        return;
    unsigned count = 0;
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '%') {
            const void* found = std::memchr(text.data() + i, '%', text.size() - i);
            if (!found)
                break;
            i = static_cast<size_t>(static_cast<const char*>(found) - text.data());
        }
        size_t p = i + 1;
        if (p >= text.size())
            break;
        if (text[p] == '%') {
            i = p + 1;
            continue;
        }
        if (size_t end = percentWordEnd(text, i)) {
            i = end;
            continue;
        }
        size_t end = p;
        if (parseNamed(text, p, count, end) || parsePrintf(text, p, count, end)) {
            ++count;
            i = end;
        } else {
            i = p;
        }
    }
}

bool FormattingContext::parseNamed(const std::string& text, size_t p, unsigned& count, size_t& end)
{
    // Specifier names are letters (the built-in set and the file records
    // that match it), so a directive starting otherwise names none.
    if (p >= text.size() || !isAlpha(text[p]))
        return false;
    size_t q = p + 1;
    while (q < text.size() && isAlpha(text[q]))
        ++q;
    std::string name = text.substr(p, q - p);
    std::shared_ptr<AFormatSpecifier> found;
    for (const auto& s : specifiers_) {
        // Every kind matches on its own name or a prefix of it: the first
        // letters must agree before the full test is worth a call.
        if (s && !s->name().empty() && s->name()[0] == name[0] && s->matchesName(name)) {
            found = s;
            break;
        }
    }
    if (!found)
        return false;
    unsigned number = count + 1;
    if (q < text.size() && isDigit(text[q])) {
        number = static_cast<unsigned>(text[q] - '0');
        ++q;
        if (q < text.size() && isDigit(text[q])) {
            number = number * 10 + static_cast<unsigned>(text[q] - '0');
            ++q;
        }
    }
    if (number < 1 || number > slotCount_)
        return false;
    DirectiveSlot& slot = slots_[number - 1];
    slot = DirectiveSlot{};
    slot.position = static_cast<uint32_t>(p);
    slot.length = static_cast<uint32_t>(q - p);
    slot.text = std::move(name);
    slot.specifier = std::move(found);
    end = q;
    return true;
}

bool FormattingContext::parsePrintf(const std::string& text, size_t p, unsigned& count, size_t& end)
{
    const size_t n = text.size();
    size_t i = p;
    if (i >= n || text[i] == '\0' || text[i] == '%' || text[i] == '$')
        return false;
    unsigned number = count + 1;
    unsigned width = 0;
    unsigned precision = 0;
    bool leadingWidth = false;
    std::ios_base::fmtflags flags{};
    DirectiveAdjust adjust = DirectiveAdjust::None;
    char fill = ' ';
    if (isDigit(text[i])) {
        unsigned v = readNumber(text, i);
        if (i >= n)
            return false;
        if (text[i] == '$') {
            number = v;
            ++i;
        } else {
            width = v;
            leadingWidth = true;
        }
    }
    if (!leadingWidth) {
        for (; i < n; ++i) {
            char c = text[i];
            if (c == ' ') {
            } else if (c == '#') {
                flags |= std::ios_base::showbase; // resolved per letter below
            } else if (c == '+') {
                flags |= std::ios_base::showpos;
            } else if (c == '-') {
                adjust = DirectiveAdjust::Left;
            } else if (c == '0') {
                adjust = DirectiveAdjust::Internal;
                fill = '0';
            } else {
                break;
            }
        }
        if (i < n && isDigit(text[i]))
            width = readNumber(text, i);
        if (i >= n)
            return false;
    }
    if (text[i] == '.') {
        ++i;
        if (i >= n)
            return false;
        precision = readNumber(text, i); // '.' alone means none, as in printf
        if (i >= n)
            return false;
    }
    const bool alternate = (flags & std::ios_base::showbase) != 0;
    flags &= ~std::ios_base::showbase;
    enum Prefix { None, LL, L, H, BigL, Z, I64, I32, I } prefix = None;
    if (text[i] == 'l' && i + 1 < n && text[i + 1] == 'l') {
        prefix = LL;
        i += 2;
    } else if (text[i] == 'l') {
        prefix = L;
        ++i;
    } else if (text[i] == 'h') {
        prefix = H;
        ++i;
    } else if (text[i] == 'L') {
        prefix = BigL;
        ++i;
    } else if (text[i] == 'Z') {
        prefix = Z;
        ++i;
    } else if (text[i] == 'I') {
        ++i;
        if (i < n && (text[i] == '3' || text[i] == '6')) {
            char want = text[i] == '3' ? '2' : '4';
            if (i + 1 >= n || text[i + 1] != want)
                return false;
            prefix = text[i] == '3' ? I32 : I64;
            i += 2;
        } else {
            prefix = I;
        }
    }
    if (i >= n)
        return false;
    const char letter = text[i];
    DirectiveBase base = DirectiveBase::None;
    uint32_t letterType = 0;
    bool floating = false;
    switch (letter) {
    case 'd': case 'i': case 'u':
        base = DirectiveBase::Dec;
        letterType = DT_INT;
        break;
    case 'o':
        base = DirectiveBase::Oct;
        letterType = DT_INT;
        if (alternate)
            flags |= std::ios_base::showbase;
        break;
    case 'x': case 'X':
        base = DirectiveBase::Hex;
        letterType = DT_INT;
        if (letter == 'X')
            flags |= std::ios_base::uppercase;
        if (alternate)
            flags |= std::ios_base::showbase;
        break;
    case 'a': case 'A':
        base = DirectiveBase::Hex;
        letterType = DT_DOUBLE;
        floating = true;
        if (letter == 'A')
            flags |= std::ios_base::uppercase;
        if (alternate)
            flags |= std::ios_base::showbase;
        break;
    case 'e': case 'E':
        flags |= std::ios_base::scientific;
        if (letter == 'E')
            flags |= std::ios_base::uppercase;
        if (alternate)
            flags |= std::ios_base::showpoint;
        letterType = DT_DOUBLE;
        floating = true;
        break;
    case 'f':
        flags |= std::ios_base::fixed;
        if (alternate)
            flags |= std::ios_base::showpoint;
        letterType = DT_DOUBLE;
        floating = true;
        break;
    case 'g': case 'G':
        if (letter == 'G')
            flags |= std::ios_base::uppercase;
        if (alternate)
            flags |= std::ios_base::showpoint;
        letterType = DT_DOUBLE;
        floating = true;
        break;
    case 'c': letterType = DT_CHAR; break;
    case 'C': letterType = DT_WCHAR; break;
    case 's': letterType = DT_STRING; break;
    case 'S': letterType = DT_WSTRING; break;
    default:
        return false;
    }
    uint32_t type = letterType;
    switch (prefix) {
    case None: break;
    case LL: type = DT_LONGLONG; break;
    case L: type = floating ? DT_LONGDOUBLE : DT_LONG; break;
    case H: type = DT_SHORT; break;
    case BigL: type = DT_LONGDOUBLE; break;
    case Z: type = DT_SIZE; break;
    case I64: type = DT_I64; break;
    case I32: type = DT_I32; break;
    case I: type = DT_SIZE; break;
    }
    if (number < 1 || number > slotCount_)
        return false;
    DirectiveSlot& slot = slots_[number - 1];
    slot = DirectiveSlot{};
    slot.position = static_cast<uint32_t>(p);
    slot.length = static_cast<uint32_t>(i + 1 - p);
    slot.flags = flags;
    slot.base = base;
    slot.adjust = adjust;
    slot.width = static_cast<uint16_t>(width);
    slot.precision = static_cast<uint16_t>(precision);
    slot.fill = fill;
    slot.type = type;
    end = i + 1;
    return true;
}

void FormattingContext::applyToStream(std::ostringstream& stream, DirectiveSlot& slot) const
{
    stream.setf(slot.flags);
    switch (slot.base) {
    case DirectiveBase::Dec: stream.setf(std::ios_base::dec, std::ios_base::basefield); break;
    case DirectiveBase::Hex: stream.setf(std::ios_base::hex, std::ios_base::basefield); break;
    case DirectiveBase::Oct: stream.setf(std::ios_base::oct, std::ios_base::basefield); break;
    case DirectiveBase::None: break;
    }
    if (slot.adjust == DirectiveAdjust::Left)
        stream.setf(std::ios_base::left, std::ios_base::adjustfield);
    else if (slot.adjust == DirectiveAdjust::Internal)
        stream.setf(std::ios_base::internal, std::ios_base::adjustfield);
    if (slot.precision > 0)
        stream.precision(slot.precision);
    if (slot.fill != 0)
        stream.fill(slot.fill);
    else
        slot.fill = ' ';
    if (slot.width > 0)
        stream.width(slot.width);
}

template <typename T>
void FormattingContext::putNumberImpl(std::ostringstream& stream, T value) const
{
    const char sep = std::use_facet<std::numpunct<char>>(*locale_).thousands_sep();
    if (static_cast<signed char>(sep) >= 0) {
        stream << value;
        return;
    }
    // A multibyte separator: plain classic form instead.
    std::wostringstream plain;
    plain.imbue(std::locale::classic());
    plain << value;
    stream.width(0);
    stream << wideToNarrow(plain.str());
}

void FormattingContext::putNumber(std::ostringstream& stream, char, int64_t value) const
{
    putNumberImpl(stream, static_cast<long long>(value));
}
void FormattingContext::putNumber(std::ostringstream& stream, char, double value) const { putNumberImpl(stream, value); }
void FormattingContext::putNumber(std::ostringstream& stream, char, long double value) const
{
    putNumberImpl(stream, value);
}

bool localeGroupsDigits(const std::locale& locale)
{
    const auto& np = std::use_facet<std::numpunct<char>>(locale);
    return static_cast<signed char>(np.thousands_sep()) >= 0 && !np.grouping().empty();
}

// Plain decimal without a stream when nothing but the digits can differ.
bool FormattingContext::fastInteger(const DirectiveSlot& slot, int64_t value, std::string& out) const
{
    if (slot.flags != std::ios_base::fmtflags{} || slot.width != 0
        || (slot.base != DirectiveBase::None && slot.base != DirectiveBase::Dec))
        return false;
    if (plainDigits_ < 0)
        plainDigits_ = localeGroupsDigits(*locale_) ? 0 : 1;
    if (!plainDigits_)
        return false;
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, value);
    out.assign(buf, r.ptr);
    return true;
}

bool FormattingContext::convertOne(DirectiveSlot& slot, const FormatArg* arg, bool transport)
{
    if (!arg || !argumentFits(slot.type, *arg))
        return false;
    const FormatArg& a = *arg;
    switch (slot.type) {
    case DT_CHAR:
        slot.text.assign(1, static_cast<char>(a.i & 0xff));
        return true;
    case DT_WCHAR:
        slot.text = wideCharText(a.i);
        return true;
    case DT_STRING:
        if (a.s)
            slot.text.assign(a.s, a.len);
        else
            slot.text = "(null)";
        return true;
    case DT_WSTRING:
        slot.text = a.ws ? wideToNarrow(std::wstring_view(a.ws, a.len)) : std::string("(null)");
        return true;
    default:
        break;
    }
    if (transport) {
        std::ostringstream s;
        switch (slot.type) {
        case DT_SIZE: s << a.u; break;
        case DT_INT: s << static_cast<int32_t>(a.i); break;
        case DT_SHORT: s << static_cast<int16_t>(a.i); break;
        case DT_DOUBLE: s << static_cast<double>(a.ld); break;
        case DT_LONGDOUBLE: s << a.ld; break;
        default: s << static_cast<long long>(a.i); break;
        }
        slot.text = s.str();
        return true;
    }
    int64_t integer = 0;
    bool isInt = true;
    switch (slot.type) {
    case DT_INT:
    case DT_SHORT: integer = static_cast<int32_t>(a.i); break;
    case DT_DOUBLE:
    case DT_LONGDOUBLE: isInt = false; break;
    default: integer = a.i; break;
    }
    if (isInt && fastInteger(slot, integer, slot.text))
        return true;
    std::ostringstream s;
    s.imbue(*locale_);
    applyToStream(s, slot);
    if (isInt)
        putNumber(s, slot.fill, integer);
    else if (slot.type == DT_DOUBLE)
        putNumber(s, slot.fill, static_cast<double>(a.ld));
    else
        putNumber(s, slot.fill, a.ld);
    slot.text = s.str();
    return true;
}

void FormattingContext::convertArguments(FormatArgs args, bool transport)
{
    for (unsigned k = 1; k <= slotCount_; ++k) {
        DirectiveSlot& slot = slots_[k - 1];
        ArgCursor cursor(args, k - 1);
        if (slot.type == DT_NAMED) {
            if (!slot.specifier) {
                slot.text.clear();
                continue;
            }
            if (slot.specifier->kind() != SpecifierKind::Constant) {
                const FormatArg* a = k - 1 < args.size() ? &args[k - 1] : nullptr;
                if (!a || !a->isInteger()) {
                    refuse(slot);
                    continue;
                }
            }
            if (transport) {
                std::string out;
                slot.specifier->argumentToText(cursor, out);
                slot.text = std::move(out);
            } else {
                slot.specifier->formatArgument(*hook_, cursor, slot.text);
            }
            continue;
        }
        if (!convertOne(slot, cursor.next(), transport))
            refuse(slot);
    }
}

void FormattingContext::convertTextArguments(const std::vector<std::string>& argumentTexts)
{
    for (size_t i = 0; i < argumentTexts.size() && i < slotCount_; ++i) {
        DirectiveSlot& slot = slots_[i];
        const std::string& a = argumentTexts[i];
        switch (slot.type) {
        case DT_NAMED:
            if (slot.specifier)
                slot.specifier->formatText(*hook_, a, slot.text);
            else
                slot.text.clear();
            break;
        case DT_INT: {
            int value = 0;
            std::istringstream in(a);
            if (!(in >> value))
                value = 0;
            std::ostringstream s;
            s.imbue(*locale_);
            applyToStream(s, slot);
            putNumber(s, slot.fill, static_cast<int64_t>(value));
            slot.text = s.str();
            break;
        }
        case DT_CHAR:
            slot.text = a.empty() ? std::string() : a.substr(0, 1);
            break;
        case DT_WCHAR:
            slot.text = wideToNarrow(narrowToWide(a));
            break;
        case DT_STRING:
        case DT_WSTRING:
            slot.text = expandConstantsInText(*this, a);
            break;
        default:
            throw std::runtime_error("The unpack procedure for this native type is not implemented. type = "
                                     + unsignedToText(slot.type));
        }
    }
}

std::shared_ptr<AFormatSpecifier> FormattingContext::findSpecifier(const std::string& text, size_t position,
                                                                   size_t& nameLength) const
{
    size_t q = position + 1;
    while (q < text.size() && (isAlpha(text[q]) || text[q] == '_'))
        ++q;
    nameLength = q - position;
    const std::string_view name(text.data() + position, nameLength);
    for (const auto& s : specifiers_) {
        if (s && s->name() == name)
            return s;
    }
    return nullptr;
}

namespace {
SpecifierList othersThan(const SpecifierList& list, const std::string& name)
{
    SpecifierList others;
    others.reserve(list.size());
    for (const auto& s : list) {
        if (s && s->name() != name)
            others.push_back(s);
    }
    return others;
}
} // namespace

std::string FormattingContext::expand(const std::string& text)
{
    const size_t n = text.size();
    if (n <= 1)
        return text;
    // Used slots by position, walked forward as the scan moves on; a text
    // with a few directives sorts them on the stack.
    struct Placed {
        uint32_t first;  // position
        uint32_t second; // slot
    };
    Placed few[16]; // left unset: only the first `placed` are read
    std::vector<Placed> many;
    Placed* byPosition = few;
    size_t placed = 0;
    if (slots_.size() > std::size(few)) {
        many.resize(slots_.size());
        byPosition = many.data();
    }
    for (uint32_t k = 0; k < slots_.size(); ++k) {
        if (slots_[k].position != 0)
            byPosition[placed++] = Placed{slots_[k].position, k};
    }
    std::sort(byPosition, byPosition + placed, [](const Placed& a, const Placed& b) { return a.first < b.first; });
    size_t next = 0;

    std::string out;
    out.reserve(n + 16);
    size_t last = 0;
    size_t i = 0;
    // The next '%' and '#' at or after i (n when none), found by memchr and
    // looked for again only once the scan has passed them.
    const char* const t = text.data();
    auto nextOf = [t, n](char c, size_t from) {
        const void* f = from < n ? std::memchr(t + from, c, n - from) : nullptr;
        return f ? static_cast<size_t>(static_cast<const char*>(f) - t) : n;
    };
    size_t nextPercent = directives_ ? nextOf('%', 0) : n;
    size_t nextHash = nextOf('#', 0);
    while (i + 1 < n) {
        if (nextPercent < i)
            nextPercent = nextOf('%', i);
        if (nextHash < i)
            nextHash = nextOf('#', i);
        i = std::min(nextPercent, nextHash);
        if (i + 1 >= n)
            break;
        const char c = t[i];
        if (c == '#') {
            if (text[i + 1] == '#') {
                out.append(text, last, i + 1 - last);
                last = i + 2;
                i += 2;
                continue;
            }
            size_t nameLength = 0;
            if (auto found = findSpecifier(text, i + 1, nameLength)) {
                std::string value;
                if (found->formatWithSpecifiers(*hook_, value, othersThan(specifiers_, found->name()))) {
                    out.append(text, last, i - last);
                    out += value;
                    last = i + 1 + nameLength;
                    i = last;
                    continue;
                }
            }
            ++i;
            continue;
        }
        if (c == '%' && directives_) {
            if (text[i + 1] == '%') {
                out.append(text, last, i + 1 - last);
                last = i + 2;
                i += 2;
                continue;
            }
            while (next < placed && byPosition[next].first < i + 1)
                ++next;
            if (next < placed && byPosition[next].first == i + 1) {
                const DirectiveSlot& slot = slots_[byPosition[next].second];
                out.append(text, last, i - last);
                out += slot.text;
                last = slot.position + slot.length;
                i = last;
                continue;
            }
        }
        ++i;
    }
    if (last < n)
        out.append(text, last, std::string::npos);
    return out;
}

std::string FormattingContext::formatVariadic(const std::string& text, FormatArgs args)
{
    slotCount_ = countDirectives(text, directives_);
    if (slotCount_ == 0 && !hasDirectives(text, directives_))
        return text;
    allocateSlots();
    parseDirectives(text);
    convertArguments(args, false);
    std::string out = expand(text);
    releaseSlots();
    return out;
}

std::string FormattingContext::formatWithTextArguments(const std::string& text,
                                                       const std::vector<std::string>& argumentTexts)
{
    slotCount_ = countDirectives(text, directives_);
    if (slotCount_ == 0 && !hasDirectives(text, directives_))
        return text;
    allocateSlots();
    parseDirectives(text);
    convertTextArguments(argumentTexts);
    std::string out = expand(text);
    releaseSlots();
    return out;
}

StringMap FormattingContext::buildArgumentMap(const std::string& text, FormatArgs args)
{
    StringMap map;
    map["body"] = text;
    slotCount_ = countDirectives(text, directives_);
    if (slotCount_ == 0)
        return map;
    allocateSlots();
    parseDirectives(text);
    convertArguments(args, true);
    for (unsigned k = 1; k <= slotCount_; ++k) {
        const DirectiveSlot& slot = slots_[k - 1];
        const bool used = slot.type != DT_NAMED || slot.specifier;
        map["arg" + std::to_string(k)] = used ? slot.text : std::string();
    }
    releaseSlots();
    return map;
}

DirectiveSignature FormattingContext::signature(const std::string& text)
{
    DirectiveSignature sig;
    slotCount_ = countDirectives(text, directives_);
    if (slotCount_ == 0)
        return sig;
    allocateSlots();
    parseDirectives(text);
    for (unsigned k = 1; k <= slotCount_; ++k) {
        const DirectiveSlot& slot = slots_[k - 1];
        if (slot.position == 0)
            continue;
        sig[k] = slot.specifier ? 100 + static_cast<unsigned>(slot.specifier->kind()) : slot.type;
    }
    releaseSlots();
    return sig;
}

std::string expandConstantsInText(FormattingContext& context, const std::string& text)
{
    const size_t n = text.size();
    std::string out;
    size_t last = 0;
    size_t i = 0;
    auto isNameChar = [](char c) { return isUpper(c) || isDigit(c) || c == '_'; };
    while (i + 1 < n) {
        if (text[i] != '#') {
            ++i;
            continue;
        }
        if (text[i + 1] == '#') {
            out.append(text, last, i - last);
            out += '#';
            last = i = i + 2;
            continue;
        }
        size_t q = i + 1;
        while (q < n && isNameChar(text[q]))
            ++q;
        if (q == i + 1) {
            ++i;
            continue;
        }
        const std::string name = text.substr(i + 1, q - i - 1);
        std::shared_ptr<AFormatSpecifier> found;
        for (const auto& s : context.specifiers()) {
            if (s && s->name() == name) {
                found = s;
                break;
            }
        }
        std::string value;
        if (found && found->formatWithSpecifiers(context.hook(), value, othersThan(context.specifiers(), name))) {
            out.append(text, last, i - last);
            out += value;
            last = q;
        }
        i = q;
    }
    if (last == 0)
        return text;
    out.append(text, last, std::string::npos);
    return out;
}
