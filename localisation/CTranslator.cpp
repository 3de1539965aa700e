/*
 * Holds the translations in use and turns source texts into localised, formatted ones. Catalog,
 * locale and format specifiers live together in a State that is built completely and then
 * published through one atomic pointer; SetLocale() and LoadRDF() do this under writerLock_, while
 * TRv() and unpack_ex_tr() read the current state without it. TRv() translates and formats at
 * once. EX_TRv() instead packs a text with its arguments into a marked string, which
 * unpack_ex_tr() later translates and formats with the translator it is given.
 */
#include "localisation/CTranslator.h"

#include "localisation/CRDFParser.h"
#include "localisation/FormattingContext.h"
#include "localisation/Formatters.h"
#include "logging/blog.h"
#include "misc/util/escaped_map.h"

#include <cstring>
#include <stdexcept>

CTranslator* gTranslator = nullptr;

namespace {

bool isSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// The result points into the caller's text and lives no longer than it. For "  Hi \n" b stops at 2
// and e at 4, giving "Hi"; an all-blank text gives an empty view.
std::string_view trimmed(std::string_view t)
{
    size_t b = 0;
    size_t e = t.size();
    while (b < e && isSpace(t[b]))
        ++b;
    while (e > b && isSpace(t[e - 1]))
        --e;
    return t.substr(b, e - b);
}

bool startsWith(std::string_view t, const char* prefix) { return t.compare(0, std::strlen(prefix), prefix) == 0; }

// The built-in list of EX_TR packing, classic locale; never changed.
const SpecifierList& defaultSpecifiers()
{
    static const SpecifierList list = [] {
        SpecifierList l;
        CreateDefaults(l, std::locale::classic());
        return l;
    }();
    return list;
}

const std::locale& classicLocale()
{
    static const std::locale loc = std::locale::classic();
    return loc;
}

} // namespace

// ---- catalog -------------------------------------------------------------------

void CTranslator::Catalog::rebuildIndexes()
{
    sourceIndex.clear();
    keyIndex.clear();
    for (size_t p = 0; p < entries.size(); ++p) {
        size_t target = p;
        const size_t found = sourceIndex.find(entries[p].source);
        if (found != PatriciaIndex::npos) {
            // A repeated text: its forms join the first entry of that text.
            target = found;
            // Merged entries stay in the vector so that positions hold: with texts A, B, A the
            // third entry adds its forms to entry 0, and its keys lead there as well. The guard
            // keeps the loop from appending to the list it walks.
            if (target != p) {
                for (const auto& f : entries[p].forms)
                    entries[target].addForm(f);
            }
        } else if (!sourceIndex.insert(entries[p].source, p)) {
            BLOG_PRINTF(BC_NLS, BL_WARNING, "source text not indexed -- [%s]\n", entries[p].source.c_str());
        }
        for (const auto& f : entries[p].forms) {
            if (!f.key.empty())
                keyIndex.emplace(f.key, target);
        }
    }
    // Computed after merging, because an entry without forms may have gained one. Only the first
    // form counts, as it is the one TRv() formats.
    translationFormats.assign(entries.size(), 0);
    for (size_t p = 0; p < entries.size(); ++p) {
        if (!entries[p].forms.empty())
            translationFormats[p] = hasDirectives(entries[p].forms.front().text, true) ? 1 : 0;
    }
}

const TranslationEntry* CTranslator::Catalog::lookup(std::string_view source) const
{
    const size_t p = sourceIndex.find(source);
    return p == PatriciaIndex::npos ? nullptr : &entries[p];
}

// ---- translator ------------------------------------------------------------------

CTranslator::CTranslator()
{
    auto s = std::make_unique<State>();
    s->catalog = std::make_shared<Catalog>();
    s->locale = std::make_unique<std::locale>(std::locale::classic());
    CreateDefaults(s->specifiers, *s->locale);
    publish(std::move(s));
}

CTranslator::~CTranslator() = default;

// The state must be complete apart from the digit grouping flag, as readers may use it from the
// store onwards. states_ takes ownership and keeps earlier states too, so references a reader
// still holds into an old one stay valid. Callers other than the constructor hold writerLock_.
void CTranslator::publish(std::unique_ptr<State> next)
{
    next->localeGroupsDigits = localeGroupsDigits(*next->locale);
    current_.store(next.get(), std::memory_order_release);
    states_.push_back(std::move(next));
}

