// The translation file parser, loading, the translator's indexes and the
// refusal of translated forms that read other arguments than their source.
#include "localisation/CRDFParser.h"
#include "localisation/CTranslator.h"
#include "localisation/tests/rdf_fixture.h"
#include "misc/util/tests/temp_dir.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

// The shared temporary directory, with a helper that writes a file into it.
class TempDir : public zvtest::TempDir {
public:
    TempDir() : zvtest::TempDir("nls-test") {}
    std::string file(const std::string& name, const std::string& bytes) const
    {
        const std::string p = (fs::path(path()) / name).string();
        rdf::write(p, bytes);
        return p;
    }
};

class Loaded : public ::testing::Test {
protected:
    Loaded() { gTranslator = &t; }
    ~Loaded() override { gTranslator = nullptr; }
    bool load(const std::string& bytes, bool clear = true)
    {
        return t.LoadRDF(dir.file("f" + std::to_string(++n) + ".rdf", bytes), "en-us", clear, false);
    }
    TempDir dir;
    CTranslator t;
    int n = 0;
};

using rdf::Entry;
using rdf::Form;

TEST_F(Loaded, TranslatesTrimmedTextsAndKeys)
{
    ASSERT_TRUE(load(rdf::standard(
        {
            {"Hello", {{"Bonjour", "greet"}}},
            {"%1$s has %2$d files", {{"%1$s a %2$d fichiers"}}},
            {"Untranslated", {}},
            {"Hello", {{"Salut", "hi"}}}, // a repeated text joins the first entry
        },
        {{"COMPANY", "Acme"}})));
    EXPECT_EQ(TR(&t, "  Hello \n"), "Bonjour");
    EXPECT_EQ(TR(&t, "Missing  "), "Missing");
    EXPECT_EQ(TR(&t, "Untranslated"), "Untranslated");
    EXPECT_EQ(TR(&t, "%1$s has %2$d files", "Bob", 3), "Bob a 3 fichiers");
    EXPECT_EQ(TR(&t, "#COMPANY"), "Acme");
    EXPECT_EQ(unpack_ex_tr(&t, "#^|greet"), "Bonjour");
    EXPECT_EQ(unpack_ex_tr(&t, "#^|hi"), "Salut");
    EXPECT_EQ(unpack_ex_tr(&t, "#^|nope"), "");
    EXPECT_EQ(unpack_ex_tr(&t, "Hello"), "Bonjour");
    EXPECT_EQ(unpack_ex_tr(&t, pack_literal_ex_tr("Hello")), "Hello");
    // A packed argument that is itself a source text is translated too.
    EXPECT_EQ(unpack_ex_tr(&t, EX_TR("%1$s: %2$s", "Bob", "Hello")), "Bob: Bonjour");

    // A second file replaces everything: old keys no longer resolve.
    ASSERT_TRUE(load(rdf::standard({{"Bye", {{"Au revoir"}}}})));
    EXPECT_EQ(TR(&t, "Hello"), "Hello");
    EXPECT_EQ(unpack_ex_tr(&t, "#^|greet"), "");
    EXPECT_EQ(TR(&t, "#COMPANY"), ""); // clear set: constants back to empty
}

TEST_F(Loaded, EmptySourceTextIsAnOrdinaryEntry)
{
    ASSERT_TRUE(load(rdf::standard({{"", {{"(empty)"}}}, {"A", {{"a"}}}, {"B", {{"b"}}}, {"\x01", {{"one"}}}})));
    EXPECT_EQ(TR(&t, ""), "(empty)");
    EXPECT_EQ(TR(&t, "   "), "(empty)");
    EXPECT_EQ(TR(&t, "A"), "a");
    EXPECT_EQ(TR(&t, "B"), "b");
    EXPECT_EQ(TR(&t, "\x01"), "one");
    EXPECT_EQ(TR(&t, "C"), "C");
}

TEST(PatriciaIndex, ManyKeysIncludingPrefixesAndEmpty)
{
    PatriciaIndex idx;
    std::vector<std::string> keys = {"", "a", "ab", "abc", "b", "ba", "\x80", "\xff\xff", "A long text", "A long"};
    for (int i = 0; i < 500; ++i)
        keys.push_back("key " + std::to_string(i * 7919));
    for (size_t i = 0; i < keys.size(); ++i)
        ASSERT_TRUE(idx.insert(keys[i], i)) << keys[i];
    EXPECT_FALSE(idx.insert("ab", 99)); // first one stays
    for (size_t i = 0; i < keys.size(); ++i)
        EXPECT_EQ(idx.find(keys[i]), i) << keys[i];
    EXPECT_EQ(idx.find(std::string_view("\x80\0", 2)), PatriciaIndex::npos);
    for (const char* absent : {"abcd", "c", "key 1", "A lon"})
        EXPECT_EQ(idx.find(absent), PatriciaIndex::npos) << absent;
    EXPECT_EQ(idx.find(std::string_view("a\0", 2)), PatriciaIndex::npos);
}

