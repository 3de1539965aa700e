// Directive grammar, the replacement pass, constants and the packing of
// texts for the receiver.
#include "localisation/CTranslator.h"
#include "localisation/FormattingContext.h"
#include "localisation/Formatters.h"
#include "misc/util/escaped_map.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>

namespace {

// Publishes t through the global gTranslator while the object lives. The destructor body runs
// before t is destroyed, so the global is cleared first. Two such objects must not overlap: the
// first to end would leave the global null for the other.
struct Translator {
    CTranslator t;
    Translator() { gTranslator = &t; }
    ~Translator() { gTranslator = nullptr; }
};

// Starts from the default specifiers and overwrites the pattern of those whose name matches. A
// name that the defaults lack is ignored without an error, and an empty argument gives the plain
// defaults.
SpecifierList withConstants(const std::vector<std::pair<std::string, std::string>>& values)
{
    SpecifierList list;
    CreateDefaults(list, std::locale::classic());
    for (auto& s : list) {
        for (const auto& [name, value] : values) {
            if (s->name() == name)
                s->setPattern(value);
        }
    }
    return list;
}

template <typename... A>
std::string fmt(const SpecifierList& list, const std::string& text, bool directives, const A&... args)
{
    // FormatArgs receives just an address and a size, so the array is a named local that lives
    // until formatVariadic has returned.
    const std::array<FormatArg, sizeof...(A)> a{FormatArg(args)...};
    FormattingContext c(std::locale::classic(), list, directives);
    return c.formatVariadic(text, FormatArgs(a.data(), a.size()));
}

// One row of the table. The vector lets rows differ in the number and kind of their arguments.
struct Case {
    const char* text;
    std::vector<FormatArg> args;
    const char* expected;
};

TEST(Directives, TableOfDirectivesAndTheirOutput)
{
    const SpecifierList list = withConstants({});
    // Two rows worked out: 3000000000 read as a 32-bit int is 3000000000 - 4294967296 =
    // -1294967296, and in "50% off" the directive "% o" prints 7 in octal, which leaves "50" + "7"
    // + "ff".
    const std::vector<Case> cases = {
        {"%2$s %1$s", {"a", "b"}, "b a"},
        {"%s %s", {"a", "b"}, "a b"},
        {"%2$s %s", {"a", "b"}, "%2$s b"},         // both take number 2; the later wins
        {"%1$s%2$s", {"a", "b"}, "ab"},
        {"%05d", {42}, "   42"},                    // a leading width takes no flags
        {"%1$05d", {42}, "00042"},
        {"%1$-5d|", {42}, "42   |"},
        {"%1$+d", {5}, "+5"},
        {"%1$12d", {7}, "           7"},
        {"%1$#x", {255}, "0xff"},
        {"%1$#X", {255}, "0XFF"},
        {"%1$#o", {8}, "010"},
        {"%1$x", {-1}, "ffffffffffffffff"},         // negative: 64-bit two's complement
        {"%1$lx", {int64_t(-1)}, "ffffffffffffffff"},
        {"%.0f", {3.1415926}, "3.141593"},          // precision 0 counts as none
        {"%.2f", {3.14159}, "3.14"},
        {"%1$e", {1234.5}, "1.234500e+03"},
        {"%1$lf", {2.5L}, "2.500000"},
        {"%5c", {'x'}, "x"},                        // no padding for characters
        {"%10s|", {"ab"}, "ab|"},
        {"%s", {static_cast<const char*>(nullptr)}, "(null)"},
        {"%S", {L"wide"}, "wide"},
        {"%1$u", {3000000000u}, "-1294967296"},     // 'u' reads an int
        {"%hd", {70000}, "70000"},
        {"%PATH% %1$s", {"x"}, "%PATH% x"},         // percent words take no argument
        {"%MY_NAME.X%", {}, "%MY_NAME.X%"},
        {"%path%", {}, "%path%"},
        {"%p %n %y", {1, 2, 3}, "%p %n %y"},
        {"50% off", {7}, "507ff"},                  // "% o" is a directive
        {"100%% %1$s", {"x"}, "100% x"},
        {"100%%", {}, "100%%"},                     // nothing to do: no run at all
        {"%%d", {1}, "%d"},
        {"##COMPANY", {}, "#COMPANY"},
        {"#%1$s", {"x"}, "#x"},
        {"x", {}, "x"},
        {"%", {}, "%"},
        {"%1$s", {}, "%1$s"},                       // not passed: refused, left as written
        {"%1$d", {"text"}, "%1$d"},                 // wrong kind: refused
        {"%1$s", {42}, "%1$s"},
        {"%1$f", {42}, "%1$f"},
        {"%2$s at 50% ", {"a", "b"}, "b at 50% "}, // a gap never shifts the arguments
        {"%3$s", {"a", "b"}, "%3$s"},               // above the slot count
        {"%I64d %I32d %Id", {1, 2, 3}, "1 2 3"},
        {"%I6x", {1}, "%I6x"},
    };
    for (const auto& c : cases) {
        // Each row gets its own context, so slots filled by one text cannot affect the next.
        FormattingContext ctx(std::locale::classic(), list, true);
        EXPECT_EQ(ctx.formatVariadic(c.text, FormatArgs(c.args.data(), c.args.size())), c.expected)
            << "text: " << c.text;
    }
}

TEST(Directives, NamedDirectivesTakeTheirNumbers)
{
    const SpecifierList list = withConstants({});
    FormattingContext c(std::locale::classic(), list, true);
    // The context is driven by hand in the order count, allocate, parse, so that the slots can be
    // inspected without formatting anything.
    c.setSlotCount(countDirectives("%date2 %time1", true));
    c.allocateSlots();
    c.parseDirectives("%date2 %time1");
    // An ASSERT, because the lines below index the slots and must not run on a shorter list.
    ASSERT_EQ(c.slots().size(), 2u);
    // The number after the name picks the slot, not the place in the text: %date2 comes first but
    // lands at index 1.
    EXPECT_EQ(c.slots()[1].text, "date");
    EXPECT_EQ(c.slots()[0].text, "time");
    EXPECT_TRUE(c.slots()[0].specifier && c.slots()[1].specifier);

    // Two digits after a name form one number.
    std::string many;
    // Eleven numbered directives and %date12 give twelve slots, so number 12 is within range.
    // Reading just one digit would put "date" at index 0 instead of 11.
    for (int i = 0; i < 11; ++i)
        many += "%" + std::to_string(i + 1) + "$s ";
    many += "%date12";
    FormattingContext d(std::locale::classic(), list, true);
    d.setSlotCount(countDirectives(many, true));
    d.allocateSlots();
    d.parseDirectives(many);
    EXPECT_EQ(d.slots()[11].text, "date");
}

TEST(Directives, CountsAndTests)
{
    // Neither the escaped %% nor a percent sign at the very end counts, which leaves %1$s.
    EXPECT_EQ(countDirectives("%%d %1$s 100%", true), 1u);
    // Here the percent sign after 100 is followed by more text and is counted too, so the count
    // can exceed the number of arguments the text needs.
    EXPECT_EQ(countDirectives("Done: 100% %1$s", true), 2u);
    EXPECT_EQ(countDirectives("%1$s", false), 0u);
    // Not the same question as a count above zero: "%%d" has no directive to count, but it still
    // needs a run to turn %% into %.
    EXPECT_TRUE(hasDirectives("%%d", true));
    EXPECT_FALSE(hasDirectives("100%%", true));
    EXPECT_FALSE(hasDirectives("50%", true));
    // With directives switched off, a constant mark still asks for a run.
    EXPECT_TRUE(hasDirectives("a#b", false));
    EXPECT_FALSE(hasDirectives("a##", false));
}

TEST(Constants, ExpandInTextsAndInValues)
{
    // APPLIANCE refers to COMPANY in its own value, so "#APPLIANCE" has to be expanded twice to
    // reach "Acme box".
    const SpecifierList list = withConstants({{"COMPANY", "Acme"}, {"APPLIANCE", "#COMPANY box"}});
    EXPECT_EQ(fmt(list, "Welcome to #COMPANY support", true), "Welcome to Acme support");
    // The trailing s makes this a different, unknown name, which stays as written. In the next
    // line the apostrophe ends the name.
    EXPECT_EQ(fmt(list, "#COMPANYs", true), "#COMPANYs");
    EXPECT_EQ(fmt(list, "#COMPANY's", true), "Acme's");
    EXPECT_EQ(fmt(list, "Call #APPLIANCE", true), "Call Acme box");
    EXPECT_EQ(fmt(list, "100%%", false), "100%%");
    // A known interval name without seconds gives the empty text, unlike the unknown name below,
    // which is kept.
    EXPECT_EQ(fmt(list, "#timeinterval", true), "");
    EXPECT_EQ(fmt(list, "#NOSUCH", true), "#NOSUCH");

    FormattingContext c(std::locale::classic(), list, true);
    // expandConstantsInText ends names differently from formatVariadic: "#COMPANYs" becomes
    // "Acmes" here, while "#COMPANY_1" is still left alone.
    EXPECT_EQ(expandConstantsInText(c, "Call #COMPANY_1 now"), "Call #COMPANY_1 now");
    EXPECT_EQ(expandConstantsInText(c, "##APPLIANCE"), "#APPLIANCE");
    EXPECT_EQ(expandConstantsInText(c, "#COMPANYs at #COMPANY"), "Acmes at Acme");
}

// Constants, escapes and directives side by side, a text with more
// directives than the replacement pass sorts on the stack, and runs that
// follow each other on one thread (they share slot storage).
TEST(Directives, MixedMarksManyDirectivesAndRunsInARow)
{
    const SpecifierList list = withConstants({{"COMPANY", "Acme"}});
    // The last #COMPANY ends at the percent sign, and that sign has nothing after it, so it is
    // copied as it is.
    EXPECT_EQ(fmt(list, "#COMPANY %1$s ## %% #x %2$d#COMPANY%", true, "a", 7), "Acme a # % #x 7Acme%");
    EXPECT_EQ(fmt(list, "%2$s%1$s#", true, "b", "a"), "ab#");

    std::string text, want;
    std::vector<std::string> words;
    // The numbers run down from 20 to 1, so no directive's number equals its place in the text:
    // the first is %20$s and must give w20.
    for (int k = 1; k <= 20; ++k) {
        text += "%" + std::to_string(21 - k) + "$s,";
        words.push_back("w" + std::to_string(k));
        want += "w" + std::to_string(21 - k) + ",";
    }
    // Filled only once words is complete, since growing that vector may move its strings and
    // invalidate pointers from c_str().
    std::vector<FormatArg> args;
    for (const auto& w : words)
        args.emplace_back(w.c_str());
    // Runs with twenty slots and with two alternate, so anything left over from the long run would
    // show up in the short one.
    for (int run = 0; run < 3; ++run) {
        FormattingContext c(std::locale::classic(), list, true);
        EXPECT_EQ(c.formatVariadic(text, FormatArgs(args.data(), args.size())), want);
        EXPECT_EQ(fmt(list, "%1$s-%2$d", true, "x", run), "x-" + std::to_string(run));
    }
}

TEST(Constants, SelfReferenceEndsAndKeepsTheInnermostReference)
{
    const SpecifierList list = withConstants({{"COMPANY", "<#PRODUCT>"}, {"PRODUCT", "[#COMPANY]"}});
    // COMPANY opens PRODUCT, whose value names COMPANY again. That inner reference is already
    // being expanded, so it is kept as text and the recursion ends.
    EXPECT_EQ(fmt(list, "#COMPANY", true), "<[#COMPANY]>");
}

TEST(Packing, ArgumentMapAndRoundTrip)
{
    Translator tr;
    const SpecifierList list = withConstants({});
    FormattingContext c(std::locale::classic(), list, true);
    const std::array<FormatArg, 2> a{3, 10};
    StringMap m = c.buildArgumentMap("Copied %1$d of %2$d files", a);
    EXPECT_EQ(m["body"], "Copied %1$d of %2$d files");
    EXPECT_EQ(m["arg1"], "3");
    EXPECT_EQ(m["arg2"], "10");

    FormattingContext d(std::locale::classic(), list, true);
    const std::array<FormatArg, 1> ok{"ok"};
    // The stray "100% " must not take the first argument away from %1$s.
    m = d.buildArgumentMap("Done: 100% %1$s", ok);
    EXPECT_EQ(m["arg1"], "ok");
    EXPECT_EQ(m["arg2"], "");

    // Without directives there is nothing to pack, so the text travels without the "#!$" prefix.
    EXPECT_EQ(EX_TR("no directives"), "no directives");
    const std::string packed = EX_TR("The task (%1$s) failed to start. (%2$s)", "copy", "busy");
    EXPECT_EQ(packed, "#!$arg1=copy;arg2=busy;body=The task (%1$s) failed to start. (%2$s)");
    EXPECT_EQ(unpack_ex_tr(&tr.t, packed), "The task (copy) failed to start. (busy)");

    // Ten or more arguments: the map is in key order, places are by number.
    std::string text;
    for (int i = 1; i <= 10; ++i)
        text += "%" + std::to_string(i) + "$s.";
    const std::string ten = EX_TR(text, "a", "b", "c", "d", "e", "f", "g", "h", "i", "j");
    // In key order "arg10" sorts before "arg2", because '1' is less than '2'.
    EXPECT_LT(ten.find("arg10="), ten.find("arg2="));
    EXPECT_EQ(unpack_ex_tr(&tr.t, ten), "a.b.c.d.e.f.g.h.i.j.");

    // Intervals travel as decimal seconds and are spelt out by the receiver.
    const std::string interval = EX_TR("took %timeintervalHm1", 3700);
    // 3700 seconds are 1 hour, 1 minute and 40 seconds. The name ends in Hm, without a unit for
    // seconds, so the 40 are dropped from the text.
    EXPECT_NE(interval.find("arg1=3700"), std::string::npos);
    EXPECT_EQ(unpack_ex_tr(&tr.t, interval), "took 1 hour(s) and 1 minute(s)");
}

TEST(Packing, UnpackForms)
{
    Translator tr;
    EXPECT_EQ(unpack_ex_tr(&tr.t, ""), "");
    EXPECT_EQ(unpack_ex_tr(&tr.t, pack_literal_ex_tr("as %1$s is")), "as %1$s is");
    // An unknown key gives the empty text, not the key itself.
    EXPECT_EQ(unpack_ex_tr(&tr.t, "#^|nokey"), "");
    // arg0 and arg100 are ignored. %2$s has no argument and becomes empty, whereas formatVariadic
    // leaves such a directive as written.
    EXPECT_EQ(unpack_ex_tr(&tr.t, "#!$arg0=x;arg100=y;arg1=z;body=%1$s %2$s"), "z ");
    // A bare prefix has no body to format and comes back unchanged.
    EXPECT_EQ(unpack_ex_tr(&tr.t, "#!$"), "#!$");
    // A type that cannot be rebuilt from text: the run is abandoned.
    EXPECT_EQ(unpack_ex_tr(&tr.t, "#!$arg1=5;body=%ld"), "");
    FormattingContext c(std::locale::classic(), tr.t.state().specifiers, true);
    try {
        // The same body as above, called directly: here the exception reaches the caller, while
        // unpack_ex_tr turned it into an empty text.
        c.formatWithTextArguments("%ld", {"5"});
        FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "The unpack procedure for this native type is not implemented. type = 2");
    }
    // Text arguments get their constants, format texts do not reach into them.
    EXPECT_EQ(unpack_ex_tr(&tr.t, "#!$arg1=100%% #%1$s;body=got %1$s"), "got 100%% #%1$s");
}

TEST(Packing, TrOfAPackedTextIsBracketed)
{
    Translator tr;
    // TR does not unpack: the packed text comes back whole inside brackets, and the argument 5 is
    // not used.
    EXPECT_EQ(TR(&tr.t, "#!$arg1=x;body=%1$s", 5), "[#!$arg1=x;body=%1$s]");
    // Blanks around the text are trimmed.
    EXPECT_EQ(TR(&tr.t, "  plain  "), "plain");
    EXPECT_EQ(TR(&tr.t, "no directives", 5), "no directives");
    EXPECT_EQ(TR(&tr.t, "%%d", 5), "%d");
}

} // namespace