namespace {
std::unique_ptr<std::locale> makeLocale(const std::string& name)
{
    BLOG_PRINTF(BC_NLS, BL_DBG3, "Setting locale to [%s]\n", name.c_str());
    try {
        return std::make_unique<std::locale>(name.c_str());
    } catch (const std::exception& e) {
        BLOG_PRINTF(BC_NLS, BL_ERROR, "Unable to set locale to [%s] %s\n", name.c_str(), e.what());
        return nullptr;
    }
}

// Copies are needed because LoadRDF() changes patterns in its list, while the originals may be in
// use by readers of the published state.
SpecifierList cloneFor(const SpecifierList& list, const std::locale* locale)
{
    SpecifierList out;
    out.reserve(list.size());
    for (const auto& s : list)
        out.push_back(s->clone(locale));
    return out;
}
} // namespace

bool CTranslator::SetLocale(const std::string& name)
{
    BLOG_TRACE(BC_NLS, BL_DBG2);
    auto locale = makeLocale(name);
    if (!locale)
        return false;
    // Held from reading the current state until the new one is published; otherwise two writers
    // could start from the same state and one change would be lost. The locale is made before, so
    // an unknown name leaves everything as it was.
    std::lock_guard<std::mutex> lock(writerLock_);
    const State& cur = state();
    auto next = std::make_unique<State>();
    next->catalog = cur.catalog;
    next->locale = std::move(locale);
    next->specifiers = cloneFor(cur.specifiers, next->locale.get());
    publish(std::move(next));
    return true;
}

bool CTranslator::LoadRDF(const std::string& path, const std::string& localeCode, bool clear, bool /*preload*/)
{
    BLOG_TRACE(BC_NLS, BL_DBG1);
    BLOG_PRINTF(BC_NLS, BL_DBG1, "Loading file: '%s' localeCode: '%s' clear: '%d'\n", path.c_str(),
                localeCode.c_str(), clear ? 1 : 0);
    try {
        CRDFParser parser(path);
        if (!parser.Init()) {
            BLOG_PRINTF(BC_NLS, BL_ERROR, "failed to load file\n");
            return false;
        }
        std::lock_guard<std::mutex> lock(writerLock_);
        const State& cur = state();
        const auto settings = parser.readSettings();
        auto entries = parser.readTranslations();
        const SpecifierList read = parser.readFormatSpecifiers(*cur.locale);
        if (entries.empty() && read.empty()) {
            BLOG_PRINTF(BC_NLS, BL_WARNING, "translations and formatters were both empty\n");
            return false;
        }

        // Everything below is built aside; readers see it only when published.
        auto next = std::make_unique<State>();
        next->locale = makeLocale("C");
        if (auto it = settings.find("nix_locale"); it != settings.end() && !it->second.empty()) {
            if (auto named = makeLocale(it->second))
                next->locale = std::move(named);
        }
        if (!next->locale)
            next->locale = std::make_unique<std::locale>(std::locale::classic());
        // The locale must be final here, since the specifiers and contexts below are made with it.
        // The pointer survives the move into publish(), because the locale sits on the heap.
        const std::locale* loc = next->locale.get();

        SpecifierList& list = next->specifiers;
        // The clear flag governs only the specifiers: they start from the defaults or from copies
        // of the current ones. The catalog is replaced either way, without merging the old
        // translations.
        if (clear || cur.specifiers.empty())
            CreateDefaults(list, *loc);
        else
            list = cloneFor(cur.specifiers, loc);
        for (const auto& s : read) {
            bool merged = false;
            for (auto& have : list) {
                if (have->name() == s->name()) {
                    have->setName(s->name());
                    have->setPattern(s->pattern());
                    merged = true;
                    break;
                }
            }
            if (!merged)
                list.push_back(s->clone(loc));
        }
        // Runs after the merge, so a pattern meets the file's specifiers as well as the existing
        // ones. Each pattern is formatted with no arguments and replaced by the result; the
        // context is rebuilt each time, so later patterns see earlier ones already processed.
        for (auto& s : list) {
            FormattingContext context(*loc, list, TranslatorConfiguration::timeOffsetHook(), false);
            s->setPattern(context.formatWithTextArguments(s->pattern(), {}));
        }

        // A translated form replaces the format that reads the caller's
        // arguments: it must read the same arguments as its source.
        for (auto& e : entries) {
            // Computed once per entry, and only if some form differs from the source. A refused
            // form becomes the source text instead of being removed, so its key still resolves.
            // This must precede rebuildIndexes(), which tests the final texts for directives.
            DirectiveSignature source;
            bool sourceDone = false;
            for (auto& f : e.forms) {
                if (f.text == e.source)
                    continue;
                if (!sourceDone) {
                    source = FormattingContext(*loc, list, true).signature(e.source);
                    sourceDone = true;
                }
                if (FormattingContext(*loc, list, true).signature(f.text) != source) {
                    BLOG_PRINTF(BC_NLS, BL_WARNING,
                                "translation refused, its directives differ from the source text -- [%s] [%s]\n",
                                e.source.c_str(), f.text.c_str());
                    f.text = e.source;
                }
            }
        }

        auto catalog = std::make_shared<Catalog>();
        catalog->entries = std::move(entries);
        catalog->rebuildIndexes();
        next->catalog = std::move(catalog);
        publish(std::move(next));
        return true;
    } catch (const std::exception& e) {
        // Parsing and formatting errors land here before publish() is reached, so the previous
        // state stays in force.
        BLOG_PRINTF(BC_NLS, BL_ERROR, "exception -- %s\n", e.what());
        return false;
    }
}