TEST_F(Loaded, RefusesTranslationsThatReadOtherArguments)
{
    rdf::LogCapture log;
    ASSERT_TRUE(load(rdf::standard({
        {"Copied %1$d of %2$d", {{"%2$d sur %1$d copies"}}},        // reordered: fine
        {"User %1$s", {{"Utilisateur %1$d"}}},                      // another type
        {"File %1$s", {{"Fichier %1$s %2$s"}}},                     // an extra argument
        {"At %date1", {{"Le %1$s"}}},                               // a time read as a text
        {"Plain", {{"Texte %s"}}},                                  // reads what nobody passes
        {"Width %1$d", {{"Largeur %1$5d"}}},                        // same type, other settings
    })));
    EXPECT_EQ(TR(&t, "Copied %1$d of %2$d", 1, 2), "2 sur 1 copies");
    EXPECT_EQ(TR(&t, "User %1$s", "bob"), "User bob");
    EXPECT_EQ(TR(&t, "File %1$s", "x"), "File x");
    EXPECT_EQ(TR(&t, "At %date1", 0).rfind("At ", 0), 0u);
    EXPECT_EQ(TR(&t, "Plain"), "Plain");
    EXPECT_EQ(TR(&t, "Width %1$d", 7), "Largeur     7");
    EXPECT_TRUE(log.contains("translation refused"));
    EXPECT_TRUE(log.contains("Utilisateur %1$d"));
    EXPECT_EQ(log.levelOf("translation refused"), BL_WARNING);
}

TEST_F(Loaded, ParserTables)
{
    // Sections in either order read the same.
    const auto tr = rdf::translations({{"One", {{"Un"}}}});
    const auto sp = rdf::specifiers({{"COMPANY", "Acme"}, {"date", "%d.%m.%Y"}});
    const auto se = rdf::settings({{"nix_locale", "C"}, {"nix_locale", "xx_XX.nothing"}, {"win_locale", "1036"}});
    for (const auto& bytes : {rdf::file({{0x86, tr}, {0x94, sp}, {0x99, se}}),
                              rdf::file({{0x99, se}, {0x94, sp}, {0x86, tr}})}) {
        auto p = CRDFParser::fromBytes(bytes);
        ASSERT_TRUE(p->Init());
        const auto settings = p->readSettings();
        EXPECT_EQ(settings.at("nix_locale"), "C"); // the first one wins
        const auto entries = p->readTranslations();
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].forms.at(0).text, "Un");
        const auto formats = p->readFormatSpecifiers(std::locale::classic());
        ASSERT_EQ(formats.size(), 2u);
        EXPECT_EQ(formats[1]->pattern(), "%d.%m.%Y");
    }

    // Specifier records: unknown names and disallowed letters are skipped,
    // an empty time pattern takes the default.
    auto p = CRDFParser::fromBytes(rdf::standard(
        {}, {{"bubblechattime", "%l:%M"}, {"dtae", "%d"}, {"time", ""}, {"timeinterval", "DHm"}, {"longdate", "%Q"}}));
    ASSERT_TRUE(p->Init());
    const auto formats = p->readFormatSpecifiers(std::locale::classic());
    ASSERT_EQ(formats.size(), 2u);
    EXPECT_EQ(formats[0]->name(), "time");
    EXPECT_EQ(formats[0]->pattern(), "%H:%M:%S");
    EXPECT_EQ(formats[1]->pattern(), "DHm");
}

