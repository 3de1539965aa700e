// The translator: translated texts, their indexes, the formatting locale and
// specifier list, and the text operations TR, EX_TR and unpack_ex_tr.
//
// Readers never lock: the content is an immutable snapshot behind one atomic
// pointer. A load or a locale change builds the next snapshot aside and
// swaps it in; earlier snapshots stay alive until the translator goes, so a
// reader that still holds one is never left with freed memory.
#pragma once

#include "localisation/FormatterBase.h"
#include "localisation/FormatArg.h"
#include "localisation/PatriciaIndex.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <locale>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct TranslationForm {
    std::string context;
    int32_t number = 0;
    std::string text;
    int32_t id = 0;
    std::string key;
};

struct TranslationEntry {
    std::string source;
    std::vector<TranslationForm> forms;
    bool hasKeys = false;

    void addForm(TranslationForm form)
    {
        if (!form.key.empty())
            hasKeys = true;
        forms.push_back(std::move(form));
    }
};

class CTranslator {
public:
    struct Catalog {
        std::vector<TranslationEntry> entries;
        PatriciaIndex sourceIndex;
        std::map<std::string, size_t> keyIndex;
        std::vector<uint8_t> translationFormats; // per entry: does its translation need a run?

        void rebuildIndexes();
        // The entry of a source text, or null.
        const TranslationEntry* lookup(std::string_view source) const;
    };
    struct State {
        std::shared_ptr<const Catalog> catalog;
        std::unique_ptr<std::locale> locale; // the time specifiers point here
        SpecifierList specifiers;
        bool localeGroupsDigits = false; // of `locale`, asked once
    };

    CTranslator();
    ~CTranslator();
    CTranslator(const CTranslator&) = delete;
    CTranslator& operator=(const CTranslator&) = delete;

    bool SetLocale(const std::string& name);
    bool LoadRDF(const std::string& path, const std::string& localeCode, bool clear, bool preload);

    // The current snapshot; valid for the translator's lifetime.
    const State& state() const { return *current_.load(std::memory_order_acquire); }

private:
    void publish(std::unique_ptr<State> next);

    std::atomic<const State*> current_{nullptr};
    std::mutex writerLock_; // serialises loads and locale changes, never readers
    std::vector<std::unique_ptr<State>> states_;
};

// Process-wide translator, created by the process set-up and never destroyed.
extern CTranslator* gTranslator;

// Per-thread settings: the time offset hook and an optional translator.
class TranslatorConfiguration {
public:
    virtual ~TranslatorConfiguration() = default;
    static TranslatorConfiguration& forThisThread();
    static const TimeOffsetHook& timeOffsetHook() { return forThisThread().hook; }

    TimeOffsetHook hook;
    CTranslator* translator = nullptr;
};

CTranslator* currentTranslator();

std::string TRv(CTranslator* translator, const char* text, FormatArgs args);
std::string EX_TRv(const char* text, FormatArgs args);

// Translates `text` and formats the call's arguments into its directives.
// Directive k reads argument k; a directive whose argument is missing or of
// another kind is left as written.
template <typename... A>
std::string TR(CTranslator* translator, const char* text, const A&... args)
{
    const std::array<FormatArg, sizeof...(A)> a{FormatArg(args)...};
    return TRv(translator, text, FormatArgs(a.data(), a.size()));
}
template <typename... A>
std::string TR(CTranslator* translator, const std::string& text, const A&... args)
{
    return TR(translator, text.c_str(), args...);
}

// Packs a text and its arguments for translation by the receiver.
template <typename... A>
std::string EX_TR(const char* text, const A&... args)
{
    const std::array<FormatArg, sizeof...(A)> a{FormatArg(args)...};
    return EX_TRv(text, FormatArgs(a.data(), a.size()));
}
template <typename... A>
std::string EX_TR(const std::string& text, const A&... args)
{
    return EX_TR(text.c_str(), args...);
}

std::string unpack_ex_tr(CTranslator* translator, const std::string& text);
std::string pack_literal_ex_tr(const std::string& text);