// ---- per-thread configuration -----------------------------------------------------

TranslatorConfiguration& TranslatorConfiguration::forThisThread()
{
    thread_local TranslatorConfiguration configuration;
    return configuration;
}

// A translator set for this thread takes precedence over the global one. The result can be null,
// which TRv() and unpack_ex_tr() accept.
CTranslator* currentTranslator()
{
    if (CTranslator* t = TranslatorConfiguration::forThisThread().translator)
        return t;
    return gTranslator;
}

// ---- text operations ----------------------------------------------------------------

std::string TRv(CTranslator* translator, const char* text, FormatArgs args)
{
    if (!text)
        return {};
    const std::string_view whole(text);
    if (startsWith(whole, "#!$")) {
        BLOG_PRINTF(BC_NLS, BL_FATAL, "An EX_TR()'d string with variable arguments was passed to TR() [String: %s]\n",
                    text);
        std::string bracketed;
        bracketed.reserve(whole.size() + 2);
        bracketed.append("[").append(whole).append("]");
        return bracketed;
    }
    const std::string_view bare = trimmed(whole);
    if (!translator) {
        std::string result(bare);
        if (!hasDirectives(result, true))
            return result;
        FormattingContext context(classicLocale(), defaultSpecifiers(), TranslatorConfiguration::timeOffsetHook(),
                                  true);
        return context.formatVariadic(result, args);
    }
    // One reference serves the whole call, so catalog, locale and specifiers come from the same
    // state even if another is published meanwhile.
    const CTranslator::State& s = translator->state();
    const CTranslator::Catalog& cat = *s.catalog;
    const TranslationEntry* e = cat.lookup(bare);
    if (e && !e->forms.empty()) {
        // The translation is formatted where it lies: no copy of the form.
        const std::string& form = e->forms.front().text;
        // The pointer difference is the entry's position, which is also its index in
        // translationFormats. A form without directives is returned as it is, with args unused.
        if (!cat.translationFormats[static_cast<size_t>(e - cat.entries.data())])
            return form;
        FormattingContext context(*s.locale, s.specifiers, TranslatorConfiguration::timeOffsetHook(), true);
        context.setLocaleGroupsDigits(s.localeGroupsDigits);
        return context.formatVariadic(form, args);
    }
    std::string result(bare);
    if (!hasDirectives(result, true))
        return result;
    FormattingContext context(*s.locale, s.specifiers, TranslatorConfiguration::timeOffsetHook(), true);
    context.setLocaleGroupsDigits(s.localeGroupsDigits);
    return context.formatVariadic(result, args);
}