TEST_F(Loaded, MissingValuesAreEmptyAndLengthsAreChecked)
{
    // The second form has no text: it must not inherit the first one's.
    Form noText;
    noText.withText = false;
    noText.key = "k2";
    auto p = CRDFParser::fromBytes(rdf::standard({{"A", {{"first", "k1"}, noText}}, {"B", {noText}}}));
    ASSERT_TRUE(p->Init());
    auto entries = p->readTranslations();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].forms.at(0).text, "first");
    EXPECT_EQ(entries[0].forms.at(1).text, "");
    EXPECT_EQ(entries[1].forms.at(0).text, "");

    // A tag given twice in one record: the first value is kept.
    rdf::Bytes twice;
    twice.number(0x87, 1, 4).tag(0x88).text(0x89, "S").tag(0x8A).number(0x8B, 1, 2);
    twice.tag(0x8C).text(0x90, "first").text(0x90, "second");
    auto d = CRDFParser::fromBytes(rdf::file({{0x86, twice}}));
    ASSERT_TRUE(d->Init());
    entries = d->readTranslations();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].forms.at(0).text, "first");

    // A 4-byte length far beyond the end of the file: refused, not allocated.
    rdf::Bytes huge;
    huge.data = "ZRDF";
    huge.number(0x93, 0xFFFFFFF0u, 4).tag(0x81).data += "short";
    EXPECT_FALSE(CRDFParser::fromBytes(huge.data)->Init());

    rdf::Bytes section;
    section.number(0x87, 1, 4).tag(0x88).number(0x93, 0xFFFFFFFFu, 4).tag(0x89).data += "xyz";
    auto q = CRDFParser::fromBytes(rdf::file({{0x86, section}}));
    ASSERT_TRUE(q->Init());
    EXPECT_TRUE(q->readTranslations().empty());

    // Reserved tags: skipped after a length prefix, a failure without one.
    rdf::Bytes reserved;
    reserved.data = "ZRDF";
    reserved.number(0x91, 2, 1).tag(0xA0).data += "zz";
    reserved.section(0x86, rdf::translations({}));
    EXPECT_TRUE(CRDFParser::fromBytes(reserved.data)->Init());
    rdf::Bytes bare;
    bare.data = "ZRDF";
    bare.tag(0xA0).section(0x86, rdf::translations({}));
    EXPECT_FALSE(CRDFParser::fromBytes(bare.data)->Init());
}

TEST_F(Loaded, FailedLoadsLeaveEverythingAsItWas)
{
    rdf::LogCapture log;
    ASSERT_TRUE(load(rdf::standard({{"Hello", {{"Bonjour"}}}}, {{"COMPANY", "Acme"}})));
    struct Bad {
        std::string bytes;
        const char* line;
    };
    rdf::Bytes wrongMagic;
    wrongMagic.data = "ZRDX";
    const std::vector<Bad> bad = {
        {"ZR", "error reading magic number"},
        {"ZRDX" + rdf::translations({}).data, "bad magic number -- 1515340888"},
        {"ZRDF", "error parsing file"},
        {rdf::file({{0x86, rdf::translations({{"Hello", {{"Hi"}}}})}}), "malformed RDF file"},
        {rdf::standard({}, {}), "translations and formatters were both empty"},
    };
    for (const auto& b : bad) {
        EXPECT_FALSE(load(b.bytes)) << b.line;
        EXPECT_TRUE(log.contains(b.line)) << b.line;
        EXPECT_EQ(TR(&t, "Hello"), "Bonjour");
        EXPECT_EQ(TR(&t, "#COMPANY"), "Acme");
    }
    EXPECT_FALSE(t.LoadRDF(dir.file("x", "").substr(0, 0) + "/nonexistent/file.rdf", "en-us", true, false));
    EXPECT_TRUE(log.contains("error opening file '/nonexistent/file.rdf'"));
}

TEST_F(Loaded, ClearAndMergeOfSpecifiers)
{
    ASSERT_TRUE(load(rdf::standard({{"A", {{"a"}}}}, {{"COMPANY", "Acme"}, {"PRODUCT", "Box"}})));
    // Not cleared: earlier values stay, names given again are replaced, and
    // constants resolve against the values already in the list.
    ASSERT_TRUE(load(rdf::standard({}, {{"PRODUCT", "#COMPANY Box 2"}}), false));
    EXPECT_EQ(TR(&t, "#COMPANY / #PRODUCT"), "Acme / Acme Box 2");
    ASSERT_TRUE(load(rdf::standard({}, {{"PRODUCT", "Box 3"}}), true));
    EXPECT_EQ(TR(&t, "#COMPANY / #PRODUCT"), " / Box 3");
}

TEST_F(Loaded, LocaleFromSettings)
{
    ASSERT_TRUE(load(rdf::standard({{"A", {{"a"}}}}, {}, {{"nix_locale", "xx_XX.nothing"}})));
    EXPECT_EQ(t.state().locale->name(), "C");
    EXPECT_FALSE(t.SetLocale("no_SUCH.locale"));
    EXPECT_EQ(t.state().locale->name(), "C");
    ASSERT_TRUE(t.SetLocale("en_US.UTF-8"));
    EXPECT_EQ(TR(&t, "%1$d", 1234567), "1,234,567");
    EXPECT_EQ(TR(&t, "A"), "a"); // a locale change keeps the entries
}

TEST_F(Loaded, EntryWithoutFormsAndZeroCounts)
{
    ASSERT_TRUE(load(rdf::standard({{"Empty", {}}, {"Next", {{"Suivant"}}}}, {})));
    EXPECT_EQ(TR(&t, "Empty"), "Empty");
    EXPECT_EQ(TR(&t, "Next"), "Suivant");
}

} // namespace