std::string EX_TRv(const char* text, FormatArgs args)
{
    if (!text)
        return {};
    const std::string body(text);
    // A text without directives is returned unpacked; unpack_ex_tr() takes an unmarked string as
    // the body itself.
    if (countDirectives(body, true) == 0)
        return body;
    FormattingContext context(classicLocale(), defaultSpecifiers(), true);
    return "#!$" + mapToEscapedString(context.buildArgumentMap(body, args));
}

// The mark makes unpack_ex_tr() return the rest untranslated and unformatted, so "#&%50%" yields
// "50%".
std::string pack_literal_ex_tr(const std::string& text) { return "#&%" + text; }

std::string unpack_ex_tr(CTranslator* translator, const std::string& text)
{
    BLOG_TRACE(BC_NLS, BL_DBG3);
    if (text.empty())
        return {};
    if (startsWith(text, "#&%"))
        return text.substr(3);
    const CTranslator::State* s = translator ? &translator->state() : nullptr;
    try {
        // A key selects one particular form, not the first of its entry: keyIndex gives the entry,
        // then its forms are searched for the key. Without a translator or a match the result is
        // empty.
        if (startsWith(text, "#^|")) {
            if (!s)
                return {};
            const std::string key = text.substr(3);
            const auto& cat = *s->catalog;
            auto it = cat.keyIndex.find(key);
            if (it == cat.keyIndex.end() || it->second >= cat.entries.size())
                return {};
            const TranslationEntry& e = cat.entries[it->second];
            if (!e.hasKeys)
                return {};
            for (const auto& f : e.forms) {
                if (f.key == key)
                    return f.text;
            }
            return {};
        }
        StringMap map;
        std::string body;
        if (startsWith(text, "#!$")) {
            escapedStringToMap(text, map, 3);
            if (map.empty()) {
                body = text;
            } else if (auto it = map.find("body"); it != map.end()) {
                body = it->second;
            }
        } else {
            body = text;
        }
        // Replaces the text by its first form. A text the catalog lacks stays as it is without a
        // log line; only an entry with no forms can be reported.
        auto translate = [s](std::string& t, bool logMissing) {
            if (!s)
                return;
            if (const TranslationEntry* e = s->catalog->lookup(t)) {
                if (!e->forms.empty())
                    t = e->forms.front().text;
                else if (logMissing)
                    BLOG_PRINTF(BC_NLS, BL_ERROR, "Failed to retrieve translation for string: [%s]\n", t.c_str());
            }
        };
        translate(body, false);
        if (!hasDirectives(body, true))
            return body;
        std::vector<std::string> arguments;
        for (const auto& [key, value] : map) {
            if (key.size() < 4 || key.compare(0, 3, "arg") != 0)
                continue;
            size_t i = 3;
            while (i < key.size() && isSpace(key[i]))
                ++i;
            bool negative = false;
            if (i < key.size() && (key[i] == '-' || key[i] == '+'))
                negative = key[i++] == '-';
            long n = 0;
            // For "arg 12" the blank is skipped, n becomes 12 and the value goes to slot 11.
            // Stopping at 1000 prevents overflow: "arg 123456" ends at 1234 and is refused by the
            // range test.
            while (i < key.size() && key[i] >= '0' && key[i] <= '9' && n < 1000)
                n = n * 10 + (key[i++] - '0');
            if (negative || n < 1 || n > 99)
                continue;
            // Keys need not come in numeric order, so the vector only grows; numbers that never
            // appear below the highest one stay as empty texts.
            if (arguments.size() < static_cast<size_t>(n))
                arguments.resize(static_cast<size_t>(n));
            arguments[static_cast<size_t>(n) - 1] = value;
            translate(arguments[static_cast<size_t>(n) - 1], true);
        }
        const std::locale& locale = s ? *s->locale : classicLocale();
        const SpecifierList& specifiers = s ? s->specifiers : defaultSpecifiers();
        FormattingContext context(locale, specifiers, TranslatorConfiguration::timeOffsetHook(), true);
        return context.formatWithTextArguments(body, arguments);
    } catch (const std::exception& e) {
        // An error while unpacking or formatting gives an empty result instead of an exception for
        // the caller.
        BLOG_PRINTF(BC_NLS, BL_ERROR, "exception -- %s\n", e.what());
        return {};
    }
}
